// The conversation rows a desktop tab draws, built from the timeline's
// items: one row per item that has one (reasoning and notices have none), a
// run of tool calls without images sharing one "tool" row.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_tui/app/surface.hpp"
#include "kelvo_tui/app/timeline/model.hpp"

namespace kelvo_tui::app::surface_rows {

std::vector<NativeMessage> build(const timeline::TimelineState& timeline);

// One tool call as the desktop shows it; `images` counts the images its
// result names.
NativeToolCall tool_call(const timeline::ToolTimelineTool& tool, std::size_t images);

// ("GitHub integration", "Search code") for "mcp__github__search_code"; none
// for a tool that no MCP server serves.
std::optional<std::pair<std::string, std::string>> integration_headline(std::string_view tool_name);

// "Viewing image…", "Attached media", "Generated 3 images".
std::string media_title(std::string_view base_name, timeline::ToolStatus status, std::size_t images);

}  // namespace kelvo_tui::app::surface_rows
