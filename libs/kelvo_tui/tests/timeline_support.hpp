// What the timeline tests share.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "kelvo_term/style.hpp"
#include "kelvo_tui/app/theme.hpp"
#include "kelvo_tui/app/timeline/hyperlinks.hpp"
#include "kelvo_tui/app/timeline/layout.hpp"
#include "kelvo_tui/app/timeline/model.hpp"

namespace kelvo_tui::testing {

// The built-in palette on a dark background without 24-bit colour.
inline const app::Theme kTheme = app::Theme::builtin(true, false);

// What a frame reads from the render cache, comparable as a whole.
struct CachedLayout {
  // Each line is a list of spans, kept as text and style, so a difference in colour alone also
  // counts.
  std::vector<std::vector<std::pair<std::string, kelvo_term::Style>>> lines;
  std::vector<std::size_t> row_ends;
  // Pairs of row and item, one for each row that can be hit.
  std::vector<std::pair<std::size_t, std::size_t>> hits;
  std::vector<std::tuple<std::optional<std::size_t>, std::size_t, std::size_t>> records;
  std::vector<std::string> links;
  std::vector<std::size_t> visible_tools;
  std::vector<std::pair<std::size_t, std::size_t>> groups;
  std::optional<std::size_t> last_reasoning, first_running_tool;
  std::size_t total_rows = 0, tail_line = 0;
  std::vector<std::tuple<std::size_t, std::size_t, std::size_t>> prompts;  // line, item, rows
  // Compares every member. A field added here must also be filled in cached_layout, or both sides
  // keep the default and a difference goes unseen.
  bool operator==(const CachedLayout&) const = default;
};

// Copies the values out, so a layout taken earlier can still be compared after the cache has
// changed.
inline CachedLayout cached_layout(const app::timeline::TimelineRenderCache& cache) {
  CachedLayout out;
  for (const auto& line : cache.lines) {
    auto& spans = out.lines.emplace_back();
    for (const auto& span : line.spans) spans.emplace_back(span.content, span.style);
  }
  out.row_ends = cache.line_row_ends;
  for (const auto& hit : cache.hit_rows) {
    // Spreads each half-open range into single rows: first 2, end 4 and item 7 give (2, 7) and (3,
    // 7). Two caches that split the same rows into different ranges therefore compare equal if the
    // rows come in the same order.
    for (std::size_t row = hit.first; row < hit.end; ++row) out.hits.emplace_back(row, hit.item);
  }
  for (const auto& r : cache.item_records) out.records.emplace_back(r.last_row, r.first_line, r.first_link);
  // The table is reached through a pointer and its entries are pointers too. The strings
  // themselves are copied, so links compare by text and not by address.
  for (std::size_t i = 0; i < cache.links->size(); ++i) out.links.push_back(*(*cache.links)[i]);
  out.visible_tools = cache.visibility.visible_tools;
  out.groups = cache.visibility.collapsed_groups;
  out.last_reasoning = cache.last_reasoning;
  out.first_running_tool = cache.first_running_tool;
  out.total_rows = cache.total_rows;
  out.tail_line = cache.tail_line;
  // Only the number of rows is kept for a prompt. The text of those rows is what drawn_lines
  // gives.
  for (const auto& p : cache.prompts) out.prompts.emplace_back(p.line, p.item, p.rows.rows());
  return out;
}

// Lines [first, last) of the cache as they are drawn: a prompt's one line
// becomes its block's rows.
inline std::vector<kelvo_term::Line> drawn_lines(const app::timeline::TimelineRenderCache& cache,
                                                 const std::vector<app::timeline::TimelineItem>& items,
                                                 std::size_t first, std::size_t last) {
  std::vector<kelvo_term::Line> out;
  for (std::size_t l = first; l < last; ++l) {
    const auto prompt = std::find_if(cache.prompts.begin(), cache.prompts.end(),
                                     [&](const app::timeline::PromptBlock& p) { return p.line == l; });
    if (prompt == cache.prompts.end()) {
      out.push_back(cache.lines[l]);
      continue;
    }
    // The block holds the row layout but not the text, so the text is taken from the User item and
    // passed in.
    const std::string& text = items[prompt->item].get<app::timeline::User>()->text;
    prompt->rows.append_rows(text, 0, prompt->rows.rows(), out);
  }
  return out;
}

// Tool rows show wall-clock times: both timelines get the same ones.
inline void pin_tool_times(app::timeline::TimelineState& timeline) {
  // Both times are set on every tool item, including one that had no completion time yet.
  for (auto& item : timeline.items_mut()) {
    if (auto* tool = item.get<app::timeline::ToolTimelineTool>()) {
      tool->started_at = app::timeline::LocalTime{};
      tool->completed_at = app::timeline::LocalTime{};
    }
  }
}

}  // namespace kelvo_tui::testing
