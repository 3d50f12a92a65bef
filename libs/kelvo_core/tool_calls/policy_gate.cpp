#include "kelvo_core/tool_calls/policy_gate.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include "kelvo_api/command_shell.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_core/tool_calls/routing_host.hpp"

namespace kelvo_core::tool_calls {

using kelvo_api::policy_mode::PolicyDecision;
using kelvo_api::policy_mode::PolicyMode;
using kelvo_api::policy_mode::PolicyModeConfig;

namespace {

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view needle) { return text.find(needle) != std::string_view::npos; });
}

// Whether the '>' at `at` only merges or discards output: it begins
// ">/dev/null" or "> /dev/null", or ends the "2" or "1" of "2>&1" or "1>&2",
// and the redirect ends there. Glued to more of a word it names a file:
// ">/dev/null.txt", "1>&2f" and ">/dev/null2>&1" write one.
bool harmless_redirect_at(std::string_view text, std::size_t at) {
  auto ends_at = [text](std::size_t end) {
    return end == text.size() || std::string_view(" \t\r\n;&|()<>").find(text[end]) != std::string_view::npos;
  };
  for (std::string_view null : {">/dev/null", "> /dev/null"}) {
    if (text.substr(at).starts_with(null) && ends_at(at + null.size())) return true;
  }
  if (at == 0) return false;
  const std::string_view dup = text.substr(at - 1, 4);
  return (dup == "2>&1" || dup == "1>&2") && ends_at(at + 3);
}

// The command a shell-like call runs: "command", else "cmd", else "input",
// else the raw text.
std::optional<std::string> command_text(const kelvo_api::tools::ToolCall& call) {
  for (std::string_view key : {"command", "cmd", "input"}) {
    if (const auto* value = call.arguments.find(key); value && value->is_string()) return value->get_string();
  }
  if (!call.raw_arguments.empty()) return call.raw_arguments;
  return std::nullopt;
}

bool computer_call_is_write(const kelvo_base::Json& arguments) {
  const auto* actions = arguments.find("actions");
  if (!actions || !actions->is_array()) return true;
  for (const auto& action : actions->get_array()) {
    const auto* type = action.find("type");
    if (!type || !type->is_string()) return true;
    if (type->get_string() != "screenshot" && type->get_string() != "wait") return true;
  }
  return false;
}

// What approving a goal lets happen, and the goal itself, whole.
std::string goal_approval_reason(const kelvo_base::Json& arguments) {
  std::string reason =
      "The model wants to set itself a goal. Once approved, Kelvo pursues it on its own: it starts turn after "
      "turn without a prompt from you until the goal is complete, paused or blocked.";
  const kelvo_base::Json* objective = arguments.find("objective");
  if (objective != nullptr && objective->is_string()) {
    reason += "\nGoal: ";
    reason += kelvo_base::trim(objective->get_string());
  }
  const kelvo_base::Json* budget = arguments.find("token_budget");
  if (budget != nullptr && !budget->is_null()) reason += "\nToken budget: " + kelvo_base::to_json_string(*budget);
  return reason;
}

}  // namespace

bool is_agent_control_tool(std::string_view name) noexcept {
  static constexpr std::array<std::string_view, 7> kNames = {
      "spawn_agent", "wait_agent", "list_agents", "send_message", "followup_task", "interrupt_agent",
      "agent_message_board"};
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

bool is_thread_event_tool(std::string_view name) noexcept {
  return name == "publish_event" || name == "subscribe_event" || name == "list_event_subscriptions" ||
         name == "cancel_event_subscription";
}

bool tool_scheduling::is_coordinator(std::string_view name) noexcept {
  return is_agent_control_tool(name) || is_thread_event_tool(name);
}

bool looks_like_write(const kelvo_api::tools::ToolCall& call) {
  const std::string& name = call.name;
  if (name == "computer") return computer_call_is_write(call.arguments);
  static constexpr std::array<std::string_view, 7> kWriteNames = {
      "vcs/select",     "vcs/restore",           "vcs/lines/switch",       "vcs/snapshot/create",
      "roadmap_create", "roadmap_thread_attach", "roadmap_set_task_state"};
  if (std::find(kWriteNames.begin(), kWriteNames.end(), name) != kWriteNames.end()) return true;

  const std::string lower = kelvo_base::to_ascii_lower(name);
  if (contains_any(lower, {"write", "edit", "patch", "delete", "mkdir", "move", "rename"})) return true;
  // exec_command and unified_exec run their text in the same shell: a
  // redirect through them writes as much as one through "shell".
  static constexpr std::array<std::string_view, 7> kCommandTools = {
      "bash", "exec", "shell", "command", "terminal", "exec_command", "unified_exec"};
  if (std::find(kCommandTools.begin(), kCommandTools.end(), lower) == kCommandTools.end()) return false;
  auto command = command_text(call);
  if (!command) return false;
  // File names are case-sensitive: ">/DEV/NULL" is a file of its own.
  const std::string_view exact = *command;
  for (std::size_t at = exact.find('>'); at != std::string_view::npos; at = exact.find('>', at + 1)) {
    if (!harmless_redirect_at(exact, at)) return true;
  }
  return contains_any(kelvo_base::to_ascii_lower(exact), {"<<", "sed -i", "tee "});
}

bool looks_like_process(std::string_view name) {
  if (name == "vcs/sync") return true;
  return contains_any(kelvo_base::to_ascii_lower(name),
                      {"process", "spawn", "shell", "bash", "exec", "terminal", "command"});
}

bool looks_like_network(std::string_view name) {
  return contains_any(kelvo_base::to_ascii_lower(name), {"network", "web_search", "fetch", "download", "http", "url"});
}

std::string_view unquoted_folder(std::string_view text) {
  text = kelvo_base::trim(text);
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'' || text.front() == '`') &&
      text.back() == text.front()) {
    text = kelvo_base::trim(text.substr(1, text.size() - 2));
  }
  return text;
}

