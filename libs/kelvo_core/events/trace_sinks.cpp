/*
 * Wraps every report in a typed payload stamped with the current UTC time and returns the task
 * that publish_and_append makes of it. The methods are not coroutines themselves, so payload and
 * time are fixed when a report is made, not when its task is awaited. The bus and the store are
 * passed by value, so that task does not reach back into the sink.
 */
#include "kelvo_core/events/trace_sinks.hpp"

#include <utility>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_core::events {

namespace {

using kelvo_api::events::EventKind;
using kelvo_api::events::make_event;

kelvo_base::DateTime now() { return kelvo_base::DateTime::now_utc(); }

}  // namespace

kelvo_base::Task<void> RuntimeSubagentTraceSink::trace_created(kelvo_api::trace::SubagentTraceSummary summary) {
  // The braces fill the payload by position, the summary and then the time, so this depends on the
  // order of its fields.
  return publish_and_append(bus_, store_,
                            make_event<EventKind::SubagentTraceCreated>({std::move(summary), now()}));
}

kelvo_base::Task<void> RuntimeSubagentTraceSink::trace_delta(kelvo_api::trace::SubagentTraceDelta delta) {
  return publish_and_append(bus_, store_, make_event<EventKind::SubagentTraceDelta>({std::move(delta), now()}));
}

// Carries the trace id and the parent turn in place of a full summary; an absent detail is passed
// on as absent.
kelvo_base::Task<void> RuntimeSubagentTraceSink::trace_status_changed(std::string trace_id,
                                                                      kelvo_api::trace::ParentTurnRef parent,
                                                                      kelvo_api::trace::SubagentTraceStatus status,
                                                                      std::optional<std::string> detail) {
  kelvo_api::trace::SubagentTraceStatusChanged payload;
  payload.trace_id = std::move(trace_id);
  payload.parent = std::move(parent);
  payload.status = status;
  payload.detail = std::move(detail);
  payload.timestamp = now();
  return publish_and_append(bus_, store_, make_event<EventKind::SubagentTraceStatusChanged>(std::move(payload)));
}

kelvo_base::Task<void> RuntimeSubagentTraceSink::trace_completed(kelvo_api::trace::SubagentTraceSummary summary) {
  return publish_and_append(bus_, store_,
                            make_event<EventKind::SubagentTraceCompleted>({std::move(summary), now()}));
}

kelvo_base::Task<void> RuntimeSubagentTraceSink::trace_failed(kelvo_api::trace::SubagentTraceSummary summary,
                                                              std::string error) {
  // Filled by name, with the error kept beside the summary, not merged into it.
  kelvo_api::trace::SubagentTraceFailed payload;
  payload.summary = std::move(summary);
  payload.error = std::move(error);
  payload.timestamp = now();
  return publish_and_append(bus_, store_, make_event<EventKind::SubagentTraceFailed>(std::move(payload)));
}

kelvo_base::Task<void> RuntimeAgentSwarmProgressSink::emit_progress(
    std::string thread_id, std::string turn_id, std::string tool_call_id,
    kelvo_api::subagents::swarm::AgentSwarmProgressSnapshot snapshot) {
  kelvo_api::subagents::swarm::AgentSwarmProgress payload;
  payload.thread_id = std::move(thread_id);
  payload.turn_id = std::move(turn_id);
  // The tool call's id travels in the payload's tool_id field.
  payload.tool_id = std::move(tool_call_id);
  payload.snapshot = std::move(snapshot);
  payload.timestamp = now();
  return publish_and_append(bus_, store_, make_event<EventKind::AgentSwarmProgress>(std::move(payload)));
}

}  // namespace kelvo_core::events
