// Codex's thread, turn and item objects as backend records, and its tool
// items and approval requests as backend events. Lenient: a member that is
// missing or of another JSON kind takes its default; only a turn or item
// without an identity is dropped.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kelvo_api/backend.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_ext_codex_backend::mapping {

kelvo_api::backend::BackendThreadSnapshot snapshot_from_thread(const kelvo_base::Json& thread);
std::optional<kelvo_api::backend::BackendHistoryItem> history_item(const kelvo_base::Json& item);
// ToolStarted, or ToolCompleted when `completed`; none for an item that is
// not a tool.
std::optional<kelvo_api::backend::BackendEvent> tool_event(const kelvo_base::Json& item, bool completed);
std::string approval_description(std::string_view method, const kelvo_base::Json& params);
// The member when it is text, else "".
std::string string_at(const kelvo_base::Json& value, std::string_view member);

}  // namespace kelvo_ext_codex_backend::mapping
