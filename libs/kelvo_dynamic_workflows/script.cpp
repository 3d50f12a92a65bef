/*
 * Reads what a workflow script declares without calling its handler. The text is first searched
 * for forbidden words, then evaluated in a new context after a prelude that installs
 * workflow.define; that call leaves the metadata as JSON text in a global. The text is read back,
 * parsed into a struct of optional fields, checked, and laid over the runtime's default limits to
 * give the definition. The message classification also serves the engine side, which uses it to
 * choose an error kind from the text of an exception.
 */
#include "kelvo_dynamic_workflows/script.hpp"

#include <memory>

#include "kelvo_base/json_record.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_dynamic_workflows/script_engine.hpp"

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
  // Reached only by a number outside the enum. The switch has no default label, so a compiler can
  // warn when a new kind is left out.
  return "ScriptExecution";
}

namespace {

namespace wf = kelvo_api::dynamic_workflows;
using Kind = WorkflowRuntimeErrorKind;

struct Needle {
  std::string_view text;
  std::string_view message;
};

// Plain, case-sensitive substrings: Function( is refused but function( is not, and a call to
// prefetch( is refused because it contains fetch(. Comments and string literals in the script
// count too.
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

// define turns the metadata into text at once, so changing the object afterwards has no effect; a
// second successful call replaces both globals. Missing metadata is stored as {}, which later
// fails for its missing name and not as a missing definition. The script can neither reassign nor
// redefine the workflow property.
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

// Optional fields keep an absent limit apart from one given as 0: absent keeps the runtime's
// default, 0 replaces it.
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
  // Each field may be absent, so {} parses and the missing name is reported by
  // parse_definition_json in its own words.
  return kelvo_base::record<R>("RawWorkflowDefinition", field("name", &R::name).with_default(),
                               field("description", &R::description).with_default(),
                               field("argumentsSchema", &R::arguments_schema).with_default(),
                               field("phases", &R::phases).with_default(),
                               field("hostApiVersion", &R::host_api_version).with_default(),
                               field("limits", &R::limits).with_default());
}

}  // namespace

void preflight_script(std::string_view script) {
  // List order, not position in the script, picks the message: with fetch( on the first line and
  // eval( on the last, the eval message is thrown.
  for (const Needle& needle : kNeedles) {
    if (script.find(needle.text) != std::string_view::npos) {
      throw WorkflowRuntimeError(Kind::DeniedAmbientApi, std::string(needle.message));
    }
  }
}

WorkflowRuntimeErrorKind classify_message(std::string_view message, WorkflowRuntimeErrorKind fallback) {
  // Searches the whole text because the same host error reads limit:maxAgentsPerRun when it comes
  // through the run source and Error: limit:maxAgentsPerRun when it escapes an eval. Limits are
  // tested first, so a text with both limit: and abort: is LimitExceeded.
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
  // Trimming serves this test alone: a name of two spaces is refused, while " build " keeps its
  // spaces.
  if (!raw.name || kelvo_base::trim(*raw.name).empty()) {
    throw WorkflowRuntimeError(Kind::InvalidMetadata, "workflow metadata must include a non-empty name");
  }
  // An absent version means 1, while 0 or 2 is refused, so an accepted definition carries version
  // 1.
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
  // Defaults first, then the patch: with a default of 8 agents per run and a script that gives
  // maxAgentsPerRun as 3, the definition has 3 and the limits it leaves out keep the runtime's
  // values.
  out.limits = runtime.default_limits;
  if (raw.limits) {
    const WorkflowRunLimitsPatch& p = *raw.limits;
    wf::WorkflowRunLimits& l = out.limits;
    // l already holds the defaults, so value_or falls back to the field's own current value. A
    // limit added to the patch struct needs a line here as well, or it has no effect.
    l.max_concurrent_agents = p.max_concurrent_agents.value_or(l.max_concurrent_agents);
    l.max_agents_per_run = p.max_agents_per_run.value_or(l.max_agents_per_run);
    l.default_agent_timeout_seconds = p.default_agent_timeout_seconds.value_or(l.default_agent_timeout_seconds);
    l.default_run_timeout_seconds = p.default_run_timeout_seconds.value_or(l.default_run_timeout_seconds);
    l.default_checkpoint_bytes = p.default_checkpoint_bytes.value_or(l.default_checkpoint_bytes);
    l.max_report_bytes = p.max_report_bytes.value_or(l.max_report_bytes);
  }
  return out;
}

namespace detail {

// The view refers to a constant with static lifetime, so it stays valid for callers.
std::string_view definition_prelude() noexcept { return kPrelude; }

WorkflowDefinition read_definition(ScriptContext& context, const WorkflowScriptRuntime& runtime) {
  // Asked through globalThis, where an unset property is undefined and comes back as nullopt; a
  // bare unset name would throw a ReferenceError.
  std::optional<std::string> metadata = context.read_global_string("globalThis.__kelvoWorkflowMetadataJson");
  if (!metadata) {
    throw WorkflowRuntimeError(Kind::MissingDefinition, "script must call workflow.define(metadata, handler)");
  }
  return parse_definition_json(*metadata, runtime);
}

}  // namespace detail

// A script that throws at top level fails in eval, before its metadata is looked at, even if it
// had already called define. The context and the stored handler go away on return; the definition
// holds its own data.
WorkflowDefinition parse_workflow_definition(std::string_view script, const WorkflowScriptRuntime& runtime) {
  preflight_script(script);
  detail::ScriptContext context(runtime.loop_iteration_limit);
  context.eval(kPrelude, "<prelude>");
  context.eval(script, "<workflow>");
  return detail::read_definition(context, runtime);
}

}  // namespace kelvo_dynamic_workflows::script
