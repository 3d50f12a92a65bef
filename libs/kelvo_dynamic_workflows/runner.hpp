// Running a workflow script's handler once, in isolation, to learn what it
// wants done: the phases it starts, the agents it declares, the checkpoints
// it saves and its report. Nothing the handler does has an effect outside
// the script context; the runner (execution.hpp) carries the result out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_dynamic_workflows/execution/records.hpp"
#include "kelvo_dynamic_workflows/script.hpp"
#include "kelvo_dynamic_workflows/store.hpp"

namespace kelvo_dynamic_workflows::runner {

// What one run hands the script; moved into the run.
struct WorkflowRunInput {
  std::string run_id;
  std::vector<store::WorkflowCheckpoint> checkpoints;  // stored so far, in order
  kelvo_base::Json arguments;
  bool aborted = false;
};

// The execution JSON the run source writes.
struct RawWorkflowExecution {
  std::string report;
  std::vector<std::string> phases;
  std::vector<execution::WorkflowAgentLaunch> agent_launches;
  std::vector<store::WorkflowCheckpoint> checkpoints;
};
constexpr auto json_record(kelvo_base::JsonTag<RawWorkflowExecution>) {
  using kelvo_base::field;
  using R = RawWorkflowExecution;
  return kelvo_base::record<R>("RawWorkflowExecution", field("report", &R::report),
                               field("phases", &R::phases).with_default(),
                               field("agentLaunches", &R::agent_launches).with_default(),
                               field("checkpoints", &R::checkpoints).with_default());
}

// A fresh copy of the JavaScript that calls the handler and writes its
// outcome to `__kelvoWorkflowResultJson` or `__kelvoWorkflowError`.
std::string workflow_run_source();

// ScriptExecution "workflow produced invalid execution JSON: ..." when the
// text does not read.
RawWorkflowExecution parse_execution_json(std::string_view text);

// The host prelude for one run: the run's globals, its state and the host
// functions. InvalidMetadata when the arguments or checkpoints cannot be
// written as JSON.
std::string host_prelude(const script::WorkflowScriptRuntime& runtime, const WorkflowRunInput& input);

}  // namespace kelvo_dynamic_workflows::runner
