/*
 * Fits texts into terminal cells and replaces or removes characters that a terminal would act on.
 * The fitting functions measure with text_width and cut at the byte count from cell_prefix_bytes,
 * so limits are cells, not bytes. The cleaning functions go through the bytes once and copy what
 * they do not recognise unchanged, which keeps other multi-byte characters whole. controls_shown
 * has to run before display_safe, which would drop the controls it makes visible but lets U+FFFD
 * pass. draw_wrapped_rows cuts styled lines into rows while drawing them.
 */
#include "kelvo_tui/app/frame/text.hpp"

#include <algorithm>

#include "kelvo_base/text.hpp"
#include "kelvo_tui/app/timeline/text.hpp"

namespace kelvo_tui::app::frame {

kelvo_term::Line line_with_gap(std::vector<kelvo_term::Span> left, std::vector<kelvo_term::Span> right,
                               std::uint16_t width, kelvo_term::Style gap_style) {
  std::size_t used = 0;
  for (const auto& s : left) used += kelvo_term::text_width(s.content);
  for (const auto& s : right) used += kelvo_term::text_width(s.content);
  // Left 5 and right 8 in a width of 20 give a gap of 7. The comparison comes first because the
  // unsigned difference would wrap; a full line still gets one blank and so grows past `width`.
  const std::size_t gap = used >= width ? 1 : std::max<std::size_t>(width - used, 1);
  left.emplace_back(std::string(gap, ' '), gap_style);
  for (auto& s : right) left.push_back(std::move(s));
  return kelvo_term::Line(std::move(left));
}

// "abcdefgh" with 5 gives "abcde...", 8 cells; a text of exactly 5 comes back unchanged.
std::string truncate(std::string_view text, std::size_t max_cells) {
  if (kelvo_term::text_width(text) <= max_cells) return std::string(text);
  return std::string(text.substr(0, timeline::render::cell_prefix_bytes(text, max_cells))) + "...";
}

std::string fit_cells(std::string_view text, std::size_t max_cells) {
  if (kelvo_term::text_width(text) <= max_cells) return std::string(text);
  if (max_cells < 4) return std::string(max_cells, '.');
  // At least one cell remains for text, since limits below 4 are handled above. "abcdefgh" with 5
  // gives "ab..."; a wide character that would straddle the cut is left out, so the result can be
  // a cell short.
  return std::string(text.substr(0, timeline::render::cell_prefix_bytes(text, max_cells - 3))) + "...";
}

std::string pad_cells(std::string text, std::size_t width) {
  const std::size_t cells = kelvo_term::text_width(text);
  if (cells < width) text.append(width - cells, ' ');
  return text;
}

std::string display_safe(std::string_view text, bool keep_line_feeds) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Tested before the other breaks, so with `keep_line_feeds` a CRLF loses its CR below and
    // keeps its line feed.
    if (c == '\n' && keep_line_feeds) {
      out += '\n';
    } else if (c == '\t' || c == '\n' || c == '\r') {
      // "\r\n" is one break.
      if (!(c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += ' ';
    } else if (c < 0x20 || c == 0x7F) {
      // dropped
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // In UTF-8 these controls are 0xC2 followed by 0x80 to 0x9F, so both bytes are skipped.
      // Other characters led by 0xC2, such as U+00A0, are copied.
      ++i;  // U+0080..U+009F, the C1 controls
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

namespace {

// The bidirectional marks, embeddings, overrides and isolates.
bool is_direction_mark(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// The length of the direction mark at byte `i`, 0 when there is none.
std::size_t direction_mark_at(std::string_view text, std::size_t i) {
  // ASCII and continuation bytes cannot start a mark, so they are passed over without decoding and
  // callers may ask at each byte. `i` must lie inside the text.
  if (static_cast<unsigned char>(text[i]) < 0xC0) return 0;
  const kelvo_base::Utf8Char c = kelvo_base::decode_utf8(text, i);
  return c.valid && is_direction_mark(c.value) ? c.length : 0;
}

}  // namespace

std::string direction_marks_shown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (const std::size_t mark = direction_mark_at(text, i)) {
      out += "\uFFFD";
      // The loop's own step covers the mark's last byte: U+202E takes 3 bytes, so 2 are added
      // here.
      i += mark - 1;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string controls_shown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // A CR is kept only in front of a line feed. Alone it would send the cursor back to the start
    // of the line, so it becomes visible like the other controls.
    const bool crlf = c == '\r' && i + 1 < text.size() && text[i + 1] == '\n';
    if ((c < 0x20 && c != '\n' && c != '\t' && !crlf) || c == 0x7F) {
      out += "\uFFFD";
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out += "\uFFFD";
      ++i;
    } else if (const std::size_t mark = direction_mark_at(text, i)) {
      out += "\uFFFD";
      i += mark - 1;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Ten narrow graphemes at width 4 make rows of 4, 4 and 2; with `skip` 1 the second of them lands
// on the area's first row.
void draw_wrapped_rows(const std::vector<kelvo_term::Line>& lines, kelvo_term::Rect area, std::size_t skip,
                       kelvo_term::Buffer& buf) {
  std::vector<kelvo_term::detail::GraphemeInfo> graphemes;
  std::size_t row = 0;
  const std::size_t width = std::max<std::uint16_t>(area.width, 1);
  for (const auto& line : lines) {
    graphemes.clear();
    kelvo_term::detail::collect_graphemes(line, graphemes);
    std::uint32_t begin = 0;
    // The body runs before the test, so an empty line still takes up one row.
    do {
      std::uint32_t end = begin;
      std::size_t used = 0;
      while (end < graphemes.size() && used + graphemes[end].width <= width) used += graphemes[end++].width;
      // Forces one grapheme per row at least; otherwise `begin` would never advance and the loop
      // would not end.
      if (end == begin && end < graphemes.size()) ++end;  // a grapheme wider than the area
      if (row >= skip) {
        const std::size_t y = area.y + (row - skip);
        if (y >= area.bottom()) return;
        kelvo_term::detail::draw_graphemes(line, graphemes, begin, end, area.x, static_cast<std::uint16_t>(y),
                                           area.width, buf);
      }
      // Skipped rows are counted too, because `skip` refers to rows over all lines together.
      ++row;
      begin = end;
    } while (begin < graphemes.size());
  }
}

}  // namespace kelvo_tui::app::frame
