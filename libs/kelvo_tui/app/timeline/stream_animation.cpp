// The gradient that marks the newest characters of streamed text.
#include "kelvo_base/text.hpp"
#include "kelvo_tui/app/timeline/model.hpp"
#include "kelvo_tui/app/timeline/render.hpp"

namespace kelvo_tui::app::timeline::stream_animation {

namespace {

using kelvo_term::Color;
using kelvo_term::Line;
using kelvo_term::Span;
using kelvo_term::Style;

// The bands are tested in ascending order and the first match wins, so in mode 0 index 2 is still
// accent, 3 is accent_soft and 10 is muted. Mode 1 ignores the index.
Color gradient_colour(std::size_t index, const Theme& theme, std::uint8_t mode) {
  if (mode == 0) {
    if (index < 3) return theme.accent;
    if (index < 6) return theme.accent_soft;
    if (index < 10) return theme.text;
    return theme.muted;
  }
  if (mode == 1) return theme.commentary;
  if (index < 5) return theme.text;
  if (index < 10) return theme.muted;
  return theme.subtle;
}

}  // namespace

void push_gradient_chars(std::vector<Span>& spans, std::string_view text, Style style, std::size_t first_index,
                         const Theme& theme, std::uint8_t mode) {
  std::size_t index = first_index;
  for (std::size_t pos = 0; pos < text.size(); ++index) {
    // A step of at least one byte keeps the loop moving even if the decoder reports length 0. The
    // index counts characters, not bytes, so a two-byte "é" uses one index.
    const std::size_t length = std::max<std::size_t>(kelvo_base::decode_utf8(text, pos).length, 1);
    spans.emplace_back(std::string(text.substr(pos, length)), style.with_fg(gradient_colour(index, theme, mode)));
    pos += length;
  }
}

void apply_gradient_to_tail(std::vector<Line>& lines, std::size_t count, const Theme& theme, std::uint8_t mode) {
  std::size_t remaining = count;
  // Lines are taken from the last upwards until the count is used up; if the text is shorter than
  // the count, every line is recoloured.
  for (std::size_t l = lines.size(); l-- > 0 && remaining > 0;) {
    Line& line = lines[l];
    std::size_t chars = 0;
    for (const auto& span : line.spans) chars += kelvo_base::char_count(span.content);
    if (chars == 0) continue;
    const std::size_t tail = std::min(remaining, chars);
    // The number of leading characters that keep their style. With count 5 on lines of 4 and 3
    // characters, the last line gets tail 3 and cut 0, the one above tail 2 and cut 2.
    const std::size_t cut = chars - tail;
    std::vector<Span> rebuilt;
    std::size_t start = 0;
    for (auto& span : line.spans) {
      const std::size_t n = kelvo_base::char_count(span.content);
      const std::size_t end = start + n;
      if (end <= cut) {
        rebuilt.push_back(std::move(span));
      } else if (start < cut) {
        // The cut falls inside this span, so it is split: with start 4 and cut 6, its first two
        // characters keep their style. The character count has to become a byte offset before
        // slicing.
        const std::size_t split = char_prefix_bytes(span.content, cut - start);
        rebuilt.emplace_back(span.content.substr(0, split), span.style);
        push_gradient_chars(rebuilt, std::string_view(span.content).substr(split), span.style, 0, theme, mode);
      } else {
        push_gradient_chars(rebuilt, span.content, span.style, start - cut, theme, mode);
      }
      start = end;
    }
    line.spans = std::move(rebuilt);
    remaining -= tail;
  }
}

std::vector<Line> animated_plain_lines(std::string_view text, Style style) {
  std::vector<Line> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    // Each line feed closes one line and the rest always makes another, so "a\n" gives two lines
    // and an empty text gives one.
    if (end == std::string_view::npos) {
      lines.emplace_back(Span(std::string(text.substr(start)), style));
      return lines;
    }
    lines.emplace_back(Span(std::string(text.substr(start, end - start)), style));
    start = end + 1;
  }
}

}  // namespace kelvo_tui::app::timeline::stream_animation
