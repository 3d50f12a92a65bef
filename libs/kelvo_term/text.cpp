#include "kelvo_term/text.hpp"

#include <utf8proc.h>

#include <algorithm>

namespace kelvo_term {

namespace {

utf8proc_int32_t first_code_point(std::string_view g) {
  utf8proc_int32_t cp = -1;
  utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(g.data()), static_cast<utf8proc_ssize_t>(g.size()), &cp);
  return cp;
}

bool is_breaking_space(utf8proc_int32_t cp) {
  if (cp == ' ' || cp == '\t') return true;
  // No-break spaces keep their neighbours together.
  if (cp == 0xA0 || cp == 0x2007 || cp == 0x202F) return false;
  return cp > 0x7F && utf8proc_category(cp) == UTF8PROC_CATEGORY_ZS;
}

}  // namespace

std::size_t Line::width() const {
  std::size_t w = 0;
  for (const Span& s : spans) w += s.width();
  return w;
}

Text::Text(std::string_view text, Style style) {
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view row = text.substr(0, nl);
    if (nl != std::string_view::npos && !row.empty() && row.back() == '\r') row.remove_suffix(1);
    lines.emplace_back(row, style);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

std::size_t Text::width() const {
  std::size_t w = 0;
  for (const Line& l : lines) w = std::max(w, l.width());
  return w;
}

namespace detail {

void collect_graphemes(std::string_view text, std::uint32_t span, std::vector<GraphemeInfo>& out) {
  GraphemeCursor cursor(text);
  std::string g;
  std::size_t begin = 0;
  while (cursor.next(g)) {
    std::size_t end = cursor.offset();
    auto cp = first_code_point(g);
    auto width = static_cast<std::uint8_t>(std::min<std::size_t>(text_width(g), 255));
    out.push_back(GraphemeInfo{span, static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end), width,
                               is_breaking_space(cp), width >= 2});
    begin = end;
  }
}

void collect_graphemes(const Line& line, std::vector<GraphemeInfo>& out) {
  for (std::size_t i = 0; i < line.spans.size(); ++i) {
    collect_graphemes(line.spans[i].content, static_cast<std::uint32_t>(i), out);
  }
}

void word_wrap(const std::vector<GraphemeInfo>& g, std::uint16_t width, bool trim, std::vector<WrappedRow>& rows) {
  rows.clear();
  const std::uint32_t n = static_cast<std::uint32_t>(g.size());
  const std::uint32_t w = std::max<std::uint32_t>(width, 1);
  std::uint32_t i = 0;
  if (trim) {
    while (i < n && g[i].space) ++i;
  }
  std::uint32_t row_begin = i;
  std::uint32_t row_width = 0;
  // Where the white space run that ends the row so far begins (== i when the
  // row does not end in white space).
  std::uint32_t space_begin = i;
  std::uint32_t space_width = 0;

  auto emit = [&](std::uint32_t end, std::uint32_t cols) { rows.push_back(WrappedRow{row_begin, end, cols}); };

  while (i < n) {
    if (g[i].space) {
      space_begin = i;
      space_width = 0;
      while (i < n && g[i].space) {
        space_width += g[i].width;
        ++i;
      }
      row_width += space_width;
      continue;
    }
    // The word: one wide grapheme, or a run of narrow non-space graphemes.
    std::uint32_t j = i;
    std::uint32_t word_width = 0;
    if (g[j].breakable) {
      word_width = g[j].width;
      ++j;
    } else {
      while (j < n && !g[j].space && !g[j].breakable) {
        word_width += g[j].width;
        ++j;
      }
    }
    if (row_width + word_width <= w) {
      row_width += word_width;
      i = j;
      space_begin = i;
      space_width = 0;
      continue;
    }
    if (row_begin < i) {
      // Break before the word; it is tried again on a fresh row.
      bool ends_in_space = space_begin < i;
      if (trim && ends_in_space) {
        emit(space_begin, row_width - space_width);
      } else {
        emit(i, row_width);
      }
      row_begin = i;
      row_width = 0;
      space_begin = i;
      space_width = 0;
      continue;
    }
    // A word wider than a whole row, alone on it: break between graphemes
    // (each row keeps at least one, so even a grapheme wider than the row
    // moves on).
    for (std::uint32_t k = i; k < j; ++k) {
      if (row_width + g[k].width > w && k > row_begin) {
        emit(k, row_width);
        row_begin = k;
        row_width = 0;
      }
      row_width += g[k].width;
    }
    i = j;
    space_begin = i;
    space_width = 0;
  }
  emit(n, row_width);
}

std::uint16_t draw_graphemes(const Line& line, const std::vector<GraphemeInfo>& g, std::uint32_t begin,
                             std::uint32_t end, std::uint16_t x, std::uint16_t y, std::uint16_t width, Buffer& buf) {
  std::size_t limit_end = std::size_t{x} + width;
  std::uint32_t k = begin;
  while (k < end && x < limit_end) {
    // One write per run of graphemes from the same span.
    std::uint32_t span = g[k].span;
    std::uint32_t run_end = k;
    std::size_t run_width = 0;
    while (run_end < end && g[run_end].span == span) run_width += g[run_end++].width;
    const Span& s = line.spans[span];
    std::string_view piece = std::string_view(s.content).substr(g[k].begin, g[run_end - 1].end - g[k].begin);
    std::uint16_t next = buf.set_stringn(x, y, piece, limit_end - x, s.style).first;
    // A run cut short (a wide grapheme at the edge) ends the row: what
    // follows must not show up in the gap.
    if (next - x < static_cast<std::ptrdiff_t>(run_width)) return next;
    x = next;
    k = run_end;
  }
  return x;
}

std::uint16_t align_offset(Alignment alignment, std::size_t used, std::uint16_t width) {
  if (used >= width) return 0;
  auto free = static_cast<std::uint16_t>(width - used);
  switch (alignment) {
    case Alignment::Left:
      return 0;
    case Alignment::Center:
      return static_cast<std::uint16_t>(free / 2);
    case Alignment::Right:
      return free;
  }
  return 0;
}

void draw_line(const Line& line, Rect area, Alignment fallback, Buffer& buf) {
  if (area.empty()) return;
  std::uint16_t x = area.x + align_offset(line.alignment.value_or(fallback), line.width(), area.width);
  const std::size_t limit_end = area.right();
  for (const Span& s : line.spans) {
    if (x >= limit_end) break;
    std::uint16_t next = buf.set_stringn(x, area.y, s.content, limit_end - x, s.style).first;
    if (next - x < static_cast<std::ptrdiff_t>(s.width())) break;
    x = next;
  }
}

}  // namespace detail

}  // namespace kelvo_term
