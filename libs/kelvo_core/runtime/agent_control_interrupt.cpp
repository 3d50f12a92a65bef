// Stopping a team member's running turn while the member stays in its team:
// the team-level interruption and the interrupt_agent tool over it.
#include <algorithm>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_core/runtime/agent_control.hpp"
#include "kelvo_core/runtime/agent_control_targets.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_core/teams/members.hpp"
#include "kelvo_core/teams/team_manager.hpp"

namespace kelvo_core::runtime::agent_control {

namespace {

using kelvo_api::events::EventKind;
using kelvo_api::teams::TeamMemberDescriptor;
using kelvo_api::teams::TeamMemberStatus;
using kelvo_api::teams::TeamState;
using kelvo_base::Task;

struct InterruptAgentArgs {
  std::string target;
};
// A key other than "target" makes the conversion throw, so a misspelt argument is reported as
// invalid_arguments instead of being ignored.
constexpr auto json_record(kelvo_base::JsonTag<InterruptAgentArgs>) {
  return kelvo_base::record<InterruptAgentArgs>("InterruptAgentArgs",
                                                kelvo_base::field("target", &InterruptAgentArgs::target))
      .deny_unknown_fields();
}

}  // namespace

// Takes the team operation lock itself, unlike the *_locked operations, and keeps it until the
// event is out. The order is stop, record, publish, so whoever reacts to the event finds the team
// already updated. When there is nothing to stop it returns early, with neither a write nor an
// event.
Task<std::optional<std::string>> interrupt_team_member(Runtime& runtime, std::string team_id, std::string member_id) {
  auto locking = runtime.team_operation_lock().lock();
  auto operation = co_await std::move(locking);
  auto reading = runtime.read_team(team_id);
  const std::optional<TeamState> team = co_await std::move(reading);
  if (!team) throw kelvo_base::Error("unknown team " + kelvo_base::debug_quote(team_id));
  const auto it = std::find_if(team->members.begin(), team->members.end(),
                               [&](const TeamMemberDescriptor& m) { return m.id == member_id; });
  if (it == team->members.end()) throw kelvo_base::Error("unknown team member " + kelvo_base::debug_quote(member_id));
  const TeamMemberDescriptor member = *it;
  if (member.status != TeamMemberStatus::Running || !member.current_turn_id) co_return std::nullopt;
  const std::optional<std::string> active = runtime.active_turn_for_thread(member.thread_id);
  // The record and the runtime must agree on the turn. If the record names turn A while the thread
  // is running turn B, B is left alone and the result is none.
  if (!active || *active != *member.current_turn_id) co_return std::nullopt;
  auto stopping = runtime.interrupt_turn_with_reason(member.thread_id, *active,
                                                     kelvo_api::lifecycle::TurnLifecycleReason::UserInterrupt);
  co_await std::move(stopping);
  // Reached only when the stop did not throw; otherwise the record keeps its status and no event
  // is sent. The terminal error is cleared, while the final message is left as it was.
  auto updating = runtime.team_manager().update_member(team_id, member_id, [](TeamMemberDescriptor& m) {
    m.status = TeamMemberStatus::Interrupted;
    m.current_turn_id.reset();
    m.terminal_error.reset();
  });
  const TeamState updated = co_await std::move(updating);
  // Taken from the state the update returned, not from the `member` copy made before the stop, so
  // the event carries the message as recorded at the time of the write.
  std::optional<std::string> final_message;
  for (const auto& m : updated.members) {
    if (m.id == member_id) final_message = m.final_message;
  }
  kelvo_api::events::domain_events::TeamMemberCompleted completed;
  completed.team_id = team_id;
  completed.member_id = member.id;
  completed.member_thread_id = member.thread_id;
  completed.turn_id = *active;
  completed.status = TeamMemberStatus::Interrupted;
  completed.final_message = std::move(final_message);
  completed.timestamp = kelvo_base::DateTime::now_utc();
  auto emitted = runtime.emit(kelvo_api::events::make_event<EventKind::TeamMemberCompleted>(std::move(completed)));
  co_await std::move(emitted);
  co_return *active;
}

// Each step that can fail has its own error kind, and the cheap refusals come before the lock is
// taken. The target is resolved outside that lock, which is why interrupt_team_member gets only
// the ids and looks the member up again.
Task<kelvo_api::tools::ToolResult> interrupt_agent_tool(Runtime& runtime, kelvo_api::tools::ToolCall call,
                                                        std::string caller_thread_id, kelvo_base::Json arguments) {
  InterruptAgentArgs args;
  try {
    args = kelvo_base::from_json<InterruptAgentArgs>(arguments);
  } catch (const std::exception& error) {
    co_return control_error(call, "invalid_arguments", error.what());
  }
  AgentTarget target;
  try {
    auto resolving = resolve_agent_target(runtime, caller_thread_id, args.target);
    target = co_await std::move(resolving);
  } catch (const std::exception& error) {
    co_return control_error(call, "unknown_agent", error.what());
  }
  // A returned text is the reason for refusing; an empty result lets the call go on.
  if (auto refusal = reject_root_or_self(caller_thread_id, target.member, "interrupt")) {
    co_return control_error(call, "invalid_target", std::move(*refusal));
  }
  const std::string label = teams::members::member_label(target.member);
  // Without this check a closed member would pass as one with no running turn, and the call would
  // report success.
  if (target.member.status == TeamMemberStatus::Closed) {
    co_return control_error(call, "agent_closed", "agent " + label + " is closed");
  }
  std::optional<std::string> stopped;
  try {
    auto interrupting = interrupt_team_member(runtime, target.team_id, target.member.id);
    stopped = co_await std::move(interrupting);
  } catch (const std::exception& error) {
    co_return control_error(call, "interrupt_failed", error.what());
  }
  kelvo_base::Json value = kelvo_base::Json::object();
  value["team_id"] = target.team_id;
  value["member_id"] = target.member.id;
  value["thread_id"] = target.member.thread_id;
  // This is the status seen when the target was resolved, before the lock. A member whose turn
  // ends in between shows Running here together with a null interrupted_turn_id.
  value["previous_status"] = kelvo_base::to_json(target.member.status);
  // Null means that no turn was stopped, which still counts as a successful call.
  value["interrupted_turn_id"] = stopped ? kelvo_base::Json(*stopped) : kelvo_base::Json(nullptr);
  co_return control_ok(call, "interrupted agent " + label, std::move(value));
}

}  // namespace kelvo_core::runtime::agent_control
