// Where workflow scripts run: a thread of their own, "kelvo-workflow-script",
// with a 32 MiB stack (the engine evaluates nested code recursively), so that
// no runtime worker is held and no engine state is shared between runs.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "kelvo_base/async/task.hpp"
#include "kelvo_dynamic_workflows/execution/records.hpp"
#include "kelvo_dynamic_workflows/runner.hpp"
#include "kelvo_dynamic_workflows/script.hpp"

namespace kelvo_dynamic_workflows::execution {

inline constexpr char kScriptThreadName[] = "kelvo-workflow-script";
inline constexpr std::size_t kScriptThreadStackBytes = std::size_t{32} * 1024 * 1024;

// Runs the script on the dedicated thread and waits for it (blocking).
// ScriptExecution "failed to launch workflow script thread: ..." when the
// thread cannot start, "workflow script thread panicked" when anything but
// a WorkflowRuntimeError escapes the run.
WorkflowExecution run_script_thread(script::WorkflowScriptRuntime runtime, std::string script,
                                    runner::WorkflowRunInput input);

// The same from a task: the wait happens on the blocking pool.
kelvo_base::Task<WorkflowExecution> run_script(script::WorkflowScriptRuntime runtime, std::string script,
                                               runner::WorkflowRunInput input);

namespace detail {
// The thread and its failure mapping around any body; tests reach it.
WorkflowExecution run_on_script_thread(std::function<WorkflowExecution()> body);
}  // namespace detail

}  // namespace kelvo_dynamic_workflows::execution
