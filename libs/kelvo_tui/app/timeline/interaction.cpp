/*
 * Turns key and mouse events into changes of focus, scrolling, folding, the detail view and the
 * context menu. `handle_key` maps a key and `take_key` acts on it; `handle_mouse` looks the row up
 * in `visible_hit_rows_`, so that list must match what is on screen. Both paths share `focused_`,
 * `follow_tail_` and `scroll_top_`, and an item with a detail view opens that instead of a fold.
 * The index `kMaxIndex` stands for the row of hidden tool calls rather than an item, so it is told
 * apart before `items_` is read.
 */
#include "kelvo_tui/app/timeline/interaction.hpp"

#include <algorithm>
#include <limits>

#include "kelvo_base/text.hpp"
#include "kelvo_tui/app/timeline/model.hpp"
#include "kelvo_tui/app/timeline/tool_text.hpp"
#include "kelvo_tui/app/timeline/text_util.hpp"
#include "kelvo_tui/app/tool_timeline/tools.hpp"

namespace kelvo_tui::app::timeline {

namespace {

using kelvo_term::KeyCode;
using kelvo_term::MouseButton;
using kelvo_term::MouseEvent;

// `value` within [low, max(low, high_edge - extent)], the subtraction
// stopping at 0, so that something `extent` cells long ending at the high
// edge still starts inside.
std::uint16_t clamp_start(std::uint16_t value, std::uint16_t low, std::uint32_t high_edge, std::uint16_t extent) {
  // The cap makes the result fit 16 bits. With low 0, edge 80 and extent 20, a value of 78 gives
  // 60; with low 10, edge 15 and extent 20 nothing fits and the result is 10.
  const std::uint32_t edge = std::min<std::uint32_t>(high_edge, 65535);
  const std::uint32_t last = edge >= extent ? edge - extent : 0;
  const std::uint32_t high = std::max<std::uint32_t>(low, last);
  return static_cast<std::uint16_t>(std::clamp<std::uint32_t>(value, low, high));
}

std::size_t saturating_add(std::size_t a, std::size_t b) {
  // Compared by subtraction because `a + b` itself could wrap, which would throw a far scroll back
  // towards the top.
  return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

}  // namespace

TranscriptContextMenu TranscriptContextMenu::at_message(std::string target, std::uint16_t column, std::uint16_t row,
                                                        kelvo_term::Rect area, bool can_expand, bool can_jump) {
  TranscriptContextMenu menu;
  menu.target = std::move(target);
  menu.entries.emplace_back("Copy message", Action::CopyMessage);
  if (can_expand) menu.entries.emplace_back("Expand/collapse", Action::ExpandCollapse);
  if (can_jump) menu.entries.emplace_back("Jump to tool call", Action::JumpToToolCall);
  menu.width = kWidth;
  // Needs the finished entry list, and `y` needs this height: three entries opened on row 23 of a
  // 24-row area at 0 start at row 21.
  menu.height = static_cast<std::uint16_t>(menu.entries.size());
  menu.x = clamp_start(column, area.x, std::uint32_t{area.x} + area.width, menu.width);
  menu.y = clamp_start(row, area.y, std::uint32_t{area.y} + area.height, menu.height);
  return menu;
}

// The ascending order matters: `take_key` treats neighbours in this list as the previous and next
// item and its last entry as the bottom.
std::vector<std::size_t> TimelineState::focusable_indices() const {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (is_focusable(i)) out.push_back(i);
  }
  return out;
}

bool TimelineState::item_can_expand(std::size_t index) const {
  // Comes before the bounds test, which is for real items: the row of hidden calls can open only
  // while some group is collapsed.
  if (index == kMaxIndex) return !show_all_tools_ && !tool_visibility().collapsed_groups.empty();
  if (index >= items_.size()) return false;
  const TimelineItem& item = items_[index];
  switch (item.kind()) {
    case TimelineItem::Kind::Tool: {
      const auto& tool = *item.get<ToolTimelineTool>();
      // Blank output does not settle it; a call with a command can still expand.
      if (tool.output && !blank(*tool.output)) return true;
      return tool.command()->has_value();
    }
    case TimelineItem::Kind::SubagentTrace:
      return item.get<SubagentTraceRow>()->delta_count() > 0;
    case TimelineItem::Kind::PlanReview:
      return !blank(item.get<kelvo_api::plan_review::PlanReview>()->markdown);
    case TimelineItem::Kind::TurnSummary:
      return false;
    default:
      return message_folding_ && has_more_lines_than(item.text(), kFoldLines);
  }
}

// An empty result means the item has no detail view; `open_focused` and `handle_mouse` then try to
// fold or unfold it.
std::optional<ToolDetail> TimelineState::detail_for_index(std::size_t index) const {
  if (index >= items_.size()) return std::nullopt;
  const TimelineItem& item = items_[index];
  if (const auto* error = item.get<Error>()) {
    ToolDetail detail;
    detail.title = "Error";
    detail.output = error->text;
    detail.failed = true;
    return detail;
  }
  if (const auto* shell = item.get<ShellCommand>()) {
    ToolDetail detail;
    detail.title = "Shell";
    detail.command = shell->command;
    // The output belongs to this command only up to the next command: a
    // command without output must not show a later command's.
    for (std::size_t i = index + 1; i < items_.size(); ++i) {
      if (items_[i].kind() == TimelineItem::Kind::ShellCommand) break;
      const auto* output = items_[i].get<ShellOutput>();
      // A blank output does not end the search, so a later one before the next command can still
      // fill the detail.
      if (output != nullptr && !blank(output->output)) {
        detail.output = output->output;
        break;
      }
    }
    return detail;
  }
  if (const auto* tool = item.get<ToolTimelineTool>()) {
    // Other tools get no detail, which lets the callers expand their row in place.
    if (!tool_timeline::is_shell_like_tool(tool->name, tool->effect)) return std::nullopt;
    ToolDetail detail;
    detail.title = tool_text::tool_title(tool->name);
    detail.call_id = tool->call_id;
    auto split = tool_timeline::command_and_arguments(tool->arguments);
    detail.command = std::move(split.command);
    if (!split.arguments.empty()) detail.arguments = std::move(split.arguments);
    if (tool->output && !blank(*tool->output)) detail.output = tool->output;
    detail.failed = tool->status == ToolStatus::Failed;
    detail.running = tool->status == ToolStatus::Running;
    return detail;
  }
  return std::nullopt;
}

std::optional<ToolDetail> TimelineState::detail_for_tool_id(std::string_view call_id) const {
  const auto index = tool_item(call_id);
  if (!index) return std::nullopt;
  return detail_for_index(*index);
}

bool TimelineState::open_context_menu(std::size_t index, std::uint16_t column, std::uint16_t row) {
  if (index >= items_.size()) return false;
  switch (items_[index].kind()) {
    case TimelineItem::Kind::User:
    case TimelineItem::Kind::Assistant:
    case TimelineItem::Kind::Reasoning:
    case TimelineItem::Kind::System:
    case TimelineItem::Kind::Notice:
    case TimelineItem::Kind::Error:
    case TimelineItem::Kind::ShellCommand:
    case TimelineItem::Kind::ShellOutput:
      break;
    default:
      return false;
  }
  // Without a last area the menu is placed in one 65535 columns wide and at least one row high, so
  // the clamping still has a range to work with.
  const kelvo_term::Rect area =
      last_area_ ? *last_area_ : kelvo_term::Rect{0, 0, 65535, std::max<std::uint16_t>(viewport_height_, 1)};
  // `prepend_history` reads the index back out of this string and moves it, so the prefix has to
  // match its `kMessageTarget` and nothing may follow the digits.
  context_menu_ = TranscriptContextMenu::at_message("transcript-message-" + std::to_string(index), column, row, area,
                                                    item_can_expand(index), true);
  return true;
}

void TimelineState::open_focused() {
  if (!focused_) return;
  // A detail takes the place of folding; an item with neither a detail nor a fold key is left as
  // it is.
  if (auto detail = detail_for_index(*focused_)) {
    tool_detail_ = std::move(detail);
  } else if (item_can_expand(*focused_) && fold_key_for_index(*focused_)) {
    toggle_expansion(*focused_);
  }
}

std::optional<TimelineKey> timeline_key_of(const kelvo_term::KeyEvent& key) {
  // Shifted keys are not taken, so `handle_key` reports them as unhandled.
  if ((key.modifiers & kelvo_term::kShift) != 0) return std::nullopt;
  const auto is_char = [&](char32_t c) { return key.code.kind == KeyCode::Kind::Char && key.code.ch == c; };
  if (is_char(U'k')) return TimelineKey::Previous;
  if (is_char(U'j')) return TimelineKey::Next;
  switch (key.code.kind) {
    case KeyCode::Kind::Enter: return TimelineKey::Open;
    case KeyCode::Kind::Up: return TimelineKey::Previous;
    case KeyCode::Kind::Down: return TimelineKey::Next;
    case KeyCode::Kind::Home: return TimelineKey::Top;
    case KeyCode::Kind::End: return TimelineKey::Bottom;
    case KeyCode::Kind::PageUp: return TimelineKey::PageUp;
    case KeyCode::Kind::PageDown: return TimelineKey::PageDown;
    case KeyCode::Kind::Esc: return TimelineKey::Leave;
    default: return std::nullopt;
  }
}

bool TimelineState::handle_key(const kelvo_term::KeyEvent& key) {
  const std::optional<TimelineKey> taken = timeline_key_of(key);
  if (taken) take_key(*taken);
  // True means the key was recognised, not that anything changed: Enter without a focus still
  // counts as taken.
  return taken.has_value();
}

void TimelineState::take_key(TimelineKey key) {
  switch (key) {
    case TimelineKey::Open: open_focused(); return;
    case TimelineKey::Previous: {
      const auto list = focusable_indices();
      if (list.empty()) {
        focused_.reset();
      } else {
        const auto at = focused_ ? std::find(list.begin(), list.end(), *focused_) : list.end();
        // No focus, or one no longer in the list, starts from the last entry. With {2, 5, 9}, no
        // focus gives 9, 5 gives 2, and 2 stays at 2.
        if (at == list.end()) {
          focused_ = list.back();
        } else {
          focused_ = at == list.begin() ? list.front() : *(at - 1);
        }
      }
      follow_tail_ = false;
      drop_render_cache();
      return;
    }
    case TimelineKey::Next: {
      const auto list = focusable_indices();
      if (list.empty()) {
        focused_.reset();
      } else {
        const auto at = focused_ ? std::find(list.begin(), list.end(), *focused_) : list.end();
        if (at == list.end() || at + 1 == list.end()) {
          focused_ = list.back();
        } else {
          focused_ = *(at + 1);
        }
        // Reaching the last focusable item turns tail following back on; an empty list leaves it
        // as it was.
        follow_tail_ = focused_ == list.back();
      }
      drop_render_cache();
      return;
    }
    case TimelineKey::Top:
      scroll_top_ = 0;
      focused_.reset();
      follow_tail_ = false;
      return;
    case TimelineKey::Bottom: {
      follow_tail_ = true;
      const auto list = focusable_indices();
      focused_ = list.empty() ? std::nullopt : std::optional<std::size_t>(list.back());
      drop_render_cache();
      return;
    }
    case TimelineKey::PageUp:
    case TimelineKey::PageDown: {
      // One row of overlap remains between pages: a viewport of 24 rows moves by 23. Below 13 rows
      // the step stays at 12.
      const std::size_t page = std::max<std::size_t>(viewport_height_, 13) - 1;
      focused_.reset();
      follow_tail_ = false;
      // Forgets the wheel's speed, time and direction, so that a later wheel turn does not carry
      // on from before the page jump.
      scroll_accel_.step = scroll_accel_.base_step;
      scroll_accel_.last_at.reset();
      scroll_accel_.last_direction.reset();
      if (key == TimelineKey::PageUp) {
        // The offset is unsigned, so a plain subtraction near the top would wrap to a huge row.
        scroll_top_ = scroll_top_ > page ? scroll_top_ - page : 0;
      } else {
        scroll_top_ = saturating_add(scroll_top_, page);
      }
      return;
    }
    case TimelineKey::Leave:
      focused_.reset();
      // `Top` and the page keys also drop the focus but leave this flag alone.
      focus_follows_ = false;
      follow_tail_ = true;
      return;
  }
}

bool TimelineState::handle_mouse(const kelvo_term::MouseEvent& event) {
  const auto hit_item = [&]() -> std::optional<std::size_t> {
    for (const auto& [row, item] : visible_hit_rows_) {
      if (row == event.row) return item;
    }
    return std::nullopt;
  };

  switch (event.kind) {
    case MouseEvent::Kind::ScrollDown:
    case MouseEvent::Kind::ScrollUp: {
      const bool down = event.kind == MouseEvent::Kind::ScrollDown;
      focus_follows_ = true;
      const std::size_t step = scroll_accel_.tick(down ? ScrollDirection::Down : ScrollDirection::Up, clock_->now());
      focused_.reset();
      follow_tail_ = false;
      if (down) {
        scroll_top_ = saturating_add(scroll_top_, step);
      } else {
        scroll_top_ = scroll_top_ > step ? scroll_top_ - step : 0;
      }
      return true;
    }
    case MouseEvent::Kind::Up:
      if (event.button == MouseButton::Middle) return false;
      // The press has already done the work; a release only reports whether it was over a known
      // row.
      return hit_item().has_value();
    case MouseEvent::Kind::Down:
      break;
    default:
      return false;
  }

  if (event.button == MouseButton::Middle) return false;
  const auto hit = hit_item();
  if (!hit) return false;
  const std::size_t item = *hit;
  // Comes before the right-button test, so a right click on this row also shows all tools instead
  // of asking for a menu.
  if (item == kMaxIndex) {
    focus_follows_ = true;
    follow_tail_ = false;
    set_show_all_tools(true);
    return true;
  }
  if (event.button == MouseButton::Right) return open_context_menu(item, event.column, event.row);
  // The index comes from the row list, not from `items_`, so it is checked before use.
  if (item >= items_.size()) return false;
  if (items_[item].kind() == TimelineItem::Kind::Assistant) {
    // A short reply has nothing to fold, so the click counts as unhandled. A long one toggles
    // without taking the focus.
    if (!message_folding_ || !has_more_lines_than(items_[item].text(), kFoldLines)) return false;
    toggle_expansion(item);
    return true;
  }
  if (!is_focusable(item)) return false;
  // Saved before the focus moves: the first click on a foldable item without a detail only focuses
  // it, and a second click toggles it.
  const std::optional<std::size_t> before = focused_;
  focus_follows_ = true;
  focused_ = item;
  // Compares with the last item of all, not the last focusable one as `Next` does: of 5 items only
  // index 4 resumes following.
  follow_tail_ = item + 1 == items_.size();
  if (auto detail = detail_for_index(item)) {
    tool_detail_ = std::move(detail);
  } else if (before == item && item_can_expand(item)) {
    toggle_expansion(item);
  }
  return true;
}

}  // namespace kelvo_tui::app::timeline
