#include "kelvo_core/tool_calls/policy_gate.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "kelvo_base/text.hpp"

namespace kelvo_core::tool_calls {

using kelvo_api::policy_mode::PolicyDecision;
using kelvo_api::policy_mode::PolicyMode;
using kelvo_api::policy_mode::PolicyModeConfig;

namespace {

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view needle) { return text.find(needle) != std::string_view::npos; });
}

void erase_all(std::string& text, std::string_view needle) {
  for (std::size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos)) {
    text.erase(pos, needle.size());
  }
}

// The command a shell-like call runs: "command", else "cmd", else the raw text.
std::optional<std::string> command_text(const kelvo_api::tools::ToolCall& call) {
  if (const auto* command = call.arguments.find("command"); command && command->is_string()) {
    return command->get_string();
  }
  if (const auto* cmd = call.arguments.find("cmd"); cmd && cmd->is_string()) return cmd->get_string();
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
  if (lower != "bash" && lower != "exec" && lower != "shell" && lower != "command" && lower != "terminal") {
    return false;
  }
  auto command = command_text(call);
  if (!command) return false;
  std::string text = kelvo_base::to_ascii_lower(*command);
  if (text.find('>') != std::string::npos) {
    // Redirections that only merge or discard output do not write files.
    std::string rest = text;
    for (std::string_view harmless : {"2>&1", "1>&2", ">/dev/null", "> /dev/null"}) erase_all(rest, harmless);
    if (rest.find('>') != std::string::npos) return true;
  }
  return contains_any(text, {"<<", "sed -i", "tee "});
}

bool looks_like_process(std::string_view name) {
  if (name == "vcs/sync") return true;
  return contains_any(kelvo_base::to_ascii_lower(name),
                      {"process", "spawn", "shell", "bash", "exec", "terminal", "command"});
}

bool looks_like_network(std::string_view name) {
  return contains_any(kelvo_base::to_ascii_lower(name), {"network", "web_search", "fetch", "download", "http", "url"});
}

PolicyFacts policy_facts(const kelvo_api::tools::ToolExecutor* tool,
                         const kelvo_api::policy_mode::UserAutoApprove& lists, PolicyMode mode) {
  PolicyFacts facts;
  if (tool) facts.source = tool->source();
  facts.user_auto_approve = lists.for_mode(mode);
  return facts;
}

const std::string* user_auto_approve_rule(const kelvo_api::tools::ToolCall& call,
                                          const std::vector<std::string>& entries) {
  for (const std::string& entry : entries) {
    if (entry == "*" || entry == call.name) return &entry;
    const std::size_t colon = entry.find(':');
    if (colon == std::string::npos || std::string_view(entry).substr(0, colon) != call.name) continue;
    const std::string_view wanted = kelvo_base::trim(std::string_view(entry).substr(colon + 1));
    const auto command = command_text(call);
    if (wanted.empty() || !command) continue;
    const std::string_view text = kelvo_base::trim(*command);
    // Any operator could chain a second command behind the approved one.
    if (text.find_first_of(";&|<>`$(){}\n\r\\") != std::string_view::npos) continue;
    if (text == wanted || (text.starts_with(wanted) && text.size() > wanted.size() &&
                           (text[wanted.size()] == ' ' || text[wanted.size()] == '\t'))) {
      return &entry;
    }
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
  if (!config.allow_network && looks_like_network(name)) {
    return PolicyDecision::Denied{"network-like tool calls are denied in the active policy mode"};
  }
  if (const std::string* rule = config.auto_approve.matching_rule(name)) {
    return PolicyDecision::AutoApproved{*rule};
  }
  if (const std::string* rule = user_auto_approve_rule(call, facts.user_auto_approve)) {
    return PolicyDecision::AutoApproved{*rule};
  }
  // An extension's tool may do anything whatever its name says, unless its
  // server declares it read-only.
  const bool extension = facts.source == kelvo_api::tools::ToolSource::Extension ||
                         (name.starts_with("mcp__") && facts.source != kelvo_api::tools::ToolSource::ReadOnlyExtension);
  if (write || process) return PolicyDecision::RequiresApproval{std::string("side-effecting tool call")};
  // accept_all keeps its meaning for extensions: their tools run unasked
  // unless their names say they write or run commands.
  if (extension && mode != PolicyMode::AcceptAll) {
    return PolicyDecision::RequiresApproval{std::string("extension tool call")};
  }
  return PolicyDecision::Allowed{};
}

kelvo_base::Task<PolicyDecision> DefaultPolicyGate::decide_with_contributors(
    kelvo_api::tools::ToolCall call, kelvo_api::tools::ToolExecutionContext context, PolicyMode mode,
    std::vector<std::shared_ptr<kelvo_api::context::PolicyContributor>> contributors, PolicyFacts facts) {
  PolicyDecision decision = DefaultPolicyGate().decide(call, mode, facts);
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
