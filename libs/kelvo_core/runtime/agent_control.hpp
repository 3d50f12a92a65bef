// The agent-control tools: their registration, result envelope, the
// entries of "list_agents" and the history a newly spawned member inherits
// from its caller's thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/teams.hpp"
#include "kelvo_api/tools.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_core::runtime {

class Runtime;

namespace agent_control {

struct TeamMembers {
  std::string team_id;
  std::vector<kelvo_api::teams::TeamMemberDescriptor> members;
};

// One object per listed member ("team_id", "member_id", "thread_id",
// "agent_name", "agent_path", "task_name", "status", "final_message",
// "terminal_error"), sorted by agent path: closed members and threads
// already listed are left out; a prefix keeps only paths at or below it.
kelvo_base::Json list_agent_entries(const std::vector<TeamMembers>& teams, const std::optional<std::string>& path_prefix);

// Copies the caller thread's recorded events into the new member's thread:
// `fork_turns` "none" copies nothing, "all" everything, N the events of the
// last N turns. Throws "fork_turns must be one of none, all, or a positive
// integer", "fork_turns integer must be positive" or the store's error.
kelvo_base::Task<void> seed_agent_thread_history(Runtime& runtime, std::string caller_thread_id,
                                                 std::string member_thread_id, std::string fork_turns);

// The result envelope of every agent-control call: the value as it is, or
// {"error": {"kind", "message"}} with the error flag set.
kelvo_api::tools::ToolResult control_ok(const kelvo_api::tools::ToolCall& call, std::string text,
                                        kelvo_base::Json value);
kelvo_api::tools::ToolResult control_error(const kelvo_api::tools::ToolCall& call, std::string_view kind,
                                           std::string message);

// Registers the agent-control tools the runtime answers itself (today
// "list_agents"); throws the registry's error for a name already taken.
// Their own execute only refuses: routing hands them to
// Runtime::execute_agent_control_tool.
void contribute_agent_control_tools(kelvo_api::tools::ToolRegistry& registry);

}  // namespace agent_control
}  // namespace kelvo_core::runtime
