// The model-facing definitions of the computer-use tools (names, texts and
// argument schemas) and the checking of the arguments a model sends. Pure
// data: no state, no I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/tool_spec.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_ext_cua {

inline constexpr std::string_view kToolPrefix = "cua_";

// Short names (without "cua_") in registration order: the desktop tools, then
// the browser tools. launch_app is only registered for the local macOS backend.
const std::vector<std::string_view>& desktop_tool_names();
const std::vector<std::string_view>& browser_tool_names();
bool is_browser_tool(std::string_view short_name);

// The outcome of a check: the cleaned value, or the one message for the model.
template <class T>
struct Checked {
  std::optional<T> value;
  std::string error;
  bool ok() const { return value.has_value(); }
};

namespace specs {

// Any of the twenty short names; another name is a programming error.
kelvo_api::tools::ToolSpec spec(std::string_view short_name);
bool is_input(std::string_view short_name);
// The arguments with null optional members removed, or the first failed rule.
Checked<kelvo_base::Json> arguments(std::string_view short_name, const kelvo_base::Json& args);
// Empty on success, else the message naming the field.
std::string validate_field(std::string_view field, const kelvo_base::Json& value, const kelvo_base::Json& schema);

kelvo_base::Json capture_id();
kelvo_base::Json coordinate();
kelvo_base::Json modifiers();

}  // namespace specs

namespace browser_specs {

kelvo_api::tools::ToolSpec spec(std::string_view short_name);
kelvo_base::Json handle(std::string description);
bool is_input(std::string_view short_name);
// A profile name of 1 to 64 ASCII letters, digits, "-" or "_".
bool is_path_safe_profile_name(std::string_view name);

}  // namespace browser_specs

}  // namespace kelvo_ext_cua
