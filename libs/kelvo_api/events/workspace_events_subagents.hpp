// Workspace event payloads about sub-agents, seen from the parent turn that
// started them, and the trace events of their runs.
//
// The five lifecycle records use snake_case keys and share their first five:
// the sub-agent's own thread and turn (which scope the event), the parent
// thread and turn that started it, and the kind of sub-agent. Every record
// ends with "timestamp"; the rules of workspace_events_turns.hpp hold.
//
// The trace payloads are declared with the trace records (kelvo_api/trace.hpp)
// and named here too; the variant SubagentTraceDelta carries
// SubagentTraceDeltaEvent.
#pragma once

#include <optional>
#include <string>

#include "kelvo_api/subagents/dispatcher_enums.hpp"
#include "kelvo_api/trace.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_api::events::workspace_events {

using trace::SubagentTraceCompleted;
using trace::SubagentTraceCreated;
using trace::SubagentTraceDeltaEvent;
using trace::SubagentTraceFailed;
using trace::SubagentTraceStatusChanged;

// "subagent.started"; `model` is always written, null when none was named.
struct SubagentStarted {
  std::string thread_id;
  std::string turn_id;
  std::string parent_thread_id;
  std::string parent_turn_id;
  std::string agent_type;
  std::string description;  // what the sub-agent was asked to do
  std::optional<std::string> model;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const SubagentStarted&, const SubagentStarted&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<SubagentStarted>) {
  using kelvo_base::field;
  using E = SubagentStarted;
  return kelvo_base::record<E>("SubagentStarted", field("thread_id", &E::thread_id), field("turn_id", &E::turn_id),
                               field("parent_thread_id", &E::parent_thread_id),
                               field("parent_turn_id", &E::parent_turn_id), field("agent_type", &E::agent_type),
                               field("description", &E::description), field("model", &E::model),
                               field("timestamp", &E::timestamp))
      .objects_only();
}

// "subagent.message"
struct SubagentMessage {
  std::string thread_id;
  std::string turn_id;
  std::string parent_thread_id;
  std::string parent_turn_id;
  std::string agent_type;
  std::string text;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const SubagentMessage&, const SubagentMessage&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<SubagentMessage>) {
  using kelvo_base::field;
  using E = SubagentMessage;
  return kelvo_base::record<E>("SubagentMessage", field("thread_id", &E::thread_id), field("turn_id", &E::turn_id),
                               field("parent_thread_id", &E::parent_thread_id),
                               field("parent_turn_id", &E::parent_turn_id), field("agent_type", &E::agent_type),
                               field("text", &E::text), field("timestamp", &E::timestamp))
      .objects_only();
}

// "subagent.tool_call"
struct SubagentToolCall {
  std::string thread_id;
  std::string turn_id;
  std::string parent_thread_id;
  std::string parent_turn_id;
  std::string agent_type;
  std::string tool_id;
  std::string tool_name;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const SubagentToolCall&, const SubagentToolCall&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<SubagentToolCall>) {
  using kelvo_base::field;
  using E = SubagentToolCall;
  return kelvo_base::record<E>("SubagentToolCall", field("thread_id", &E::thread_id), field("turn_id", &E::turn_id),
                               field("parent_thread_id", &E::parent_thread_id),
                               field("parent_turn_id", &E::parent_turn_id), field("agent_type", &E::agent_type),
                               field("tool_id", &E::tool_id), field("tool_name", &E::tool_name),
                               field("timestamp", &E::timestamp))
      .objects_only();
}

// "subagent.completed"
struct SubagentCompleted {
  std::string thread_id;
  std::string turn_id;
  std::string parent_thread_id;
  std::string parent_turn_id;
  std::string agent_type;
  subagents::dispatcher::SubagentExitReason exit_reason = subagents::dispatcher::SubagentExitReason::Completed;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const SubagentCompleted&, const SubagentCompleted&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<SubagentCompleted>) {
  using kelvo_base::field;
  using E = SubagentCompleted;
  return kelvo_base::record<E>("SubagentCompleted", field("thread_id", &E::thread_id), field("turn_id", &E::turn_id),
                               field("parent_thread_id", &E::parent_thread_id),
                               field("parent_turn_id", &E::parent_turn_id), field("agent_type", &E::agent_type),
                               field("exit_reason", &E::exit_reason), field("timestamp", &E::timestamp))
      .objects_only();
}

// "subagent.failed"
struct SubagentFailed {
  std::string thread_id;
  std::string turn_id;
  std::string parent_thread_id;
  std::string parent_turn_id;
  std::string agent_type;
  std::string error;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const SubagentFailed&, const SubagentFailed&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<SubagentFailed>) {
  using kelvo_base::field;
  using E = SubagentFailed;
  return kelvo_base::record<E>("SubagentFailed", field("thread_id", &E::thread_id), field("turn_id", &E::turn_id),
                               field("parent_thread_id", &E::parent_thread_id),
                               field("parent_turn_id", &E::parent_turn_id), field("agent_type", &E::agent_type),
                               field("error", &E::error), field("timestamp", &E::timestamp))
      .objects_only();
}

}  // namespace kelvo_api::events::workspace_events
