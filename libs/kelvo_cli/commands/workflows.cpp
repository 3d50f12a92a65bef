// `kelvo workflows`: scripted workflow runs and saved workflow scripts, one
// or two "workflows/" requests per run (plan, run, list, get, approve, pause,
// resume, stop, restart-agent, save, scripts list|read|delete). It never
// follows a run: "run" ends once its approval is answered.
#include "kelvo_api/dynamic_workflows.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/regular_file.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_cli/commands/commands.hpp"
#include "kelvo_protocol/params.hpp"
#include "kelvo_protocol/workflows.hpp"
#include "kelvo_protocol/workflows_params.hpp"

namespace kelvo::commands {

using kelvo_base::Error;
using kelvo_base::Json;
namespace dw = kelvo_api::dynamic_workflows;

// Thrown as the error text when no action word is given or when the word matches no branch of
// run_workflows_cli. Errors inside a known action carry their own, narrower usage line.
const std::string_view kWorkflowsUsage =
    "usage: kelvo workflows <plan|run|list|get|pause|resume|stop|restart-agent|save|scripts>";

namespace {

constexpr std::string_view kScriptsUsage = "usage: kelvo workflows scripts <list|read NAME|delete SCRIPT_ID>";

// Operands go by place: the word at `index` (the action word is 0), options
// or not.
const std::string& required_arg(const Words& words, std::size_t index, std::string_view usage) {
  const std::string* value = word(words, index);
  if (value == nullptr) throw Error(std::string(usage));
  return *value;
}

// The first "--scope" decides, wherever it stands. In `save r1 demo --scope user` it is word 3, so
// word 4 gives User. Without the option the scope is Workspace.
kelvo_protocol::WorkflowsSaveScope save_scope(const Words& words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] != "--scope") continue;
    const std::string* value = word(words, i + 1);
    if (value != nullptr && *value == "user") return kelvo_protocol::WorkflowsSaveScope::User;
    if (value != nullptr && *value == "workspace") return kelvo_protocol::WorkflowsSaveScope::Workspace;
    // A missing or misspelt value is an error and does not fall back to Workspace, so a typing
    // mistake cannot save the script in a place the user did not name.
    throw Error("--scope requires user or workspace");
  }
  return kelvo_protocol::WorkflowsSaveScope::Workspace;
}

std::string script_text(const std::string& path) {
  // A script is written by hand; a FIFO or a device in its place is refused.
  std::string text = kelvo_base::read_required_regular_file(path, kelvo_base::kMaxHandWrittenFileBytes);
  // The text travels inside a JSON request, which needs valid Unicode, so other bytes are refused
  // here, before anything is sent.
  if (!kelvo_base::is_valid_utf8(text)) throw Error("stream did not contain valid UTF-8");
  return text;
}

// The words after "run": the file after the first "--script" that has a
// value, else the first word.
std::string script_arg(const Words& rest) {
  // Guards the `rest.front()` below, which is undefined on an empty list.
  if (rest.empty()) throw Error("usage: kelvo workflows run --script PATH");
  std::optional<std::string> path = flag_value(rest, "--script");
  // `run --script a.js b.js` reads a.js, while `run a.js` has no flag and takes its first word as
  // the path.
  return script_text(path ? *path : rest.front());
}

// Joins the half-open range [from, to) with single spaces. An end past the last word is cut to the
// list's size, and an empty range gives an empty string.
std::string words_joined(const Words& words, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to && i < words.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += words[i];
  }
  return out;
}

// The words after "plan": the prompt before the first "--script", and the
// text of the file after it.
std::pair<std::string, std::optional<std::string>> prompt_and_optional_script(const Words& rest) {
  // The first "--script" closes the prompt and the next word is the path. For `plan fix it
  // --script a.js`, i is 2, so the prompt is "fix it" and a.js is read. `plan --script a.js` is
  // accepted with an empty prompt.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != "--script") continue;
    if (i + 1 >= rest.size()) throw Error("--script requires a path");
    return {words_joined(rest, 0, i), script_text(rest[i + 1])};
  }
  return {words_joined(rest, 0, rest.size()), std::nullopt};
}

// Shared by `plan`, where the script is optional, and `run`, which always supplies one.
kelvo_protocol::WorkflowsPlanParams plan_params(std::string prompt, std::optional<std::string> script) {
  kelvo_protocol::WorkflowsPlanParams params;
  params.prompt = std::move(prompt);
  // Sent as an empty object, as the command line has no option for script arguments.
  params.arguments = Json::object();
  params.script = std::move(script);
  return params;
}

