/*
 * Reads the plan tool's text into steps and draws them as a panel of lines and as a one-row
 * counter. A new output goes through parse_plan_items line by line and replaces the list in
 * PlanPanelState, which the toggle then shows or hides without touching the steps. Parsing and
 * drawing share one table of looks, indexed by status, so the word that is read and the glyphs
 * that are shown belong to the same row. The counter first sums the list up to a single status and
 * then uses that status's look and colour.
 */
#include "kelvo_tui/app/plan_panel.hpp"

#include <algorithm>

#include "kelvo_base/text.hpp"
#include "kelvo_tui/app/state.hpp"
#include "kelvo_tui/app/timeline/text.hpp"

namespace kelvo_tui::app {

namespace {

using kelvo_term::Line;
using kelvo_term::Modifier;
using kelvo_term::Rect;
using kelvo_term::Span;
using kelvo_term::Style;

constexpr std::size_t kShownItems = 8;
constexpr std::size_t kStepCells = 140;

struct StatusLook {
  std::string_view word;
  std::string_view panel_glyph;
  std::string_view counter_glyph;
  std::string_view plain_glyph;
  bool bold;
};

// The status value is the index into the table, so the rows must stand in the order of
// PlanItemStatus. A status added to the enum needs its row at the same position, or the lookup
// reads a wrong row or runs past the end.
const StatusLook& look(PlanItemStatus status) {
  static constexpr StatusLook kLooks[] = {
      {"pending", "◇ ", "◇", "○", false},
      {"in_progress", "◆ ", "◆", "●", true},
      {"completed", "✓ ", "✓", "✓", true},
      {"blocked", "× ", "×", "×", true},
  };
  return kLooks[static_cast<std::size_t>(status)];
}

Style status_style(PlanItemStatus status, const Theme& t) {
  kelvo_term::Color colour = t.subtle;
  switch (status) {
    case PlanItemStatus::Pending: colour = t.subtle; break;
    case PlanItemStatus::InProgress: colour = t.tool_secondary; break;
    case PlanItemStatus::Completed: colour = t.mode_accept_all; break;
    case PlanItemStatus::Blocked: colour = t.error; break;
  }
  Style style = Style{}.with_fg(colour);
  return look(status).bold ? style.add(Modifier::Bold) : style;
}

// How the whole plan stands: all done, else any blocked, else any running.
PlanItemStatus overall(const std::vector<PlanItem>& items) {
  const auto any = [&](PlanItemStatus s) {
    return std::any_of(items.begin(), items.end(), [&](const PlanItem& i) { return i.status == s; });
  };
  // std::all_of is true for an empty list, so a plan without steps would sum up as Completed;
  // plan_counter_area gives no area for such a plan.
  if (std::all_of(items.begin(), items.end(), [](const PlanItem& i) { return i.status == PlanItemStatus::Completed; })) {
    return PlanItemStatus::Completed;
  }
  if (any(PlanItemStatus::Blocked)) return PlanItemStatus::Blocked;
  if (any(PlanItemStatus::InProgress)) return PlanItemStatus::InProgress;
  // Also the result for a mix of completed and pending steps: with one of each, nothing is blocked
  // or running and the plan counts as Pending.
  return PlanItemStatus::Pending;
}

}  // namespace

std::optional<PlanItem> parse_plan_items(std::string_view line) {
  std::string_view rest = kelvo_base::trim_start(line);
  if (!rest.starts_with("- ")) return std::nullopt;
  rest.remove_prefix(2);
  // The first ": " ends the status, so the text may hold more of them: "- pending: fix: tests"
  // gives the word "pending" and the text "fix: tests".
  const std::size_t colon = rest.find(": ");
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view word = kelvo_base::trim(rest.substr(0, colon));
  const std::string_view text = kelvo_base::trim(rest.substr(colon + 2));
  if (text.empty()) return std::nullopt;
  for (PlanItemStatus status : {PlanItemStatus::Pending, PlanItemStatus::InProgress, PlanItemStatus::Completed,
                                PlanItemStatus::Blocked}) {
    // The match is exact, capitals included: "- Pending: x" falls through to the empty result.
    if (word == look(status).word) return PlanItem{std::string(text), status};
  }
  return std::nullopt;
}

std::string truncate_middle(std::string_view text, std::size_t max_cells) {
  if (timeline::render::cell_len(text) <= max_cells) return std::string(text);
  // Three cells go to the dots, and the guard keeps the unsigned subtraction from wrapping. With
  // 140 cells the budget is 137: 68 for the head and 69 for the tail, which gets the odd cell.
  const std::size_t budget = max_cells > 3 ? max_cells - 3 : 0;
  const std::size_t head = budget / 2;
  const std::size_t tail = budget - head;
  // Whole graphemes on both sides: a wide character at either cut is left
  // out rather than split, so the result may be a cell short.
  return std::string(text.substr(0, timeline::render::cell_prefix_bytes(text, head))) + "..." +
         std::string(text.substr(timeline::render::cell_suffix_start(text, tail)));
}

void PlanPanelState::replace_from_update_plan_output(std::string_view output) {
  items.clear();
  for (std::string_view line : kelvo_base::split_lines(output)) {
    if (auto item = parse_plan_items(line)) items.push_back(std::move(*item));
  }
  // A plan the user had hidden shows again as soon as a new output brings steps.
  visible = !items.empty();
}

// Gives the steps in full: neither the limit of 8 nor the cut in the middle that render_plan_panel
// applies is used here.
std::vector<std::string> PlanPanelState::native_steps() const {
  std::vector<std::string> out;
  if (!visible) return out;
  for (const PlanItem& item : items) out.push_back(std::string(look(item.status).plain_glyph) + "  " + item.text);
  return out;
}

kelvo_term::Paragraph render_plan_panel(const std::vector<PlanItem>& items, const Theme& t) {
  const Style subtle = Style{}.with_fg(t.subtle);
  const Style muted = Style{}.with_fg(t.muted);
  std::vector<Line> lines;
  for (std::size_t i = 0; i < items.size() && i < kShownItems; ++i) {
    lines.emplace_back(std::vector<Span>{Span("  ", subtle),
                                         Span(look(items[i].status).panel_glyph, status_style(items[i].status, t)),
                                         Span(truncate_middle(items[i].text, kStepCells), muted)});
  }
  if (items.size() > kShownItems) {
    const std::size_t more = items.size() - kShownItems;
    lines.emplace_back(std::vector<Span>{Span("  ", subtle), Span("› ", subtle),
                                         Span(std::to_string(more) + " more todo" + (more == 1 ? "" : "s"), muted)});
  }
  kelvo_term::Paragraph paragraph{kelvo_term::Text(std::move(lines))};
  paragraph.style(Style{}.with_fg(t.text)).wrap({false});
  return paragraph;
}

std::optional<Rect> plan_counter_area(Rect area, const std::vector<PlanItem>& items) {
  if (items.empty() || area.width <= 7 || area.height == 0) return std::nullopt;
  const std::size_t digits = std::to_string(items.size()).size();
  const auto width = static_cast<std::uint16_t>(std::min<std::size_t>(digits + 5, area.width - 1u));
  // Summed in 32 bits, because a 16-bit area.x plus an offset could wrap round to the left of the
  // screen.
  const std::uint32_t x = std::uint32_t{area.x} + (area.width > width + 1u ? area.width - (width + 1u) : 0u);
  const auto clamped_x = static_cast<std::uint16_t>(std::min<std::uint32_t>(x, 0xFFFF));
  // The width is cut to what is left after x, so x plus width stays within 0xFFFF.
  const auto clamped_w = static_cast<std::uint16_t>(std::min<std::uint32_t>(width, 0xFFFFu - clamped_x));
  return Rect{clamped_x, area.y, clamped_w, 1};
}

kelvo_term::Paragraph render_plan_counter(const std::vector<PlanItem>& items, const Theme& t) {
  const Style muted = Style{}.with_fg(t.muted);
  const PlanItemStatus sum = overall(items);
  return kelvo_term::Paragraph(kelvo_term::Text(Line(std::vector<Span>{
      Span("│ ", muted), Span(std::to_string(items.size()), Style{}.with_fg(t.accent).add(Modifier::Bold)),
      Span(" ", muted), Span(look(sum).counter_glyph, status_style(sum, t)), Span(" │", muted)})));
}

void Session::toggle_plan_panel() {
  // Without steps the toggle does nothing and reports nothing, so it cannot make an empty panel
  // visible.
  if (plan_panel.items.empty()) return;
  plan_panel.visible = !plan_panel.visible;
  push_event(plan_panel.visible ? "todos shown" : "todos hidden");
}

}  // namespace kelvo_tui::app
