// The sinks a tool's sub-agents and swarms report through: every report
// becomes a runtime event, published on the bus and appended to the parent
// thread's event log. They bypass Runtime::emit: no usage accounting, hooks
// or event-sink dispatch.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kelvo_api/subagents/swarm.hpp"
#include "kelvo_api/thread_store.hpp"
#include "kelvo_api/trace.hpp"
#include "kelvo_core/event_bus.hpp"
#include "kelvo_core/events/emission.hpp"

namespace kelvo_core::events {

// Keeps no state between reports: nothing here checks that a trace was created before its deltas
// or completed once, so that order is up to the caller.
class RuntimeSubagentTraceSink final : public kelvo_api::trace::SubagentTraceSink {
 public:
  // Both arguments are taken by value and moved into place, so the sink shares ownership of the
  // store.
  RuntimeSubagentTraceSink(event_bus::EventBus bus, std::shared_ptr<kelvo_api::thread::ThreadStore> store)
      : bus_(std::move(bus)), store_(std::move(store)) {}

  kelvo_base::Task<void> trace_created(kelvo_api::trace::SubagentTraceSummary summary) override;
  kelvo_base::Task<void> trace_delta(kelvo_api::trace::SubagentTraceDelta delta) override;
  // Unlike its neighbours it gets no summary, so the id and the parent turn are what ties the
  // change to its trace.
  kelvo_base::Task<void> trace_status_changed(std::string trace_id, kelvo_api::trace::ParentTurnRef parent,
                                              kelvo_api::trace::SubagentTraceStatus status,
                                              std::optional<std::string> detail) override;
  kelvo_base::Task<void> trace_completed(kelvo_api::trace::SubagentTraceSummary summary) override;
  kelvo_base::Task<void> trace_failed(kelvo_api::trace::SubagentTraceSummary summary, std::string error) override;

 private:
  event_bus::EventBus bus_;
  // May be null: reports are then published but not appended.
  std::shared_ptr<kelvo_api::thread::ThreadStore> store_;
};

// The thread, turn and tool call come with each call, so one instance can serve many swarms.
class RuntimeAgentSwarmProgressSink final : public kelvo_api::subagents::swarm::AgentSwarmProgressSink {
 public:
  RuntimeAgentSwarmProgressSink(event_bus::EventBus bus, std::shared_ptr<kelvo_api::thread::ThreadStore> store)
      : bus_(std::move(bus)), store_(std::move(store)) {}

  kelvo_base::Task<void> emit_progress(std::string thread_id, std::string turn_id, std::string tool_call_id,
                                       kelvo_api::subagents::swarm::AgentSwarmProgressSnapshot snapshot) override;

 private:
  event_bus::EventBus bus_;
  // May be null, with the same effect as in the trace sink.
  std::shared_ptr<kelvo_api::thread::ThreadStore> store_;
};

}  // namespace kelvo_core::events
