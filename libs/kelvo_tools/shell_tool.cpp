// shell: one command line run to its end (or its time-out), answered with
// the combined output, the exit code and the time it took. It runs in the
// workspace root (or the call's workdir inside it) with this process's
// environment less Kelvo's credentials.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdio>

#include "kelvo_api/remote_runner.hpp"
#include "kelvo_api/tool_call_mode.hpp"
#include "kelvo_base/async.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_config/credential_env.hpp"
#include "kelvo_tools/command_shell.hpp"
#include "kelvo_tools/exec/remote.hpp"
#include "kelvo_tools/files.hpp"
#include "kelvo_tools/live_output.hpp"
#include "kelvo_tools/read_only_command.hpp"
#include "kelvo_tools/tool_set.hpp"

namespace kelvo_tools {

namespace tools = kelvo_api::tools;
namespace rr = kelvo_api::remote_runner;
using kelvo_base::Json;
using kelvo_base::Task;

namespace {

// The call's arguments as parsed. A field left out stays empty here; shell_execute turns an absent
// workdir into the workspace root and an absent time-out into 120 seconds.
struct ShellArgs {
  std::string command;
  std::optional<std::string> workdir;
  std::optional<std::uint64_t> timeout_seconds;
};
// The quoted names are the JSON keys a call is parsed by, so they have to stay equal to the
// property names in the schema of register_tools.
constexpr auto json_record(kelvo_base::JsonTag<ShellArgs>) {
  using kelvo_base::field;
  return kelvo_base::record<ShellArgs>("ShellArgs", field("command", &ShellArgs::command),
                                       field("workdir", &ShellArgs::workdir),
                                       field("timeout_seconds", &ShellArgs::timeout_seconds));
}

// A command that prints without end keeps only this much of each stream in
// memory; routing caps what the model sees far below it anyway.
constexpr std::size_t kMaxShellOutputBytes = 8 * 1024 * 1024;

// A command that exits but leaves a process holding its output (`server &`)
// is answered this long after its exit, not at its time-out with nothing.
constexpr std::chrono::seconds kOutputWaitAfterExit{2};

// What each call starts from. shell_execute takes it by value, so a call under way has its own
// copy and its own reference to the backend, which may be null.
struct ShellState {
  Workspace workspace;
  std::string shell;
  std::shared_ptr<WorkspaceBackend> backend;
};

// What both runners hand back. An exit code of -1 stands for no code at all: a time-out, a run
// that threw, or a command that ended without one.
struct Outcome {
  std::string text;
  std::int64_t exit_code = -1;
  bool timed_out = false;
};

// Races the runner's answer against a local timer, so a runner that does not answer still lets the
// call end. A kelvo_base::Error becomes the outcome's text; other exceptions pass through. The
// parameters are taken by value because references could dangle once the coroutine suspends.
Task<Outcome> run_remote(std::shared_ptr<rr::RemoteRunnerSession> session, std::string call_id, std::string command,
                         std::string workdir, std::uint64_t timeout_seconds) {
  // Armed before the command is sent and disarmed once the runner has answered or failed. On a
  // time-out, or when this coroutine is destroyed while it waits, it is still armed as it goes out
  // of scope.
  RemoteCancelOnDrop guard(call_id, session);
  rr::RunnerCommandRequest request;
  // The same id the guard holds, so that both speak of the same command.
  request.command_id = call_id;
  request.program = "sh";
  request.args = {"-lc", command};
  request.cwd = workdir;
  // The runner is given the limit too, in milliseconds: 120 seconds becomes 120000.
  request.timeout_ms = kelvo_base::saturating_mul(timeout_seconds, std::uint64_t{1000});
  Outcome outcome;
  std::optional<std::string> failure;
  try {
    auto run = session->run_command(std::move(request));
    auto limit = kelvo_base::sleep(kelvo_base::seconds_limit(timeout_seconds));
    auto first = co_await kelvo_base::select(std::move(run), std::move(limit));
    if (first.index() == 0) {
      guard.disarm();
      const auto& result = std::get<0>(first);
      outcome.text = aggregate_output(result.stdout_text, result.stderr_text);
      outcome.exit_code = result.exit_code.value_or(-1);
    } else {
      // Output printed before the time-out is not in the answer, here or in run_local; exit_code
      // keeps its -1.
      outcome.text = "command timed out after " + std::to_string(timeout_seconds) + " seconds";
      outcome.timed_out = true;
    }
  } catch (const kelvo_base::Error& e) {
    failure = e.format_chain();
  }
  if (failure) {
    guard.disarm();
    outcome.text = "execution error: " + *failure;
    outcome.exit_code = -1;
  }
  co_return outcome;
}

// The run, then the end of the live output's pump beside it.
Task<void> run_then_stop(kelvo_base::ProcessOptions options, std::uint64_t timeout_seconds, LiveOutput* live,
                         kelvo_base::ProcessOutput* out) {
  // stop() has to be called on both ways out, since run_watched waits for the pump as well as for
  // the run.
  try {
    *out = co_await kelvo_base::run_process(std::move(options), kelvo_base::seconds_limit(timeout_seconds));
  } catch (...) {
    live->stop();
    throw;
  }
  live->stop();
}

// Without a sink the command runs unwatched; with one, what it prints goes
// there while it runs.
Task<kelvo_base::ProcessOutput> run_watched(kelvo_base::ProcessOptions options, std::uint64_t timeout_seconds,
                                            std::shared_ptr<tools::ToolOutputSink> sink, std::string call_id) {
  if (!sink) co_return co_await kelvo_base::run_process(std::move(options), kelvo_base::seconds_limit(timeout_seconds));
  using namespace boost::asio::experimental::awaitable_operators;
  // The callback in options shares ownership, so it can be called for as long as the options
  // exist; run_then_stop borrows a plain pointer, which this frame outlives.
  auto live = std::make_shared<LiveOutput>();
  options.on_output = [live](kelvo_base::OutputStream stream, std::string_view bytes) { live->append(stream, bytes); };
  kelvo_base::ProcessOutput out;
  // && runs both side by side and finishes when both have, so out is filled and the pump is done
  // before the return. If one throws, the other is cancelled and the exception goes on to
  // run_local.
  co_await (run_then_stop(std::move(options), timeout_seconds, live.get(), &out) &&
            live->pump(std::move(sink), std::move(call_id)));
  co_return out;
}

// The counterpart of run_remote for this machine. The limit goes to run_process, so a time-out
// arrives as a flag in its result and not from a second timer here.
Task<Outcome> run_local(std::string shell, std::string command, std::filesystem::path workdir,
                        std::uint64_t timeout_seconds, std::shared_ptr<tools::ToolOutputSink> sink,
                        std::string call_id) {
  kelvo_base::ProcessOptions options;
  options.program = shell;
  // true asks for a login shell: for /bin/zsh the arguments become -lc and the command, the form
  // run_remote uses.
  options.args = command_shell::command_args_for_shell(shell, command, true);
  options.cwd = workdir;
  options.max_output_bytes = kMaxShellOutputBytes;
  options.output_wait_after_exit = kOutputWaitAfterExit;
  // The command gets this process's environment less the credential
  // variables, and nothing more: decided here, not by a default below.
  options.inherit_env = false;
  options.env = kelvo_config::credential_env::command_environment();
  Outcome outcome;
  std::optional<std::string> failure;
  try {
    auto out = co_await run_watched(std::move(options), timeout_seconds, std::move(sink), std::move(call_id));
    if (out.timed_out) {
      outcome.text = "command timed out after " + std::to_string(timeout_seconds) + " seconds";
      outcome.timed_out = true;
    } else {
      outcome.text = aggregate_output(out.stdout_bytes, out.stderr_bytes);
      if (out.output_truncated) outcome.text = "[earlier output dropped]\n" + outcome.text;
      if (out.output_left_open) {
        // The command's process group, that holder with it, ends with the
        // call, as a background process that redirected its output does.
        outcome.text += "\n[the command exited, but a process it started kept its output open; that process was "
                        "stopped " + std::to_string(kOutputWaitAfterExit.count()) + " s later]";
      }
      // A status without a code is reported as -1, which shell_execute counts as failed.
      outcome.exit_code = out.status.code ? *out.status.code : -1;
    }
  } catch (const kelvo_base::Error& e) {
    failure = e.what();
  }
  // exit_code was not set on this path, so it is still -1.
  if (failure) outcome.text = "execution error: " + kelvo_base::debug_quote(*failure);
  co_return outcome;
}

// Takes one call from its arguments to its result. The arguments are checked before anything runs;
// after that a time-out, a kelvo_base::Error or a non-zero exit comes back as a result marked as
// an error, with text and metadata in the same form as a success.
Task<tools::ToolResult> shell_execute(ShellState state, tools::ToolCall call, tools::ToolExecutionContext context) {
  (void)context.require_process_runner();
  Workspace workspace = Workspace::from_context_or_fallback(context, state.workspace);
  auto args = files::parse<ShellArgs>(call);
  std::string command(kelvo_base::trim(args.command));
  if (command.empty()) throw_required("command");
  // The command travels as one program argument, and such an argument ends at its first NUL byte,
  // so the rest of the line would be lost.
  refuse_nul("command", command);
  std::filesystem::path workdir = args.workdir ? workspace.resolve_existing_workdir(*args.workdir) : workspace.root();
  // No value gives 120, 0 is raised to 1 and 9999 is lowered to 600.
  std::uint64_t requested = std::clamp<std::uint64_t>(args.timeout_seconds.value_or(120), 1, 600);
  std::uint64_t effective = requested;
  if (context.deadline_seconds) {
    std::uint64_t r = *context.deadline_seconds;
    // Leaves 30 seconds of the call's deadline unused by the command. With 100 left and 120
    // requested it gets 70, with 32 left it gets 2, and below that 1, which also keeps the
    // unsigned r - 30 from wrapping round.
    effective = std::min(requested, r >= 32 ? r - 30 : std::uint64_t{1});
  }
  // run_remote starts sh whatever shell is configured, so the metadata has to name sh for a remote
  // workspace.
  std::string shell = context.remote_workspace ? "sh" : command_shell::shell_for_context(context, state.shell);
  // A steady clock, so that a change of the system time during the run does not distort the
  // duration.
  auto started = std::chrono::steady_clock::now();
  Outcome outcome;
  if (context.remote_workspace) {
    outcome = co_await run_remote(context.remote_workspace->session(), call.id, command, workdir.string(), effective);
  } else {
    outcome = co_await run_local(shell, command, workdir, effective, context.output_sink, call.id);
  }
  // Done after time-outs and failed runs too, as a command may have changed files before it ended.
  if (state.backend) state.backend->note_external_change();
  auto duration = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  // The time-out is looked at first: its exit code is -1, which would otherwise read as failed.
  std::string status = outcome.timed_out ? "timed_out" : outcome.exit_code == 0 ? "completed" : "failed";
  char seconds[64];
  std::snprintf(seconds, sizeof seconds, "%.3f", static_cast<double>(duration) / 1000.0);
  std::string output = "Exit code: " + std::to_string(outcome.exit_code) + "\nWall time: " + seconds +
                       " seconds\nOutput:\n" + outcome.text;
  // Both time-outs are listed, so a limit shortened by the deadline can be told from the one asked
  // for. aggregated_output is the text without the header lines put before it above.
  Json metadata{{"command", command},
                {"cwd", workspace.display(workdir)},
                {"shell", shell},
                {"aggregated_output", outcome.text},
                {"exit_code", outcome.exit_code},
                {"duration_ms", duration},
                {"requested_timeout_seconds", requested},
                {"effective_timeout_seconds", effective},
                {"status", status},
                {"timed_out", outcome.timed_out}};
  co_return files::result(call, std::move(output), std::move(metadata), status != "completed");
}

// The shell tool runs alone, but a line that can be told to read only runs
// beside the other calls that change nothing: several turns' `cat`s, `ls`s
// and `grep`s need not queue one behind another.
class ShellTool final : public tools::ToolExecutor, public tools::PerCallExecutionMode {
 public:
  ShellTool(tools::ToolSpec spec, ShellState state) : spec_(std::move(spec)), state_(std::move(state)) {}

