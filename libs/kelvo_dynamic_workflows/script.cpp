#include "kelvo_dynamic_workflows/script.hpp"

#include <quickjs.h>

#include <memory>

#include "kelvo_base/json_record.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_dynamic_workflows::script {

std::string_view kind_name(WorkflowRuntimeErrorKind kind) noexcept {
  switch (kind) {
    case WorkflowRuntimeErrorKind::MissingDefinition: return "MissingDefinition";
    case WorkflowRuntimeErrorKind::InvalidMetadata: return "InvalidMetadata";
    case WorkflowRuntimeErrorKind::UnsupportedHostApiVersion: return "UnsupportedHostApiVersion";
    case WorkflowRuntimeErrorKind::DeniedAmbientApi: return "DeniedAmbientApi";
    case WorkflowRuntimeErrorKind::ScriptExecution: return "ScriptExecution";
    case WorkflowRuntimeErrorKind::LimitExceeded: return "LimitExceeded";
    case WorkflowRuntimeErrorKind::Aborted: return "Aborted";
    case WorkflowRuntimeErrorKind::Store: return "Store";
  }
  return "ScriptExecution";
}

namespace {

namespace wf = kelvo_api::dynamic_workflows;
using Kind = WorkflowRuntimeErrorKind;

struct Needle {
  std::string_view text;
  std::string_view message;
};

constexpr Needle kNeedles[] = {
    {"import(", "dynamic module loading is not available in workflow scripts"},
    {"import ", "module loading is not available in workflow scripts"},
    {"require(", "CommonJS loading is not available in workflow scripts"},
    {"eval(", "eval is not available in workflow scripts"},
    {"Function(", "dynamic function construction is not available in workflow scripts"},
    {"process.", "ambient process access is not available in workflow scripts"},
    {"process[", "ambient process access is not available in workflow scripts"},
    {"Deno.", "ambient runtime access is not available in workflow scripts"},
    {"Bun.", "ambient runtime access is not available in workflow scripts"},
    {"fetch(", "network access is not available in workflow scripts"},
    {"XMLHttpRequest", "network access is not available in workflow scripts"},
    {"WebSocket", "network access is not available in workflow scripts"},
    {"setTimeout(", "ambient timers are not available in workflow scripts"},
    {"setInterval(", "ambient timers are not available in workflow scripts"},
};

constexpr std::string_view kPrelude = R"js((function () {
  var g = globalThis;
  var api = Object.freeze({
    define: function (metadata, handler) {
      if (typeof handler !== "function") {
        throw new Error("workflow.define requires a function handler");
      }
      g.__kelvoWorkflowMetadataJson = JSON.stringify(metadata || {});
      g.__kelvoWorkflowHandler = handler;
    }
  });
  Object.defineProperty(g, "workflow", { value: api, writable: false, configurable: false, enumerable: false });
})();
)js";

// QuickJS polls its interrupt handler about every 10,000 backward jumps and
// calls; the loop-iteration budget is counted in those polls.
constexpr std::uint64_t kBranchesPerPoll = 10'000;
// Native stack the evaluation may use, measured from where the context was
// created; deep recursion fails well inside any thread's stack.
constexpr std::size_t kMaxStackBytes = 1024 * 1024;
// Heap a definition read may allocate; a runaway allocation fails cleanly.
constexpr std::size_t kMaxHeapBytes = 64 * 1024 * 1024;

struct WorkflowRunLimitsPatch {
  std::optional<std::uint32_t> max_concurrent_agents;
  std::optional<std::uint32_t> max_agents_per_run;
  std::optional<std::uint64_t> default_agent_timeout_seconds;
  std::optional<std::uint64_t> default_run_timeout_seconds;
  std::optional<std::uint64_t> default_checkpoint_bytes;
  std::optional<std::uint64_t> max_report_bytes;
};
constexpr auto json_record(kelvo_base::JsonTag<WorkflowRunLimitsPatch>) {
  using kelvo_base::field;
  using P = WorkflowRunLimitsPatch;
  return kelvo_base::record<P>(
      "WorkflowRunLimitsPatch", field("maxConcurrentAgents", &P::max_concurrent_agents).with_default(),
      field("maxAgentsPerRun", &P::max_agents_per_run).with_default(),
      field("defaultAgentTimeoutSeconds", &P::default_agent_timeout_seconds).with_default(),
      field("defaultRunTimeoutSeconds", &P::default_run_timeout_seconds).with_default(),
      field("defaultCheckpointBytes", &P::default_checkpoint_bytes).with_default(),
      field("maxReportBytes", &P::max_report_bytes).with_default());
}

