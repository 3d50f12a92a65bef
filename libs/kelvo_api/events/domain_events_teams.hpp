// Domain event payloads about agent teams: a lead thread and its members,
// each in a thread of its own, sharing a task list. snake_case keys (the
// embedded team records keep their camelCase); every record ends with
// "timestamp" and the rules of domain_events_tools.hpp hold.
//
// Member events are scoped to the member's thread, the start of a team to
// the lead's.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/teams.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_api::events::domain_events {

// "team.started"; both lists are always written and required.
struct TeamStarted {
  // The team id is the one key shared by all the team records here, so a consumer joins later
  // member, task and cleanup events to this start through it.
  std::string team_id;
  std::string lead_thread_id;
  // Auto is only what a freshly built record holds. The JSON field has no default, so the mode is
  // part of every written record.
  teams::AgentTeamDisplayMode display_mode = teams::AgentTeamDisplayMode::Auto;
  std::vector<teams::TeamMemberDescriptor> members;
  std::vector<teams::TeamTaskDescriptor> tasks;
  kelvo_base::DateTime timestamp;
  // Equality covers every member, the timestamp too: two records alike in all but their time
  // compare unequal.
  friend bool operator==(const TeamStarted&, const TeamStarted&) = default;
};
// The tag carries the record type, so argument-dependent lookup can find this overload in the
// record's own namespace. Keep the two together when moving either.
constexpr auto json_record(kelvo_base::JsonTag<TeamStarted>) {
  using kelvo_base::field;
  using E = TeamStarted;
  // The keys are spelled out apart from the member names, so renaming a member leaves the JSON as
  // it is, while editing a string changes the format. A member added to the struct but not listed
  // here would still count in equality yet be lost on a round trip through JSON.
  return kelvo_base::record<E>("TeamStarted", field("team_id", &E::team_id),
                               field("lead_thread_id", &E::lead_thread_id), field("display_mode", &E::display_mode),
                               field("members", &E::members), field("tasks", &E::tasks),
                               field("timestamp", &E::timestamp))
      .objects_only();
}

// "team.member_started"
struct TeamMemberStarted {
  std::string team_id;
  // The whole descriptor is nested under "member", the same type that the start of a team lists,
  // so one reader can handle both.
  teams::TeamMemberDescriptor member;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const TeamMemberStarted&, const TeamMemberStarted&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TeamMemberStarted>) {
  using kelvo_base::field;
  using E = TeamMemberStarted;
  return kelvo_base::record<E>("TeamMemberStarted", field("team_id", &E::team_id), field("member", &E::member),
                               field("timestamp", &E::timestamp))
      .objects_only();
}

// "team.member_status_changed"
struct TeamMemberStatusChanged {
  std::string team_id;
  std::string member_id;
  std::string member_thread_id;
  // Idle is a placeholder for a default-built record; an emitter has to set the real status, as
  // nothing here derives it.
  teams::TeamMemberStatus status = teams::TeamMemberStatus::Idle;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const TeamMemberStatusChanged&, const TeamMemberStatusChanged&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TeamMemberStatusChanged>) {
  using kelvo_base::field;
  using E = TeamMemberStatusChanged;
  return kelvo_base::record<E>("TeamMemberStatusChanged", field("team_id", &E::team_id),
                               field("member_id", &E::member_id), field("member_thread_id", &E::member_thread_id),
                               field("status", &E::status), field("timestamp", &E::timestamp))
      .objects_only();
}

