// The view: a header line, the welcome screen or the conversation, the
// composer and a status line.
#include <algorithm>

#include "kelvo_term/buffer.hpp"
#include "kelvo_tui/app/event_loop.hpp"
#include "kelvo_tui/app/state.hpp"

namespace kelvo_tui::app {

namespace {

using kelvo_term::Modifier;
using kelvo_term::Style;

constexpr Style kMuted = Style{}.with_fg(kelvo_term::colors::kDarkGray);
constexpr Style kAccent = Style{}.with_fg(kelvo_term::colors::kCyan).add(Modifier::Bold);

// Lines of `text` cut to `width` columns, one per screen row.
std::vector<std::string> wrap_plain(std::string_view text, std::size_t width) {
  std::vector<std::string> rows;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    std::string row;
    std::size_t used = 0;
    kelvo_term::GraphemeCursor cursor(line);
    std::string g;
    while (cursor.next(g)) {
      const auto w = static_cast<std::size_t>(kelvo_term::grapheme_width(g));
      if (used + w > width && !row.empty()) {
        rows.push_back(std::move(row));
        row.clear();
        used = 0;
      }
      row += g;
      used += w;
    }
    rows.push_back(std::move(row));
    start = end + 1;
  }
  return rows;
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
    // The newest items that fit, bottom-aligned.
    std::vector<std::pair<std::string, Style>> rows;
    for (const TimelineItem& item : timeline.items()) {
      const char* mark = item.kind == TimelineItem::Kind::User    ? "› "
                         : item.kind == TimelineItem::Kind::Error ? "! "
                                                                  : "  ";
      const bool quiet = item.kind == TimelineItem::Kind::Notice || item.kind == TimelineItem::Kind::Reasoning ||
                         item.kind == TimelineItem::Kind::TurnSummary;
      const Style style = item.kind == TimelineItem::Kind::Error ? Style{}.with_fg(kelvo_term::colors::kRed)
                          : quiet                                ? kMuted
                                                                 : Style{};
      for (std::string& row : wrap_plain(item.text, w > 2 ? w - 2 : 1)) {
        rows.emplace_back(std::string(mark) + row, style);
        mark = "  ";
      }
      rows.emplace_back(std::string(), Style{});
    }
    const std::size_t shown = std::min<std::size_t>(rows.size(), body_rows);
    std::uint16_t row = body_top;
    for (std::size_t i = rows.size() - shown; i < rows.size(); ++i) {
      buf.set_stringn(area.x, row++, rows[i].first, w, rows[i].second);
    }
  }

  // Composer.
  buf.set_stringn(area.x, static_cast<std::uint16_t>(composer_row - 1), std::string(w, '-'), w, kMuted);
  auto [cx, cy] = buf.set_stringn(area.x, composer_row, "› ", w, kAccent);
  if (w > cx) {
    if (auto cursor = composer.render(kelvo_term::Rect{cx, cy, static_cast<std::uint16_t>(w - cx), 1}, buf)) {
      frame.set_cursor(cursor->first, cursor->second);
    }
  }

  // Status line.
  std::string status;
  if (active_turn_id) status = padded_spinner_frame(working_spinner_from_config(spinner_name), status_frame) + " working  ";
  if (!recent_events.empty()) status += recent_events.back();
  buf.set_stringn(area.x, status_row, status, w, kMuted);
}

}  // namespace kelvo_tui::app