PolicyFacts policy_facts(const kelvo_api::tools::ToolExecutor* tool, const RoutingSettings& settings,
                         PolicyMode mode) {
  PolicyFacts facts;
  if (tool) facts.source = tool->source();
  facts.user_auto_approve = settings.auto_approve.for_mode(mode);
  facts.plan_blocks_network = settings.plan_blocks_network;
  return facts;
}

PolicyFacts policy_facts(const kelvo_api::tools::ToolExecutor* tool, const RoutingSettings& settings,
                         PolicyMode mode, const kelvo_api::tools::ToolExecutionContext& context) {
  PolicyFacts facts = policy_facts(tool, settings, mode);
  if (context.command_shell) {
    facts.command_shell = kelvo_api::command_shell::normalize_command_shell(*context.command_shell);
  }
  if (context.workspace) facts.workspace_root = context.workspace->workspace_root().string();
  return facts;
}

namespace {

// The file a shell name runs: a path as it is, a bare name from PATH.
std::optional<std::filesystem::path> program_file(std::string_view shell) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (shell.find('/') != std::string_view::npos) {
    if (shell.front() != '/') return std::nullopt;
    fs::path found = fs::canonical(fs::path(shell), ec);
    return ec ? std::nullopt : std::optional<fs::path>(found);
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty() || dir.front() != '/') continue;
    const fs::path candidate = fs::path(dir) / shell;
    if (::access(candidate.c_str(), X_OK) != 0) continue;
    fs::path found = fs::canonical(candidate, ec);
    if (!ec && fs::is_regular_file(found, ec)) return found;
  }
  return std::nullopt;
}

// Whether the call's "shell" is the one the tool picks by itself.
bool is_standard_shell(std::string_view named, const std::optional<std::string>& standard) {
  named = kelvo_base::trim(named);
  if (named.empty()) return true;
  if (!standard) return false;
  if (named == *standard) return true;
  auto mine = program_file(named);
  auto theirs = program_file(*standard);
  return mine && theirs && *mine == *theirs;
}

// Whether a working folder the call names lies inside the workspace.
bool folder_inside(std::string_view text, const std::optional<std::string>& root) {
  namespace fs = std::filesystem;
  text = unquoted_folder(text);
  if (text.empty()) return true;
  if (!root || text.front() == '~') return false;
  std::error_code ec;
  const fs::path base = fs::weakly_canonical(fs::path(*root), ec);
  if (ec) return false;
  const fs::path given(text);
  const fs::path folder = fs::weakly_canonical(given.is_absolute() ? given : base / given, ec);
  if (ec) return false;
  auto part = folder.begin();
  for (const auto& piece : base) {
    if (piece.empty()) continue;
    while (part != folder.end() && part->empty()) ++part;
    if (part == folder.end() || *part != piece) return false;
    ++part;
  }
  return true;
}

// Whether the arguments beside the command leave what runs as the command
// itself: the tool's own shell with login semantics, in the workspace, in a
// session of its own.
bool runs_as_given(const kelvo_api::tools::ToolCall& call, const PolicyFacts& facts) {
  const kelvo_base::Json& arguments = call.arguments;
  if (!arguments.is_object()) return true;
  auto present = [&](std::string_view key) -> const kelvo_base::Json* {
    const kelvo_base::Json* value = arguments.find(key);
    return value && !value->is_null() ? value : nullptr;
  };
  if (const auto* shell = present("shell")) {
    if (!shell->is_string() || !is_standard_shell(shell->get_string(), facts.command_shell)) return false;
  }
  if (const auto* login = present("login")) {
    if (!login->is_bool() || !login->get_bool()) return false;
  }
  for (std::string_view key : {"workdir", "cwd"}) {
    if (const auto* folder = present(key)) {
      if (!folder->is_string() || !folder_inside(folder->get_string(), facts.workspace_root)) return false;
    }
  }
  // Input to a session already running reaches whatever that session runs.
  if (present("session_id")) return false;
  return true;
}

