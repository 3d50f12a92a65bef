#include "kelvo_cli/exec/exec_cli.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_client/recording.hpp"
#include "kelvo_app_server/local_client.hpp"
#include "kelvo_base/async/quiet.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_cli/bootstrap/runtime_build.hpp"
#include "kelvo_cli/exec/args.hpp"
#include "kelvo_cli/exec/session.hpp"
#include "kelvo_cli/exec/stdout_writer.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_config/loader.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_usage_analytics/ingest.hpp"
#include "kelvo_api/registry.hpp"
#include "kelvo_api/thread.hpp"
#include "kelvo_api/thread_item_log.hpp"
#include "kelvo_api/thread_store.hpp"

namespace kelvo::exec {

namespace {

// The size of the terminal the program runs in; 80 by 24 without one. A
// replay draws its frames at this size.
kelvo_api_transcript::RecordedTerminalSize terminal_size() {
  kelvo_api_transcript::RecordedTerminalSize size;
  for (const int fd : {STDOUT_FILENO, STDERR_FILENO, STDIN_FILENO}) {
    struct winsize ws {};
    if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
      size.cols = ws.ws_col;
      size.rows = ws.ws_row;
      break;
    }
  }
  return size;
}

void create_parent_folders(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  if (parent.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) throw kelvo_base::Error(kelvo_base::os_error_message(ec.value()));
}

// A resumed thread that was archived is named as such, with the way back,
// rather than reported missing.
void refuse_archived_thread(const kelvo_core::runtime::Runtime& runtime, const ResumeTarget& resume) {
  const auto* given = std::get_if<ResumeThread>(&resume);
  const auto& store = runtime.thread_store();
  if (given == nullptr || !store) return;
  const std::filesystem::path root = store->local_thread_root();
  if (root.empty() || given->thread_id.find('/') != std::string::npos || given->thread_id.empty() ||
      given->thread_id == "." || given->thread_id == "..") {
    return;
  }
  std::error_code ec;
  const std::filesystem::path archived = root.parent_path() / "archived_threads" / given->thread_id;
  if (std::filesystem::exists(root / given->thread_id, ec) || !std::filesystem::is_directory(archived, ec)) return;
  throw kelvo_base::Error("thread " + kelvo_base::debug_quote(given->thread_id) +
                          " is archived; to restore it, move " + archived.string() + " back to " +
                          (root / given->thread_id).string());
}

}  // namespace

void push_transcript_header(kelvo_app_client::transcript::TranscriptRecorder& recorder,
                            std::vector<std::string> features) {
  kelvo_api_transcript::ApiTranscriptHeader header;
  header.terminal = terminal_size();
  header.created_at = kelvo_base::DateTime::now_utc();
  header.kelvo_version = "0.7.21";
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  header.cwd = ec ? std::string("<unknown>") : kelvo_base::from_utf8_lossy(cwd.string());
  header.features = std::move(features);
  recorder.push(header);
}

void push_exec_transcript_header(kelvo_app_client::transcript::TranscriptRecorder& recorder) {
  push_transcript_header(recorder, {"exec", "app-server"});
}

void write_transcript(const std::filesystem::path& path, const std::string& jsonl) {
  create_parent_folders(path);
  // A transcript holds the conversation: a new one is the owner's alone,
  // whatever the umask.
  bool given_up = false;
  const int fd = open_output_file(
      [&] { return kelvo_base::open_private_file(path, O_WRONLY | O_TRUNC | O_CLOEXEC | O_NONBLOCK); }, path,
      given_up);
  // Asked to stop while no reader opened the FIFO there.
  if (given_up) throw kelvo_base::Error("interrupted");
  if (fd < 0) throw kelvo_base::Error(kelvo_base::os_error_message(errno));
  std::string_view rest = jsonl;
  int saved = 0;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      saved = n < 0 ? errno : EIO;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0 && saved == 0) saved = errno;
  if (saved != 0) throw kelvo_base::Error(kelvo_base::os_error_message(saved));
}

kelvo_app_client::transcript::TranscriptRecorder open_transcript(const std::filesystem::path& path) {
  create_parent_folders(path);
  return kelvo_app_client::transcript::TranscriptRecorder::to_file(path);
}