kelvo_protocol::WorkflowsApproveParams approve_params(std::string run_id, bool deny) {
  kelvo_protocol::WorkflowsApproveParams params;
  params.run_id = std::move(run_id);
  params.decision = deny ? dw::WorkflowApprovalDecision::Deny : dw::WorkflowApprovalDecision::RunOnce;
  return params;
}

// Takes the method and params by value, so the coroutine frame owns them while the request is in
// flight. The client is only referenced and must outlive the task.
template <typename Params>
kelvo_base::Task<Json> workflows_request(kelvo_app_client::AppClient& client, std::string method, Params params) {
  auto sending = call(client, std::move(method), kelvo_base::to_json(params));
  co_return co_await std::move(sending);
}

// "<verb>\t<runId>\t<status>" of a result's run.
std::string run_line(std::string_view verb, const Json& result) {
  const Json& run = field(result, "run");
  return std::string(verb) + "\t" + text_field(run, "runId") + "\t" + display_word(field(run, "status")) + "\n";
}

// Holds references across its awaits, which works because run_workflows_cli awaits it at once and
// keeps all three alive. `words` still starts with "scripts": {"scripts", "read", "demo"} becomes
// `rest` {"read", "demo"}, so the operand is at index 1.
kelvo_base::Task<void> scripts_action(Command& command, kelvo_app_client::AppClient& client, const Words& words) {
  // Positions count from the sub-action word.
  const Words rest = tail(words);
  // With no sub-action the string is empty, matches no branch and ends in the usage error.
  const std::string action = rest.empty() ? std::string() : rest[0];
  if (action == "list") {
    kelvo_protocol::WorkflowsScriptsListParams params;
    params.include_user = true;
    params.include_builtin = true;
    Json result = co_await workflows_request(client, "workflows/scripts/list", params);
    std::string out;
    // Rows are gathered first and written in one call, so nothing is printed until the last one
    // has been formatted.
    for (const Json& script : array_field(result, "scripts")) {
      out += text_field(script, "scriptId") + "\t" + display_word(field(field(script, "source"), "kind")) + "\t" +
             text_field(script, "name") + "\n";
    }
    command.io.out(out);
  } else if (action == "read") {
    kelvo_protocol::WorkflowsScriptsReadParams params;
    // `read` goes by name, the third column of `scripts list`, while `delete` goes by the id in
    // the first. The operand must come before the flag: `read --include-body demo` would ask for a
    // script called "--include-body".
    params.name = required_arg(rest, 1, "usage: kelvo workflows scripts read NAME");
    params.include_body = has_word(rest, "--include-body");
    Json result = co_await workflows_request(client, "workflows/scripts/read", params);
    command.io.out(kelvo_base::to_json_pretty(field(result, "script")) + "\n");
  } else if (action == "delete") {
    kelvo_protocol::WorkflowsScriptsDeleteParams params;
    params.script_id = required_arg(rest, 1, "usage: kelvo workflows scripts delete SCRIPT_ID --delete-file");
    params.delete_file = has_word(rest, "--delete-file");
    Json result = co_await workflows_request(client, "workflows/scripts/delete", params);
    // The first word is fixed text and the outcome is the third column, so a reply with `deleted`
    // false prints "deleted", the id and the false value.
    command.io.out("deleted\t" + text_field(result, "scriptId") + "\t" + bool_text(bool_field(result, "deleted")) +
                   "\n");
  } else {
    throw Error(std::string(kScriptsUsage));
  }
}

}  // namespace

