#include "kelvo_cli/exec/session.hpp"

#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "kelvo_api/runner_failure.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_cli/exec/output.hpp"
#include "kelvo_cli/exec/stdout_writer.hpp"
#include "kelvo_cli/stop_signals.hpp"

namespace kelvo::exec {

using kelvo_base::Error;
using kelvo_base::Json;
using kelvo_protocol::JsonRpcRequest;

namespace {

JsonRpcRequest request(std::string id, std::string method, Json params) {
  JsonRpcRequest out;
  out.id = Json(std::move(id));
  out.method = std::move(method);
  out.params = std::move(params);
  return out;
}

// Built outside the coroutines: g++ 12 miscompiles braced JSON literals
// inside co_await expressions.
JsonRpcRequest read_request(std::string id, const std::string& thread_id, bool include_turns) {
  return request(std::move(id), "thread/read", Json{{"threadId", thread_id}, {"includeTurns", include_turns}});
}
JsonRpcRequest list_request() { return request("exec-thread-list", "thread/list", Json{{"limit", std::uint64_t{1}}}); }
JsonRpcRequest workspace_request(const std::string& folder) {
  return request("exec-workspace-create", "workspace/create",
                 Json{{"roots", Json::array({Json{{"path", folder}}})}, {"defaultRootPath", folder}});
}
JsonRpcRequest goal_get_request(const std::string& thread_id) {
  return request("exec-goal-get", "thread/goal/get", Json{{"threadId", thread_id}});
}
JsonRpcRequest unload_request(const std::string& thread_id) {
  return request("exec-thread-unload", "thread/unload", Json{{"threadId", thread_id}});
}
JsonRpcRequest interrupt_request(const std::string& thread_id, const std::string& turn_id) {
  return request("exec-turn-interrupt", "turn/interrupt", Json{{"threadId", thread_id}, {"turnId", turn_id}});
}
// Exec has nobody to ask: approvals are declined and questions answered
// with nothing, so that the turn goes on (or ends) instead of waiting.
JsonRpcRequest decline_approval_request(const std::string& approval_id) {
  return request("exec-decline-approval", "thread/resolve_approval",
                 Json{{"approvalId", approval_id}, {"approved", false}});
}
JsonRpcRequest decline_user_input_request(const std::string& request_id) {
  return request("exec-decline-user-input", "thread/resolve_user_input",
                 Json{{"requestId", request_id}, {"answers", Json::object()}});
}
// An external tool needs a client that runs it; exec has none, so the call
// is answered as failed and the model learns why.
JsonRpcRequest decline_external_tool_request(const std::string& request_id, const std::string& tool) {
  return request("exec-decline-external-tool", "tools/resolve",
                 Json{{"requestId", request_id},
                      {"output", "kelvo exec cannot run the external tool " + tool + "; no client is attached to run it"},
                      {"isError", true}});
}
const std::string* params_text(const Json& params, std::string_view key) {
  const Json* value = params.find(key);
  return value != nullptr ? value->if_string() : nullptr;
}

// What a failed run of the hooks file itself says ("invalid hooks file
// <path>: <why>"): the workspace's hooks are then off.
const std::string* hooks_file_problem(const kelvo_protocol::JsonRpcNotification& note) {
  if (note.method != "hook/run") return nullptr;
  const std::string* type = params_text(note.params, "handler_type");
  const std::string* status = params_text(note.params, "status");
  if (type == nullptr || *type != "hooks_file" || status == nullptr || *status != "failed") return nullptr;
  return params_text(note.params, "detail");
}

// A tool call that failed because the thread's runner could not be started
// or reached (no daemon, a missing image, a bad destination): the model
// reads it in the call's result, the user is told on standard error.
const std::string* runner_problem(const kelvo_protocol::JsonRpcNotification& note) {
  if (note.method != "item/completed") return nullptr;
  const Json* event = note.params.find("event");
  const Json* item = event != nullptr ? event->find("item") : nullptr;
  if (item == nullptr || params_text(*item, "type") == nullptr || *params_text(*item, "type") != "toolExecution") {
    return nullptr;
  }
  const std::string* text = params_text(*item, "error");
  if (text == nullptr) text = params_text(*item, "output");
  if (text == nullptr || !kelvo_api::remote_runner::is_workspace_unavailable(*text)) return nullptr;
  return text;
}

Json auto_selection() { return Json{{"type", "auto"}, {"option_id", "auto"}}; }

const Json& member(const Json& object, std::string_view key, std::string_view record) {
  const Json* value = object.find(key);
  if (value == nullptr) throw Error("missing field `" + std::string(key) + "` in " + std::string(record));
  return *value;
}

std::string text_member(const Json& object, std::string_view key, std::string_view record) {
  const std::string* text = member(object, key, record).if_string();
  if (text == nullptr) {
    throw Error("invalid type for field `" + std::string(key) + "` in " + std::string(record) +
                ", expected a string");
  }
  return *text;
}

kelvo_base::Task<Json> call(kelvo_app_client::AppClient& client, JsonRpcRequest req) {
  kelvo_protocol::JsonRpcResponse response = co_await client.send_request(std::move(req));
  // A script reads exec's failure as one line: the server's message, without
  // the JSON-RPC code or the data blob that repeats it.
  if (response.error) {
    std::string line = response.error->message;
    for (char& c : line) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    throw Error(std::move(line));
  }
  co_return args::decode_response<Json>(std::move(response));
}

// Registered once per session, before the thread is even opened, so that a
// Ctrl-C that comes early is kept until the wait loop asks for it instead of
// killing the process. SIGTERM and SIGHUP (a closed terminal, a stopping
// service) end the turn as Ctrl-C does, recorded as interrupted, not left
// running; once one came, a second ends the process at once.
std::function<kelvo_base::Task<bool>()> sigint_waiter(const boost::asio::any_io_executor& session) {
  // A write held by a reader that stopped reading lets go too.
  auto stop = StopSignals::install(session, StopSignals::Later::Default, [] { stdout_stop_requested(); });
  // A reader that closed the output (`kelvo exec … | head -1`) stops the run
  // as a hangup does: the turn is stored as interrupted, where SIGPIPE killed
  // the process with the turn left running.
  ::signal(SIGPIPE, SIG_IGN);
  on_stdout_reader_gone([weak = std::weak_ptr<StopSignals>(stop)] {
    if (const auto held = weak.lock()) held->request(SIGPIPE);
  });
  return [stop]() { return stop->wait_or_cancelled(); };
}

// The interrupt is answered once the turn is told to stop; the turn records
// its own end a moment later. Exec waits for that end (its "turn/completed",
// shown to no one: the run already ends as interrupted), so the process does
// not leave before the turn is stored as interrupted. Bounded, for a turn
// that never ends.
constexpr std::chrono::seconds kInterruptedTurnEndWait{10};

kelvo_base::Task<void> wait_for_turn_end(kelvo_app_client::AppNotificationReceiver& notes, const std::string& thread_id,
                                         const std::string& turn_id) {
  const auto deadline = std::chrono::steady_clock::now() + kInterruptedTurnEndWait;
  for (;;) {
    auto next = co_await kelvo_base::select(notes.recv(), kelvo_base::sleep_until(deadline));
    if (next.index() == 1) co_return;
    kelvo_app_client::NotificationRecvResult& received = std::get<0>(next);
    if (received.is_lagged()) continue;
    if (!received.has_value()) co_return;
    const kelvo_protocol::JsonRpcNotification& note = received.value();
    if (note.method != "turn/completed") continue;
    const Json* turn = note.params.find("turn");
    const std::string* thread = params_text(note.params, "threadId");
    const std::string* id = turn != nullptr ? params_text(*turn, "id") : nullptr;
    if (thread != nullptr && *thread == thread_id && id != nullptr && *id == turn_id) co_return;
  }
}

// The provider of a model reference ("kelvo/<provider>/<model>" or
// "<provider>/<model>"); the reference itself when it names none (the
// thread's record tells it then).
std::string provider_of(const std::string& model_reference) {
  std::string_view rest(model_reference);
  if (rest.starts_with("kelvo/")) rest.remove_prefix(6);
  const auto slash = rest.find('/');
  if (rest.empty() || slash == 0) return "the model";
  return std::string(rest.substr(0, slash));
}

// Says once that the turn still waits for the model's first word: a local
// model may think for minutes, and silence looks like a hang.
kelvo_base::Task<void> tell_waiting(std::chrono::milliseconds after, std::shared_ptr<std::atomic<bool>> answered,
                                    std::function<void(std::string_view)> write_stderr, std::string provider) {
  // Stopped once the session ends, most often before the time is up: that
  // stop ends the wait without an exception.
  const bool slept = co_await kelvo_base::sleep_or_cancelled(after);
  if (!slept) co_return;
  if (!answered->load(std::memory_order_acquire)) write_stderr("waiting for " + provider + " to answer\n");
}

// Whether a notification of the turn shows the model at work: its text,
// its reasoning or a tool it called (the turn's start announces the user's
// prompt and other items at once).
bool model_spoke(const kelvo_protocol::JsonRpcNotification& note) {
  if (note.method == "item/agentMessage/delta" || note.method == "item/reasoning/textDelta") return true;
  if (note.method != "item/started" && note.method != "item/completed") return false;
  const Json* event = note.params.find("event");
  const Json* item = event != nullptr ? event->find("item") : nullptr;
  const Json* type = item != nullptr ? item->find("type") : nullptr;
  const std::string* name = type != nullptr ? type->if_string() : nullptr;
  return name != nullptr && (*name == "agentMessage" || *name == "reasoning" || *name == "toolExecution");
}

// Stops the notice however the session ends.
struct NoticeGuard {
  std::optional<kelvo_base::JoinHandle<void>> task;
  ~NoticeGuard() {
    if (task) task->abort();
  }
};

void write_stream(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

std::string current_folder() {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) throw Error(kelvo_base::os_error_message(ec.value()));
  return kelvo_base::from_utf8_lossy(cwd.string());
}

void fill_defaults(SessionIo& io) {
  if (!io.write_stdout) io.write_stdout = [](std::string_view t) { write_stdout(t); };
  // After what standard output was handed, as when both were written in place.
  if (!io.write_stderr) {
    io.write_stderr = [](std::string_view t) {
      (void)flush_stdout();
      write_stream(stderr, t);
    };
  }
  if (!io.working_folder) io.working_folder = current_folder;
  if (!io.waiting_notice_after) {
    io.waiting_notice_after = std::chrono::seconds(30);
    if (const char* raw = std::getenv("KELVO_EXEC_WAITING_NOTICE_MS"); raw != nullptr && *raw != '\0') {
      std::uint64_t ms = 0;
      const std::string_view text(raw);
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
      if (ec == std::errc() && end == text.data() + text.size() && ms <= std::uint64_t{1} << 40) {
        io.waiting_notice_after = std::chrono::milliseconds(static_cast<std::int64_t>(ms));
      }
    }
  }
}

constexpr std::size_t kRecordsFreedAside = 1024;

// The provider a thread record names, when it names one.
void note_provider(const Json& thread, std::string& provider) {
  const Json* named = thread.is_object() ? thread.find("modelProvider") : nullptr;
  if (named != nullptr && named->if_string() != nullptr && !named->if_string()->empty()) provider = *named->if_string();
}

// `provider` gets the thread's provider when its record names one.
kelvo_base::Task<std::string> obtain_thread(kelvo_app_client::AppClient& client, const ExecCli& cli,
                                            const std::string& folder, const std::string& model_reference,
                                            std::string& provider) {
  if (const auto* given = std::get_if<ResumeThread>(&cli.resume)) {
    JsonRpcRequest read = read_request("exec-thread-read", given->thread_id, false);
    Json result = co_await call(client, std::move(read));
    const Json* thread = result.find("thread");
    if (thread == nullptr || thread->is_null()) {
      throw Error("thread " + kelvo_base::debug_quote(given->thread_id) + " was not found");
    }
    note_provider(*thread, provider);
    // A long thread's answer holds a lifecycle record per turn, thousands of
    // small values nothing here reads: let go on the pool, not on the way
    // to the turn's start.
    const Json* lifecycle = result.find("lifecycle");
    const Json* records = lifecycle != nullptr ? lifecycle->find("records") : nullptr;
    if (records != nullptr && records->if_array() != nullptr && records->if_array()->size() >= kRecordsFreedAside) {
      (void)kelvo_base::spawn_blocking([dropped = std::move(result)]() mutable { dropped = Json(); });
    }
    co_return given->thread_id;
  }
  if (std::holds_alternative<ResumeLatest>(cli.resume)) {
    JsonRpcRequest list = list_request();
    Json result = co_await call(client, std::move(list));
    const auto* data = member(result, "data", "ThreadListResult").if_array();
    if (data == nullptr || data->empty()) throw Error("no previous thread found");
    note_provider((*data)[0], provider);
    co_return text_member((*data)[0], "id", "Thread");
  }
  JsonRpcRequest create = workspace_request(folder);
  Json workspace = co_await call(client, std::move(create));
  const Json& created = workspace.find("workspace") != nullptr ? *workspace.find("workspace") : workspace;
  kelvo_base::JsonObject params;
  params.push_back_new("workspaceId", Json(text_member(created, "id", "Workspace")));
  params.push_back_new("rootId", Json(text_member(created, "defaultRootId", "Workspace")));
  const bool automatic = kelvo_base::equals_ignore_ascii_case(model_reference, "auto");
  params.push_back_new("model", automatic ? Json() : Json(model_reference));
  params.push_back_new("modelProvider", Json());
  params.push_back_new("reasoning", Json());
  params.push_back_new("ephemeral", Json(cli.ephemeral));
  if (automatic) params.push_back_new("selection", auto_selection());
  JsonRpcRequest start = request("exec-thread-start", "thread/start", Json(std::move(params)));
  Json started = co_await call(client, std::move(start));
  note_provider(member(started, "thread", "ThreadStartResult"), provider);
  co_return text_member(member(started, "thread", "ThreadStartResult"), "id", "Thread");
}

// The run's end unloads its thread as far as the thread's goal goes: a goal
// the run left active is paused, to go on when the thread is opened again,
// every time. (Left active, whether a continuation turn had started before
// the process ended decided the stored status.) Unloading stops such a
// continuation and keeps another from starting. A failure is told, never
// the run's own: the answer is given.
kelvo_base::Task<void> pause_goal_at_end(kelvo_app_client::AppClient& client, const std::string& thread_id,
                                         const std::function<void(std::string_view)>& write_stderr) {
  // Built before they are awaited: GCC 12 miscompiles braced lists of
  // literals inside a co_await.
  JsonRpcRequest get = goal_get_request(thread_id);
  kelvo_protocol::JsonRpcResponse read = co_await client.send_request(std::move(get));
  // A server that keeps no goals has none to pause.
  if (read.error || !read.result) co_return;
  const Json* goal = read.result->find("goal");
  const Json* status = goal != nullptr ? goal->find("status") : nullptr;
  if (status == nullptr || status->if_string() == nullptr || *status->if_string() != "active") co_return;
  std::optional<std::string> failure;
  try {
    JsonRpcRequest unload = unload_request(thread_id);
    (void)co_await call(client, std::move(unload));
    write_stderr("note: the thread's goal is paused at the end of the run; kelvo resume " + thread_id +
                 " goes on with it\n");
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (failure) write_stderr("warning: the thread's goal may still be active: " + *failure + "\n");
}

}  // namespace

std::function<kelvo_base::Task<bool>()> stop_signal_waiter(const kelvo_base::Executor& session) {
  return sigint_waiter(session);
}

kelvo_base::Task<SessionEnd> run_exec_session(std::shared_ptr<kelvo_app_client::AppClient> client, ExecCli cli,
                                        std::optional<std::string> prompt, std::string model_reference,
                                        SessionIo io) {
  fill_defaults(io);
  if (!io.interrupted) io.interrupted = sigint_waiter(co_await boost::asio::this_coro::executor);
  std::unique_ptr<kelvo_app_client::AppNotificationReceiver> notes = client->subscribe_notifications();
  ExecOutput output(cli.json, cli.output_last_message, io.write_stdout);
  const std::string folder = io.working_folder();

  // Read before any thread is made: a file that cannot be sent stores nothing.
  Json input = turn_input_items(cli.images);
  std::string provider = provider_of(model_reference);
  const std::string thread_id = co_await obtain_thread(*client, cli, folder, model_reference, provider);
  output.emit_event(thread_started_event(thread_id));

  kelvo_base::JsonObject turn_params;
  turn_params.push_back_new("threadId", Json(thread_id));
  turn_params.push_back_new("input", std::move(input));
  // Moved, not copied: the prompt may be tens of megabytes and nothing here
  // reads it again.
  turn_params.push_back_new("prompt", prompt ? Json(std::move(*prompt)) : Json());
  prompt.reset();
  turn_params.push_back_new("taskLedgerRequired", Json(cli.task_ledger_required));
  JsonRpcRequest start_turn = request("exec-turn-start", "turn/start", Json(std::move(turn_params)));
  Json turn = co_await call(*client, std::move(start_turn));
  const std::string turn_id = text_member(turn, "turnId", "TurnStartResult");

  // Plain output only: --json readers see the turn's events as they come.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  NoticeGuard notice;
  if (!cli.json && io.waiting_notice_after->count() > 0) {
    notice.task = kelvo_base::spawn(
        tell_waiting(*io.waiting_notice_after, answered, io.write_stderr, provider));
  }

  RunOutcome outcome;
  bool ended = false;
  // Whether the thread may have a goal: it had one before the run (a
  // resumed thread), or a goal update of it came (or may have been skipped).
  bool goal_told = !std::holds_alternative<std::monostate>(cli.resume);
  bool told_hooks_file = false;
  std::set<std::string> told_runner;  // each runner failure once, however many calls meet it
  while (!ended) {
    kelvo_base::QuietWait interrupted(io.interrupted());
    auto next = co_await kelvo_base::select(notes->recv(), std::move(interrupted));
    if (next.index() == 1) {
      JsonRpcRequest interrupt = interrupt_request(thread_id, turn_id);
      (void)co_await client->send_request(std::move(interrupt));
      outcome = "interrupted";
      co_await wait_for_turn_end(*notes, thread_id, turn_id);
      break;
    }
    kelvo_app_client::NotificationRecvResult& received = std::get<0>(next);
    if (received.is_lagged()) {
      output.note_lagged();
      goal_told = true;  // what was skipped may have told of one
      std::string text = "warning: skipped " + std::to_string(received.missed()) + " app-server notifications";
      if (cli.json) {
        output.emit_event(error_event(text));
      } else {
        io.write_stderr(text + "\n");
      }
      continue;
    }
    if (!received.has_value()) throw Error("app-server notification stream closed");
    kelvo_protocol::JsonRpcNotification& note = received.value();
    // A shared value (a huge answer's chunks or text) is left uncopied: the
    // text output reads the text where it is, and the JSON stream writes
    // an item's text or payload in place. Anything else it copies in.
    if (cli.json && !writes_shared_in_place(note)) kelvo_protocol::make_params_whole(note);
    const bool ours = params_text(note.params, "threadId") != nullptr &&
                      *params_text(note.params, "threadId") == thread_id &&
                      params_text(note.params, "turnId") != nullptr && *params_text(note.params, "turnId") == turn_id;
    if (ours && model_spoke(note)) answered->store(true, std::memory_order_release);
    if (note.method == "thread/goal/updated" && params_text(note.params, "threadId") != nullptr &&
        *params_text(note.params, "threadId") == thread_id) {
      goal_told = true;
    }
    // Any thread of the run: a team member's request would otherwise wait
    // for an answer that never comes.
    if (note.method == "thread/approvalRequested") {
      if (const std::string* approval = params_text(note.params, "approvalId")) {
        const std::string* tool = params_text(note.params, "toolName");
        std::string asking;
        if (const std::string* requester = params_text(note.params, "requester")) {
          asking = " (" + *requester + ")";
        } else if (const std::string* other = params_text(note.params, "threadId"); other && *other != thread_id) {
          asking = " (thread " + *other + ")";
        }
        io.write_stderr("warning: declined approval for " + (tool != nullptr ? *tool : std::string("a tool")) + asking +
                        ": kelvo exec cannot ask for approval; run with --mode bypass to allow it\n");
        JsonRpcRequest decline = decline_approval_request(*approval);
        (void)co_await client->send_request(std::move(decline));
      }
      continue;
    }
    if (ours && note.method == "thread/userInputRequested") {
      if (const std::string* request_id = params_text(note.params, "requestId")) {
        io.write_stderr("warning: the model asked a question; kelvo exec cannot answer it\n");
        JsonRpcRequest decline = decline_user_input_request(*request_id);
        (void)co_await client->send_request(std::move(decline));
      }
      continue;
    }
    if (ours && note.method == "thread/toolExecutionRequested") {
      if (const std::string* request_id = params_text(note.params, "requestId")) {
        const Json* call_record = note.params.find("call");
        const std::string* name = call_record != nullptr ? params_text(*call_record, "name") : nullptr;
        const std::string tool = name != nullptr ? *name : std::string("(unnamed)");
        io.write_stderr("warning: declined external tool " + tool + ": kelvo exec cannot run external tools\n");
        JsonRpcRequest decline = decline_external_tool_request(*request_id, tool);
        (void)co_await client->send_request(std::move(decline));
      }
      continue;
    }
    // Recorded in the thread as a failed hook run, which plain output never
    // shows: without this line the user's hooks would silently not run.
    if (!told_hooks_file) {
      if (const std::string* problem = hooks_file_problem(note)) {
        told_hooks_file = true;
        io.write_stderr("warning: " + *problem + "; its hooks do not run\n");
      }
    }
    if (const std::string* problem = runner_problem(note); problem != nullptr && told_runner.insert(*problem).second) {
      io.write_stderr("warning: " + *problem + "\n");
    }
    NotificationOutcome result = output.process_notification(note.method, note.params, thread_id, turn_id,
                                                             note.shared ? &*note.shared : nullptr);
    if (std::holds_alternative<TurnSucceeded>(result)) {
      ended = true;
    } else if (auto* failed = std::get_if<TurnFailed>(&result)) {
      outcome = std::move(failed->message);
      ended = true;
    }
  }

  if (goal_told) co_await pause_goal_at_end(*client, thread_id, io.write_stderr);

  // The stored turn fills in a final message the notifications did not
  // complete (skipped, interrupted, failed, or only streamed); reading the
  // whole thread back is skipped when they did.
  if (outcome || !output.final_message_settled()) {
    JsonRpcRequest reread = read_request("exec-thread-read-final", thread_id, true);
    Json final_read = co_await call(*client, std::move(reread));
    if (const Json* thread = final_read.find("thread"); thread != nullptr && !thread->is_null()) {
      if (const Json* turns = thread->find("turns"); turns != nullptr && turns->if_array() != nullptr) {
        for (const Json& candidate : *turns->if_array()) {
          const Json* id = candidate.find("id");
          if (id == nullptr || id->if_string() == nullptr || *id->if_string() != turn_id) continue;
          if (const Json* items = candidate.find("items")) output.backfill_final_message(*items);
          break;
        }
      }
    }
  }
  // Told only where the message would have shown: the file, or the answer
  // printed after a successful plain run.
  if (output.drop_incomplete_final_message() && (cli.output_last_message || (!outcome && !cli.json))) {
    io.write_stderr(
        "warning: the final message is left out: skipped app-server notifications held parts of it, and the "
        "stored turn has no complete one\n");
  }
  output.finish(outcome);
  if (outcome) throw Error(*outcome);
  co_return SessionEnd{output.only_messages()};
}

}  // namespace kelvo::exec
