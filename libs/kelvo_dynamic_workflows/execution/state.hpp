// The transitions of a running workflow that several places make: the run
// stopped, an agent completed, an agent failed. Each updates the shared
// snapshot under its lock, lets go of it, and then publishes its event from
// a copy, so a receiver may already see a later state in the snapshot.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kelvo_api/dynamic_workflows.hpp"
#include "kelvo_api/events.hpp"
#include "kelvo_api/subagents/dispatcher.hpp"
#include "kelvo_base/async/mutex.hpp"
#include "kelvo_base/broadcast.hpp"

namespace kelvo_dynamic_workflows::execution {

// The live state of one run.
struct WorkflowRunSnapshot {
  kelvo_api::dynamic_workflows::WorkflowRun run;
  std::optional<std::string> final_report;  // set when the run completes
  std::uint32_t cached_agent_count = 0;  // agents answered from the result cache
};

// The snapshot and the one lock that the run task, its agent tasks and the
// run handle share.
struct SharedRunSnapshot {
  kelvo_base::AsyncMutex mutex;
  WorkflowRunSnapshot snapshot;
};

using EventSender = kelvo_base::BroadcastSender<kelvo_api::events::KelvoEvent>;

// Publishes to every current receiver; with none the event is dropped.
void emit(EventSender& events, kelvo_api::events::KelvoEvent event);

// An unfinished run becomes stopped ("workflows/stopped"); a finished one
// is left alone and nothing is published.
kelvo_base::Task<void> mark_run_stopped(std::shared_ptr<SharedRunSnapshot> shared, EventSender events,
                                        std::string reason);
kelvo_base::Task<void> mark_agent_completed(std::shared_ptr<SharedRunSnapshot> shared, EventSender events,
                                            std::string agent_id,
                                            kelvo_api::subagents::dispatcher::SubagentResult result, bool from_cache);
// Status timeout, cancelled or failed from the result's exit reason.
kelvo_base::Task<void> mark_agent_failed(std::shared_ptr<SharedRunSnapshot> shared, EventSender events,
                                         std::string agent_id,
                                         kelvo_api::subagents::dispatcher::SubagentResult result, std::string error);

}  // namespace kelvo_dynamic_workflows::execution
