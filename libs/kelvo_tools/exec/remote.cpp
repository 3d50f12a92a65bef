#include "kelvo_tools/exec/remote.hpp"

#include "kelvo_api/remote_runner.hpp"
#include "kelvo_base/async.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_tools/command_shell.hpp"

namespace kelvo_tools {

namespace rr = kelvo_api::remote_runner;
using kelvo_base::Json;
using kelvo_base::Task;

namespace {

Task<void> request_remote_cancel(std::shared_ptr<rr::RemoteRunnerSession> session, std::string command_id) {
  try {
    auto cancel = session->cancel_command(std::move(command_id));
    (void)co_await kelvo_base::timeout(std::chrono::seconds(1), std::move(cancel));
  } catch (...) {
    // A late or failed cancellation is not reported anywhere.
  }
}

}  // namespace

RemoteCancelOnDrop::~RemoteCancelOnDrop() {
  if (!session_) return;
  if (kelvo_base::Runtime* runtime = kelvo_base::Runtime::current()) {
    try {
      kelvo_base::spawn(*runtime, request_remote_cancel(std::move(session_), command_id_));
    } catch (...) {
      // a destructor must not throw; the remote command then runs to its own end
    }
  }
}

std::string aggregate_output(std::string_view out, std::string_view err) {
  std::string text = kelvo_base::from_utf8_lossy(out);
  if (!err.empty()) {
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += kelvo_base::from_utf8_lossy(err);
  }
  std::string trimmed(kelvo_base::trim_end(text));
  return trimmed.empty() ? "(no output)" : trimmed;
}

Task<ExecSnapshot> run_remote_exec(RemoteExecSpec spec) {
  auto started = std::chrono::steady_clock::now();
  RemoteCancelOnDrop guard(spec.call_id, spec.session);
  rr::RunnerCommandRequest request;
  request.command_id = spec.call_id;
  request.program = spec.shell;
  request.args = command_shell::command_args_for_shell(spec.shell, spec.command, spec.login);
  request.cwd = spec.workdir;
  request.timeout_ms = spec.timeout_ms;
  std::string output;
  std::int32_t exit_code = -1;
  bool timed_out = false;
  std::optional<std::string> failure;
  try {
    auto run = spec.session->run_command(std::move(request));
    auto limit = kelvo_base::sleep(std::chrono::milliseconds(spec.timeout_ms));
    auto first = co_await kelvo_base::select(std::move(run), std::move(limit));
    if (first.index() == 0) {
      guard.disarm();
      const auto& result = std::get<0>(first);
      output = aggregate_output(result.stdout_text, result.stderr_text);
      exit_code = result.exit_code.value_or(-1);
    } else {
      output = "command timed out after " + std::to_string(spec.timeout_ms) + " milliseconds";
      timed_out = true;
    }
  } catch (const kelvo_base::Error& e) {
    failure = e.format_chain();
  }
  if (failure) {
    guard.disarm();
    output = "execution error: " + *failure;
  }
  std::string text = truncate_output(output, spec.token_limit, kDefaultOutputTokens);
  std::string status = timed_out ? "timed_out" : exit_code != 0 ? "failed" : "completed";
  auto duration = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  ExecSnapshot snap;
  snap.text = format_exec_output(exit_code, status, duration, std::nullopt, text);
  snap.data = Json{{"command", spec.command},
                   {"cwd", spec.cwd_text},
                   {"shell", spec.shell},
                   {"session_id", Json()},
                   {"aggregated_output", text},
                   {"exit_code", exit_code},
                   {"duration_ms", duration},
                   {"effective_timeout_ms", spec.timeout_ms},
                   {"status", status},
                   {"timed_out", timed_out},
                   {"tty", false}};
  snap.is_error = status != "completed";
  co_return snap;
}

}  // namespace kelvo_tools
