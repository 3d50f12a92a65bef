// Agent targets (an agent named by member id, thread id, canonical path or
// task name within the caller's teams), the identity block of a spawned
// agent and the two normalisers of spawn arguments. Pure logic over team
// records; the runtime entry that reads the teams is resolve_agent_target.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/teams.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_core::runtime {

class Runtime;

namespace agent_control {

struct AgentTarget {
  std::string team_id;
  kelvo_api::teams::TeamMemberDescriptor member;
};

inline constexpr std::size_t kMaxAgentDepth = 5;

// A text field of an agent record: the text, or JSON null when absent.
inline kelvo_base::Json optional_text(const std::optional<std::string>& text) {
  return text ? kelvo_base::Json(*text) : kelvo_base::Json(nullptr);
}

// The number of non-empty segments after "/root/" ("/root" is 0); none for
// a path that is neither "/root" nor below it.
std::optional<std::size_t> canonical_agent_depth(std::string_view path);

// Resolution over the given teams: identity (member id or thread id), then
// the canonical path, then (for a target without "/") the task name or the
// name before its first ":". Throws kelvo_base::Error with "agent target
// must not be empty", "caller is not part of an agent team", "ambiguous
// agent target ...; use the canonical path from list_agents" or "unknown
// agent target ...".
AgentTarget resolve_agent_target_in_teams(std::string_view caller_thread_id, std::string_view target,
                                          const std::vector<kelvo_api::teams::TeamState>& teams);
// The same over the caller's teams as the runtime sees them.
kelvo_base::Task<AgentTarget> resolve_agent_target(Runtime& runtime, std::string caller_thread_id, std::string target);

// "root is not a spawned agent" or "an agent cannot <action> itself".
std::optional<std::string> reject_root_or_self(std::string_view caller_thread_id,
                                               const kelvo_api::teams::TeamMemberDescriptor& member,
                                               std::string_view action);

// The status form of each target ("team_id", "member_id", "thread_id",
// "agent_path", "task_name", "status", "final_message", "terminal_error");
// the texts are moved out of the targets.
kelvo_base::Json agent_status_payloads(std::vector<AgentTarget> targets);

// The "<kelvo-subagent-identity>" block of a spawned agent's developer
// instructions, and the text with every such block removed (trimmed).
std::string subagent_developer_instructions(std::string_view agent_path, std::string_view parent_path,
                                            const std::optional<std::string>& agent_type, bool owns_worktree);
std::string without_subagent_identity_instructions(std::string_view text);

// One path segment from a free task name: NFC, full lower-casing, runs of
// characters other than letters, digits and "_" joined by "_"; a name of
// separators only becomes "task" and the hex code point of each character.
// None when the name is blank.
std::optional<std::string> normalize_task_name(std::string_view name);
// "all" (absent or blank), "none", or the canonical decimal form of a
// positive count; throws kelvo_base::Error "fork_turns must be `none`,
// `all`, or a positive integer string" otherwise.
std::string normalize_fork_turns(const std::optional<std::string>& value);

}  // namespace agent_control
}  // namespace kelvo_core::runtime