namespace {

constexpr std::chrono::milliseconds kJobsWait{50};

// The run's last events (its turn's end) reach the event sinks (usage
// analytics), and are written, before the process ends; a sink that hangs
// (a usage database another process keeps locked) holds it at most the
// shutdown drain time-out, as every other end, and then says what it gave up.
kelvo_base::Task<void> settle_sinks(kelvo_core::runtime::Runtime& runtime, std::chrono::milliseconds limit) {
  auto settling = runtime.settle_event_sinks(limit, kelvo_api::extension::EventSink::AtDeadline::GiveUp);
  (void)co_await std::move(settling);
}

// Whether every event sink is a usage analytics sink: another kind may need
// its destructor, which the plain end skips.
bool only_usage_sinks(const kelvo_core::runtime::Runtime& runtime) {
  const auto& sinks = runtime.registry().services().event_sinks;
  return std::all_of(sinks.begin(), sinks.end(), [](const auto& sink) {
    return dynamic_cast<const kelvo_usage_analytics::UsageAnalyticsSink*>(sink.get()) != nullptr;
  });
}

// Turns still running once the run's own turn has ended (team members the
// lead left at work, or was waiting on when it was stopped) end as
// interrupted before the process goes, as an app server's shutdown drain
// ends them: the exit would otherwise leave their logs and the team file
// saying "running" for good.
kelvo_base::Task<void> end_turns_left_running(kelvo_app_server::AppServer& server,
                                              const kelvo_core::runtime::Runtime& runtime,
                                              std::chrono::milliseconds drain_limit) {
  if (runtime.active_turn_thread_ids().empty()) co_return;
  auto draining = server.drain_runtime(drain_limit, "the end of the exec run");
  (void)co_await std::move(draining);
}

// Whether any process this one started is still there, a zombie included
// (nothing is reaped here). Unsure counts as yes.
bool has_child_processes() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WSTOPPED | WCONTINUED | WNOHANG | WNOWAIT) == 0 || errno != ECHILD;
}

// A run's turn ends only once its rows are in the usage store, so the store
// opens now, while the thread loads (a long log's read takes longer than
// the open), and not from the turn's first event on.
void open_usage_stores_ahead(const kelvo_core::runtime::Runtime& runtime) {
  for (const auto& sink : runtime.registry().services().event_sinks) {
    if (auto* usage = dynamic_cast<kelvo_usage_analytics::UsageAnalyticsSink*>(sink.get())) usage->open_ahead();
  }
}

// A thread resumed by its id gets both parts of its item cache's fill, the
// event log's (the turn's longest read) and the item log's, begun now: they
// then run beside the session's first look at the thread instead of after it
// (the item log's began only once that look was over, and the turn waited
// for it). The turn's load takes what they found and reads again only what
// changed meanwhile; a thread that is not there finds nothing to read.
kelvo_base::Task<void> read_resumed_thread_ahead(kelvo_core::runtime::Runtime& runtime, const ResumeTarget& resume) {
  const auto* given = std::get_if<ResumeThread>(&resume);
  if (given == nullptr || !runtime.thread_store()) co_return;
  if (kelvo_api::thread::is_synthetic_event_thread_id(given->thread_id)) co_return;
  using Part = kelvo_api::thread::ThreadItemLogSource::LogPart;
  co_await runtime.read_thread_item_log_ahead(given->thread_id, Part::Events);
  co_await runtime.read_thread_item_log_ahead(given->thread_id, Part::Items);
}

// Everything the run handed standard output is written before it ends or
// reports its error; the wait is off the runtime's workers, which a stop
// signal needs. Output given up for a reader that stopped reading ends the
// run as interrupted; the run's own error, when it has one, stays its error.
// Output that could not be written (a full disk) fails the run: a script
// would take its exit status 0 for an answer in its file. A reader that
// closed the pipe stopped the run, so that failure is told in place of the
// interruption it caused.
kelvo_base::Task<void> finish_stdout(std::exception_ptr run_error) {
  std::optional<bool> written = flushed_stdout();
  if (!written) written = co_await kelvo_base::spawn_blocking([] { return flush_stdout(); });
  const int error = stdout_write_error();
  if (run_error && error != EPIPE) std::rethrow_exception(run_error);
  if (!*written && error == 0) throw kelvo_base::Error("interrupted");
  if (error != 0) {
    kelvo_base::Error failure(kelvo_base::os_error_message(error));
    throw std::move(failure.context("writing standard output"));
  }
}

