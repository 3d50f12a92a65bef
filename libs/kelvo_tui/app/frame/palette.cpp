/*
 * Draws the command palette in one pass: render_palette places the box with centred_rect, blanks
 * its cells, turns a window of the ranked matches into list rows and hands them to a bordered list
 * widget. palette_window_start derives that window from the selection alone, so no earlier scroll
 * position matters. The caller's list state is read for its selection and gets back only the index
 * of the first match shown. Entry texts, query and filter pass through display_safe before they
 * become spans.
 */
#include "kelvo_tui/app/frame/palette.hpp"

#include <algorithm>

#include "kelvo_base/text.hpp"
#include "kelvo_term/widgets/block.hpp"
#include "kelvo_tui/app/frame/text.hpp"

namespace kelvo_tui::app::frame {

namespace {

using kelvo_term::Line;
using kelvo_term::Modifier;
using kelvo_term::Rect;
using kelvo_term::Span;
using kelvo_term::Style;

constexpr std::uint16_t kPaletteWidth = 86;
// Borders included: 18 rows leave 16 inside, enough for the 12 of kPaletteRows when the area has
// room.
constexpr std::uint16_t kPaletteHeight = 18;
// Counted in cells, as truncate measures; a cut detail takes up to 67, since the dots come on top.
constexpr std::size_t kDetailChars = 64;

// Rows show texts that sources took from files and the server: no control
// may reach the terminal.
Line match_row(const palette::PaletteEntry& entry, const Theme& t) {
  std::vector<Span> spans;
  // An icon that is a control comes out empty or blank here, and an empty one gets the same blank
  // as a missing icon, so the title keeps its indent.
  const std::string icon = entry.item.icon ? display_safe(kelvo_base::encode_utf8(*entry.item.icon)) : std::string();
  spans.emplace_back((icon.empty() ? std::string(" ") : icon) + " ", Style{}.with_fg(t.accent).add(Modifier::Bold));
  spans.emplace_back(display_safe(entry.item.title), Style{}.with_fg(t.text));
  if (entry.item.detail) {
    spans.emplace_back("  " + truncate(display_safe(*entry.item.detail), kDetailChars), Style{}.with_fg(t.muted));
  }
  spans.emplace_back("  [" + display_safe(entry.source_title) + "]", Style{}.with_fg(t.muted));
  return Line(std::move(spans));
}

}  // namespace

// An area of 100 x 40 at the origin and a size of 86 x 18 give x = 7 and y = 11. The sums are
// taken in 32 bits, so an area near the right or bottom limit cannot wrap round.
Rect centred_rect(Rect area, std::uint16_t width, std::uint16_t height) {
  const std::uint16_t w = std::min(width, area.width);
  const std::uint16_t h = std::min(height, area.height);
  const std::uint32_t x = area.x + (area.width - w) / 2u;
  const std::uint32_t y = area.y + (area.height - h) / 2u;
  const auto x16 = static_cast<std::uint16_t>(std::min<std::uint32_t>(x, 0xFFFF));
  const auto y16 = static_cast<std::uint16_t>(std::min<std::uint32_t>(y, 0xFFFF));
  // Cuts the size so that start plus size stays within 16 bits: from x = 65500 a width of 86
  // shrinks to 35.
  return Rect{x16, y16, static_cast<std::uint16_t>(std::min<std::uint32_t>(w, 0xFFFFu - x16)),
              static_cast<std::uint16_t>(std::min<std::uint32_t>(h, 0xFFFFu - y16))};
}

// A filter that is set but empty still shows as "[] ", while an empty query adds nothing.
std::string palette_title(const std::string& query, const std::optional<std::string>& filter) {
  std::string title = " Command palette ";
  if (filter) title += "[" + display_safe(*filter) + "] ";
  if (!query.empty()) title += "/" + display_safe(query) + " ";
  return title;
}

std::size_t palette_window_start(std::size_t matches, std::optional<std::size_t> selected) {
  if (matches <= kPaletteRows || !selected) return 0;
  const std::size_t last_start = matches - kPaletteRows;
  // With 20 matches, selection 5 starts at 0 and selection 14 at 3, which puts it on the last of
  // the 12 rows. The cap of 8 takes effect only for a selection past the end.
  return std::min(*selected >= kPaletteRows ? *selected - (kPaletteRows - 1) : 0, last_start);
}

void render_palette(kelvo_term::Buffer& buf, Rect area, const std::vector<palette::PaletteMatch>& matches,
                    const std::string& query, const std::optional<std::string>& filter,
                    kelvo_term::ListState& state, const Theme& t) {
  // Cutting to the buffer keeps the cell loop in bounds when the area reaches past it.
  const Rect box = centred_rect(area, kPaletteWidth, kPaletteHeight).intersection(buf.area());
  for (std::uint16_t y = box.y; y < box.bottom(); ++y) {
    for (std::uint16_t x = box.x; x < box.right(); ++x) buf.at(x, y).reset();
  }
  // At most 12 rows, as a window that follows the selection: a selected
  // match below the twelfth must not be hidden.
  const std::size_t start = palette_window_start(matches.size(), state.selected);
  std::vector<kelvo_term::Text> rows;
  for (std::size_t i = start; i < matches.size() && rows.size() < kPaletteRows; ++i) {
    rows.emplace_back(match_row(*matches[i].entry, t));
  }
  // The list gets only the window's rows, so it needs a state of its own with the selection
  // counted from `start`. It stays unselected for "No matches", which is no entry to choose.
  kelvo_term::ListState shown;
  if (rows.empty()) {
    rows.emplace_back(Line(Span("No matches", Style{}.with_fg(t.muted))));
  } else if (state.selected) {
    // Cannot wrap below zero: the window never starts after the selection. Selection 14 in a
    // window from 3 becomes row 11.
    shown.selected = *state.selected - start;
  }
  Style body = Style{}.with_fg(t.text);
  if (t.background) body = body.with_bg(*t.background);
  kelvo_term::Block block;
  block.borders(kelvo_term::borders::kAll)
      .border_type(kelvo_term::BorderType::Rounded)
      .border_style(Style{}.with_fg(t.dialog))
      .style(body)
      .title(Line(Span(palette_title(query, filter), Style{}.with_fg(t.accent).add(Modifier::Bold))));
  kelvo_term::List list(std::move(rows));
  list.block(std::move(block))
      .style(body)
      .highlight_style(Style{}.with_fg(t.selection_fg).with_bg(t.selection_bg))
      .highlight_symbol("> ");
  list.render(box, buf, shown);
  // The list worked on `shown`, so the caller's offset is set here; row r of the list is match
  // offset + r.
  state.offset = start;
}

}  // namespace kelvo_tui::app::frame
