/*
 * Turns one tool call into styled text lines and keeps the viewing state (a row offset, a column
 * offset and two mode flags) that decides which part of them is drawn. Key and wheel events change
 * that state and draw nothing themselves. render_tool_detail_modal rebuilds the lines from the
 * held detail whenever it runs and then applies the state, so a changed detail or mode shows at
 * the next draw. Arrow keys and letter keys end in the same move function, which also restarts the
 * wheel's acceleration after a row step. native gives the content as plain text and ignores the
 * scroll position.
 */
#include "kelvo_tui/app/tool_detail.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "kelvo_base/json.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_term/widgets/block.hpp"
#include "kelvo_term/widgets/paragraph.hpp"
#include "kelvo_tui/app/frame/fg.hpp"
#include "kelvo_tui/app/tool_timeline/shell_summary.hpp"

namespace kelvo_tui::app {

namespace {

using kelvo_term::KeyCode;
using kelvo_term::Line;
using kelvo_term::Modifier;
using kelvo_term::Rect;
using kelvo_term::Span;
using kelvo_term::Style;

constexpr std::uint16_t kPage = 12;
constexpr std::uint16_t kPanStep = 8;
constexpr std::uint32_t kMaxWheelStep = 32767;


// Stops at 0 instead of wrapping: sub_sat(5, 12) is 0, where a plain 16-bit subtraction would jump
// to 65529.
std::uint16_t sub_sat(std::uint16_t value, std::uint32_t by) {
  return value > by ? static_cast<std::uint16_t>(value - by) : std::uint16_t{0};
}
// Adds in 32 bits and then caps, so add_sat(65530, 12) is 65535 and not a small wrapped number.
// The 32-bit sum itself can't overflow because callers pass at most kMaxWheelStep.
std::uint16_t add_sat(std::uint16_t value, std::uint32_t by) {
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(std::uint32_t{value} + by, 65535));
}

// True for an absent text and for one of white space alone, so both count as nothing to show.
bool blank(const std::optional<std::string>& text) { return !text || kelvo_base::trim(*text).empty(); }

// A tab becomes four spaces wherever it stands; it is not aligned to a tab stop.
std::string tabs_as_spaces(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\t') {
      out += "    ";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Lines split at line feeds, a carriage return before one dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the caller's text, which must outlive them; body_lines copies the lines
  // into its spans.
  std::vector<std::string_view> out;
  for (auto line : kelvo_base::split_lines(text)) out.push_back(line);
  return out;
}

// Builds the unwrapped lines in the order command, arguments, output. The first two sections end
// with an empty line as separator, and output_only leaves just the output heading and its text.
std::vector<Line> body_lines(const ToolDetailModal& modal, const Theme& theme) {
  const timeline::ToolDetail& detail = modal.detail;
  const Style heading = fg(theme.accent_soft).add(Modifier::Bold);
  std::vector<Line> lines;
  if (!modal.output_only) {
    if (detail.command) {
      lines.emplace_back(Span("Command", heading));
      bool first = true;
      for (const auto part : tool_timeline::command_display_lines(*detail.command)) {
        // The prompt marks the first line of the command; later lines get two spaces so that their
        // text starts in the same column.
        lines.emplace_back(std::vector<Span>{Span(first ? "$ " : "  ", fg(theme.subtle)),
                                             Span(tabs_as_spaces(part), fg(theme.text))});
        first = false;
      }
      lines.emplace_back(Span(""));
    }
    if (!blank(detail.arguments)) {
      lines.emplace_back(Span("Arguments", heading));
      // Stays empty when parsing throws, which sends the arguments to the plain-text branch. Valid
      // JSON that is not an object, such as [1,2], goes there too.
      std::optional<kelvo_base::Json> parsed;
      try {
        parsed = kelvo_base::parse_json(*detail.arguments);
      } catch (const std::exception&) {
        // arguments that are not JSON are shown as text
      }
      if (parsed && parsed->is_object()) {
        // One line per member, the value written as JSON: {"path":"a","n":2} gives path: "a" and
        // then n: 2.
        for (const auto& [key, value] : parsed->get_object()) {
          lines.emplace_back(std::vector<Span>{Span(std::string(key) + ": ", fg(theme.muted)),
                                               Span(kelvo_base::to_json_string(value), fg(theme.text))});
        }
      } else {
        for (const auto line : lines_of(*detail.arguments)) lines.emplace_back(Span(std::string(line), fg(theme.text)));
      }
      lines.emplace_back(Span(""));
    }
  }
  // A failed entry with neither a command nor a call id is labelled as a response body instead of
  // tool output.
  const bool response_body = detail.failed && !detail.command && detail.call_id.empty();
  lines.emplace_back(Span(response_body ? "Response body" : "Output", heading));
  if (!blank(detail.output)) {
    for (const auto line : lines_of(*detail.output)) lines.emplace_back(Span(std::string(line), fg(theme.text)));
  } else {
    // Blank output of a running call may still fill up; once the call has ended, the same blank
    // means there was none.
    lines.emplace_back(Span(detail.running ? "Waiting for output…" : "No output", fg(theme.muted)));
  }
  return lines;
}

}  // namespace

