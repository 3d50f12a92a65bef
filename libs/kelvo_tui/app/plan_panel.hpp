// The plan the model keeps through its plan tool ("update_plan", or the
// task ledger's "task_ledger.update"): the latest list of steps read from
// the tool's output, the small panel above the composer that lists them,
// and the counter on the composer's first row that sums the plan up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_term/buffer.hpp"
#include "kelvo_term/widgets/paragraph.hpp"
#include "kelvo_tui/app/theme.hpp"

namespace kelvo_tui::app {

enum class PlanItemStatus : std::uint8_t { Pending, InProgress, Completed, Blocked };

struct PlanItem {
  std::string text;  // trimmed, never empty
  PlanItemStatus status = PlanItemStatus::Pending;
  friend bool operator==(const PlanItem&, const PlanItem&) = default;
};

// "- <status>: <text>" after leading blanks, the status one of "pending",
// "in_progress", "completed", "blocked" exactly; nothing for any other line.
std::optional<PlanItem> parse_plan_items(std::string_view line);

// The text whole when it takes at most `max_cells` cells, else its head,
// "..." and its tail, at most `max_cells` cells in all, cut between whole
// graphemes.
std::string truncate_middle(std::string_view text, std::size_t max_cells);

struct PlanPanelState {
  std::vector<PlanItem> items;
  bool visible = false;

  // The tool's output replaces the plan whole; the panel shows when the new
  // plan has steps and hides when it has none. Lines that are not steps
  // (an explanation, anything malformed) are skipped.
  void replace_from_update_plan_output(std::string_view output);
  // "○  step" and the like for the desktop view; empty while hidden.
  std::vector<std::string> native_steps() const;
};

// The panel's lines: the first 8 steps, then a "› N more todos" line.
kelvo_term::Paragraph render_plan_panel(const std::vector<PlanItem>& items, const Theme& theme);
// One row at the top of `area`, ending one cell before its right edge; none
// without steps or in an area of 7 cells or fewer.
std::optional<kelvo_term::Rect> plan_counter_area(kelvo_term::Rect area, const std::vector<PlanItem>& items);
// "│ 12 ◆ │": the step count and a glyph for how the plan stands.
kelvo_term::Paragraph render_plan_counter(const std::vector<PlanItem>& items, const Theme& theme);

}  // namespace kelvo_tui::app
