// Carrying out an approved workflow run: its checkpoints are recorded, its
// phases walked in order, each phase's planned agents launched concurrently
// through a WorkflowAgentExecutor (cached results reused), every outcome
// recorded in the shared run state, pause, resume and stop honoured, and the
// report and summary written at the end.
//
//   WorkflowRunner runner(executor, data_root, script_runtime);
//   auto shared = std::make_shared<SharedRunSnapshot>();
//   shared->snapshot.run = initial_run(request, execution, *planned);
//   auto control = std::make_shared<WorkflowRunControl>(false);
//   auto task = spawn_run(runner, shared, control, planned, execution);
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kelvo_api/dynamic_workflows.hpp"
#include "kelvo_api/events.hpp"
#include "kelvo_base/async/notify.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/broadcast.hpp"
#include "kelvo_dynamic_workflows/execution/executor.hpp"
#include "kelvo_dynamic_workflows/execution/plan.hpp"
#include "kelvo_dynamic_workflows/execution/records.hpp"
#include "kelvo_dynamic_workflows/execution/state.hpp"
#include "kelvo_dynamic_workflows/script.hpp"
#include "kelvo_dynamic_workflows/store.hpp"

namespace kelvo_dynamic_workflows::execution {

using executor::WorkflowAgentExecutionContext;
using executor::WorkflowAgentExecutor;
using SharedPlannedAgents = std::shared_ptr<const plan::PlannedAgents>;

inline constexpr std::size_t kWorkflowEventCapacity = 1024;

// Pause, resume and stop of one run, shared by the run task, its agent tasks
// and the run handle. Flags are written with release and read with acquire
// ordering.
struct WorkflowRunControl {
  explicit WorkflowRunControl(bool start_paused) : paused(start_paused) {}

  executor::StopFlag stop_requested = std::make_shared<std::atomic<bool>>(false);
  kelvo_base::Notify resume;  // woken when the run is resumed or stopped
  std::atomic<bool> paused;

  void request_pause() { paused.store(true, std::memory_order_release); }
  void request_resume() {
    paused.store(false, std::memory_order_release);
    resume.notify_waiters();
  }
  void request_stop() {
    stop_requested->store(true, std::memory_order_release);
    paused.store(false, std::memory_order_release);
    resume.notify_waiters();
  }
  bool is_stop_requested() const { return stop_requested->load(std::memory_order_acquire); }
};

// What asks for a run: the script to run with its arguments and the
// conversation that asked.
struct WorkflowRunRequest {
  std::string run_id;
  kelvo_api::dynamic_workflows::WorkflowScript script;
  kelvo_base::Json arguments;
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  std::optional<kelvo_api::dynamic_workflows::WorkflowApproval> approval;
};

// Built once by the owner and copied into every run task.
class WorkflowRunner {
 public:
  WorkflowRunner(std::shared_ptr<const WorkflowAgentExecutor> executor, std::filesystem::path store_root,
                 script::WorkflowScriptRuntime script_runtime);

  kelvo_base::BroadcastReceiver<kelvo_api::events::KelvoEvent> subscribe() const { return events.subscribe(); }

  store::WorkflowCheckpointStore store;
  std::shared_ptr<const WorkflowAgentExecutor> executor;
  EventSender events;
  script::WorkflowScriptRuntime script_runtime;  // kept for the owner; the run loop does not read it
};

// The first record of a new run: queued, with the execution's phases and
// the planned agents' records in agent-id order.
kelvo_api::dynamic_workflows::WorkflowRun initial_run(const WorkflowRunRequest& request,
                                                      const WorkflowExecution& execution,
                                                      const plan::PlannedAgents& planned);

// Starts the run task on the current runtime. It ends with the final
// snapshot, or with the error that ended it (the run is then recorded
// failed with "workflows/failed").
kelvo_base::JoinHandle<WorkflowRunSnapshot> spawn_run(WorkflowRunner runner, std::shared_ptr<SharedRunSnapshot> shared,
                                                      std::shared_ptr<WorkflowRunControl> control,
                                                      SharedPlannedAgents planned, WorkflowExecution execution);
// The same on a given executor.
kelvo_base::JoinHandle<WorkflowRunSnapshot> spawn_run(const kelvo_base::Executor& on, WorkflowRunner runner,
                                                      std::shared_ptr<SharedRunSnapshot> shared,
                                                      std::shared_ptr<WorkflowRunControl> control,
                                                      SharedPlannedAgents planned, WorkflowExecution execution);

// One agent through the executor: the agent id and the result, or the
// executor's failure text.
struct AgentOutcome {
  std::string agent_id;
  std::optional<kelvo_api::subagents::dispatcher::SubagentResult> result;
  std::string error;  // when there is no result
};
kelvo_base::Task<AgentOutcome> execute_planned_agent(plan::PlannedAgent agent,
                                                     std::shared_ptr<const WorkflowAgentExecutor> executor,
                                                     std::shared_ptr<SharedRunSnapshot> shared,
                                                     executor::StopFlag stop);

// What the owner keeps per running run.
struct WorkflowRunHandle {
  struct JoinSlot {
    std::mutex mutex;
    std::optional<kelvo_base::JoinHandle<WorkflowRunSnapshot>> handle;
  };

  std::string run_id;
  store::WorkflowCheckpointStore store;
  std::shared_ptr<SharedRunSnapshot> shared;
  std::shared_ptr<WorkflowRunControl> control;
  SharedPlannedAgents planned_agents;
  std::shared_ptr<const WorkflowAgentExecutor> executor;
  EventSender events;
  std::shared_ptr<JoinSlot> task = std::make_shared<JoinSlot>();

  // A copy of the run, its final report and its cached-agent count.
  kelvo_base::Task<WorkflowRunSnapshot> snapshot() const;
};

}  // namespace kelvo_dynamic_workflows::execution