// The command a "<tool>:<command>" entry is matched against.
std::optional<std::string> rule_command(const kelvo_api::tools::ToolCall& call) {
  for (std::string_view key : {"command", "cmd", "input"}) {
    if (const auto* value = call.arguments.find(key); value && value->is_string()) return value->get_string();
  }
  if (!call.arguments.is_object() && !call.raw_arguments.empty()) return call.raw_arguments;
  return std::nullopt;
}

}  // namespace

const std::string* user_auto_approve_rule(const kelvo_api::tools::ToolCall& call, const PolicyFacts& facts) {
  for (const std::string& entry : facts.user_auto_approve) {
    if (entry == "*" || entry == call.name) return &entry;
    const std::size_t colon = entry.find(':');
    if (colon == std::string::npos || std::string_view(entry).substr(0, colon) != call.name) continue;
    const std::string_view wanted = kelvo_base::trim(std::string_view(entry).substr(colon + 1));
    const auto command = rule_command(call);
    if (wanted.empty() || !command) continue;
    const std::string_view text = kelvo_base::trim(*command);
    // Any operator could chain a second command behind the approved one.
    if (text.find_first_of(";&|<>`$(){}\n\r\\") != std::string_view::npos) continue;
    if (text != wanted && !(text.starts_with(wanted) && text.size() > wanted.size() &&
                            (text[wanted.size()] == ' ' || text[wanted.size()] == '\t'))) {
      continue;
    }
    // The same words run by another program, elsewhere or in another
    // session are another command.
    if (!runs_as_given(call, facts)) continue;
    return &entry;
  }
  return nullptr;
}

PolicyDecision DefaultPolicyGate::decide(const kelvo_api::tools::ToolCall& call, PolicyMode mode) const {
  return decide(call, mode, PolicyFacts{});
}

PolicyDecision DefaultPolicyGate::decide(const kelvo_api::tools::ToolCall& call, PolicyMode mode,
                                         const PolicyFacts& facts) const {
  const PolicyModeConfig config = PolicyModeConfig::for_mode(mode);
  const std::string& name = call.name;
  if (std::find(config.denied_tools.begin(), config.denied_tools.end(), name) != config.denied_tools.end()) {
    return PolicyDecision::Denied{"tool " + kelvo_base::debug_quote(name) + " is denied by policy"};
  }
  if (is_agent_control_tool(name)) return PolicyDecision::Allowed{};
  const bool write = looks_like_write(call);
  const bool process = looks_like_process(name);
  if (!config.allow_write && write) {
    return PolicyDecision::Denied{"write-like tool calls are denied in the active policy mode"};
  }
  if (!config.allow_process && process) {
    return PolicyDecision::Denied{"process-like tool calls are denied in the active policy mode"};
  }
  const bool network_blocked = !config.allow_network || (mode == PolicyMode::Plan && facts.plan_blocks_network);
  if (network_blocked && looks_like_network(name)) {
    return PolicyDecision::Denied{"network-like tool calls are denied in the active policy mode"};
  }
  if (const std::string* rule = config.auto_approve.matching_rule(name)) {
    return PolicyDecision::AutoApproved{*rule};
  }
  if (const std::string* rule = user_auto_approve_rule(call, facts)) {
    return PolicyDecision::AutoApproved{*rule};
  }
  // An extension's tool may do anything whatever its name says, unless its
  // server declares it read-only.
  const bool extension = facts.source == kelvo_api::tools::ToolSource::Extension ||
                         (name.starts_with("mcp__") && facts.source != kelvo_api::tools::ToolSource::ReadOnlyExtension);
  if (write || process) return PolicyDecision::RequiresApproval{std::string("side-effecting tool call")};
  // A goal the model gives itself starts turns on its own (each a model
  // request, i.e. a bill): in a mode that asks, the user decides.
  if (name == "create_goal" && (mode == PolicyMode::Default || mode == PolicyMode::Plan)) {
    return PolicyDecision::RequiresApproval{goal_approval_reason(call.arguments)};
  }
  // accept_all keeps its meaning for extensions: their tools run unasked
  // unless their names say they write or run commands.
  if (extension && mode != PolicyMode::AcceptAll) {
    return PolicyDecision::RequiresApproval{std::string("extension tool call")};
  }
  return PolicyDecision::Allowed{};
}

kelvo_base::Task<PolicyDecision> DefaultPolicyGate::decide_with_contributors(
    std::shared_ptr<const kelvo_api::tools::ToolCall> call, kelvo_api::tools::ToolExecutionContext context,
    PolicyMode mode, std::vector<std::shared_ptr<kelvo_api::context::PolicyContributor>> contributors,
    PolicyFacts facts) {
  PolicyDecision decision = DefaultPolicyGate().decide(*call, mode, facts);
  for (const auto& contributor : contributors) {
    kelvo_api::context::PolicyReview review{call, context, mode};
    kelvo_api::context::PolicyVote vote = co_await contributor->review_tool(std::move(review));
    decision = kelvo_api::context::merge_policy_decision(std::move(decision), contributor->id(), vote);
  }
  if (mode == PolicyMode::Bypass && decision.is_requires_approval()) {
    decision = PolicyDecision::AutoApproved{std::string("*")};
  }
  co_return decision;
}

}  // namespace kelvo_core::tool_calls
