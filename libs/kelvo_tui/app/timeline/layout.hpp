// The timeline's lines for one frame, kept in a cache so that a frame
// re-renders only the items that changed (the streaming tail, or the items
// from the first running tool call when the spinner moves).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "kelvo_term/text.hpp"
#include "kelvo_tui/app/theme.hpp"
#include "kelvo_tui/app/timeline/markdown.hpp"
#include "kelvo_tui/app/timeline/model.hpp"
#include "kelvo_tui/app/timeline/prompt_rows.hpp"
#include "kelvo_tui/app/timeline/render.hpp"

namespace kelvo_tui::app::timeline {

struct ItemRecord {
  std::optional<std::size_t> last_row;
  std::size_t first_line = 0;
  std::size_t first_link = 0;
};

// The layout of the message text streams into (the last item, when it is
// an assistant message shown whole), kept so that a frame lays out again
// only its text after the last settled line.
struct KeptMessage {
  std::size_t item = 0;
  std::uint64_t source_id = 0;
  kelvo_term::Style base;
  std::size_t body_line = 0;  // its first line in the cache's `lines`
  std::vector<markdown::SettledPoint> points;
};

// The same for reasoning streaming into the last item, shown whole.
struct KeptReasoning {
  std::size_t item = 0;
  std::uint64_t source_id = 0;
  bool selected = false;
  std::size_t body_line = 0;  // its first line in the cache's `lines`
  render::ReasoningRows rows;

  // The item's lines that stay when it is laid out again.
  std::size_t kept_lines() const { return rows.drawn ? 1 + rows.points.back().rows : 0; }
};

// The line count of the last item while it streams folded: counted on, not
// from its start, at each frame.
struct KeptFold {
  std::size_t item = 0;
  std::uint64_t source_id = 0;
  render::LineTally tally;
};

// A prompt shown whole: one line of the cache's `lines` stands for all the
// rows of its block, laid out only when they are on screen.
struct PromptBlock {
  std::size_t line = 0;
  std::size_t item = 0;
  render::PromptRows rows;
};

// Rows [first, end) that a click or the focus finds as item `item`: one run
// per item's rows that follow each other, not one entry a row.
struct HitRun {
  std::size_t first = 0;
  std::size_t end = 0;
  std::size_t item = 0;
  friend bool operator==(const HitRun&, const HitRun&) = default;
};

struct TimelineRenderCache {
  std::optional<std::size_t> focus_key;
  std::uint16_t width = 0;
  Theme theme;
  bool show_all_tools = false;
  bool message_folding = false;
  std::optional<std::size_t> last_reasoning;
  std::optional<std::size_t> first_running_tool;
  std::vector<kelvo_term::Line> lines;
  std::vector<std::size_t> line_row_ends;
  std::vector<HitRun> hit_rows;  // ascending
  std::vector<ItemRecord> item_records;
  ToolVisibility visibility;
  std::shared_ptr<LinkTargets> links;
  std::size_t total_rows = 0;
  std::size_t tail_line = 0;  // the first of the blank lines after the last item
  std::uint64_t animation_tick = 0;
  std::optional<KeptMessage> kept_message;
  std::optional<KeptReasoning> kept_reasoning;
  std::optional<KeptFold> kept_fold;  // outlives the lines: it counts the text only
  std::vector<PromptBlock> prompts;  // ascending by line

  // Cuts the cache back to what it held before item `start` (the number of
  // items cut the trailing blank lines only).
  void truncate_at(std::size_t start);
  // Keeps the first `count` lines and their rows (the links are left alone).
  void cut_lines(std::size_t count);
};

namespace layout {

// Adds one run of consecutive tool calls: more than 6 collapse all but the
// last 6 into one line.
void push_collapsed_tool_group(ToolVisibility& visibility, const std::vector<std::size_t>& run);

// The first item whose visibility differs between `a` and `b`, counting
// only the entries of items from `from` on: a tool shown in one only, or a
// collapsed line that moved or counts another number.
std::optional<std::size_t> first_visibility_difference(const ToolVisibility& a, const ToolVisibility& b,
                                                       std::size_t from = 0);

struct WindowLines {
  std::vector<kelvo_term::Line> lines;
  std::uint16_t window_scroll = 0;
};
// The lines within 4 rows of the window [top, top + height), and the rows to
// skip before the window's first row.
WindowLines render_window_lines(const std::vector<kelvo_term::Line>& lines, const std::vector<std::size_t>& row_ends,
                                std::size_t top, std::uint16_t height);
// The same for the cache's lines, its prompts' rows laid out from the
// items' texts.
WindowLines render_window_lines(const TimelineRenderCache& cache, const std::vector<TimelineItem>& items,
                                std::size_t top, std::uint16_t height);

}  // namespace layout

}  // namespace kelvo_tui::app::timeline
