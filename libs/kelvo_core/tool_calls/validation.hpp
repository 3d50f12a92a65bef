// Tool argument validation: reads the argument text a model produced, repairs
// arguments sent as a JSON string holding the real object, and checks the
// value against the small subset of JSON Schema that tools declare (types,
// required keys, empty required strings, closed objects). The first finding
// ends the check.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "kelvo_api/events/core_events_tools.hpp"
#include "kelvo_api/transcript.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/shared_json.hpp"

namespace kelvo_core::tool_calls {

using kelvo_api::events::core_events::ToolCallValidationFailureClass;
using kelvo_api::events::core_events::ToolCallValidationRepairStatus;

struct ToolValidationFailure {
  std::string message;  // shown to the model and recorded in the event
  ToolCallValidationRepairStatus repair_status = ToolCallValidationRepairStatus::NotNeeded;
  ToolCallValidationFailureClass failure_class = ToolCallValidationFailureClass::WrongType;
  friend bool operator==(const ToolValidationFailure&, const ToolValidationFailure&) = default;
};

// "null", "boolean", "number", "string", "array", "object".
std::string_view json_type_name(const kelvo_base::Json& value) noexcept;

// Nothing when the value passes the schema. Pure.
std::optional<ToolValidationFailure> validate_value_against_schema(const kelvo_base::Json& value,
                                                                   const kelvo_base::Json& schema);
// The object part of the check. Pure.
std::optional<ToolValidationFailure> validate_object_against_schema(const kelvo_base::Json& value,
                                                                    const kelvo_base::Json& schema);

// Announces one finding ("tool.call_validation"); its outcome is not examined.
using ValidationReporter = std::function<kelvo_base::Task<void>(
    ToolCallValidationFailureClass, ToolCallValidationRepairStatus, std::string message)>;

// Reads, repairs and checks the argument text; every finding (a repair too)
// is reported before this returns. The validated arguments, or the failure.
kelvo_base::Task<std::variant<kelvo_base::SharedJson, ToolValidationFailure>> validate_tool_call_arguments(
    std::string arguments_text, kelvo_base::Json schema, ValidationReporter report);
// The same for arguments already read from their text (that text parsed),
// handed back as they came unless repaired: their tree may be shared.
kelvo_base::Task<std::variant<kelvo_base::SharedJson, ToolValidationFailure>> validate_tool_call_value(
    kelvo_base::SharedJson value, kelvo_base::Json schema, ValidationReporter report);

// The record the model receives for refused arguments:
// "invalid tool call arguments: {message}".
kelvo_api::transcript::ToolResultRecord validation_error_tool_result(std::string call_id, std::string tool_name,
                                                                     const kelvo_base::Json& display_arguments,
                                                                     ToolValidationFailure failure);

}  // namespace kelvo_core::tool_calls