// "team.member_message_delta": a new piece of a member's streamed message.
struct TeamMemberMessageDelta {
  std::string team_id;
  std::string member_id;
  std::string member_thread_id;
  // A plain string, unlike the optional turn of the completion record: a piece of text belongs to
  // a turn.
  std::string turn_id;  // the member's turn
  // Holds just the new text, with no offset or sequence number. Pieces "Hel" and "lo" give "Hello"
  // only when appended in the order they were emitted.
  std::string delta;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const TeamMemberMessageDelta&, const TeamMemberMessageDelta&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TeamMemberMessageDelta>) {
  using kelvo_base::field;
  using E = TeamMemberMessageDelta;
  return kelvo_base::record<E>("TeamMemberMessageDelta", field("team_id", &E::team_id),
                               field("member_id", &E::member_id), field("member_thread_id", &E::member_thread_id),
                               field("turn_id", &E::turn_id), field("delta", &E::delta),
                               field("timestamp", &E::timestamp))
      .objects_only();
}

// "team.member_completed"; `turn_id` (the member's last turn) is always
// written, null when absent, the message and error are left out.
struct TeamMemberCompleted {
  std::string team_id;
  std::string member_id;
  std::string member_thread_id;
  std::optional<std::string> turn_id;
  // Filling in `error` does not alter this value. An emitter reporting a failure must set the
  // status as well, or the record says Completed beside an error.
  teams::TeamMemberStatus status = teams::TeamMemberStatus::Completed;
  std::optional<std::string> final_message;
  std::optional<std::string> error;  // why the member failed
  kelvo_base::DateTime timestamp;
  friend bool operator==(const TeamMemberCompleted&, const TeamMemberCompleted&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TeamMemberCompleted>) {
  using kelvo_base::field;
  using E = TeamMemberCompleted;
  // With no turn, message or error, the object still has "turn_id": null but neither
  // "final_message" nor "error". Adding a skip rule to the turn would change that shape for
  // readers.
  return kelvo_base::record<E>("TeamMemberCompleted", field("team_id", &E::team_id),
                               field("member_id", &E::member_id), field("member_thread_id", &E::member_thread_id),
                               field("turn_id", &E::turn_id), field("status", &E::status),
                               field("final_message", &E::final_message).skip_if_absent(),
                               field("error", &E::error).skip_if_absent(), field("timestamp", &E::timestamp))
      .objects_only();
}

// "team.display_mode_changed"
struct TeamDisplayModeChanged {
  std::string team_id;
  // One mode and no previous one, so a consumer that needs the transition must remember the mode
  // it last saw.
  teams::AgentTeamDisplayMode display_mode = teams::AgentTeamDisplayMode::Auto;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const TeamDisplayModeChanged&, const TeamDisplayModeChanged&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TeamDisplayModeChanged>) {
  using kelvo_base::field;
  using E = TeamDisplayModeChanged;
  return kelvo_base::record<E>("TeamDisplayModeChanged", field("team_id", &E::team_id),
                               field("display_mode", &E::display_mode), field("timestamp", &E::timestamp))
      .objects_only();
}

// "team.task_changed"
struct TeamTaskChanged {
  std::string team_id;
  // Carries a full task descriptor rather than a list of changed fields; what differs can be found
  // only by comparing it with an earlier copy.
  teams::TeamTaskDescriptor task;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const TeamTaskChanged&, const TeamTaskChanged&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TeamTaskChanged>) {
  using kelvo_base::field;
  using E = TeamTaskChanged;
  return kelvo_base::record<E>("TeamTaskChanged", field("team_id", &E::team_id), field("task", &E::task),
                               field("timestamp", &E::timestamp))
      .objects_only();
}

// "team.cleanup_completed"
struct TeamCleanupCompleted {
  std::string team_id;
  bool forced = false;  // the cleanup was forced
  kelvo_base::DateTime timestamp;
  friend bool operator==(const TeamCleanupCompleted&, const TeamCleanupCompleted&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TeamCleanupCompleted>) {
  using kelvo_base::field;
  using E = TeamCleanupCompleted;
  // "forced" has no skip rule, so an ordinary cleanup writes false explicitly instead of leaving
  // the key out.
  return kelvo_base::record<E>("TeamCleanupCompleted", field("team_id", &E::team_id), field("forced", &E::forced),
                               field("timestamp", &E::timestamp))
      .objects_only();
}

}  // namespace kelvo_api::events::domain_events