// Standard output written and the event sinks settled: the run's own
// error, else the first of theirs, else none.
kelvo_base::Task<std::exception_ptr> finish_output(std::exception_ptr run_error,
                                                   kelvo_core::runtime::Runtime& runtime,
                                                   std::chrono::milliseconds drain_limit) {
  std::exception_ptr error;
  try {
    co_await finish_stdout(run_error);
    co_await settle_sinks(runtime, drain_limit);
  } catch (...) {
    error = std::current_exception();
  }
  co_return error;
}

// Extensions whose end a peer sees (an MCP session's close, a server
// stopped): their runs end the ordinary way.
bool ends_with_peers(const kelvo_core::runtime::Runtime& runtime) {
  for (const auto& manifest : runtime.registry().manifests()) {
    if (manifest.id == "kelvo-ext-mcp") return true;
  }
  return false;
}

// Gives up the catalogue build once a stop signal comes (at once for one
// that came during the turn).
kelvo_base::Task<void> stop_build_on_signal(
    std::shared_ptr<kelvo_extension_host::runtime_setup::DiscoveryCatalogBuild> catalog,
    std::function<kelvo_base::Task<bool>()> stop_signal) {
  auto signalled = stop_signal();
  const bool came = co_await std::move(signalled);
  if (came) catalog->stop();
}

// The start-up catalogue build is let finish, so that the next start finds
// it made, but never past a stop signal: a huge workspace's scan would hold
// the run's end (an answer already printed) for as long as it takes. The
// wait is off the runtime's workers, which the signal needs.
kelvo_base::Task<void> finish_catalog(bootstrap::BuiltRuntime& built,
                                      const std::function<kelvo_base::Task<bool>()>& stop_signal) {
  std::shared_ptr<kelvo_extension_host::runtime_setup::DiscoveryCatalogBuild> catalog = std::move(built.catalog);
  if (!catalog) co_return;
  kelvo_base::JoinHandle<void> stopper = kelvo_base::spawn(stop_build_on_signal(catalog, stop_signal));
  auto joined = kelvo_base::spawn_blocking([catalog] { catalog->wait(); });
  co_await std::move(joined);
  stopper.abort();
}

// A run whose turn only exchanged messages ends here, in order, without the
// teardown of the runtime (its tasks' frames, the services' handles, every
// cache freed one by one; a few hundred microseconds after the answer): the
// app server and the client go (the discovery catalogue's build was joined
// before), the store's held-back events are written and idle work and blocking jobs
// are let finish; what is left is memory, descriptors and threads, which
// the exit frees. The event sinks are settled before this, and a sink's
// writer that is still at work (a handling that outlasted the settling) is
// waited for. A run with anything more to stop (a tool's process or
// session, an MCP server, a sink that cannot say what it wrote, a job or a
// writer that does not finish soon) returns and ends the usual way.
kelvo_base::Task<void> end_plain_run(bootstrap::BuiltRuntime& built,
                                     std::shared_ptr<kelvo_app_server::AppServer>& server,
                                     std::shared_ptr<kelvo_app_server::LocalAppClient>& client, SessionEnd end) {
  client.reset();
  server.reset();
  built.catalog.reset();
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer reports each finished thread the exit frees
  // unjoined; its builds end the usual way, whose joins it checks.
  co_return;
#endif
  if (!end.only_messages || ends_with_peers(*built.runtime) || !only_usage_sinks(*built.runtime)) co_return;
  if (const auto& store = built.runtime->thread_store()) store->write_deferred_events();
  if (!co_await kelvo_base::wait_until_jobs_done(kJobsWait)) co_return;
  if (has_child_processes()) co_return;
  if (!co_await built.runtime->settle_event_sinks(kJobsWait)) co_return;
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  // _exit skips the leak check that the sanitizer runs at exit.
  __lsan_do_leak_check();
#endif
  ::_exit(0);
}

}  // namespace

