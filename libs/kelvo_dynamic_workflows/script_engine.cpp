/*
 * Wraps one QuickJS runtime and context with limits on heap, stack, branches and jobs, and turns
 * engine exceptions into WorkflowRuntimeError. Failures inside the engine go through
 * throw_pending, which picks the message and its kind. The interrupt callback and the job loop
 * share one budget, set in the constructor and not refilled, so it covers the whole life of the
 * context.
 */
#include "kelvo_dynamic_workflows/script_engine.hpp"

namespace kelvo_dynamic_workflows::script::detail {

using Kind = WorkflowRuntimeErrorKind;

std::string limit_wording(std::string message) {
  // QuickJS says "stack overflow"; the classification reads the call-stack wording.
  if (message.find("stack overflow") != std::string::npos) return "RangeError: Maximum call stack size exceeded";
  return message;
}

WorkflowRuntimeErrorKind classify_script_message(std::string_view message) {
  // The heap limit is a limit like the others.
  if (message.find("out of memory") != std::string_view::npos) return Kind::LimitExceeded;
  return classify_message(message, Kind::ScriptExecution);
}

// Returning 1 makes the engine stop the script, 0 lets it go on. With polls_left at 2, two calls
// pass and the third stops it.
int ScriptContext::on_interrupt(JSRuntime*, void* opaque) {
  auto* budget = static_cast<Budget*>(opaque);
  if (budget->polls_left == 0) {
    budget->exhausted = true;
    return 1;
  }
  --budget->polls_left;
  return 0;
}

ScriptContext::ScriptContext(std::uint64_t loop_iteration_limit) {
  // The engine polls once in many branches, hence the division. It rounds down: a limit below
  // kBranchesPerPoll gives 0, and the first poll stops the script.
  budget_.polls_left = loop_iteration_limit / kBranchesPerPoll;
  budget_.jobs_left = loop_iteration_limit;
  runtime_ = JS_NewRuntime();
  if (runtime_ == nullptr) throw WorkflowRuntimeError(Kind::ScriptExecution, "cannot create a script runtime");
  JS_SetMemoryLimit(runtime_, kMaxHeapBytes);
  JS_SetMaxStackSize(runtime_, kMaxStackBytes);
  // The engine keeps this pointer, so the object must stay at its address while the runtime lives.
  JS_SetInterruptHandler(runtime_, on_interrupt, &budget_);
  // JS_NewContext gives the standard built-ins only; the std and os modules
  // of quickjs-libc are never added and no module loader is installed.
  context_ = JS_NewContext(runtime_);
  if (context_ == nullptr) {
    // The destructor does not run when a constructor throws, so the runtime is freed by hand.
    JS_FreeRuntime(runtime_);
    throw WorkflowRuntimeError(Kind::ScriptExecution, "cannot create a script context");
  }
}

ScriptContext::~ScriptContext() {
  // The context belongs to the runtime and must go first.
  JS_FreeContext(context_);
  JS_FreeRuntime(runtime_);
}

void ScriptContext::eval(std::string_view source, const char* file) {
  JSValue result = evaluate(source, file);
  JS_FreeValue(context_, result);
}

std::optional<std::string> ScriptContext::read_global_string(std::string_view expression) {
  JSValue value = evaluate(expression, "<read>");
  std::optional<std::string> out;
  if (!JS_IsUndefined(value) && !JS_IsNull(value)) {
    std::size_t length = 0;
    const char* text = JS_ToCStringLen(context_, &length, value);
    // Converting an object can call its toString, so script code may run and throw here.
    if (text == nullptr) {
      JS_FreeValue(context_, value);
      throw_pending(context_);
    }
    out.emplace(text, length);
    JS_FreeCString(context_, text);
  }
  JS_FreeValue(context_, value);
  return out;
}

std::optional<std::string> ScriptContext::read_string_global(const char* name) {
  JSValue global = JS_GetGlobalObject(context_);
  JSValue value = JS_GetPropertyStr(context_, global, name);
  JS_FreeValue(context_, global);
  if (JS_IsException(value)) throw_pending(context_);
  std::optional<std::string> out;
  // Other types count as unset: a number or object under this name is not converted.
  if (JS_IsString(value)) {
    std::size_t length = 0;
    const char* text = JS_ToCStringLen(context_, &length, value);
    if (text == nullptr) {
      JS_FreeValue(context_, value);
      throw_pending(context_);
    }
    out.emplace(text, length);
    JS_FreeCString(context_, text);
  }
  JS_FreeValue(context_, value);
  return out;
}

void ScriptContext::run_pending_jobs() {
  while (JS_IsJobPending(runtime_)) {
    // Jobs can queue further jobs, so the queue might never empty by itself; jobs_left bounds that
    // across calls.
    if (budget_.jobs_left == 0) {
      budget_.exhausted = true;
      throw WorkflowRuntimeError(Kind::LimitExceeded, "loop iteration limit exceeded");
    }
    --budget_.jobs_left;
    JSContext* job_context = nullptr;
    if (JS_ExecutePendingJob(runtime_, &job_context) < 0) throw_pending(job_context ? job_context : context_);
  }
}

JSValue ScriptContext::evaluate(std::string_view source, const char* file) {
  // The engine reads one byte past the text: it must end with a NUL.
  const std::string text(source);
  JSValue result = JS_Eval(context_, text.c_str(), text.size(), file, JS_EVAL_TYPE_GLOBAL);
  if (JS_IsException(result)) throw_pending(context_);
  return result;
}

void ScriptContext::throw_pending(JSContext* context) {
  JSValue exception = JS_GetException(context);
  std::string message;
  // Tested first, or the engine's own interrupt text would be classified as ScriptExecution.
  if (budget_.exhausted) {
    message = "loop iteration limit exceeded";
  } else if (const char* text = JS_ToCString(context, exception)) {
    message = limit_wording(text);
    JS_FreeCString(context, text);
  } else {
    // Converting the thrown value failed too (most often: out of memory).
    JSValue again = JS_GetException(context);
    JS_FreeValue(context, again);
    message = "exception";
  }
  JS_FreeValue(context, exception);
  throw WorkflowRuntimeError(classify_script_message(message), message);
}

}  // namespace kelvo_dynamic_workflows::script::detail