struct RawWorkflowDefinition {
  std::optional<std::string> name;
  std::optional<std::string> description;
  kelvo_base::Json arguments_schema;
  std::vector<std::string> phases;
  std::optional<std::uint32_t> host_api_version;
  std::optional<WorkflowRunLimitsPatch> limits;
};
constexpr auto json_record(kelvo_base::JsonTag<RawWorkflowDefinition>) {
  using kelvo_base::field;
  using R = RawWorkflowDefinition;
  return kelvo_base::record<R>("RawWorkflowDefinition", field("name", &R::name).with_default(),
                               field("description", &R::description).with_default(),
                               field("argumentsSchema", &R::arguments_schema).with_default(),
                               field("phases", &R::phases).with_default(),
                               field("hostApiVersion", &R::host_api_version).with_default(),
                               field("limits", &R::limits).with_default());
}

struct Budget {
  std::uint64_t polls_left = 0;
  bool exhausted = false;
};

int on_interrupt(JSRuntime*, void* opaque) {
  auto* budget = static_cast<Budget*>(opaque);
  if (budget->polls_left == 0) {
    budget->exhausted = true;
    return 1;
  }
  --budget->polls_left;
  return 0;
}

// One fresh runtime and context; nothing survives the call.
class ScriptContext {
 public:
  explicit ScriptContext(std::uint64_t loop_iteration_limit) {
    budget_.polls_left = loop_iteration_limit / kBranchesPerPoll;
    runtime_ = JS_NewRuntime();
    if (runtime_ == nullptr) throw WorkflowRuntimeError(Kind::ScriptExecution, "cannot create a script runtime");
    JS_SetMemoryLimit(runtime_, kMaxHeapBytes);
    JS_SetMaxStackSize(runtime_, kMaxStackBytes);
    JS_SetInterruptHandler(runtime_, on_interrupt, &budget_);
    context_ = JS_NewContext(runtime_);
    if (context_ == nullptr) {
      JS_FreeRuntime(runtime_);
      throw WorkflowRuntimeError(Kind::ScriptExecution, "cannot create a script context");
    }
  }
  ~ScriptContext() {
    JS_FreeContext(context_);
    JS_FreeRuntime(runtime_);
  }
  ScriptContext(const ScriptContext&) = delete;
  ScriptContext& operator=(const ScriptContext&) = delete;

  void eval(std::string_view source, const char* file) {
    JSValue result = evaluate(source, file);
    JS_FreeValue(context_, result);
  }

  std::optional<std::string> read_global_string(std::string_view expression) {
    JSValue value = evaluate(expression, "<read>");
    std::optional<std::string> out;
    if (!JS_IsUndefined(value) && !JS_IsNull(value)) {
      const char* text = JS_ToCString(context_, value);
      if (text == nullptr) {
        JS_FreeValue(context_, value);
        throw_pending();
      }
      out = text;
      JS_FreeCString(context_, text);
    }
    JS_FreeValue(context_, value);
    return out;
  }

 private:
  JSValue evaluate(std::string_view source, const char* file) {
    // The engine reads one byte past the text: it must end with a NUL.
    const std::string text(source);
    JSValue result = JS_Eval(context_, text.c_str(), text.size(), file, JS_EVAL_TYPE_GLOBAL);
    if (JS_IsException(result)) throw_pending();
    return result;
  }

