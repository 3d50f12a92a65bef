// The JSON payload a hook handler receives, its two placeholders
// ("${tool_input}" and "${tool_name}") and the cap on recorded output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_base/json.hpp"

namespace kelvo_core::hooks {

inline constexpr std::size_t kMaxRecordedOutputBytes = 8192;

// The object {"hookEventName", "sessionId", "turnId", "cwd",
// "workspaceRoot", "toolName", "toolUseId", "toolInput"} in that order; the
// two folders are "" without a workspace root.
kelvo_base::Json hook_payload(std::string_view thread_id, std::string_view turn_id,
                              const std::optional<std::string>& workspace_root, std::string_view event_name,
                              std::string_view tool_id, std::string_view tool_name, kelvo_base::Json input);

// Replaces "${tool_input}" by the payload's "toolInput" and then
// "${tool_name}" by its "toolName" (strings bare, other values as compact
// JSON). A placeholder whose key the payload lacks stays.
std::string expand_string(std::string_view text, const kelvo_base::Json& payload);
// expand_string on every string value, recursively; keys stay.
kelvo_base::Json expand_input(const kelvo_base::Json& value, const kelvo_base::Json& payload);

// At most kMaxRecordedOutputBytes (or `limit` when smaller), cut on a UTF-8
// character boundary without a marker.
std::string truncate(std::string_view text, std::optional<std::uint64_t> limit);

}  // namespace kelvo_core::hooks
