/*
 * Runs a script on a thread of its own and brings its result or failure back to the caller.
 * run_script hands the blocking wait to the pool, run_script_thread binds the script and its input
 * into a body, and run_on_script_thread starts the thread, joins it and maps the outcome. Three
 * locals carry that outcome across, and the join makes them readable without a lock.
 */
#include "kelvo_dynamic_workflows/execution/script_stack.hpp"

#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/thread.hpp"

namespace kelvo_dynamic_workflows::execution {

using script::WorkflowRuntimeError;
using Kind = script::WorkflowRuntimeErrorKind;

namespace detail {

WorkflowExecution run_on_script_thread(std::function<WorkflowExecution()> body) {
  std::optional<WorkflowExecution> result;
  std::optional<WorkflowRuntimeError> failure;
  bool panicked = false;
  try {
    kelvo_base::Thread thread({kScriptThreadName, kScriptThreadStackBytes}, [&] {
      // Exceptions do not cross threads by themselves, so a runtime error is copied out and
      // anything else is only noted.
      try {
        result.emplace(body());
      } catch (const WorkflowRuntimeError& e) {
        failure.emplace(e);
      } catch (...) {
        panicked = true;
      }
    });
    // The lambda writes to this function's locals by reference, so the thread must end before they
    // are read or destroyed.
    thread.join();
  } catch (const std::system_error& e) {
    throw WorkflowRuntimeError(Kind::ScriptExecution,
                               std::string("failed to launch workflow script thread: ") + e.code().message());
  }
  if (failure) throw *failure;
  if (panicked || !result) throw WorkflowRuntimeError(Kind::ScriptExecution, "workflow script thread panicked");
  return std::move(*result);
}

}  // namespace detail

WorkflowExecution run_script_thread(script::WorkflowScriptRuntime runtime, std::string script,
                                    runner::WorkflowRunInput input) {
  return detail::run_on_script_thread(
      [runtime = std::move(runtime), script = std::move(script), input = std::move(input)]() mutable {
        return runtime.run(script, std::move(input));
      });
}

kelvo_base::Task<WorkflowExecution> run_script(script::WorkflowScriptRuntime runtime, std::string script,
                                               runner::WorkflowRunInput input) {
  // The job owns its runtime, script and input, so it does not depend on this coroutine's
  // parameters.
  auto job = kelvo_base::spawn_blocking(
      [runtime = std::move(runtime), script = std::move(script), input = std::move(input)]() mutable {
        return run_script_thread(std::move(runtime), std::move(script), std::move(input));
      });
  co_return co_await std::move(job);
}

}  // namespace kelvo_dynamic_workflows::execution
