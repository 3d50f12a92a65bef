// The one QuickJS context a workflow script is evaluated in: a bare context
// (no std or os module, no module loader) with a heap limit, a native stack
// limit and a loop-iteration budget. Internal to the library.
#pragma once

#include <quickjs.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_dynamic_workflows/script.hpp"

namespace kelvo_dynamic_workflows::script::detail {

// QuickJS polls its interrupt handler about every 10,000 backward jumps and
// calls; the loop-iteration budget is counted in those polls.
inline constexpr std::uint64_t kBranchesPerPoll = 10'000;
// Native stack the evaluation may use, measured from where the context was
// created; deep recursion fails well inside the script thread's stack.
inline constexpr std::size_t kMaxStackBytes = 1024 * 1024;
// Heap one script may allocate; a runaway allocation fails cleanly.
inline constexpr std::size_t kMaxHeapBytes = 64 * 1024 * 1024;

// One fresh runtime and context; nothing survives the object.
class ScriptContext {
 public:
  explicit ScriptContext(std::uint64_t loop_iteration_limit);
  ~ScriptContext();
  ScriptContext(const ScriptContext&) = delete;
  ScriptContext& operator=(const ScriptContext&) = delete;

  // Evaluates a classic script; an exception becomes a WorkflowRuntimeError
  // with the engine's display text, classified with ScriptExecution.
  void eval(std::string_view source, const char* file);
  // The expression's value converted to text; none for undefined or null.
  std::optional<std::string> read_global_string(std::string_view expression);
  // Only a string value; anything else reads as none.
  std::optional<std::string> read_string_global(const char* name);
  // Runs the pending promise jobs until none is left. Each job counts
  // against the same budget as loop iterations, so a promise chain that
  // feeds itself ends as a limit too.
  void run_pending_jobs();
  // True once the loop-iteration budget ran out: after that every call in
  // the script is interrupted, its catch handlers included.
  bool budget_exhausted() const noexcept { return budget_.exhausted; }

 private:
  JSValue evaluate(std::string_view source, const char* file);
  [[noreturn]] void throw_pending(JSContext* context);

  struct Budget {
    std::uint64_t polls_left = 0;
    std::uint64_t jobs_left = 0;
    bool exhausted = false;
  };
  static int on_interrupt(JSRuntime*, void* opaque);

  Budget budget_;
  JSRuntime* runtime_ = nullptr;
  JSContext* context_ = nullptr;
};

// The engine's wording of its own limits in the terms the classification
// reads: "Maximum call stack" for a stack overflow; an out-of-memory text is
// kept. Other messages are returned unchanged.
std::string limit_wording(std::string message);
// The kind of a message that came from the script, with the engine's
// out-of-memory failure counted as a limit.
WorkflowRuntimeErrorKind classify_script_message(std::string_view message);

// The prelude that defines `workflow.define`.
std::string_view definition_prelude() noexcept;
// Reads back the metadata the script passed to `workflow.define`.
WorkflowDefinition read_definition(ScriptContext& context, const WorkflowScriptRuntime& runtime);

}  // namespace kelvo_dynamic_workflows::script::detail
