// The interface through which a workflow run executes one planned agent.
// The app server supplies the implementation; tests use a fake.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "kelvo_api/subagents/dispatcher.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_dynamic_workflows/execution/plan.hpp"

namespace kelvo_dynamic_workflows::execution::executor {

// The run's stop flag, shared by the run control and every agent context.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

struct WorkflowAgentExecutionContext {
  std::string run_id;
  std::string phase_id;
  std::string agent_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  StopFlag cancel;  // set once a stop is requested; read with acquire ordering
};

class WorkflowAgentExecutor {
 public:
  virtual ~WorkflowAgentExecutor() = default;
  // The agent's result, or an exception whose what() is the failure. The
  // agent carries its request, its launch record and its cache key.
  virtual kelvo_base::Task<kelvo_api::subagents::dispatcher::SubagentResult> execute_agent(
      WorkflowAgentExecutionContext context, plan::PlannedAgent agent) const = 0;
};

}  // namespace kelvo_dynamic_workflows::execution::executor
