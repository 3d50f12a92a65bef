// Turning failures into tool results the model can read, and reading small
// values out of a result's metadata.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/tool_spec.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_core::tool_calls {

// The error result of a call: the message as output, metadata
// {"error": {"kind": kind, "message": message}}, is_error set.
kelvo_api::tools::ToolResult tool_execution_error(const kelvo_api::tools::ToolCall& call, std::string_view kind,
                                                  std::string_view message);

// "not_found", "permission_denied" or "tool_execution_failed", by the first
// operating-system error found from the outermost failure inwards: a
// std::system_error's code, or a message of the form "... (os error N)".
std::string tool_error_kind(const std::exception_ptr& failure);

// The failure's display text: its outermost message only.
std::string failure_message(const std::exception_ptr& failure);

// The error result for a tool's own failure.
kelvo_api::tools::ToolResult tool_failure_result(const kelvo_api::tools::ToolCall& call,
                                                 const std::exception_ptr& failure);

// The string elements of an array (others skipped); empty for anything else.
std::vector<std::string> json_string_array(const kelvo_base::Json* value);

// metadata["error"]["kind"] when it is a string, else "subagent_failed".
std::string subagent_error_kind(const kelvo_base::Json& metadata);

}  // namespace kelvo_core::tool_calls