// Owns `command` and `words` by value, so they last across every await. The action word selects
// one branch, which builds its params, awaits the server and only then prints. An operand error is
// therefore raised before that branch sends anything.
kelvo_base::Task<void> run_workflows_cli(Command command, Words words) {
  // The server comes first, so even a usage error has loaded the configuration.
  auto client = co_await command.client();
  const std::string action = words.empty() ? std::string() : words[0];
  if (action == "plan") {
    // The script file is read here, so a bad path fails before the plan request.
    auto [prompt, script] = prompt_and_optional_script(tail(words));
    Json result =
        co_await workflows_request(*client, "workflows/plan", plan_params(std::move(prompt), std::move(script)));
    const Json& run = field(result, "run");
    command.io.out("planned\t" + text_field(run, "runId") + "\t" + text_field(field(run, "script"), "name") + "\t" +
                   display_word(field(run, "status")) + "\n");
  } else if (action == "run") {
    std::string script = script_arg(tail(words));
    // Running takes two requests because the run id that approval needs comes back with the plan.
    // If the second one fails, the first has already been carried out. The prompt is a fixed
    // label, since the script supplies the content.
    Json planned = co_await workflows_request(*client, "workflows/plan",
                                              plan_params("run saved workflow script", std::move(script)));
    // Approved whatever the plan says about approval: the user asked to run it.
    const std::string run_id = text_field(field(planned, "run"), "runId");
    // `false` means "do not deny", so RunOnce is sent. The status printed below comes from this
    // reply, not from the plan.
    Json approved = co_await workflows_request(*client, "workflows/approve", approve_params(run_id, false));
    command.io.out(run_line("running", approved));
  } else if (action == "list") {
    kelvo_protocol::WorkflowsListParams params;
    // Without "--all" the request asks the server to leave terminal runs out.
    params.include_terminal = has_word(words, "--all");
    Json result = co_await workflows_request(*client, "workflows/list", params);
    std::string out;
    for (const Json& run : array_field(result, "runs")) {
      out += text_field(run, "runId") + "\t" + display_word(field(run, "status")) + "\t" + text_field(run, "title") +
             "\n";
    }
    command.io.out(out);
  } else if (action == "get") {
    kelvo_protocol::WorkflowsGetParams params;
    params.run_id = required_arg(words, 1, "usage: kelvo workflows get RUN_ID");
    params.include_script_body = has_word(words, "--include-script-body");
    params.include_agents = true;
    Json result = co_await workflows_request(*client, "workflows/get", params);
    // Printed whole as indented JSON, unlike the tab-separated lines of `plan`, `run` and `list`.
    command.io.out(kelvo_base::to_json_pretty(field(result, "run")) + "\n");
  } else if (action == "approve") {
    const std::string& id = required_arg(words, 1, "usage: kelvo workflows approve RUN_ID [--deny]");
    // `approve r1 --deny` sends Deny for r1; without the flag it sends the same RunOnce as `run`.
    Json result =
        co_await workflows_request(*client, "workflows/approve", approve_params(id, has_word(words, "--deny")));
    command.io.out(run_line("approved", result));
  } else if (action == "pause") {
    kelvo_protocol::WorkflowsPauseParams params;
    // `pause`, `resume` and `stop` share this shape and differ in params type, method and verb.
    // The verb is fixed text, while the status column is what the server reports.
    params.run_id = required_arg(words, 1, "usage: kelvo workflows pause RUN_ID");
    Json result = co_await workflows_request(*client, "workflows/pause", params);
    command.io.out(run_line("paused", result));
  } else if (action == "resume") {
    kelvo_protocol::WorkflowsResumeParams params;
    params.run_id = required_arg(words, 1, "usage: kelvo workflows resume RUN_ID");
    Json result = co_await workflows_request(*client, "workflows/resume", params);
    command.io.out(run_line("resumed", result));
  } else if (action == "stop") {
    kelvo_protocol::WorkflowsStopParams params;
    params.run_id = required_arg(words, 1, "usage: kelvo workflows stop RUN_ID");
    Json result = co_await workflows_request(*client, "workflows/stop", params);
    command.io.out(run_line("stopped", result));
  } else if (action == "restart-agent") {
    constexpr std::string_view usage = "usage: kelvo workflows restart-agent RUN_ID AGENT_ID";
    kelvo_protocol::WorkflowsRestartAgentParams params;
    params.run_id = required_arg(words, 1, usage);
    params.agent_id = required_arg(words, 2, usage);
    // The method is in camel case while the command word has a hyphen, so neither can be built
    // from the other.
    Json result = co_await workflows_request(*client, "workflows/restartAgent", params);
    command.io.out("restarted\t" + text_field(field(result, "run"), "runId") + "\t" +
                   text_field(field(result, "agent"), "agentId") + "\n");
  } else if (action == "save") {
    constexpr std::string_view usage = "usage: kelvo workflows save RUN_ID NAME [--scope user|workspace] [--overwrite]";
    kelvo_protocol::WorkflowsSaveParams params;
    params.run_id = required_arg(words, 1, usage);
    params.name = required_arg(words, 2, usage);
    // Parsed before the request, so a bad scope saves nothing.
    params.scope = save_scope(words);
    params.overwrite = has_word(words, "--overwrite");
    Json result = co_await workflows_request(*client, "workflows/save", params);
    const Json& script = field(result, "script");
    std::optional<std::string> path;
    // Both the source and its path may be absent; "-" then fills the column, so the line keeps its
    // three fields.
    if (const Json* source = opt_value(script, "source")) path = opt_text(*source, "path");
    command.io.out("saved\t" + text_field(script, "name") + "\t" + path.value_or("-") + "\n");
  } else if (action == "scripts") {
    // Passes the words whole, because scripts_action drops the leading "scripts" itself.
    co_await scripts_action(command, *client, words);
  } else {
    throw Error(std::string(kWorkflowsUsage));
  }
}

}  // namespace kelvo::commands