ToolDetailModal::ToolDetailModal(timeline::ToolDetail shown, float scroll_speed, bool scroll_acceleration)
    : detail(std::move(shown)) {
  // move later restores step from base_step, so both start at the configured speed.
  wheel.base_step = scroll_speed;
  wheel.step = scroll_speed;
  wheel.enabled = scroll_acceleration;
}

// Esc is the one key that returns false; keys without a meaning here change nothing and keep the
// view open.
bool ToolDetailModal::handle_key(const kelvo_term::KeyEvent& key) {
  switch (key.code.kind) {
    case KeyCode::Kind::Esc: return false;
    case KeyCode::Kind::Up: move(PanelMove::Up); break;
    case KeyCode::Kind::Down: move(PanelMove::Down); break;
    case KeyCode::Kind::PageUp: move(PanelMove::PageUp); break;
    case KeyCode::Kind::PageDown: move(PanelMove::PageDown); break;
    case KeyCode::Kind::Home: move(PanelMove::Home); break;
    case KeyCode::Kind::Left: move(PanelMove::Left); break;
    case KeyCode::Kind::Right: move(PanelMove::Right); break;
    case KeyCode::Kind::Char: shortcut(key.code.ch); break;
    default: break;
  }
  return true;
}

void ToolDetailModal::move(PanelMove direction) {
  // A row or page step by key ends the wheel gesture, so the next wheel event starts at the base
  // step again and not at an accelerated one.
  const auto reset_wheel = [&] {
    wheel.last_at.reset();
    wheel.step = wheel.base_step;
    wheel.last_direction.reset();
  };
  switch (direction) {
    case PanelMove::Up:
      scroll = sub_sat(scroll, 1);
      reset_wheel();
      break;
    case PanelMove::Down:
      scroll = add_sat(scroll, 1);
      reset_wheel();
      break;
    case PanelMove::PageUp:
      scroll = sub_sat(scroll, kPage);
      reset_wheel();
      break;
    case PanelMove::PageDown:
      scroll = add_sat(scroll, kPage);
      reset_wheel();
      break;
    // Home also ends output_only, so it leads back to the top of the full view and not just of the
    // current mode.
    case PanelMove::Home:
      output_only = false;
      scroll = pan = 0;
      break;
    case PanelMove::Left:
      // Wrapped lines have no column offset, so pan stays 0 until wrapping is turned off.
      if (!wrap) pan = sub_sat(pan, kPanStep);
      break;
    case PanelMove::Right:
      if (!wrap) pan = add_sat(pan, kPanStep);
      break;
    case PanelMove::End:
    case PanelMove::Next:
    case PanelMove::Previous: break;
  }
}

void ToolDetailModal::shortcut(char32_t key) {
  if (key == U'k') {
    move(PanelMove::Up);
  } else if (key == U'j') {
    move(PanelMove::Down);
  } else if (key == U'o' || key == U'O') {
    toggle_output_only();
  } else if (key == U'w' || key == U'W') {
    toggle_wrap();
  }
}

void ToolDetailModal::toggle_output_only() {
  output_only = !output_only;
  // The two modes show different lines, so an offset from one would point at an unrelated place in
  // the other.
  scroll = pan = 0;
}

void ToolDetailModal::toggle_wrap() {
  wrap = !wrap;
  // Turning wrap off later then starts at the left edge; the row offset is kept.
  pan = 0;
}

bool ToolDetailModal::handle_mouse(kelvo_term::MouseEvent::Kind kind, Instant now) {
  if (kind == kelvo_term::MouseEvent::Kind::ScrollDown) {
    // The step is capped before use, which bounds a single event to kMaxWheelStep rows. Other
    // mouse kinds have no effect.
    scroll = add_sat(scroll, std::min(wheel.tick(ScrollDirection::Down, now), kMaxWheelStep));
  } else if (kind == kelvo_term::MouseEvent::Kind::ScrollUp) {
    scroll = sub_sat(scroll, std::min(wheel.tick(ScrollDirection::Up, now), kMaxWheelStep));
  }
  return true;
}

