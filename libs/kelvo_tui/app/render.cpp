// The view: a header line, the welcome screen or the conversation, the
// composer and a status line.
#include <algorithm>

#include "kelvo_term/buffer.hpp"
#include "kelvo_term/text.hpp"
#include "kelvo_tui/app/timeline/hyperlinks.hpp"
#include "kelvo_tui/app/event_loop.hpp"
#include "kelvo_tui/app/state.hpp"

namespace kelvo_tui::app {

namespace {

using kelvo_term::Modifier;
using kelvo_term::Style;

constexpr Style kMuted = Style{}.with_fg(kelvo_term::colors::kDarkGray);
constexpr Style kAccent = Style{}.with_fg(kelvo_term::colors::kCyan).add(Modifier::Bold);

// Draws timeline lines into `area`, each line cut into rows of exactly the
// area's width (the row count the timeline layout assumes), skipping the
// first `skip` rows.
void draw_timeline_lines(const std::vector<kelvo_term::Line>& lines, kelvo_term::Rect area, std::size_t skip,
                         kelvo_term::Buffer& buf) {
  std::vector<kelvo_term::detail::GraphemeInfo> graphemes;
  std::size_t row = 0;
  const std::size_t width = std::max<std::uint16_t>(area.width, 1);
  for (const auto& line : lines) {
    graphemes.clear();
    kelvo_term::detail::collect_graphemes(line, graphemes);
    std::uint32_t begin = 0;
    do {
      std::uint32_t end = begin;
      std::size_t used = 0;
      while (end < graphemes.size() && used + graphemes[end].width <= width) used += graphemes[end++].width;
      if (end == begin && end < graphemes.size()) ++end;  // a grapheme wider than the area
      if (row >= skip) {
        const std::size_t y = area.y + (row - skip);
        if (y >= area.bottom()) return;
        kelvo_term::detail::draw_graphemes(line, graphemes, begin, end, area.x, static_cast<std::uint16_t>(y),
                                           area.width, buf);
      }
      ++row;
      begin = end;
    } while (begin < graphemes.size());
  }
}

}  // namespace

void TuiApp::render(kelvo_term::Frame& frame) {
  kelvo_term::Buffer& buf = frame.buffer();
  const kelvo_term::Rect area = frame.area();
  if (area.empty()) return;
  const std::uint16_t w = area.width;
  last_render_width = w;

  // Header.
  std::string header = " kelvo";
  std::string detail = "  " + (model_id.empty() ? std::string("no model") : model_id) + "  " + short_id(thread_id);
  if (thread_title) detail += "  " + *thread_title;
  auto [x, y] = buf.set_stringn(area.x, area.y, header, w, kAccent);
  buf.set_stringn(x, y, detail, w > x ? w - x : 0, kMuted);

  if (area.height < 4) return;
  const std::uint16_t composer_row = static_cast<std::uint16_t>(area.bottom() - 2);
  const std::uint16_t status_row = static_cast<std::uint16_t>(area.bottom() - 1);
  const std::uint16_t body_top = static_cast<std::uint16_t>(area.y + 2);
  const std::uint16_t body_rows = composer_row > body_top + 1 ? composer_row - body_top - 1 : 0;

  if (show_welcome()) {
    const std::optional<std::filesystem::path> local = project_root.local_dir();
    const std::string lines[] = {
        "Welcome to Kelvo",
        local ? "Project: " + local->string() : std::string(),
        "Type a prompt below. Ctrl+C on an empty prompt or Ctrl+D leaves.",
    };
    std::uint16_t row = body_top;
    for (const std::string& line : lines) {
      if (row >= body_top + body_rows) break;
      const Style style = row == body_top ? kAccent : Style{};
      buf.set_stringn(static_cast<std::uint16_t>(area.x + 2), row, line, w > 2 ? w - 2 : 0, style);
      ++row;
    }
  } else if (body_rows > 0) {
    const kelvo_term::Rect body{area.x, body_top, w, body_rows};
    timeline::TimelineFrame drawn = timeline.render_with_links(body, theme, status_frame);
    draw_timeline_lines(drawn.text, body, drawn.window_scroll, buf);
    link_hits.clear();
    if (drawn.links) drawn.links->extract(buf, body, link_hits);
    link_hits.encode_osc8(buf);
  }

  // Composer.
  buf.set_stringn(area.x, static_cast<std::uint16_t>(composer_row - 1), std::string(w, '-'), w, kMuted);
  auto [cx, cy] = buf.set_stringn(area.x, composer_row, "› ", w, kAccent);
  if (w > cx) {
    if (auto cursor = composer.render(kelvo_term::Rect{cx, cy, static_cast<std::uint16_t>(w - cx), 1}, buf)) {
      frame.set_cursor(cursor->first, cursor->second);
    }
  }

  // The open question, over the composer's rule.
  if (confirm_dialog || user_input_dialog) {
    std::string ask;
    if (user_input_dialog) {
      ask = "The agent asks a question (Esc dismisses it)";
    } else if (confirm_dialog->kind == ConfirmDialogState::Kind::ToolApproval) {
      ask = "Allow " + confirm_dialog->tool_name + "?";
      if (confirm_dialog->reason) ask += " " + *confirm_dialog->reason;
      ask += "  y yes · n no";
    } else if (confirm_dialog->kind == ConfirmDialogState::Kind::Quit) {
      ask = "Quit Kelvo?  Enter or y yes · n or Esc no";
    } else {
      ask = "Interrupt the running turn?  Enter or y yes · n or Esc no";
    }
    const Style style = Style{}.with_fg(theme.text_strong).with_bg(theme.dialog_key_bg).add(Modifier::Bold);
    buf.set_stringn(area.x, static_cast<std::uint16_t>(composer_row - 1), std::string(w, ' '), w, style);
    buf.set_stringn(area.x, static_cast<std::uint16_t>(composer_row - 1), " " + ask, w, style);
  }

  // Status line.
  std::string status;
  if (active_turn_id) status = padded_spinner_frame(working_spinner_from_config(spinner_name), status_frame) + " working  ";
  if (!recent_events.empty()) status += recent_events.back();
  buf.set_stringn(area.x, status_row, status, w, kMuted);
}

}  // namespace kelvo_tui::app
