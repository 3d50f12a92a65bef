// The default policy gate: decides one tool call under the thread's policy
// mode (allowed, requires approval, auto-approved or denied), classifying
// calls by name, and for shell-like tools by their command text, into
// write-like, process-like and network-like calls, and then folding in the
// votes of the registered policy contributors.
//
// The gate keeps no state; `decide` is pure and safe on any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/policy_mode.hpp"
#include "kelvo_api/policy_mode_gate.hpp"
#include "kelvo_api/tools.hpp"
#include "kelvo_base/async/task.hpp"

namespace kelvo_core::tool_calls {

struct RoutingSettings;

// The agent-control tools, which every mode allows and the runtime answers
// itself: "spawn_agent", "wait_agent", "list_agents", "send_message",
// "followup_task", "interrupt_agent", "agent_message_board" (exact names).
bool is_agent_control_tool(std::string_view name) noexcept;

// The four thread-event tools that the runtime answers itself.
bool is_thread_event_tool(std::string_view name) noexcept;

namespace tool_scheduling {
// Coordinator tools take no execution lock and are never batched: the
// agent-control and thread-event tools.
bool is_coordinator(std::string_view name) noexcept;
}  // namespace tool_scheduling

// Whether the call may change files: a few exact names, names containing an
// editing word, and shell-like tools whose command redirects into a file,
// uses a here-document, "sed -i" or "tee ".
bool looks_like_write(const kelvo_api::tools::ToolCall& call);
// By name only: "vcs/sync", or a name containing a process word.
bool looks_like_process(std::string_view name);
// By name only: a name containing a network word.
bool looks_like_network(std::string_view name);

// A command's working folder as the command tools read it: trimmed, one pair
// of matching quotes (", ' or `) around it taken off, trimmed again.
std::string_view unquoted_folder(std::string_view text);

// What the gate knows of a call beyond its name and arguments.
struct PolicyFacts {
  // Of the registered tool; a name that starts with "mcp__" counts as an
  // extension's whatever is given here.
  kelvo_api::tools::ToolSource source = kelvo_api::tools::ToolSource::BuiltIn;
  // The user's [policy_modes.auto_approve] entries of the call's mode.
  std::vector<std::string> user_auto_approve;
  // What a command tool runs a command with when the call names nothing
  // else: the configured shell, and the workspace its working folder must
  // lie in. Unknown, a call that names a shell or a folder is not covered
  // by a "<tool>:<command>" entry.
  std::optional<std::string> command_shell{};
  std::optional<std::string> workspace_root{};
  // [policy_modes] plan_blocks_network: plan mode refuses network-like calls.
  bool plan_blocks_network = false;
};

// The facts of a call of `tool` (null: not registered) under `mode`, with
// the user's lists and network switch of the call's settings.
PolicyFacts policy_facts(const kelvo_api::tools::ToolExecutor* tool, const RoutingSettings& settings,
                         kelvo_api::policy_mode::PolicyMode mode);
// The same with the shell and workspace of the call's context.
PolicyFacts policy_facts(const kelvo_api::tools::ToolExecutor* tool, const RoutingSettings& settings,
                         kelvo_api::policy_mode::PolicyMode mode,
                         const kelvo_api::tools::ToolExecutionContext& context);

// The user's entry that approves the call ahead, or null. A
// "<tool>:<command>" entry covers a call only when what runs is that
// command as the tool runs it by itself: no shell but the standard one, a
// login shell, a working folder inside the workspace and, for
// "unified_exec", a new session.
const std::string* user_auto_approve_rule(const kelvo_api::tools::ToolCall& call, const PolicyFacts& facts);

class DefaultPolicyGate final : public kelvo_api::context::PolicyGate {
 public:
  // The gate alone, for a built-in tool with nothing approved ahead. Never
  // fails.
  kelvo_api::policy_mode::PolicyDecision decide(const kelvo_api::tools::ToolCall& call,
                                                kelvo_api::policy_mode::PolicyMode mode) const override;
  kelvo_api::policy_mode::PolicyDecision decide(const kelvo_api::tools::ToolCall& call,
                                                kelvo_api::policy_mode::PolicyMode mode,
                                                const PolicyFacts& facts) const;

  // The gate's decision with every contributor's vote merged in, asked one
  // after another in list order; in "bypass" mode a remaining approval
  // becomes auto-approved "*". A contributor's failure fails the decision.
  // Every contributor is lent the same call (never null).
  static kelvo_base::Task<kelvo_api::policy_mode::PolicyDecision> decide_with_contributors(
      std::shared_ptr<const kelvo_api::tools::ToolCall> call, kelvo_api::tools::ToolExecutionContext context,
      kelvo_api::policy_mode::PolicyMode mode,
      std::vector<std::shared_ptr<kelvo_api::context::PolicyContributor>> contributors, PolicyFacts facts = {});
};

}  // namespace kelvo_core::tool_calls
