// "command/exec": one program run directly as a child of the server, outside
// any thread or turn, and registered as a command process so that the
// process methods see and can stop it.
//
// The child reads /dev/null, leads its own process group (killed as a whole
// at the time limit or on a stop) and never holds the server's streams.
// Each output stream keeps at most its cap in memory; what lies beyond the
// cap goes straight into the stream's context artifact (or is dropped when
// artifacts are off), so a chatty program cannot exhaust memory.
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>

#include "kelvo_api/artifacts.hpp"
#include "kelvo_api/events/workspace_events_changes.hpp"
#include "kelvo_api/processes.hpp"
#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_server/command_exec.hpp"
#include "kelvo_app_server/process_registry.hpp"
#include "kelvo_app_server/router.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/channel/oneshot.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/uuid.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_core/tool_calls/policy_gate.hpp"

extern char** environ;

namespace kelvo_app_server {

namespace pr = kelvo_api::processes;
namespace art = kelvo_api::artifacts;
using kelvo_api::events::EventKind;

namespace command {

JsonRpcError invalid_params(std::string text) {
  return JsonRpcError{kelvo_protocol::rpc_code::kInvalidParams, std::move(text), std::nullopt};
}

namespace {

bool is_control(char32_t c) noexcept { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The process id names the folder of the command's output artifacts, so it
// must stay one plain name: the rules of saved thread ids.
bool is_safe_process_id(std::string_view id) {
  if (id.empty() || kelvo_base::trim(id) != id || id.front() == '.') return false;
  if (id.find_first_of("*:/?\\") != std::string_view::npos) return false;
  for (std::size_t pos = 0; pos < id.size();) {
    const kelvo_base::Utf8Char ch = kelvo_base::decode_utf8(id, pos);
    if (!ch.valid || is_control(ch.value)) return false;
    pos += ch.length;
  }
  return true;
}

}  // namespace

JsonRpcError unsupported(std::string text) {
  kelvo_base::Json data = kelvo_base::Json::object();
  data["kind"] = "unsupported";
  return JsonRpcError{kelvo_protocol::rpc_code::kUnavailable, std::move(text), std::move(data)};
}

std::optional<JsonRpcError> validate_command_exec_params(const kelvo_protocol::CommandExecParams& params) {
  if (params.command.empty()) return invalid_params("command must not be empty");
  if (params.tty) return unsupported("command/exec tty mode is not implemented");
  if (params.stream_stdin) return unsupported("command/exec streaming stdin is not implemented");
  if (params.size) return unsupported("command/exec resize is not implemented");
  if (params.stream_stdout_stderr && (!params.process_id || params.process_id->empty())) {
    return invalid_params("processId is required when streamStdoutStderr is true");
  }
  if (params.process_id && !is_safe_process_id(*params.process_id)) {
    return invalid_params("processId " + kelvo_base::debug_quote(*params.process_id) +
                          " is not a safe id (no path separators, leading \".\" or control characters)");
  }
  if (params.disable_timeout && params.timeout_ms) {
    return invalid_params("disableTimeout cannot be combined with timeoutMs");
  }
  if (params.disable_output_cap && params.output_bytes_cap) {
    return invalid_params("disableOutputCap cannot be combined with outputBytesCap");
  }
  if (params.env && !params.env->is_null()) {
    const auto* object = params.env->if_object();
    if (!object) return invalid_params("env must be an object of strings or nulls");
    for (const auto& member : *object) {
      if (!member.second.is_null() && !member.second.is_string()) {
        return invalid_params("env must be an object of strings or nulls");
      }
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> output_cap(const kelvo_protocol::CommandExecParams& params) {
  if (params.disable_output_cap) return std::nullopt;
  return params.output_bytes_cap.value_or(kDefaultOutputBytesCap);
}

std::string command_output_text(std::string_view kept, const std::optional<art::ContextArtifact>& artifact,
                                 std::string_view label) {
  std::string text = kelvo_base::from_utf8_lossy(kept);
  if (artifact) {
    if (!text.empty()) text += "\n\n";
    text += art::format_artifact_reference(*artifact, label);
  }
  return text;
}

std::vector<std::pair<std::string, std::string>> child_environment(const std::optional<kelvo_base::Json>& changes) {
  std::vector<std::pair<std::string, std::string>> env;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace_back(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  if (!changes || !changes->is_object()) return env;
  for (const auto& member : changes->get_object()) {
    std::erase_if(env, [&](const auto& pair) { return pair.first == member.first; });
    if (const auto* value = member.second.if_string()) env.emplace_back(member.first, *value);
  }
  return env;
}

}  // namespace command

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

// One output stream as read: the kept part in memory, the whole stream in
// the artifact once it passed the cap.
struct StreamCapture {
  std::string kept;
  std::uint64_t total = 0;
  bool cut = false;
  std::optional<art::ContextArtifact> artifact;
  std::optional<std::string> artifact_error;
  std::optional<std::string> read_error;
};

struct SpillTarget {
  std::shared_ptr<art::ContextArtifactAccess> access;  // null: bytes past the cap are dropped
  art::NewContextArtifact artifact;
};

kelvo_base::Task<void> spill(std::shared_ptr<StreamCapture> capture, const SpillTarget& target, std::string bytes) {
  if (!target.access || capture->artifact_error) co_return;
  try {
    // The work is a named object: GCC 12 mishandles a capturing lambda made
    // inside an awaited expression.
    auto access = target.access;
    std::function<art::ContextArtifact()> work;
    if (!capture->artifact) {
      auto fresh = target.artifact;
      fresh.content = std::move(bytes);
      work = [access, fresh] { return access->create_artifact(fresh); };
    } else {
      work = [access, thread_id = capture->artifact->thread_id, artifact_id = capture->artifact->id,
              bytes = std::move(bytes)] { return access->append_artifact(thread_id, artifact_id, bytes); };
    }
    capture->artifact = co_await kelvo_base::spawn_blocking(std::move(work));
  } catch (const std::exception& e) {
    capture->artifact_error = full_error_text(e);
  }
}

kelvo_base::Task<void> capture_stream(kelvo_base::PipeReader pipe, std::optional<std::uint64_t> cap,
                                      SpillTarget target, std::shared_ptr<StreamCapture> capture) {
  if (!pipe.is_open()) co_return;
  std::string buffer(kReadChunk, '\0');
  try {
    for (;;) {
      std::size_t n = co_await pipe.read_some(std::span<char>(buffer.data(), buffer.size()));
      if (n == 0) break;
      std::string_view chunk(buffer.data(), n);
      capture->total += n;
      if (!cap || capture->kept.size() + n <= *cap) {
        capture->kept.append(chunk);
        continue;
      }
      if (!capture->cut) {
        // The first bytes past the cap: the artifact starts with the whole
        // stream so far.
        std::string whole = capture->kept;
        whole.append(chunk);
        capture->kept.append(chunk.substr(0, static_cast<std::size_t>(*cap) - capture->kept.size()));
        capture->cut = true;
        co_await spill(capture, target, std::move(whole));
      } else {
        co_await spill(capture, target, std::string(chunk));
      }
    }
  } catch (const std::exception& e) {
    capture->read_error = full_error_text(e);
  }
}

// The only link from "processes/stop" to the waiting request; at most one
// reason is ever sent.
class CommandStopper final : public pr::ProcessStopper {
 public:
  explicit CommandStopper(kelvo_base::OneshotSender<std::optional<std::string>> sender) : sender_(std::move(sender)) {}
  kelvo_base::Task<void> stop(std::optional<std::string> reason) override {
    std::optional<kelvo_base::OneshotSender<std::optional<std::string>>> sender;
    {
      std::lock_guard lock(mutex_);
      sender.swap(sender_);
    }
    if (sender) (void)sender->send(std::move(reason));
    co_return;
  }

 private:
  std::mutex mutex_;
  std::optional<kelvo_base::OneshotSender<std::optional<std::string>>> sender_;
};

struct CommandRun {
  kelvo_base::ExitStatus status;
  bool stopped = false;
  std::shared_ptr<StreamCapture> out;
  std::shared_ptr<StreamCapture> err;
};

kelvo_base::Task<void> append_output(ServerProcessRegistry& registry, std::string process_id,
                                     pr::TaskOutputStream stream, std::string bytes) {
  if (bytes.empty()) co_return;
  pr::ProcessOutput output;
  output.process_id = std::move(process_id);
  output.stream = stream;
  output.chunk = kelvo_base::from_utf8_lossy(bytes);
  output.thread_id = std::string(kCommandThreadId);
  output.turn_id = std::string(kCommandTurnId);
  output.timestamp = kelvo_base::DateTime::now_utc();
  co_await registry.append_process_output(std::move(output));
}

kelvo_base::Task<std::variant<CommandRun, JsonRpcError>> run_registered_command(
    std::shared_ptr<ServerProcessRegistry> registry, std::string process_id, kelvo_protocol::CommandExecParams params,
    std::shared_ptr<art::ContextArtifactAccess> artifacts) {
  kelvo_base::ProcessOptions options;
  options.program = params.command.front();
  options.args.assign(params.command.begin() + 1, params.command.end());
  if (params.cwd) options.cwd = *params.cwd;
  options.inherit_env = false;
  options.env = command::child_environment(params.env);
  options.pipe_stdin = false;  // /dev/null: a command never reads the server's own input

  auto executor = co_await boost::asio::this_coro::executor;
  std::optional<kelvo_base::ChildProcess> child;
  std::optional<JsonRpcError> failure;
  try {
    child.emplace(kelvo_base::ChildProcess::spawn(executor, options));
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);

  auto [sender, receiver] = kelvo_base::oneshot<std::optional<std::string>>();
  auto stopper = std::make_shared<CommandStopper>(std::move(sender));
  pr::ProcessDescriptor descriptor;
  descriptor.process_id = process_id;
  descriptor.origin = pr::ProcessOrigin::CommandExec;
  descriptor.state = pr::Running{};
  descriptor.command = params.command;
  descriptor.cwd = params.cwd;
  if (child->pid() > 0) descriptor.pid = static_cast<std::uint32_t>(child->pid());
  descriptor.thread_id = std::string(kCommandThreadId);
  descriptor.turn_id = std::string(kCommandTurnId);
  descriptor.stoppable = true;
  descriptor.started_at = descriptor.updated_at = kelvo_base::DateTime::now_utc();
  try {
    (void)co_await registry->register_new_process(std::move(descriptor), stopper);
  } catch (const std::exception& e) {
    // The id belongs to a running command: it is never replaced. The child
    // started here is killed as it is dropped.
    failure = command::invalid_params(e.what());
  }
  if (failure) co_return std::move(*failure);

  auto cap = command::output_cap(params);
  auto make_target = [&](std::string_view label, art::ContextArtifactKind kind) {
    SpillTarget target;
    target.access = artifacts;
    target.artifact.thread_id = std::string(kCommandThreadId);
    target.artifact.turn_id = process_id;
    target.artifact.source_tool_id = process_id;
    target.artifact.label = std::string(label);
    target.artifact.kind = kind;
    return target;
  };
  CommandRun run;
  run.out = std::make_shared<StreamCapture>();
  run.err = std::make_shared<StreamCapture>();
  auto out_reader = kelvo_base::spawn(
      executor, capture_stream(child->take_stdout(), cap, make_target("stdout", art::ContextArtifactKind::CommandStdout),
                               run.out));
  auto err_reader = kelvo_base::spawn(
      executor, capture_stream(child->take_stderr(), cap, make_target("stderr", art::ContextArtifactKind::CommandStderr),
                               run.err));

  std::optional<std::chrono::steady_clock::time_point> deadline;
  const std::uint64_t limit_ms = params.timeout_ms.value_or(kDefaultTimeoutMs);
  if (!params.disable_timeout && limit_ms < static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000'000)) {
    deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  }

  auto wait_for_end = [&]() -> kelvo_base::Task<std::variant<kelvo_base::ExitStatus, std::monostate>> {
    // A stop request, or the stopper going away: both end the command. The
    // stop mostly loses to the command's exit, so it waits quietly.
    return kelvo_base::select(child->wait(), kelvo_base::QuietWait(receiver.settled_or_cancelled()));
  };
  std::optional<std::variant<kelvo_base::ExitStatus, std::monostate>> ended;
  bool timed_out = false;
  try {
    if (deadline) {
      ended = co_await kelvo_base::timeout_at(*deadline, wait_for_end());
    } else {
      ended = co_await wait_for_end();
    }
  } catch (const kelvo_base::TimeoutError&) {
    timed_out = true;
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (timed_out) {
    // The readers are bounded by the same deadline as the child.
    child->kill_group();
    out_reader.abort();
    err_reader.abort();
    std::string text = "command timed out after " + std::to_string(limit_ms) + "ms";
    try {
      co_await registry->mark_process_failed(process_id, text);
    } catch (const std::exception& e) {
      failure = internal_error(e);
    }
    if (!failure) failure = JsonRpcError{kelvo_protocol::rpc_code::kServerError, text, std::nullopt};
  }
  if (failure) {
    out_reader.abort();
    err_reader.abort();
    co_return std::move(*failure);
  }
  if (ended->index() == 0) {
    run.status = std::get<0>(*ended);
  } else {
    run.stopped = true;
    child->kill_group();
    try {
      run.status = co_await child->wait();
    } catch (const std::exception& e) {
      failure = internal_error(e);
    }
    if (failure) co_return std::move(*failure);
  }

  // A background child left holding a pipe must not hold the request past
  // its deadline: its group is killed and what was read so far is kept.
  auto join_readers = [&]() -> kelvo_base::Task<void> {
    try {
      co_await out_reader.join();
    } catch (const kelvo_base::TaskAborted&) {
      // aborted at the deadline: what was read is kept
    }
    try {
      co_await err_reader.join();
    } catch (const kelvo_base::TaskAborted&) {
      // aborted at the deadline: what was read is kept
    }
  };
  bool readers_late = false;
  try {
    if (deadline && !run.stopped) {
      co_await kelvo_base::timeout_at(*deadline, join_readers());
    } else {
      if (run.stopped) child->kill_group();  // a stopped command's leftovers go with it
      co_await join_readers();
    }
  } catch (const kelvo_base::TimeoutError&) {
    readers_late = true;
  }
  if (readers_late) {
    child->kill_group();
    out_reader.abort();
    err_reader.abort();
    co_await join_readers();
  }
  // Readers cut off at the deadline end with an abort, not a read failure.
  if (!readers_late) {
    if (run.out->read_error) co_return internal_error(*run.out->read_error);
    if (run.err->read_error) co_return internal_error(*run.err->read_error);
  }

  try {
    co_await append_output(*registry, process_id, pr::TaskOutputStream::Stdout, run.out->kept);
    co_await append_output(*registry, process_id, pr::TaskOutputStream::Stderr, run.err->kept);
    if (run.stopped) {
      co_await registry->mark_process_stopped(process_id, std::string("stop requested"));
    } else {
      co_await registry->mark_process_exited(process_id, run.status.code);
    }
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);
  co_return run;
}

kelvo_base::Task<void> emit_artifact_events(kelvo_core::runtime::Runtime& runtime, const art::ContextArtifact& artifact,
                                            std::uint64_t kept) {
  namespace we = kelvo_api::events::workspace_events;
  auto now = kelvo_base::DateTime::now_utc();
  auto created = kelvo_api::events::KelvoEvent::from_payload_json(
      EventKind::ContextArtifactCreated,
      kelvo_base::to_json(we::ContextArtifactCreated{artifact.thread_id, artifact.turn_id, artifact, now}));
  auto appended = kelvo_api::events::KelvoEvent::from_payload_json(
      EventKind::ContextArtifactAppended,
      kelvo_base::to_json(we::ContextArtifactAppended{artifact.thread_id, artifact.turn_id, artifact.id,
                                                      artifact.byte_count, artifact.byte_count, artifact.line_count,
                                                      now}));
  auto capped = kelvo_api::events::KelvoEvent::from_payload_json(
      EventKind::ContextArtifactCapped,
      kelvo_base::to_json(we::ContextArtifactCapped{artifact.thread_id, artifact.turn_id, artifact.id, kept,
                                                    artifact.byte_count, now}));
  (void)co_await runtime.emit(std::move(created));
  (void)co_await runtime.emit(std::move(appended));
  (void)co_await runtime.emit(std::move(capped));
}

}  // namespace

void AppServer::emit_command_output_delta(const std::string& process_id, std::string_view stream,
                                          std::string_view bytes, bool cap_reached) const {
  kelvo_protocol::CommandExecOutputDeltaNotification note{process_id, std::string(stream),
                                                           kelvo_base::base64_encode(bytes), cap_reached};
  send_notification(JsonRpcNotification{"2.0", "command/exec/outputDelta", kelvo_base::to_json(note)});
}

kelvo_base::Task<MethodOutcome> AppServer::handle_command_exec(kelvo_protocol::CommandExecParams params) {
  if (auto error = command::validate_command_exec_params(params)) co_return std::move(*error);
  auto config = runtime_->config();

  kelvo_api::tools::ToolCall call;
  call.id = params.process_id.value_or(kelvo_base::new_uuid_v4());
  call.name = "shell";
  call.arguments = kelvo_base::to_json(params);
  call.raw_arguments = kelvo_base::to_json_string(call.arguments);
  call.thread_id = std::string(kCommandThreadId);
  call.turn_id = std::string(kCommandTurnId);
  auto decision = kelvo_core::tool_calls::DefaultPolicyGate{}.decide(call, config.policy_mode);
  using Decision = kelvo_api::policy_mode::PolicyDecision;
  if (const auto* approval = std::get_if<Decision::RequiresApproval>(&decision.value)) {
    kelvo_base::Json data = kelvo_base::Json::object();
    data["kind"] = "approval_required";
    std::string message = "command/exec requires approval";
    if (approval->reason) message += ": " + *approval->reason;
    co_return JsonRpcError{kelvo_protocol::rpc_code::kUnavailable, std::move(message), std::move(data)};
  }
  if (const auto* denied = std::get_if<Decision::Denied>(&decision.value)) {
    kelvo_base::Json data = kelvo_base::Json::object();
    data["kind"] = "policy_denied";
    co_return JsonRpcError{kelvo_protocol::rpc_code::kUnavailable, "command/exec denied by policy: " + denied->reason, std::move(data)};
  }

  std::string process_id = params.process_id.value_or("command-" + kelvo_base::new_uuid_v4());
  if (params.cwd && !std::filesystem::path(*params.cwd).is_absolute()) {
    co_return command::invalid_params("cwd must be absolute");
  }
  if (processes_->is_live(process_id)) {
    co_return command::invalid_params("process " + kelvo_base::debug_quote(process_id) + " is still running");
  }
  std::shared_ptr<art::ContextArtifactAccess> artifacts;
  if (config.file_backed_dynamic_context) artifacts = runtime_->context_artifact_access();

  const bool streaming = params.stream_stdout_stderr;
  auto outcome = co_await run_registered_command(processes_, process_id, std::move(params), artifacts);
  if (auto* error = std::get_if<JsonRpcError>(&outcome)) co_return std::move(*error);
  auto& run = std::get<CommandRun>(outcome);

  kelvo_protocol::CommandExecResponse response;
  response.exit_code = run.status.code.value_or(-1);
  struct Stream {
    std::shared_ptr<StreamCapture> capture;
    std::string_view label;
    std::string* text;
    std::optional<art::ContextArtifactDescriptor>* descriptor;
  };
  const std::array<Stream, 2> streams = {Stream{run.out, "stdout", &response.stdout_text, &response.stdout_artifact},
                                         Stream{run.err, "stderr", &response.stderr_text, &response.stderr_artifact}};
  for (const Stream& stream : streams) {
    const auto& capture = *stream.capture;
    if (capture.cut && artifacts && !capture.artifact) {
      co_return internal_error(capture.artifact_error.value_or("the command's output artifact was not written"));
    }
    if (capture.cut && capture.artifact) {
      co_await emit_artifact_events(*runtime_, *capture.artifact, capture.kept.size());
      *stream.descriptor = capture.artifact->descriptor();
    }
    if (streaming) {
      emit_command_output_delta(process_id, stream.label, capture.kept, capture.cut);
    } else {
      *stream.text = command::command_output_text(capture.kept, capture.cut ? capture.artifact : std::nullopt,
                                                  stream.label);
    }
  }
  co_return result_of(response);
}

}  // namespace kelvo_app_server
