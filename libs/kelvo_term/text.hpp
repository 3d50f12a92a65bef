// Styled text for widgets: a Span is a run of one style, a Line is a row of
// spans, a Text is lines. Widths are display columns as Buffer draws them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_term/buffer.hpp"
#include "kelvo_term/style.hpp"

namespace kelvo_term {

enum class Alignment : std::uint8_t { Left, Center, Right };

struct Span {
  std::string content;
  Style style;

  Span() = default;
  Span(std::string_view text, Style s = {}) : content(text), style(s) {}
  Span(const char* text, Style s = {}) : content(text), style(s) {}
  Span(std::string text, Style s = {}) : content(std::move(text)), style(s) {}

  std::size_t width() const { return text_width(content); }
};

struct Line {
  std::vector<Span> spans;
  // When unset, the widget's alignment applies.
  std::optional<Alignment> alignment;

  Line() = default;
  // One span; the text is taken as one row (a "\n" in it is drawn as a
  // replaced control, never as a line break).
  Line(std::string_view text, Style style = {}) { spans.emplace_back(text, style); }
  Line(const char* text, Style style = {}) : Line(std::string_view(text), style) {}
  Line(std::string text, Style style = {}) { spans.emplace_back(std::move(text), style); }
  Line(Span span) { spans.push_back(std::move(span)); }
  Line(std::vector<Span> s) : spans(std::move(s)) {}

  Line& aligned(Alignment a) {
    alignment = a;
    return *this;
  }
  std::size_t width() const;
};

struct Text {
  std::vector<Line> lines;

  Text() = default;
  // Split on "\n" (a "\r" before it is dropped); a final "\n" ends the last
  // line without starting an empty one, so "" has no lines and "a\n" one.
  Text(std::string_view text, Style style = {});
  Text(const char* text, Style style = {}) : Text(std::string_view(text), style) {}
  Text(const std::string& text, Style style = {}) : Text(std::string_view(text), style) {}
  Text(Line line) { lines.push_back(std::move(line)); }
  Text(Span span) { lines.emplace_back(std::move(span)); }
  Text(std::vector<Line> l) : lines(std::move(l)) {}

  // The widest line.
  std::size_t width() const;
  std::size_t height() const { return lines.size(); }
};

namespace detail {

// One grapheme of a line, located in its span's text.
struct GraphemeInfo {
  std::uint32_t span;
  std::uint32_t begin;  // byte offsets in the span's content
  std::uint32_t end;
  std::uint8_t width;
  // A breaking white space (not a no-break space).
  bool space;
  // A wide grapheme (CJK, emoji): a line may break before and after it.
  bool breakable;
};

// Appends the graphemes of `text` as span number `span`.
void collect_graphemes(std::string_view text, std::uint32_t span, std::vector<GraphemeInfo>& out);
void collect_graphemes(const Line& line, std::vector<GraphemeInfo>& out);

// A row of wrapped text: graphemes [begin, end) and the columns they take
// (white space hanging past the edge counts, so width may exceed the row).
struct WrappedRow {
  std::uint32_t begin;
  std::uint32_t end;
  std::uint32_t width;
};

// Greedy word wrap at `width` columns (at least 1). A word that does not fit
// starts a new row; a word wider than the row is broken between graphemes.
// White space before a break hangs at the end of its row. With `trim`, the
// line's leading white space and the white space at each break are left out
// of the rows; without it every grapheme belongs to exactly one row, in order.
void word_wrap(const std::vector<GraphemeInfo>& graphemes, std::uint16_t width, bool trim,
               std::vector<WrappedRow>& rows);

// Draws graphemes [begin, end) of `line` from (x, y), at most `width`
// columns; returns the column after the last one drawn.
std::uint16_t draw_graphemes(const Line& line, const std::vector<GraphemeInfo>& graphemes, std::uint32_t begin,
                             std::uint32_t end, std::uint16_t x, std::uint16_t y, std::uint16_t width, Buffer& buf);

// Draws `line` on one row of `area` (no wrapping), placed by its alignment
// or `fallback`; what does not fit is cut on the right.
void draw_line(const Line& line, Rect area, Alignment fallback, Buffer& buf);

// Column offset of a row `used` columns wide in `width` columns.
std::uint16_t align_offset(Alignment alignment, std::size_t used, std::uint16_t width);

}  // namespace detail

}  // namespace kelvo_term