kelvo_base::Task<void> run_exec_cli(std::vector<std::string> arguments) {
  if (wants_help(arguments)) {
    std::fwrite(kExecHelp.data(), 1, kExecHelp.size(), stdout);
    std::fflush(stdout);
    co_return;
  }
  ExecCli cli = parse_exec_cli(arguments);
  for (const std::string& warning : cli.warnings) std::fprintf(stderr, "%s\n", warning.c_str());
  std::optional<std::string> prompt = resolve_prompt(cli.prompt);
  kelvo_config::Config config = kelvo_config::load_config();
  args::resolve_effective_backend_and_model(cli.options, config);
  args::require_native_backend(cli.options.backend, "exec");
  auto features = kelvo_app_server::AppServerFeatureConfig::from_config(config);
  features.schedule_automations = false;  // a one-shot run fires nothing that falls due
  features.announce_drain = false;        // its end drains only the turns its own turn left running
  bootstrap::BuiltRuntime built = co_await bootstrap::build_runtime_with_config(std::move(config), cli.options);
  refuse_archived_thread(*built.runtime, cli.resume);
  co_await read_resumed_thread_ahead(*built.runtime, cli.resume);
  // The turn's automatic pick would find no routing option; said in terms of
  // what to set before any turn starts.
  if (built.unusable_auto && built.model_label == "auto") throw kelvo_base::Error(*built.unusable_auto);
  open_usage_stores_ahead(*built.runtime);
  const std::chrono::milliseconds drain_limit(features.shutdown_drain_timeout_ms);
  std::shared_ptr<kelvo_app_server::AppServer> server =
      kelvo_app_server::AppServer::create(built.runtime, std::move(features));
  if (kelvo_base::Runtime* loop = kelvo_base::Runtime::current()) server->start_background_tasks(*loop);
  auto client = std::make_shared<kelvo_app_server::LocalAppClient>(server);
  // Caught from here on, and kept past the session for the run's end.
  SessionIo io;
  io.interrupted = stop_signal_waiter(co_await boost::asio::this_coro::executor);
  const std::function<kelvo_base::Task<bool>()> stop_signal = io.interrupted;
  if (!cli.options.record_api_transcript) {
    SessionEnd end;
    std::exception_ptr run_error;
    try {
      end = co_await run_exec_session(client, std::move(cli), std::move(prompt), built.model_label, std::move(io));
    } catch (...) {
      run_error = std::current_exception();
    }
    co_await end_turns_left_running(*server, *built.runtime, drain_limit);
    const std::exception_ptr end_error = co_await finish_output(run_error, *built.runtime, drain_limit);
    co_await finish_catalog(built, stop_signal);
    co_await built.runtime->finish_runner_sweeps(drain_limit);
    if (end_error) std::rethrow_exception(end_error);
    co_await end_plain_run(built, server, client, end);
    co_return;
  }
  const std::filesystem::path transcript_path = *cli.options.record_api_transcript;
  kelvo_app_client::transcript::TranscriptRecorder recorder;
  push_exec_transcript_header(recorder);
  auto recording = std::make_shared<kelvo_app_client::transcript::RecordingAppClient>(client, recorder, "exec");
  std::exception_ptr run_error;
  try {
    co_await run_exec_session(recording, std::move(cli), std::move(prompt), built.model_label, std::move(io));
  } catch (...) {
    run_error = std::current_exception();
  }
  co_await end_turns_left_running(*server, *built.runtime, drain_limit);
  run_error = co_await finish_output(run_error, *built.runtime, drain_limit);
  co_await finish_catalog(built, stop_signal);
  co_await built.runtime->finish_runner_sweeps(drain_limit);
  // The transcript is written whatever the run's outcome; a failed write
  // takes the place of the run's own result.
  write_transcript(transcript_path, recorder.jsonl());
  std::string notice = "API transcript: " + transcript_path.string() + "\n";
  std::fwrite(notice.data(), 1, notice.size(), stderr);
  std::fflush(stderr);
  if (run_error) std::rethrow_exception(run_error);
}

}  // namespace kelvo::exec
