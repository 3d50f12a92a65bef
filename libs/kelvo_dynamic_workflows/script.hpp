// Reading a workflow script's definition: the script runs once in a fresh
// JavaScript context after a prelude that defines `workflow.define`, and the
// metadata it passed is read back. The handler is never called here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/dynamic_workflows.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_dynamic_workflows::execution {
struct WorkflowExecution;
}
namespace kelvo_dynamic_workflows::runner {
struct WorkflowRunInput;
}

namespace kelvo_dynamic_workflows::script {

// One byte, in this order: the numbers are part of the library's contract.
enum class WorkflowRuntimeErrorKind : std::uint8_t {
  MissingDefinition,
  InvalidMetadata,
  UnsupportedHostApiVersion,
  DeniedAmbientApi,
  ScriptExecution,
  LimitExceeded,
  Aborted,
  Store,  // the checkpoint store failed
};

// "MissingDefinition", "Store", ...: the kind's name as written.
std::string_view kind_name(WorkflowRuntimeErrorKind kind) noexcept;

class WorkflowRuntimeError : public kelvo_base::Error {
 public:
  WorkflowRuntimeError(WorkflowRuntimeErrorKind kind, std::string message)
      : kelvo_base::Error(std::move(message)), kind_(kind) {}
  WorkflowRuntimeErrorKind kind() const noexcept { return kind_; }
  // "<kind name>: <message>"; what() is the message alone.
  std::string display() const { return std::string(kind_name(kind_)) + ": " + what(); }

 private:
  WorkflowRuntimeErrorKind kind_;
};

// The engine settings of one use.
struct WorkflowScriptRuntime {
  std::uint64_t loop_iteration_limit = 100'000;
  std::uint64_t promise_drain_limit = 8;
  std::uint64_t max_report_bytes = 65'536;
  kelvo_api::dynamic_workflows::WorkflowRunLimits default_limits;

  // Runs the script's handler once, synchronously, and returns what it
  // declared (runner.hpp). Throws WorkflowRuntimeError.
  execution::WorkflowExecution run(std::string_view script, runner::WorkflowRunInput input) const;
};

struct WorkflowDefinition {
  std::string name;  // as declared, not trimmed
  std::vector<std::string> phases;
  std::optional<std::string> description;
  kelvo_base::Json arguments_schema;  // null when the script declares none
  kelvo_api::dynamic_workflows::WorkflowRunLimits limits;
  std::uint32_t host_api_version = kelvo_api::dynamic_workflows::kWorkflowHostApiVersion;
  friend bool operator==(const WorkflowDefinition&, const WorkflowDefinition&) = default;
};

// Refuses scripts that mention module loading, eval, ambient process,
// network or timer access anywhere in their text (kind DeniedAmbientApi).
void preflight_script(std::string_view script);

// LimitExceeded when the message mentions a limit or the call stack,
// Aborted for "abort:", else `fallback`.
WorkflowRuntimeErrorKind classify_message(std::string_view message, WorkflowRuntimeErrorKind fallback);

// The metadata JSON text into a definition with the runtime's defaults.
WorkflowDefinition parse_definition_json(std::string_view metadata_json, const WorkflowScriptRuntime& runtime);

// The whole check; throws WorkflowRuntimeError.
WorkflowDefinition parse_workflow_definition(std::string_view script, const WorkflowScriptRuntime& runtime = {});

}  // namespace kelvo_dynamic_workflows::script
