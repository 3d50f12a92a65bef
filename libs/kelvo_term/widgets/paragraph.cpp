/*
 * Measures and draws styled text inside an optional frame. Both methods take the frame off first,
 * then go through the text line by line; with wrapping on, each line is split into graphemes and
 * then into rows that fit the inner width, by the same helpers, so that the measured row count
 * agrees with what is drawn. Drawing counts rows from the top of the text, skips those above the
 * scroll position and stops when the area is full.
 */
#include "kelvo_term/widgets/paragraph.hpp"

#include <algorithm>
#include <vector>

namespace kelvo_term {

std::size_t Paragraph::line_count(std::uint16_t width) const {
  if (width == 0) return 0;
  // The tallest possible area goes to the block, so the height it takes off is the frame's own: an
  // inner height of 0xFFFF - 2 gives two frame rows.
  Rect outer{0, 0, width, 0xFFFF};
  Rect inner = block_ ? block_->inner(outer) : outer;
  std::size_t frame_rows = outer.height - inner.height;
  if (inner.width == 0) return frame_rows;
  if (!wrap_) return text_.lines.size() + frame_rows;
  std::vector<detail::GraphemeInfo> g;
  std::vector<detail::WrappedRow> rows;
  std::size_t count = 0;
  for (const Line& line : text_.lines) {
    g.clear();
    detail::collect_graphemes(line, g);
    detail::word_wrap(g, inner.width, wrap_->trim, rows);
    count += rows.size();
  }
  return count + frame_rows;
}

void Paragraph::render(Rect area, Buffer& buf) const {
  buf.set_style(area, style_);
  Rect inner = area;
  if (block_) {
    block_->render(area, buf);
    inner = block_->inner(area);
  }
  if (inner.empty()) return;

  std::vector<detail::GraphemeInfo> g;
  std::vector<detail::WrappedRow> rows;
  const std::size_t first = scroll_rows_;
  // Rows are drawn while first <= row_index < stop: scrolled by 3 in an area 5 high, rows 3 to 7.
  const std::size_t stop = first + inner.height;
  std::size_t row_index = 0;
  std::uint16_t y = inner.y;
  auto draw_row = [&](const Line& line, std::uint32_t begin, std::uint32_t end, std::size_t used, Alignment align) {
    std::uint16_t off = detail::align_offset(align, used, inner.width);
    detail::draw_graphemes(line, g, begin, end, static_cast<std::uint16_t>(inner.x + off), y,
                           static_cast<std::uint16_t>(inner.width - off), buf);
  };

  for (const Line& line : text_.lines) {
    if (row_index >= stop) break;
    const Alignment align = line.alignment.value_or(alignment_);
    if (wrap_) {
      g.clear();
      detail::collect_graphemes(line, g);
      detail::word_wrap(g, inner.width, wrap_->trim, rows);
      for (const detail::WrappedRow& row : rows) {
        if (row_index >= stop) break;
        if (row_index++ < first) continue;
        draw_row(line, row.begin, row.end, row.width, align);
        ++y;
      }
      continue;
    }
    if (row_index++ < first) continue;
    if (scroll_columns_ == 0) {
      detail::draw_line(line, Rect{inner.x, y, inner.width, 1}, align, buf);
    } else {
      g.clear();
      detail::collect_graphemes(line, g);
      // Skip whole graphemes up to the scroll column; a wide one cut by it
      // leaves its right half blank.
      std::size_t skipped = 0;
      std::size_t total = 0;
      std::uint32_t k = 0;
      for (const auto& info : g) total += info.width;
      while (k < g.size() && skipped < scroll_columns_) skipped += g[k++].width;
      // With widths 2, 2, 1 and a scroll of 3, two graphemes are skipped (4 columns), lead is 1
      // and used is 5 - 4 + 1 = 2.
      std::size_t lead = skipped - std::min<std::size_t>(skipped, scroll_columns_);
      if (lead < inner.width) {
        std::size_t used = total - std::min(total, skipped) + lead;
        std::uint16_t off = detail::align_offset(align, used, inner.width);
        auto x = static_cast<std::uint16_t>(inner.x + off + lead);
        detail::draw_graphemes(line, g, k, static_cast<std::uint32_t>(g.size()), x, y,
                               static_cast<std::uint16_t>(inner.width - off - lead), buf);
      }
    }
    ++y;
  }
}

}  // namespace kelvo_term
