// send_message and followup_task: mail for another agent of the caller's
// team; a follow-up also makes sure a turn of the member takes it in.
#include <algorithm>

#include "kelvo_base/error.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_core/runtime/agent_control.hpp"
#include "kelvo_core/runtime/agent_control_targets.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_core/runtime/team_lifecycle.hpp"
#include "kelvo_core/teams/members.hpp"
#include "kelvo_core/teams/team_manager.hpp"

namespace kelvo_core::runtime::agent_control {

namespace {

using kelvo_api::teams::TeamMemberDescriptor;
using kelvo_api::teams::TeamMemberStatus;
using kelvo_api::teams::TeamState;
using kelvo_base::Json;
using kelvo_base::Task;

// Both tools decode their arguments into this one shape, so a change of a field here changes what
// send_message and followup_task accept.
struct MessageAgentArgs {
  std::string target;
  std::string message;
};
// Keys other than target and message are refused, so a misspelt argument comes back as
// invalid_arguments instead of being dropped unnoticed.
constexpr auto json_record(kelvo_base::JsonTag<MessageAgentArgs>) {
  using kelvo_base::field;
  return kelvo_base::record<MessageAgentArgs>("MessageAgentArgs", field("target", &MessageAgentArgs::target),
                                              field("message", &MessageAgentArgs::message))
      .deny_unknown_fields();
}

// The decoded arguments and their target, or the error result.
struct Resolved {
  MessageAgentArgs args;
  AgentTarget target;
};
// Shared first half of both tools. The parameters are references, so the caller has to keep its
// locals alive until the task has been awaited. Failures come back as a ready error result in the
// variant, which the tools return unchanged.
Task<std::variant<Resolved, kelvo_api::tools::ToolResult>> decode_and_resolve(Runtime& runtime,
                                                                              const kelvo_api::tools::ToolCall& call,
                                                                              const std::string& caller_thread_id,
                                                                              const Json& arguments) {
  Resolved out;
  try {
    out.args = kelvo_base::from_json<MessageAgentArgs>(arguments);
  } catch (const std::exception& error) {
    co_return control_error(call, "invalid_arguments", error.what());
  }
  // Both texts are trimmed for this test alone: a message of three spaces is refused, while " hi "
  // passes and is sent with its spaces.
  if (kelvo_base::trim(out.args.target).empty() || kelvo_base::trim(out.args.message).empty()) {
    co_return control_error(call, "invalid_arguments", "target and message are required");
  }
  // Resolving has its own try block so that a name that cannot be found is reported as
  // unknown_agent and stays distinct from malformed arguments.
  try {
    auto resolving = resolve_agent_target(runtime, caller_thread_id, out.args.target);
    out.target = co_await std::move(resolving);
  } catch (const std::exception& error) {
    co_return control_error(call, "unknown_agent", error.what());
  }
  co_return out;
}

}  // namespace

// Queues plain mail and, if the member has a running turn, tries to hand it over at once; no turn
// is started for it. The target is resolved before the lock is taken, so the member's state is
// read again once the lock is held. Unlike followup_task_tool, this does not call
// reject_root_or_self.
Task<kelvo_api::tools::ToolResult> send_message_tool(Runtime& runtime, kelvo_api::tools::ToolCall call,
                                                     std::string caller_thread_id, Json arguments) {
  auto decoding = decode_and_resolve(runtime, call, caller_thread_id, arguments);
  auto decoded = co_await std::move(decoding);
  if (auto* refused = std::get_if<kelvo_api::tools::ToolResult>(&decoded)) co_return std::move(*refused);
  Resolved resolved = std::get<Resolved>(std::move(decoded));
  const AgentTarget& target = resolved.target;
  // An early answer from the state seen while resolving. The member can still be closed while this
  // call waits for the lock, which is why the status is tested again below.
  if (target.member.status == TeamMemberStatus::Closed) {
    co_return control_error(call, "agent_closed", "subagent " + target.member.name + " is closed");
  }
  std::string failure;
  std::optional<std::string> turn_id;
  {
    // Held from the second look at the team until delivery has been tried, so other work that
    // takes this lock cannot come between the check, the append and the hand-over.
    auto locking = runtime.team_operation_lock().lock();
    auto operation = co_await std::move(locking);
    try {
      // The two members it needs, read in place and shown as read_team shows
      // them: a copy of the whole team (mailbox included) per message made a
      // flood of messages cost the square of the mailbox.
      const auto active = runtime.active_turn_thread_ids();
      std::optional<TeamMemberDescriptor> member;
      std::optional<std::string> caller_id;
      const teams::TeamManager& manager = runtime.team_manager();
      auto reading = runtime.team_manager().read(target.team_id, [&](const TeamState& team) {
        if (const auto* m = manager.first_member_by(team, teams::MemberKey::Id, target.member.id)) member = *m;
        // Several members may carry the caller's thread id. Closed ones are passed over and the
        // first remaining one becomes the sender; if none remains, the message is refused further
        // down.
        for (const std::size_t at : manager.members_by(team, teams::MemberKey::Thread, caller_thread_id)) {
          if (team.members[at].status == TeamMemberStatus::Closed) continue;
          caller_id = team.members[at].id;
          break;
        }
      });
      // A false result means the manager has no such team, in which case the callback's outputs
      // were not filled and must not be relied on.
      if (!co_await std::move(reading)) {
        throw kelvo_base::Error("unknown team " + kelvo_base::debug_quote(target.team_id));
      }
      if (!member) throw kelvo_base::Error("unknown team member " + kelvo_base::debug_quote(target.member.id));
      team_lifecycle::runtime_local_member_view(*member, active);
      if (member->status == TeamMemberStatus::Closed) {
        throw kelvo_base::Error("subagent " + member->name + " is closed");
      }
      if (!caller_id) throw kelvo_base::Error("caller is not an active member of this team");
      // In place: the whole team it would hand back (mailbox included) is not used.
      auto appending = runtime.team_manager().append_mailbox_message_in_place(
          target.team_id, *caller_id, member->id, kelvo_api::teams::TeamMailboxMessageKind::Message,
          resolved.args.message);
      co_await std::move(appending);
      // The message is already in the mailbox here, so an empty turn id is a normal outcome: the
      // mail waits there for a later turn.
      auto delivering = runtime.try_deliver_team_mailbox_to_active_turn(target.team_id, *member);
      turn_id = co_await std::move(delivering);
    } catch (const std::exception& error) {
      failure = error.what();
    }
  }
  if (!failure.empty()) co_return control_error(call, "message_failed", std::move(failure));
  Json value = Json::object();
  value["team_id"] = target.team_id;
  value["member_id"] = target.member.id;
  value["thread_id"] = target.member.thread_id;
  // Null tells the model that no running turn was given the message, while queued stays true in
  // both cases.
  value["turn_id"] = turn_id ? Json(*turn_id) : Json(nullptr);
  value["queued"] = true;
  co_return control_ok(call, "queued message for agent " + teams::members::member_label(target.member),
                       std::move(value));
}

// Like send_message_tool, but the mail is a new task and the call ends with a turn id: either the
// turn already running or one started for it. Mailbox and turn handling sit in
// followup_team_member_locked, which needs the lock taken here.
Task<kelvo_api::tools::ToolResult> followup_task_tool(Runtime& runtime, kelvo_api::tools::ToolCall call,
                                                      std::string caller_thread_id, Json arguments) {
  auto decoding = decode_and_resolve(runtime, call, caller_thread_id, arguments);
  auto decoded = co_await std::move(decoding);
  if (auto* refused = std::get_if<kelvo_api::tools::ToolResult>(&decoded)) co_return std::move(*refused);
  Resolved resolved = std::get<Resolved>(std::move(decoded));
  const AgentTarget& target = resolved.target;
  // Tested before the closed check, so following up on the root or on oneself is answered as
  // invalid_target whatever the member's status.
  if (auto refusal = reject_root_or_self(caller_thread_id, target.member, "follow up")) {
    co_return control_error(call, "invalid_target", std::move(*refusal));
  }
  const std::string label = teams::members::member_label(target.member);
  if (target.member.status == TeamMemberStatus::Closed) {
    co_return control_error(call, "agent_closed", "agent " + label + " is closed");
  }
  std::string failure;
  std::string turn_id;
  {
    auto locking = runtime.team_operation_lock().lock();
    auto operation = co_await std::move(locking);
    try {
      // Just the message is moved out of resolved. The reference target points into the same
      // object and is still read for the result below.
      auto following = followup_team_member_locked(runtime, std::move(resolved.args.message), caller_thread_id,
                                                   target.team_id, target.member.id);
      turn_id = co_await std::move(following);
    } catch (const std::exception& error) {
      failure = error.what();
    }
  }
  if (!failure.empty()) co_return control_error(call, "followup_failed", std::move(failure));
  Json value = Json::object();
  value["team_id"] = target.team_id;
  value["member_id"] = target.member.id;
  value["thread_id"] = target.member.thread_id;
  value["turn_id"] = turn_id;
  value["status"] = "running";
  co_return control_ok(call, "assigned follow-up to agent " + label, std::move(value));
}

}  // namespace kelvo_core::runtime::agent_control
