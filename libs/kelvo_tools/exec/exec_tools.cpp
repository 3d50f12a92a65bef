// exec_command, write_stdin and unified_exec: commands as sessions that the
// model starts, writes to and polls.
#include "kelvo_api/command_shell.hpp"
#include "kelvo_api/remote_runner.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_tools/command_shell.hpp"
#include "kelvo_tools/exec/remote.hpp"
#include "kelvo_tools/exec/session.hpp"
#include "kelvo_tools/files.hpp"
#include "kelvo_tools/tool_set.hpp"

namespace kelvo_tools {

namespace tools = kelvo_api::tools;
using kelvo_base::Json;
using kelvo_base::Task;

namespace {

constexpr std::uint64_t kRemoteTimeoutCapMs = 600000;

struct ExecCommandArgs {
  std::string cmd;
  std::optional<std::string> workdir;
  std::optional<std::string> shell;
  std::optional<bool> tty;
  std::optional<std::uint64_t> yield_time_ms;
  std::optional<std::uint64_t> max_output_tokens;
  std::optional<bool> login;
  std::optional<std::uint64_t> timeout_ms;
};
constexpr auto json_record(kelvo_base::JsonTag<ExecCommandArgs>) {
  using kelvo_base::field;
  using A = ExecCommandArgs;
  return kelvo_base::record<A>("ExecCommandArgs", field("cmd", &A::cmd), field("workdir", &A::workdir),
                               field("shell", &A::shell), field("tty", &A::tty),
                               field("yield_time_ms", &A::yield_time_ms),
                               field("max_output_tokens", &A::max_output_tokens), field("login", &A::login),
                               field("timeout_ms", &A::timeout_ms));
}

struct WriteStdinArgs {
  std::uint64_t session_id = 0;
  std::optional<std::string> chars;
  std::optional<std::uint64_t> yield_time_ms;
  std::optional<std::uint64_t> max_output_tokens;
};
constexpr auto json_record(kelvo_base::JsonTag<WriteStdinArgs>) {
  using kelvo_base::field;
  using A = WriteStdinArgs;
  return kelvo_base::record<A>("WriteStdinArgs", field("session_id", &A::session_id), field("chars", &A::chars),
                               field("yield_time_ms", &A::yield_time_ms),
                               field("max_output_tokens", &A::max_output_tokens));
}

struct UnifiedExecArgs {
  std::string input;
  std::optional<Json> session_id;
  std::optional<std::uint64_t> timeout_ms;
};
constexpr auto json_record(kelvo_base::JsonTag<UnifiedExecArgs>) {
  using kelvo_base::field;
  using A = UnifiedExecArgs;
  return kelvo_base::record<A>("UnifiedExecArgs", field("input", &A::input), field("session_id", &A::session_id),
                               field("timeout_ms", &A::timeout_ms));
}

struct ExecState {
  Workspace workspace;
  std::string shell;
  std::shared_ptr<ExecSessionManager> sessions;
  std::shared_ptr<WorkspaceBackend> backend;
};

tools::ToolResult snapshot_result(const tools::ToolCall& call, ExecSnapshot snap) {
  return files::result(call, std::move(snap.text), std::move(snap.data), snap.is_error);
}

Task<tools::ToolResult> exec_command(ExecState state, tools::ToolCall call, tools::ToolExecutionContext context) {
  (void)context.require_workspace();
  (void)context.require_process_runner();
  Workspace workspace = Workspace::from_context_or_fallback(context, state.workspace);
  auto args = files::parse<ExecCommandArgs>(call);
  std::string command(kelvo_base::trim(args.cmd));
  if (command.empty()) throw_required("cmd");
  refuse_nul("cmd", command);
  if (args.shell) refuse_nul("shell", *args.shell);
  std::filesystem::path workdir = args.workdir ? workspace.resolve_existing_workdir(*args.workdir) : workspace.root();
  std::string shell;
  if (args.shell && !kelvo_base::trim(*args.shell).empty()) {
    shell = *args.shell;
  } else if (context.remote_workspace) {
    shell = "sh";
  } else {
    shell = command_shell::shell_for_context(context, state.shell);
  }
  std::optional<std::uint64_t> timeout = args.timeout_ms;
  if (auto cap = deadline_timeout_cap_ms(context.deadline_seconds)) timeout = timeout ? std::min(*timeout, *cap) : *cap;
  std::string cwd = workspace.is_remote() ? workdir.string() : workspace.display(workdir);
  ExecSnapshot snap;
  if (context.remote_workspace) {
    if (args.tty.value_or(false)) {
      throw kelvo_base::Error(
          "exec_command tty sessions are not supported on a remote runner workspace; use a non-interactive command");
    }
    RemoteExecSpec spec;
    spec.session = context.remote_workspace->session();
    spec.call_id = call.id;
    spec.shell = shell;
    spec.command = command;
    spec.login = args.login.value_or(true);
    spec.workdir = workdir.string();
    spec.cwd_text = cwd;
    spec.token_limit = args.max_output_tokens;
    spec.timeout_ms = timeout ? std::min(*timeout, kRemoteTimeoutCapMs) : kRemoteTimeoutCapMs;
    snap = co_await run_remote_exec(std::move(spec));
  } else {
    ExecSessionSpec spec;
    spec.thread_id = context.thread_id;
    spec.shell = shell;
    spec.command = command;
    spec.login = args.login.value_or(true);
    spec.tty = args.tty.value_or(false);
    spec.workdir = workdir;
    spec.cwd_text = cwd;
    spec.effective_timeout_ms = timeout;
    SpawnedSession started = co_await spawn_exec_session(state.sessions, std::move(spec));
    snap = co_await settle_and_snapshot(args.yield_time_ms, args.max_output_tokens, state.sessions, started.session,
                                        started.id);
  }
  if (state.backend) state.backend->note_external_change();
  co_return snapshot_result(call, std::move(snap));
}

Task<tools::ToolResult> write_stdin(ExecState state, tools::ToolCall call, tools::ToolExecutionContext context) {
  (void)context.require_process_runner();
  if (context.remote_workspace) {
    throw kelvo_base::Error(
        "write_stdin is not supported on a remote runner workspace; remote exec_command calls are non-interactive");
  }
  auto args = files::parse<WriteStdinArgs>(call);
  auto session = state.sessions->find(args.session_id, context.thread_id);
  if (!session) {
    Json data{{"session_id", args.session_id}, {"status", "not_found"}};
    co_return files::result(call, "exec session " + std::to_string(args.session_id) + " not found", std::move(data),
                            true);
  }
  if (args.chars && !args.chars->empty()) co_await session->write_stdin(*args.chars);
  ExecSnapshot snap =
      co_await settle_and_snapshot(args.yield_time_ms, args.max_output_tokens, state.sessions, session, args.session_id);
  if (state.backend) state.backend->note_external_change();
  co_return snapshot_result(call, std::move(snap));
}

// The id a "session_id" value names, or the message of an invalid one.
std::variant<std::uint64_t, std::string> session_id_of(const Json& value) {
  if (value.is_number()) {
    if (auto id = value.as_u64(); id && value.is_integer()) return *id;
    return "session_id must be a non-negative integer, got " + kelvo_base::to_json_string(value);
  }
  if (value.is_string()) {
    std::string_view text = kelvo_base::trim(value.get_string());
    std::string_view digits = !text.empty() && text.front() == '+' ? text.substr(1) : text;
    bool ok = !digits.empty() && digits.size() <= 20 &&
              std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (ok) {
      try {
        std::size_t used = 0;
        unsigned long long id = std::stoull(std::string(digits), &used, 10);
        if (used == digits.size()) return static_cast<std::uint64_t>(id);
      } catch (...) {
        // out of range: reported below as not numeric
      }
    }
    return "session_id must be numeric, got " + kelvo_base::debug_quote(value.get_string());
  }
  return "session_id must be a string or integer, got " + kelvo_base::to_json_string(value);
}

Task<tools::ToolResult> unified_exec(ExecState state, tools::ToolCall call, tools::ToolExecutionContext context) {
  (void)context.require_process_runner();
  if (context.remote_workspace) {
    throw kelvo_base::Error(
        "unified_exec interactive sessions are not supported on a remote runner workspace; use exec_command for a "
        "one-shot command");
  }
  auto args = files::parse<UnifiedExecArgs>(call);
  if (args.input.empty()) throw_required("input");
  std::shared_ptr<ExecSession> session;
  std::uint64_t id = 0;
  if (args.session_id && !args.session_id->is_null()) {
    auto parsed = session_id_of(*args.session_id);
    if (auto* message = std::get_if<std::string>(&parsed)) {
      co_return files::result(call, *message, Json{{"status", "invalid_session_id"}}, true);
    }
    id = std::get<std::uint64_t>(parsed);
    session = state.sessions->find(id, context.thread_id);
    if (!session) {
      Json data{{"session_id", std::to_string(id)}, {"status", "not_found"}};
      co_return files::result(call, "unified exec session " + std::to_string(id) + " not found", std::move(data), true);
    }
    co_await session->write_stdin(args.input);
  } else {
    (void)context.require_workspace();
    Workspace workspace = Workspace::local_from_context_or_fallback(context, state.workspace, "unified_exec");
    std::string command(kelvo_base::trim(args.input));
    if (command.empty()) throw_required("input");
    refuse_nul("input", command);
    ExecSessionSpec spec;
    spec.thread_id = context.thread_id;
    spec.shell = command_shell::shell_for_context(context, state.shell);
    spec.command = command;
    spec.login = true;
    spec.tty = false;
    spec.workdir = workspace.root();
    spec.cwd_text = workspace.display(workspace.root());
    spec.effective_timeout_ms = deadline_timeout_cap_ms(context.deadline_seconds);
    SpawnedSession started = co_await spawn_exec_session(state.sessions, std::move(spec));
    session = started.session;
    id = started.id;
  }
  ExecSnapshot snap = co_await settle_and_snapshot(args.timeout_ms, std::nullopt, state.sessions, session, id);
  if (state.backend) state.backend->note_external_change();
  if (Json* sid = snap.data.find("session_id"); sid != nullptr && !sid->is_null()) *sid = std::to_string(id);
  co_return snapshot_result(call, std::move(snap));
}

Json described(std::string_view type, std::string_view description, std::optional<int> minimum = std::nullopt) {
  Json p{{"type", std::string(type)}, {"description", std::string(description)}};
  if (minimum) p["minimum"] = *minimum;
  return p;
}

template <class F>
void add(tools::ToolRegistry& registry, tools::ToolSpec spec, const ExecState& state, F run, tools::ToolEffect effect) {
  registry.register_tool(std::make_shared<FunctionTool>(
      std::move(spec), kExclusiveMode,
      [state, run](tools::ToolCall call, tools::ToolExecutionContext context) {
        return run(state, std::move(call), std::move(context));
      },
      effect));
}

}  // namespace

namespace exec {

void register_tools(tools::ToolRegistry& registry, const Workspace& workspace, const std::string& shell,
                    const std::shared_ptr<ExecSessionManager>& sessions,
                    const std::shared_ptr<WorkspaceBackend>& backend) {
  ExecState state{workspace, shell, sessions, backend};
  const char* const yield = "How long to wait for output before yielding.";
  const char* const tokens = "Maximum output tokens to return. Excess output is truncated.";
  // Properties by name, as models are offered them.
  Json exec_properties{
      {"cmd", described("string", "Shell command to execute.")},
      {"login", described("boolean", "Whether to run the shell with login semantics. Defaults to true.")},
      {"max_output_tokens", described("integer", tokens, 1)},
      {"shell", described("string", "Shell binary to launch. Defaults to the configured command shell.")},
      {"timeout_ms", described("integer",
                               "Optional wall-clock timeout for the process. Remote runner commands are capped at "
                               "600000ms.",
                               1)},
      {"tty", described("boolean", "Whether to request a TTY-style wrapper for the command.")},
      {"workdir", described("string", "Optional working directory to run the command in; defaults to the turn cwd.")},
      {"yield_time_ms", described("integer", yield, 0)}};
  add(registry,
      make_spec("exec_command",
                "Runs a command in a PTY-like session, returning output or a session ID for ongoing interaction.",
                object_schema(std::move(exec_properties), {"cmd"})),
      state, exec_command, tools::ToolEffect::RunsCommands);
  Json stdin_properties{
      {"chars", described("string", "Bytes to write to stdin. Omit or pass an empty string to poll.")},
      {"max_output_tokens", described("integer", tokens, 1)},
      {"session_id", described("integer", "Identifier of the running unified exec session.")},
      {"yield_time_ms", described("integer", yield, 0)}};
  add(registry,
      make_spec("write_stdin", "Writes characters to an existing unified exec session and returns recent output.",
                object_schema(std::move(stdin_properties), {"session_id"})),
      state, write_stdin, tools::ToolEffect::FeedsSessions);
  Json session_id{{"type", Json::array({"string", "integer"})},
                  {"description",
                   "Identifier of a running session to write to, as returned by an earlier call. Omit to start a new "
                   "session."}};
  Json unified_properties{
      {"input",
       described("string",
                 "Shell command to start a new session, or characters to write to stdin of an existing session.")},
      {"session_id", std::move(session_id)},
      {"timeout_ms", described("integer",
                               "How long to wait for output before returning. Defaults to 1000ms. The session keeps "
                               "running past the timeout if it has not exited.",
                               1)}};
  add(registry,
      make_spec("unified_exec",
                "Runs shell commands in persistent sessions. Omit session_id to start a new session running `input` "
                "as a shell command; pass the session_id returned by an earlier call to send more input (e.g. a "
                "reply, or Ctrl-C as \"\\u0003\") to that still-running command. Returns output collected up to "
                "timeout_ms, plus the session ID if the command is still running.",
                object_schema(std::move(unified_properties), {"input"})),
      state, unified_exec, tools::ToolEffect::FeedsSessions);
}

}  // namespace exec

}  // namespace kelvo_tools
