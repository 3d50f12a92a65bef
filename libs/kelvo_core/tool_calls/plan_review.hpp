// What a file-changing call is about to do, told to the user before it runs:
// the plan review that plan mode opens for a refused file-changing call, and
// the before/after preview of a write, edit or multi-edit. Neither fails:
// each gives nothing when it does not apply.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_api/events/workspace_events_plan_reviews.hpp"
#include "kelvo_api/events/workspace_events_turns.hpp"
#include "kelvo_api/policy_mode.hpp"
#include "kelvo_api/tool_spec.hpp"

namespace kelvo_core::tool_calls {

// A "plan/reviewCreated" payload for a call refused in "plan" mode whose
// tool declares that it changes files (`effect`), or that bears an older
// file tool name ("fs.edit", "fs.write"); nothing for other modes and tools.
std::optional<kelvo_api::events::workspace_events::PlanReviewCreated> plan_review_for_blocked_tool(
    std::string_view thread_id, std::string_view turn_id, const kelvo_api::tools::ToolCall& call,
    kelvo_api::tools::ToolEffect effect, kelvo_api::policy_mode::PolicyMode mode);

// The file's text before and after a "write_file", "edit" or "multi_edit"
// call. Only files that stay inside the workspace root (symbolic links
// resolved) are read; the current folder stands in for a missing root.
std::optional<kelvo_api::events::workspace_events::FileChangePreviewReady> file_change_preview(
    const kelvo_api::tools::ToolCall& call, const std::optional<std::string>& workspace_root);

// The path with "." dropped and ".." applied, without touching the disk;
// none when ".." would climb above the start.
std::optional<std::filesystem::path> normalize_path(const std::filesystem::path& path);

// The content with the first occurrence of `old_text` replaced; none when it
// does not occur. An empty `old_text` matches at the start.
std::optional<std::string> apply_single_edit(std::string_view content, std::string_view old_text,
                                             std::string_view new_text);

}  // namespace kelvo_core::tool_calls
