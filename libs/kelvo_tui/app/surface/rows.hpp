// The conversation rows a desktop tab draws, built from the timeline's
// items: one row per item that has one (reasoning and notices have none), a
// run of tool calls without images sharing one "tool" row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_tui/app/surface.hpp"
#include "kelvo_tui/app/timeline/model.hpp"

namespace kelvo_tui::app::timeline {

// The desktop rows of a timeline as last built, kept in its native cache.
struct NativeRowSnapshot {
  // Per row, the index its first item had when the row was built (narrow:
  // a long thread keeps one per row).
  std::vector<std::uint32_t> row_items;
  std::shared_ptr<const NativeRowList::Rows> rows;
  std::uint64_t prepended_rows = 0;
};

}  // namespace kelvo_tui::app::timeline

namespace kelvo_tui::app::surface_rows {

// Every row, built afresh from all items.
std::vector<NativeMessage> build(const timeline::TimelineState& timeline);

// The rows of the items in [first, end), appended with their first items'
// indices; a run of tool calls is cut at `first` and `end`.
void build_rows(const timeline::TimelineState& timeline, std::size_t first, std::size_t end,
                std::vector<std::uint32_t>& row_items, NativeRowList::Rows& rows);

struct Frame {
  NativeRowList rows;
  std::uint64_t prepended_rows = 0;
};

// The rows for this frame, rebuilt only from the first changed item on:
// earlier rows are the previous frame's, shared; after older history was put
// in front only its rows are new. Row for row what `build` gives.
Frame frame(const timeline::TimelineState& timeline);

// One tool call as the desktop shows it; `images` counts the images its
// result names.
NativeToolCall tool_call(const timeline::ToolTimelineTool& tool, std::size_t images);

// ("GitHub integration", "Search code") for "mcp__github__search_code"; none
// for a tool that no MCP server serves.
std::optional<std::pair<std::string, std::string>> integration_headline(std::string_view tool_name);

// "Viewing image…", "Attached media", "Generated 3 images".
std::string media_title(std::string_view base_name, timeline::ToolStatus status, std::size_t images);

}  // namespace kelvo_tui::app::surface_rows