NativePanel ToolDetailModal::native() const {
  NativePanel panel;
  panel.title = detail.title;
  if (!output_only) {
    if (detail.command) panel.body += *detail.command + "\n";
    panel.body += detail.arguments.value_or("") + "\n";
  }
  if (detail.output) panel.body += *detail.output;
  panel.keys.push_back({"o", "Toggle output only"});
  return panel;
}

void render_tool_detail_modal(kelvo_term::Buffer& buf, Rect area, const ToolDetailModal& modal, const Theme& theme) {
  // Clipping to the buffer first keeps the cells reset below inside it, and an area wholly outside
  // ends here.
  area = area.intersection(buf.area());
  if (area.empty()) return;
  // Leaves 4 columns and 3 rows free on each side: an area of 100 by 30 gives a box of 92 by 24 at
  // offset 4, 3. In a tiny area the box shrinks to one cell and not to nothing.
  const std::uint16_t width = std::max<std::uint16_t>(area.width > 8 ? area.width - 8 : 0, 1);
  const std::uint16_t height = std::max<std::uint16_t>(area.height > 6 ? area.height - 6 : 0, 1);
  const Rect box{static_cast<std::uint16_t>(area.x + (area.width - width) / 2),
                 static_cast<std::uint16_t>(area.y + (area.height - height) / 2), width, height};
  // Clears what was drawn beneath, since the text need not cover the whole box.
  for (std::uint16_t y = box.y; y < box.bottom(); ++y) {
    for (std::uint16_t x = box.x; x < box.right(); ++x) buf.at(x, y).reset();
  }
  const timeline::ToolDetail& detail = modal.detail;
  std::vector<Span> title{Span(" " + detail.title + " ", fg(theme.accent).add(Modifier::Bold)),
                          Span("· ", fg(theme.subtle))};
  // Failure is tested first, so a detail marked both failed and running reads as failed.
  if (detail.failed) {
    title.emplace_back("failed ", fg(theme.error).add(Modifier::Bold));
  } else if (detail.running) {
    title.emplace_back("running ", fg(theme.accent).add(Modifier::Bold));
  } else {
    title.emplace_back("completed ", fg(theme.muted));
  }
  kelvo_term::Block block = kelvo_term::Block::bordered();
  block.border_type(theme.border_shape)
      .border_style(fg(theme.border))
      .style(Style{}.with_fg(theme.dialog).with_bg(theme.dialog_bg))
      .title(Line(std::move(title)));
  block.render(box, buf);
  const Rect inner = block.inner(box);
  if (inner.empty()) return;
  // The last inner row belongs to the key hints. With a single inner row the body takes it, and
  // the height test further down skips the hints.
  const Rect body{inner.x, inner.y, inner.width, static_cast<std::uint16_t>(inner.height > 1 ? inner.height - 1 : 1)};
  kelvo_term::Paragraph paragraph{kelvo_term::Text(body_lines(modal, theme))};
  if (modal.wrap) {
    paragraph.wrap(kelvo_term::Wrap{false}).scroll(modal.scroll, 0);
  } else {
    paragraph.scroll(modal.scroll, modal.pan);
  }
  paragraph.render(body, buf);
  if (inner.height < 2) return;
  const Style key_style = Style{}.with_fg(theme.text).with_bg(theme.dialog_key_bg).add(Modifier::Bold);
  const Style label = fg(theme.muted);
  // The labels name what a key would do next, so they change with output_only and wrap; panning is
  // offered just while it works.
  std::vector<Span> hint{Span("Esc", key_style),
                         Span(" close   ", label),
                         Span("o", key_style),
                         Span(modal.output_only ? " details   " : " output   ", label),
                         Span("↑↓", key_style),
                         Span(" scroll   ", label),
                         Span("w", key_style),
                         Span(modal.wrap ? " unwrap" : " wrap   ←→ pan", label)};
  const Rect hint_row{inner.x, static_cast<std::uint16_t>(inner.bottom() - 1), inner.width, 1};
  kelvo_term::detail::draw_line(Line(std::move(hint)), hint_row, kelvo_term::Alignment::Left, buf);
}

}  // namespace kelvo_tui::app
