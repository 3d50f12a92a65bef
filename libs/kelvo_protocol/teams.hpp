// Params, results and notifications of agent teams, the sub-agent
// definitions, a thread's remote runner and the sub-agent traces of a turn.
// Team records use camelCase keys; the agent and runner records use
// snake_case keys. Members, tasks, mailbox messages, traces and the runner's
// manifest, capabilities, snapshots and ports are embedded whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/remote_runner.hpp"
#include "kelvo_api/subagents/dispatcher_enums.hpp"
#include "kelvo_api/teams.hpp"
#include "kelvo_api/trace.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_protocol {

// ---------------------------------------------------------------------------
// Teams

struct TeamDescriptor {
  std::string id;
  std::string lead_thread_id;
  kelvo_api::teams::AgentTeamDisplayMode display_mode = kelvo_api::teams::AgentTeamDisplayMode::Auto;
  std::vector<kelvo_api::teams::TeamMemberDescriptor> members;
  std::vector<kelvo_api::teams::TeamTaskDescriptor> tasks;
  friend bool operator==(const TeamDescriptor&, const TeamDescriptor&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TeamDescriptor>) {
  using kelvo_base::field;
  using D = TeamDescriptor;
  return kelvo_base::record<D>("TeamDescriptor", field("id", &D::id), field("leadThreadId", &D::lead_thread_id),
                               field("displayMode", &D::display_mode), field("members", &D::members),
                               field("tasks", &D::tasks));
}

struct TeamReadParams {
  std::string team_id;
  friend bool operator==(const TeamReadParams&, const TeamReadParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TeamReadParams>) {
  return kelvo_base::record<TeamReadParams>("TeamReadParams", kelvo_base::field("teamId", &TeamReadParams::team_id));
}

// The answer of "team/start" and the "team/started" notification.
struct TeamStartResult {
  TeamDescriptor team;
  friend bool operator==(const TeamStartResult&, const TeamStartResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TeamStartResult>) {
  return kelvo_base::record<TeamStartResult>("TeamStartResult", kelvo_base::field("team", &TeamStartResult::team));
}
using TeamStartedNotification = TeamStartResult;

struct TeamListResult {
  std::vector<TeamDescriptor> data;
  std::optional<std::string> next_cursor;  // null on the last page
  friend bool operator==(const TeamListResult&, const TeamListResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TeamListResult>) {
  using kelvo_base::field;
  return kelvo_base::record<TeamListResult>("TeamListResult", field("data", &TeamListResult::data),
                                            field("nextCursor", &TeamListResult::next_cursor));
}

struct TeamReadResult {
  std::optional<TeamDescriptor> team;  // null: no such team
  std::vector<kelvo_api::teams::TeamMailboxMessage> messages;
  friend bool operator==(const TeamReadResult&, const TeamReadResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TeamReadResult>) {
  using kelvo_base::field;
  return kelvo_base::record<TeamReadResult>("TeamReadResult", field("team", &TeamReadResult::team),
                                            field("messages", &TeamReadResult::messages));
}

struct TeamMemberStartResult {
  kelvo_api::teams::TeamMemberDescriptor member;
  friend bool operator==(const TeamMemberStartResult&, const TeamMemberStartResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TeamMemberStartResult>) {
  return kelvo_base::record<TeamMemberStartResult>("TeamMemberStartResult",
                                                   kelvo_base::field("member", &TeamMemberStartResult::member));
}

struct TeamMemberMessageResult {
  std::string turn_id;  // the member's turn that received the message
  friend bool operator==(const TeamMemberMessageResult&, const TeamMemberMessageResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TeamMemberMessageResult>) {
  return kelvo_base::record<TeamMemberMessageResult>("TeamMemberMessageResult",
                                                     kelvo_base::field("turnId", &TeamMemberMessageResult::turn_id));
}

struct TeamMemberInterruptResult {
  bool interrupted = false;
  std::optional<std::string> turn_id;
  friend bool operator==(const TeamMemberInterruptResult&, const TeamMemberInterruptResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TeamMemberInterruptResult>) {
  using kelvo_base::field;
  return kelvo_base::record<TeamMemberInterruptResult>("TeamMemberInterruptResult",
                                                       field("interrupted", &TeamMemberInterruptResult::interrupted),
                                                       field("turnId", &TeamMemberInterruptResult::turn_id));
}

struct TeamMemberFocusResult {
  std::string focused_member_id;
  friend bool operator==(const TeamMemberFocusResult&, const TeamMemberFocusResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TeamMemberFocusResult>) {
  return kelvo_base::record<TeamMemberFocusResult>(
      "TeamMemberFocusResult", kelvo_base::field("focusedMemberId", &TeamMemberFocusResult::focused_member_id));
}

struct TeamCleanupResult {
  bool cleaned = false;
  friend bool operator==(const TeamCleanupResult&, const TeamCleanupResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TeamCleanupResult>) {
  return kelvo_base::record<TeamCleanupResult>("TeamCleanupResult",
                                               kelvo_base::field("cleaned", &TeamCleanupResult::cleaned));
}

struct TeamMemberStartedNotification {
  std::string team_id;
  kelvo_api::teams::TeamMemberDescriptor member;
  friend bool operator==(const TeamMemberStartedNotification&, const TeamMemberStartedNotification&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TeamMemberStartedNotification>) {
  using kelvo_base::field;
  using N = TeamMemberStartedNotification;
  return kelvo_base::record<N>("TeamMemberStartedNotification", field("teamId", &N::team_id),
                               field("member", &N::member));
}

struct TeamMemberStatusChangedNotification {
  std::string team_id;
  std::string member_id;
  kelvo_api::teams::TeamMemberStatus status = kelvo_api::teams::TeamMemberStatus::Idle;
  friend bool operator==(const TeamMemberStatusChangedNotification&,
                         const TeamMemberStatusChangedNotification&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TeamMemberStatusChangedNotification>) {
  using kelvo_base::field;
  using N = TeamMemberStatusChangedNotification;
  return kelvo_base::record<N>("TeamMemberStatusChangedNotification", field("teamId", &N::team_id),
                               field("memberId", &N::member_id), field("status", &N::status));
}

struct TeamMemberMessageDeltaNotification {
  std::string team_id;
  std::string member_id;
  std::string turn_id;
  std::string delta;  // the next piece of the member's message text
  friend bool operator==(const TeamMemberMessageDeltaNotification&,
                         const TeamMemberMessageDeltaNotification&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TeamMemberMessageDeltaNotification>) {
  using kelvo_base::field;
  using N = TeamMemberMessageDeltaNotification;
  return kelvo_base::record<N>("TeamMemberMessageDeltaNotification", field("teamId", &N::team_id),
                               field("memberId", &N::member_id), field("turnId", &N::turn_id),
                               field("delta", &N::delta));
}

struct TeamMemberCompletedNotification {
  std::string team_id;
  std::string member_id;
  std::optional<std::string> turn_id;  // written as null when the member ran no turn
  kelvo_api::teams::TeamMemberStatus status = kelvo_api::teams::TeamMemberStatus::Completed;
  std::optional<std::string> final_message;
  std::optional<std::string> error;
  friend bool operator==(const TeamMemberCompletedNotification&, const TeamMemberCompletedNotification&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TeamMemberCompletedNotification>) {
  using kelvo_base::field;
  using N = TeamMemberCompletedNotification;
  return kelvo_base::record<N>("TeamMemberCompletedNotification", field("teamId", &N::team_id),
                               field("memberId", &N::member_id), field("turnId", &N::turn_id),
                               field("status", &N::status), field("finalMessage", &N::final_message).skip_if_absent(),
                               field("error", &N::error).skip_if_absent());
}

struct TeamCleanupCompletedNotification {
  std::string team_id;
  bool forced = false;
  friend bool operator==(const TeamCleanupCompletedNotification&, const TeamCleanupCompletedNotification&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TeamCleanupCompletedNotification>) {
  using kelvo_base::field;
  using N = TeamCleanupCompletedNotification;
  return kelvo_base::record<N>("TeamCleanupCompletedNotification", field("teamId", &N::team_id),
                               field("forced", &N::forced));
}

// ---------------------------------------------------------------------------
// Sub-agent definitions

struct AgentDescriptor {
  std::string agent_type;
  std::string description;
  std::vector<std::string> tools;
  std::optional<std::string> model;
  kelvo_api::subagents::dispatcher::SubagentPermissionMode permission_mode =
      kelvo_api::subagents::dispatcher::SubagentPermissionMode::Default;
  std::optional<std::uint32_t> max_turns;
  std::optional<std::uint64_t> max_result_chars;
  friend bool operator==(const AgentDescriptor&, const AgentDescriptor&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<AgentDescriptor>) {
  using kelvo_base::field;
  using D = AgentDescriptor;
  return kelvo_base::record<D>("AgentDescriptor", field("agent_type", &D::agent_type),
                               field("description", &D::description), field("tools", &D::tools),
                               field("model", &D::model), field("permission_mode", &D::permission_mode),
                               field("max_turns", &D::max_turns), field("max_result_chars", &D::max_result_chars));
}

struct AgentsListResult {
  std::vector<AgentDescriptor> agents;
  friend bool operator==(const AgentsListResult&, const AgentsListResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<AgentsListResult>) {
  return kelvo_base::record<AgentsListResult>("AgentsListResult",
                                              kelvo_base::field("agents", &AgentsListResult::agents));
}

// ---------------------------------------------------------------------------
// Remote runners

struct RunnerStatus {
  std::string destination_id;
  std::string provider_id;
  std::string state;  // "configured" until a runner session exists, then "active"
  std::optional<std::string> session_id;
  friend bool operator==(const RunnerStatus&, const RunnerStatus&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<RunnerStatus>) {
  using kelvo_base::field;
  using S = RunnerStatus;
  return kelvo_base::record<S>("RunnerStatus", field("destination_id", &S::destination_id),
                               field("provider_id", &S::provider_id), field("state", &S::state),
                               field("session_id", &S::session_id));
}

struct RunnerProviderDescriptor {
  std::string provider_id;
  kelvo_api::remote_runner::RunnerCapabilities capabilities;
  std::optional<std::string> setup_hint;
  friend bool operator==(const RunnerProviderDescriptor&, const RunnerProviderDescriptor&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<RunnerProviderDescriptor>) {
  using kelvo_base::field;
  using D = RunnerProviderDescriptor;
  return kelvo_base::record<D>("RunnerProviderDescriptor", field("provider_id", &D::provider_id),
                               field("capabilities", &D::capabilities),
                               field("setup_hint", &D::setup_hint).skip_if_absent());
}

struct RunnersSelectParams {
  std::string destination_id;
  std::optional<std::string> provider_id;
  kelvo_base::Json config;  // provider-specific, passed through; null when missing
  kelvo_api::remote_runner::RunnerManifest manifest;
  friend bool operator==(const RunnersSelectParams&, const RunnersSelectParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<RunnersSelectParams>) {
  using kelvo_base::field;
  using P = RunnersSelectParams;
  return kelvo_base::record<P>("RunnersSelectParams", field("destination_id", &P::destination_id),
                               field("provider_id", &P::provider_id), field("config", &P::config).with_default(),
                               field("manifest", &P::manifest).with_default());
}

// "runners/pause", "runners/resume", "runners/detach" and "runners/rejoin".
struct RunnersLifecycleParams {
  std::string thread_id;
  std::optional<std::string> sandbox;
  friend bool operator==(const RunnersLifecycleParams&, const RunnersLifecycleParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<RunnersLifecycleParams>) {
  using kelvo_base::field;
  using P = RunnersLifecycleParams;
  return kelvo_base::record<P>("RunnersLifecycleParams", field("thread_id", &P::thread_id),
                               field("sandbox", &P::sandbox).skip_if_absent());
}

struct RunnersLifecycleResult {
  std::string action;  // "pause", "resume", "detach" or "rejoin"
  std::string provider_id;
  std::optional<std::string> session_id;
  bool paused = false;    // afterwards
  bool detached = false;  // afterwards
  friend bool operator==(const RunnersLifecycleResult&, const RunnersLifecycleResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<RunnersLifecycleResult>) {
  using kelvo_base::field;
  using R = RunnersLifecycleResult;
  return kelvo_base::record<R>("RunnersLifecycleResult", field("action", &R::action),
                               field("provider_id", &R::provider_id),
                               field("session_id", &R::session_id).skip_if_absent(), field("paused", &R::paused),
                               field("detached", &R::detached));
}

struct RunnersListResult {
  std::optional<RunnerStatus> active;  // null when no runner is bound
  std::vector<RunnerProviderDescriptor> providers;
  friend bool operator==(const RunnersListResult&, const RunnersListResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<RunnersListResult>) {
  using kelvo_base::field;
  return kelvo_base::record<RunnersListResult>("RunnersListResult", field("active", &RunnersListResult::active),
                                               field("providers", &RunnersListResult::providers));
}

// "runners/select" and "runners/session": the runner bound afterwards.
struct RunnersActiveResult {
  std::optional<RunnerStatus> active;
  friend bool operator==(const RunnersActiveResult&, const RunnersActiveResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<RunnersActiveResult>) {
  return kelvo_base::record<RunnersActiveResult>("RunnersActiveResult",
                                                 kelvo_base::field("active", &RunnersActiveResult::active));
}
using RunnersSelectResult = RunnersActiveResult;
using RunnersSessionResult = RunnersActiveResult;

struct RunnersSnapshotResult {
  std::optional<kelvo_api::remote_runner::RunnerSnapshotRef> snapshot;
  friend bool operator==(const RunnersSnapshotResult&, const RunnersSnapshotResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<RunnersSnapshotResult>) {
  return kelvo_base::record<RunnersSnapshotResult>("RunnersSnapshotResult",
                                                   kelvo_base::field("snapshot", &RunnersSnapshotResult::snapshot));
}

struct RunnersDeleteResult {
  bool deleted = false;
  friend bool operator==(const RunnersDeleteResult&, const RunnersDeleteResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<RunnersDeleteResult>) {
  return kelvo_base::record<RunnersDeleteResult>("RunnersDeleteResult",
                                                 kelvo_base::field("deleted", &RunnersDeleteResult::deleted));
}

struct RunnersPortsResult {
  std::vector<kelvo_api::remote_runner::RunnerPortResult> ports;
  friend bool operator==(const RunnersPortsResult&, const RunnersPortsResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<RunnersPortsResult>) {
  return kelvo_base::record<RunnersPortsResult>("RunnersPortsResult",
                                                kelvo_base::field("ports", &RunnersPortsResult::ports));
}

// ---------------------------------------------------------------------------
// Sub-agent traces

struct SubagentTracesListResult {
  std::vector<kelvo_api::trace::SubagentTraceSummary> traces;
  friend bool operator==(const SubagentTracesListResult&, const SubagentTracesListResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<SubagentTracesListResult>) {
  return kelvo_base::record<SubagentTracesListResult>(
      "SubagentTracesListResult", kelvo_base::field("traces", &SubagentTracesListResult::traces));
}

struct SubagentTraceReadResult {
  std::string trace_id;
  std::vector<kelvo_api::trace::SubagentTraceDelta> events;
  std::optional<std::uint64_t> next_offset;  // where the next read starts; absent at the end
  friend bool operator==(const SubagentTraceReadResult&, const SubagentTraceReadResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<SubagentTraceReadResult>) {
  using kelvo_base::field;
  using R = SubagentTraceReadResult;
  return kelvo_base::record<R>("SubagentTraceReadResult", field("traceId", &R::trace_id), field("events", &R::events),
                               field("nextOffset", &R::next_offset).skip_if_absent());
}

}  // namespace kelvo_protocol