  tools::ToolSpec spec() const override { return spec_; }
  tools::ToolExecutionMode execution_mode() const override { return kExclusiveMode; }
  // Works on arguments that have not been parsed yet, so they may have any shape: without a string
  // command it answers exclusive and leaves the complaint to execute.
  tools::ToolExecutionMode call_execution_mode(const tools::ToolCall& call,
                                               const tools::ToolExecutionContext& context) const override {
    const Json* command = call.arguments.get().is_object() ? call.arguments.get().find("command") : nullptr;
    if (command == nullptr || !command->is_string()) return kExclusiveMode;
    // The same choice of shell and the same trim as in shell_execute, so that the line judged is
    // the line that runs; the two have to change together.
    const std::string shell =
        context.remote_workspace ? "sh" : command_shell::shell_for_context(context, state_.shell);
    return command_only_reads(shell, kelvo_base::trim(command->get_string())) ? kSharedMode : kExclusiveMode;
  }
  tools::ToolEffect effect() const override { return tools::ToolEffect::RunsCommands; }
  Task<tools::ToolResult> execute(tools::ToolCall call, tools::ToolExecutionContext context) const override {
    // state_ is copied into the coroutine's parameter, so the task does not read it from this tool
    // later.
    return shell_execute(state_, std::move(call), std::move(context));
  }

 private:
  tools::ToolSpec spec_;
  ShellState state_;
};

}  // namespace

namespace shell {

void register_tools(tools::ToolRegistry& registry, const Workspace& workspace, const std::string& shell,
                    const std::shared_ptr<WorkspaceBackend>& backend) {
  ShellState state{workspace, shell, backend};
  // The default, minimum and maximum repeat what shell_execute applies with value_or and clamp.
  // The schema merely announces them and the clamp enforces them, so a change to one needs the
  // other.
  Json properties{
      {"command", Json{{"type", "string"}, {"description", "Shell command string evaluated by the user's configured shell."}}},
      {"timeout_seconds", Json{{"type", "integer"}, {"default", 120}, {"maximum", 600}, {"minimum", 1}}},
      {"workdir",
       Json{{"type", "string"},
            {"description",
             "Optional working directory. Relative paths resolve from the workspace root. Defaults to the workspace "
             "root."}}}};
  auto spec = make_spec("shell", "Run a shell command in the workspace and return aggregated output.",
                        object_schema(std::move(properties), {"command"}));
  registry.register_tool(std::make_shared<ShellTool>(std::move(spec), std::move(state)));
}

}  // namespace shell

}  // namespace kelvo_tools