  [[noreturn]] void throw_pending() {
    JSValue exception = JS_GetException(context_);
    std::string message;
    if (budget_.exhausted) {
      message = "loop iteration limit exceeded";
    } else if (const char* text = JS_ToCString(context_, exception)) {
      message = text;
      JS_FreeCString(context_, text);
      // QuickJS says "stack overflow"; the classification reads the call-stack wording.
      if (message.find("stack overflow") != std::string::npos) message = "RangeError: Maximum call stack size exceeded";
    } else {
      message = "exception";
    }
    JS_FreeValue(context_, exception);
    throw WorkflowRuntimeError(classify_message(message, Kind::ScriptExecution), message);
  }

  Budget budget_;
  JSRuntime* runtime_ = nullptr;
  JSContext* context_ = nullptr;
};

}  // namespace

void preflight_script(std::string_view script) {
  for (const Needle& needle : kNeedles) {
    if (script.find(needle.text) != std::string_view::npos) {
      throw WorkflowRuntimeError(Kind::DeniedAmbientApi, std::string(needle.message));
    }
  }
}

WorkflowRuntimeErrorKind classify_message(std::string_view message, WorkflowRuntimeErrorKind fallback) {
  if (message.find("loop iteration limit") != std::string_view::npos ||
      message.find("limit:") != std::string_view::npos ||
      message.find("Maximum call stack") != std::string_view::npos) {
    return Kind::LimitExceeded;
  }
  if (message.find("abort:") != std::string_view::npos) return Kind::Aborted;
  return fallback;
}

WorkflowDefinition parse_definition_json(std::string_view metadata_json, const WorkflowScriptRuntime& runtime) {
  RawWorkflowDefinition raw;
  try {
    raw = kelvo_base::from_json_text<RawWorkflowDefinition>(metadata_json);
  } catch (const kelvo_base::JsonError& e) {
    throw WorkflowRuntimeError(Kind::InvalidMetadata, std::string("invalid workflow metadata: ") + e.what());
  }
  if (!raw.name || kelvo_base::trim(*raw.name).empty()) {
    throw WorkflowRuntimeError(Kind::InvalidMetadata, "workflow metadata must include a non-empty name");
  }
  const std::uint32_t version = raw.host_api_version.value_or(1);
  if (version != 1) {
    throw WorkflowRuntimeError(Kind::UnsupportedHostApiVersion,
                               "unsupported workflow host API version " + std::to_string(version));
  }
  WorkflowDefinition out;
  out.name = std::move(*raw.name);
  out.phases = std::move(raw.phases);
  out.description = std::move(raw.description);
  out.arguments_schema = std::move(raw.arguments_schema);
  out.host_api_version = 1;
  out.limits = runtime.default_limits;
  if (raw.limits) {
    const WorkflowRunLimitsPatch& p = *raw.limits;
    wf::WorkflowRunLimits& l = out.limits;
    l.max_concurrent_agents = p.max_concurrent_agents.value_or(l.max_concurrent_agents);
    l.max_agents_per_run = p.max_agents_per_run.value_or(l.max_agents_per_run);
    l.default_agent_timeout_seconds = p.default_agent_timeout_seconds.value_or(l.default_agent_timeout_seconds);
    l.default_run_timeout_seconds = p.default_run_timeout_seconds.value_or(l.default_run_timeout_seconds);
    l.default_checkpoint_bytes = p.default_checkpoint_bytes.value_or(l.default_checkpoint_bytes);
    l.max_report_bytes = p.max_report_bytes.value_or(l.max_report_bytes);
  }
  return out;
}

WorkflowDefinition parse_workflow_definition(std::string_view script, const WorkflowScriptRuntime& runtime) {
  preflight_script(script);
  ScriptContext context(runtime.loop_iteration_limit);
  context.eval(kPrelude, "<prelude>");
  context.eval(script, "<workflow>");
  std::optional<std::string> metadata = context.read_global_string("globalThis.__kelvoWorkflowMetadataJson");
  if (!metadata) {
    throw WorkflowRuntimeError(Kind::MissingDefinition, "script must call workflow.define(metadata, handler)");
  }
  return parse_definition_json(*metadata, runtime);
}

}  // namespace kelvo_dynamic_workflows::script
