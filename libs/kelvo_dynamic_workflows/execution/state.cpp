/*
 * Moves a run or one of its agents to an end state and announces it. The two agent transitions
 * share record_agent, which expects the caller to hold the snapshot's lock and hands back a copy
 * for the event. A transition that finds nothing to change, because the run has ended or the agent
 * id is unknown, returns before emit.
 */
#include "kelvo_dynamic_workflows/execution/state.hpp"

#include <limits>
#include <optional>
#include <utility>

#include "kelvo_api/events/payloads.hpp"

namespace kelvo_dynamic_workflows::execution {

namespace {

namespace wf = kelvo_api::dynamic_workflows;
using kelvo_api::events::EventKind;
using kelvo_api::subagents::dispatcher::SubagentExitReason;
using kelvo_api::subagents::dispatcher::SubagentResult;

// Stays at the maximum instead of wrapping to 0.
void saturating_increment(std::uint32_t& count) {
  if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
}

// Copied out under the lock, so that the event can be filled in after its release without touching
// the snapshot.
struct RunIds {
  std::string run_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
};

// Updates the agent's record and its phase counter; the record's copy, or
// none when no record has the id.
std::optional<wf::WorkflowAgentRun> record_agent(wf::WorkflowRun& run, const std::string& agent_id,
                                                 const SubagentResult& result, wf::WorkflowAgentStatus status,
                                                 const std::optional<std::string>& error, bool failed) {
  wf::WorkflowAgentRun* agent = nullptr;
  for (auto& candidate : run.agents) {
    if (candidate.agent_id == agent_id) {
      agent = &candidate;
      break;
    }
  }
  if (agent == nullptr) return std::nullopt;
  agent->status = status;
  // A model named by the launch is kept; the result's model only fills a gap. The thread and turn
  // ids, by contrast, are replaced by those of the result.
  if (!agent->model) agent->model = result.model;
  agent->thread_id = result.thread_id;
  agent->turn_id = result.turn_id;
  agent->usage = result.usage;
  agent->exit_reason = result.exit_reason;
  // Without a new error, one already in the record stays.
  if (error) agent->error = error;
  agent->completed_at = kelvo_base::DateTime::now_utc();
  // Just one counter of the agent's own phase goes up. Nothing checks whether the agent had
  // already finished, so a second call for the same agent would count it twice; callers must
  // report each outcome once.
  for (auto& phase : run.phases) {
    if (phase.phase_id != agent->phase_id) continue;
    saturating_increment(failed ? phase.failed_agents : phase.completed_agents);
    break;
  }
  // A copy, since the pointer refers into run.agents and may be used only while the lock is held.
  return *agent;
}

}  // namespace

void emit(EventSender& events, kelvo_api::events::KelvoEvent event) { events.send(std::move(event)); }

kelvo_base::Task<void> mark_run_stopped(std::shared_ptr<SharedRunSnapshot> shared, EventSender events,
                                        std::string reason) {
  RunIds ids;
  {
    auto locking = shared->mutex.lock();
    auto guard = co_await std::move(locking);
    wf::WorkflowRun& run = shared->snapshot.run;
    // Relies on the order of the enumerators: a status from Completed on counts as finished, so a
    // new status must be placed with that in mind. A repeated stop therefore keeps the first
    // completion time.
    if (run.status >= wf::WorkflowRunStatus::Completed) co_return;
    run.status = wf::WorkflowRunStatus::Stopped;
    run.completed_at = kelvo_base::DateTime::now_utc();
    run.updated_at = kelvo_base::DateTime::now_utc();
    ids = {run.run_id, run.thread_id, run.turn_id};
  }
  wf::WorkflowRunStopped payload;
  payload.run_id = std::move(ids.run_id);
  payload.thread_id = std::move(ids.thread_id);
  payload.turn_id = std::move(ids.turn_id);
  payload.reason = std::move(reason);
  payload.timestamp = kelvo_base::DateTime::now_utc();
  emit(events, kelvo_api::events::make_event<EventKind::WorkflowRunStopped>(std::move(payload)));
}

kelvo_base::Task<void> mark_agent_completed(std::shared_ptr<SharedRunSnapshot> shared, EventSender events,
                                            std::string agent_id, SubagentResult result, bool from_cache) {
  RunIds ids;
  std::optional<wf::WorkflowAgentRun> agent;
  {
    auto locking = shared->mutex.lock();
    auto guard = co_await std::move(locking);
    wf::WorkflowRun& run = shared->snapshot.run;
    ids = {run.run_id, run.thread_id, run.turn_id};
    if (from_cache) saturating_increment(shared->snapshot.cached_agent_count);
    agent = record_agent(run, agent_id, result, wf::WorkflowAgentStatus::Completed, std::nullopt, false);
  }
  // No record had this id, so there is no agent to put in an event.
  if (!agent) co_return;
  wf::WorkflowAgentCompleted payload;
  payload.run_id = std::move(ids.run_id);
  payload.thread_id = std::move(ids.thread_id);
  payload.turn_id = std::move(ids.turn_id);
  payload.agent = std::move(*agent);
  payload.timestamp = kelvo_base::DateTime::now_utc();
  emit(events, kelvo_api::events::make_event<EventKind::WorkflowAgentCompleted>(std::move(payload)));
}

kelvo_base::Task<void> mark_agent_failed(std::shared_ptr<SharedRunSnapshot> shared, EventSender events,
                                         std::string agent_id, SubagentResult result, std::string error) {
  // Failed covers the remaining exit reasons too: an agent that ran into MaxTurns is recorded as
  // Failed, and its exit_reason still tells the difference.
  wf::WorkflowAgentStatus status = wf::WorkflowAgentStatus::Failed;
  if (result.exit_reason == SubagentExitReason::Timeout) status = wf::WorkflowAgentStatus::Timeout;
  if (result.exit_reason == SubagentExitReason::Cancelled) status = wf::WorkflowAgentStatus::Cancelled;
  RunIds ids;
  std::optional<wf::WorkflowAgentRun> agent;
  {
    auto locking = shared->mutex.lock();
    auto guard = co_await std::move(locking);
    wf::WorkflowRun& run = shared->snapshot.run;
    ids = {run.run_id, run.thread_id, run.turn_id};
    // The error is copied into the record here and moved into the payload only afterwards, so both
    // carry the text. All three statuses raise the phase's failed count.
    agent = record_agent(run, agent_id, result, status, error, true);
  }
  if (!agent) co_return;
  wf::WorkflowAgentFailed payload;
  payload.run_id = std::move(ids.run_id);
  payload.thread_id = std::move(ids.thread_id);
  payload.turn_id = std::move(ids.turn_id);
  payload.agent = std::move(*agent);
  payload.error = std::move(error);
  payload.timestamp = kelvo_base::DateTime::now_utc();
  emit(events, kelvo_api::events::make_event<EventKind::WorkflowAgentFailed>(std::move(payload)));
}

}  // namespace kelvo_dynamic_workflows::execution
