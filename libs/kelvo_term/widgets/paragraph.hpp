// A Text drawn in an area, optionally framed by a Block, wrapped at the
// area's width or cut at its right edge, and scrolled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "kelvo_term/buffer.hpp"
#include "kelvo_term/text.hpp"
#include "kelvo_term/widgets/block.hpp"

namespace kelvo_term {

struct Wrap {
  // Leave out each line's leading white space and the white space at each
  // break, so that wrapped rows start at a word.
  bool trim = false;
};

class Paragraph {
 public:
  explicit Paragraph(Text text) : text_(std::move(text)) {}

  Paragraph& block(Block b) {
    block_ = std::move(b);
    return *this;
  }
  // Patched onto the whole area before the text is drawn.
  Paragraph& style(Style s) {
    style_ = s;
    return *this;
  }
  // For the lines that set no alignment of their own.
  Paragraph& alignment(Alignment a) {
    alignment_ = a;
    return *this;
  }
  // Word wrapping: a word that does not fit moves to the next row, a word
  // wider than the row is broken between graphemes.
  Paragraph& wrap(Wrap w) {
    wrap_ = w;
    return *this;
  }
  // Rows skipped at the top; columns skipped on the left (these only when
  // not wrapping).
  Paragraph& scroll(std::uint16_t rows, std::uint16_t columns) {
    scroll_rows_ = rows;
    scroll_columns_ = columns;
    return *this;
  }

  // The rows the paragraph takes at `width` columns, its block's borders and
  // title included; 0 when nothing fits across. Scrolling stops being useful
  // at line_count(width) - height.
  std::size_t line_count(std::uint16_t width) const;
  void render(Rect area, Buffer& buf) const;

 private:
  Text text_;
  std::optional<Block> block_;
  Style style_;
  Alignment alignment_ = Alignment::Left;
  std::optional<Wrap> wrap_;
  std::uint16_t scroll_rows_ = 0;
  std::uint16_t scroll_columns_ = 0;
};

}  // namespace kelvo_term
