/*
 * Draws the copy overlay from a SourceCopyMode that it only reads. overlay_rect sizes the box,
 * which is cleared, framed by a block and split into a label row, the preview and two footer rows.
 * preview_rows wraps the selected text to the preview's width on each draw, and the stored scroll
 * picks which of those rows show. Label and error are flattened by one_row, because each has a
 * single row to stand on.
 */
#include "kelvo_tui/app/frame/source_copy.hpp"

#include <algorithm>

#include "kelvo_term/layout.hpp"
#include "kelvo_term/widgets/block.hpp"

namespace kelvo_tui::app::source_copy {

namespace {

using kelvo_term::Modifier;
using kelvo_term::Rect;
using kelvo_term::Style;

constexpr std::string_view kHint =
    "j/k or arrows: target  Home/End: first/last  PgUp/PgDn: scroll  Enter/y: copy  Esc: close";

void draw_row(kelvo_term::Buffer& buf, Rect area, std::uint16_t row, std::string_view text, const Style& style) {
  // A small box can leave a part with fewer rows than asked for; a row beyond it is left out
  // instead of being drawn over what lies below.
  if (row >= area.height) return;
  buf.set_stringn(area.x, static_cast<std::uint16_t>(area.y + row), text, area.width, style);
}

// A text on one row: its printable lines joined with one blank.
std::string one_row(std::string_view text) {
  std::string out;
  for (const std::string& line : preview_lines(text)) {
    // A blank is added only once there is text, so empty lines at the start leave no indent.
    if (!out.empty()) out += ' ';
    out += line;
  }
  return out;
}

}  // namespace

// An area of 200 x 50 at the origin gives 120 x 32 at (40, 9); one of 100 x 30 gives 96 x 26 at
// (2, 2).
Rect overlay_rect(Rect area) {
  // An area of 4 cells or fewer has no room for the margin and gets a single cell; the test also
  // keeps the subtraction from going below zero.
  std::uint16_t width = area.width > 4 ? std::min<std::uint16_t>(area.width - 4, 120) : 1;
  std::uint16_t height = area.height > 4 ? std::min<std::uint16_t>(area.height - 4, 32) : 1;
  // Matters only for an area of size zero, where the 1 chosen above drops to 0 and leads to the
  // empty result.
  width = std::min(width, area.width);
  height = std::min(height, area.height);
  if (width == 0 || height == 0) return Rect{area.x, area.y, 0, 0};
  const auto x = static_cast<std::uint16_t>(area.x + (area.width - width) / 2);
  const auto y = static_cast<std::uint16_t>(area.y + (area.height - height) / 2);
  // The right and bottom edges stop at 65535.
  return Rect{x, y, static_cast<std::uint16_t>(std::min<std::uint32_t>(width, 65535u - x)),
              static_cast<std::uint16_t>(std::min<std::uint32_t>(height, 65535u - y))};
}

std::vector<std::string> preview_rows(std::string_view text, std::uint16_t width) {
  // Width 0 counts as 1, so the function gives rows for it too.
  const std::size_t room = std::max<std::uint16_t>(width, 1);
  std::vector<std::string> rows;
  for (const std::string& line : preview_lines(text)) {
    std::string row;
    std::size_t used = 0;
    kelvo_term::GraphemeCursor cursor(line);
    for (std::string cluster; cursor.next(cluster);) {
      const auto w = static_cast<std::size_t>(kelvo_term::grapheme_width(cluster));
      // Breaks before the cluster that would pass the edge: "abcdef" at width 4 gives "abcd" and
      // "ef". A cluster wider than the room is still taken when the row is empty; without that
      // test an empty row would be pushed ahead of it.
      if (!row.empty() && used + w > room) {
        rows.push_back(std::move(row));
        // A moved-from string has unspecified content, so it is emptied before it is filled again.
        row.clear();
        used = 0;
      }
      row += cluster;
      used += w;
    }
    // Pushed even when empty, so that a blank source line keeps its row in the preview.
    rows.push_back(std::move(row));
  }
  return rows;
}

void render_source_copy_mode(kelvo_term::Buffer& buf, Rect area, const SourceCopyMode& mode, const Theme& theme) {
  const Rect box = overlay_rect(area).intersection(buf.area());
  if (box.empty()) return;
  for (std::uint16_t y = box.y; y < box.bottom(); ++y) {
    for (std::uint16_t x = box.x; x < box.right(); ++x) buf.at(x, y).reset();
  }

  std::string title = " Copy source ";
  // Positions count from 0 and the title from 1: position 2 of 7 targets shows as "3/7".
  if (const auto position = mode.selected_position()) {
    title += std::to_string(*position + 1) + "/" + std::to_string(mode.targets().size()) + " ";
  }
  Style border = Style{}.with_fg(theme.dialog);
  if (theme.background) border = border.with_bg(*theme.background);
  kelvo_term::Block block;
  block.borders(theme.borders ? kelvo_term::borders::kAll : kelvo_term::borders::kNone)
      .border_type(theme.border_shape)
      .border_style(border)
      .style(Style{}.with_fg(theme.text).with_bg(theme.dialog_bg))
      .title(kelvo_term::Line(kelvo_term::Span(std::move(title), Style{}.with_fg(theme.accent).add(Modifier::Bold))));
  block.render(box, buf);
  const Rect inner = block.inner(box);
  if (inner.empty()) return;
  // Label and footer have fixed heights and the preview takes the rest: 24 rows inside become 1,
  // 21 and 2. The parts are used by index below, so their order matters.
  const std::vector<Rect> parts = kelvo_term::Layout::vertical({kelvo_term::Constraint::length(1),
                                                                 kelvo_term::Constraint::min(1),
                                                                 kelvo_term::Constraint::length(2)})
                                      .split(inner);
  const Style text = Style{}.with_fg(theme.text);

  draw_row(buf, parts[0], 0, one_row(mode.selected_label()), text);

  const Rect preview = parts[1];
  if (!preview.empty()) {
    const std::vector<std::string> rows = preview_rows(mode.selected_text().value_or(""), preview.width);
    // The furthest useful scroll: 50 rows in a height of 21 leave 29, so a scroll of 40 is drawn
    // as 29 and the last page stays full. The value in `mode` is not changed by this.
    const std::size_t spare = rows.size() > preview.height ? rows.size() - preview.height : 0;
    const std::size_t skip = std::min<std::size_t>(mode.preview_scroll, spare);
    for (std::size_t i = skip; i < rows.size() && i - skip < preview.height; ++i) {
      draw_row(buf, preview, static_cast<std::uint16_t>(i - skip), rows[i], text);
    }
  }

  const Rect footer = parts[2];
  // An error takes the place of the status line, also while `copying` is set; the keys below stay
  // in either case.
  if (mode.error_line) {
    draw_row(buf, footer, 0, one_row(*mode.error_line), Style{}.with_fg(theme.error).add(Modifier::Bold));
  } else {
    draw_row(buf, footer, 0,
             mode.copying ? "Copying to clipboard..." : "Original source; display wrapping is not copied.",
             Style{}.with_fg(theme.muted));
  }
  draw_row(buf, footer, 1, kHint, Style{}.with_fg(theme.muted));
}

}  // namespace kelvo_tui::app::source_copy
