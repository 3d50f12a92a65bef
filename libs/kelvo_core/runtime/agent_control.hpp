// The agent-control tools: their registration, result envelope, the
// entries of "list_agents" and the history a newly spawned member inherits
// from its caller's thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/model_ref.hpp"
#include "kelvo_api/teams.hpp"
#include "kelvo_api/tools.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_core/teams/team_manager.hpp"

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
// The members of the teams the caller leads or is a member of, in list
// order, shown as Runtime::caller_agents shows them.
kelvo_base::Task<std::vector<TeamMembers>> caller_team_members(Runtime& runtime, std::string caller_thread_id);
// The first of them with everything but its mailbox (none when there is
// none): what the message board reads.
kelvo_base::Task<std::optional<kelvo_api::teams::TeamState>> caller_first_team_without_mail(
    Runtime& runtime, std::string caller_thread_id);
// Whether mail not yet delivered waits for the caller in any of them.
kelvo_base::Task<bool> caller_has_undelivered_mail(Runtime& runtime, std::string caller_thread_id);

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

// --- Spawning and follow-ups. The *_locked operations expect the caller to
// hold the runtime's team operation lock; failures are thrown as
// kelvo_base::Error with the message the tools report.

// A validated spawn: the normalised task name and fork depth, the trimmed
// overrides (absent when blank) and whether a git worktree is wanted.
struct SpawnRequest {
  std::string caller_thread_id;
  std::string caller_turn_id;
  std::string task_name;
  std::optional<std::string> agent_type;
  std::optional<std::string> model;
  std::optional<std::string> model_provider;
  std::optional<std::string> reasoning_effort;
  std::string fork_turns = "all";
  bool worktree = false;
  // Deferred: the team changes of the spawn (a started team, the member)
  // stay in the cache until the caller's next write of the team or flush.
  teams::TeamWrite team_write = teams::TeamWrite::Now;
};

// One initial member of a started team.
struct TeamMemberStart {
  std::string name;
  std::optional<std::string> model;
  std::optional<std::string> model_provider;
};

// A new team led by the thread (a new "Team lead" thread when none),
// persisted (or only cached, deferred), then "team.started" and one
// "team.member_started" per teammate.
kelvo_base::Task<kelvo_api::teams::TeamState> start_team(Runtime& runtime, std::vector<TeamMemberStart> members,
                                                         std::optional<std::string> lead_thread_id,
                                                         kelvo_api::teams::AgentTeamDisplayMode display,
                                                         teams::TeamWrite write = teams::TeamWrite::Now);
// The member thread, its history and its record in the caller's team
// (started when the caller has none); the team's id and the member as
// recorded, still idle.
kelvo_base::Task<teams::TeamMemberRef> spawn_team_member_for_caller_locked(Runtime& runtime, SpawnRequest request);
// Queues a NEW_TASK for the member and steers it into the member's running
// turn, else starts a turn with an empty prompt that takes it in; returns
// that turn's id. A turn already past its last round gives the task back
// and its end starts the next turn, so this never waits for a turn to end.
kelvo_base::Task<std::string> followup_team_member_locked(Runtime& runtime, std::string task,
                                                          std::string caller_thread_id, std::string team_id,
                                                          std::string member_id,
                                                          teams::TeamWrite task_write = teams::TeamWrite::Now);
// At the end of a member's turn: a NEW_TASK still pending for the member
// (steered into that turn too late for it, or given back by it) starts the
// member's next turn, unless a turn of its thread runs already. The mail
// the ended turn was started with does not count: a turn that failed before
// taking its own prompt in must not start itself again and again. Takes no
// team operation lock. The new turn's id, none when nothing was started;
// throws the start's errors.
kelvo_base::Task<std::optional<std::string>> resume_member_with_pending_tasks(Runtime& runtime, std::string team_id,
                                                                              std::string member_id,
                                                                              std::vector<std::string> started_with);
// At most three teammates with a turn in progress in a team that runs an
// "ultra" model (the member about to run excluded).
void ensure_codex_v2_team_capacity(const Runtime& runtime, const kelvo_api::teams::TeamState& team,
                                   std::string_view member_id,
                                   const std::optional<kelvo_api::model_ref::ModelRef>& model);
// Any team: a model that delegates without end must not run agents without
// end, whatever its model.
inline constexpr std::size_t kMaxRunningTeammates = 16;
// At most kMaxRunningTeammates teammates with a turn in progress (the member
// about to run excluded); throws the limit's message.
void ensure_team_running_capacity(const Runtime& runtime, const kelvo_api::teams::TeamState& team,
                                  std::string_view member_id);
// Removes the worktree a failed member owns; never fails.
kelvo_base::Task<void> discard_failed_agent_workspace(Runtime& runtime, std::string thread_id);

// The tool bodies behind the dispatcher.
kelvo_base::Task<kelvo_api::tools::ToolResult> spawn_agent_tool(Runtime& runtime, kelvo_api::tools::ToolCall call,
                                                                std::string caller_thread_id,
                                                                std::string caller_turn_id,
                                                                kelvo_base::Json arguments);
kelvo_base::Task<kelvo_api::tools::ToolResult> wait_agent_tool(Runtime& runtime, kelvo_api::tools::ToolCall call,
                                                               std::string caller_thread_id,
                                                               std::string caller_turn_id,
                                                               kelvo_base::Json arguments);

// Stops the member's running turn (reason user_interrupt) under the team
// operation lock, records it interrupted and publishes its
// "team.member_completed"; the stopped turn's id, none when the member had
// no running turn of its own. Throws "unknown team ...", "unknown team
// member ...", the interrupt's or the team file's error.
kelvo_base::Task<std::optional<std::string>> interrupt_team_member(Runtime& runtime, std::string team_id,
                                                                   std::string member_id);
kelvo_base::Task<kelvo_api::tools::ToolResult> interrupt_agent_tool(Runtime& runtime, kelvo_api::tools::ToolCall call,
                                                                    std::string caller_thread_id,
                                                                    kelvo_base::Json arguments);

// Mail for an agent of the caller's team, handed to its running turn if any;
// a follow-up also starts a turn of an idle member.
kelvo_base::Task<kelvo_api::tools::ToolResult> send_message_tool(Runtime& runtime, kelvo_api::tools::ToolCall call,
                                                                 std::string caller_thread_id,
                                                                 kelvo_base::Json arguments);
kelvo_base::Task<kelvo_api::tools::ToolResult> followup_task_tool(Runtime& runtime, kelvo_api::tools::ToolCall call,
                                                                  std::string caller_thread_id,
                                                                  kelvo_base::Json arguments);

// The team board: the request of the call's arguments on the caller's team
// (started on the first change when the caller has none).
kelvo_base::Task<kelvo_api::tools::ToolResult> message_board_tool(Runtime& runtime, kelvo_api::tools::ToolCall call,
                                                                  std::string caller_thread_id,
                                                                  kelvo_base::Json arguments);
kelvo_base::Json message_board_parameters();

// Registers the seven agent-control tools the runtime answers itself; throws the registry's error for a name already taken.
// Their own execute only refuses: routing hands them to
// Runtime::execute_agent_control_tool.
void contribute_agent_control_tools(kelvo_api::tools::ToolRegistry& registry);

}  // namespace agent_control
}  // namespace kelvo_core::runtime
