// The cell buffer a frame is drawn into: one cell per column and row, each
// holding a grapheme with its colours and modifiers. Wide graphemes take
// their first cell; the cells they cover are left blank and skipped by the
// flush.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_term/style.hpp"

namespace kelvo_term {

struct Rect {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;

  constexpr std::uint32_t area() const { return std::uint32_t{width} * height; }
  constexpr bool empty() const { return width == 0 || height == 0; }
  constexpr std::uint16_t left() const { return x; }
  // One past the last column / row, held at 65535 rather than wrapping.
  constexpr std::uint16_t right() const { return saturate(std::uint32_t{x} + width); }
  constexpr std::uint16_t top() const { return y; }
  constexpr std::uint16_t bottom() const { return saturate(std::uint32_t{y} + height); }
  constexpr bool contains(std::uint16_t px, std::uint16_t py) const {
    return px >= x && px < right() && py >= y && py < bottom();
  }
  // The overlap of two rectangles (empty when they do not meet).
  Rect intersection(const Rect& other) const;
  // Shrunk by `horizontal` columns on each side and `vertical` rows at top
  // and bottom; empty when nothing is left.
  Rect inner(std::uint16_t horizontal, std::uint16_t vertical) const;
  friend constexpr bool operator==(const Rect&, const Rect&) = default;

 private:
  static constexpr std::uint16_t saturate(std::uint32_t v) {
    return v > 0xFFFF ? std::uint16_t{0xFFFF} : static_cast<std::uint16_t>(v);
  }
};

struct Cell {
  // One grapheme cluster; " " for a blank cell, "" for a cell covered by the
  // wide grapheme to its left.
  std::string symbol = " ";
  Color fg;
  Color bg;
  Color underline_color;
  Modifier modifier = Modifier::None;
  // Index into the buffer's link table plus one; 0 for no OSC 8 link.
  std::uint32_t link = 0;

  void reset() { *this = Cell{}; }
  // Applies a style patch.
  void set_style(const Style& style);
  Style style() const;
  friend bool operator==(const Cell&, const Cell&) = default;
};

// Display width in columns of a grapheme cluster, 0 to 2: the cells
// Buffer::set_stringn gives it (a control, drawn as U+FFFD or a space, takes
// one; CR LF, one cluster, two).
int grapheme_width(std::string_view grapheme);
// Display width of a whole text, the sum over its graphemes: the columns
// Buffer::set_stringn fills with it when nothing clips it.
std::size_t text_width(std::string_view text);
// Steps through the extended grapheme clusters of a text; an invalid byte
// comes out as U+FFFD on its own.
class GraphemeCursor {
 public:
  explicit GraphemeCursor(std::string_view text) : text_(text) {}
  // The next cluster into `out`; false at the end.
  bool next(std::string& out);
  std::size_t offset() const { return pos_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};
std::vector<std::string> graphemes(std::string_view text);

// One cell to write at a position, produced by Buffer::diff.
struct CellUpdate {
  std::uint16_t x;
  std::uint16_t y;
  const Cell* cell;
};

class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(Rect area);

  const Rect& area() const { return area_; }
  // Absolute coordinates; throws std::out_of_range outside the area.
  Cell& at(std::uint16_t x, std::uint16_t y);
  const Cell& at(std::uint16_t x, std::uint16_t y) const;
  const std::vector<Cell>& cells() const { return cells_; }

  // Writes `text` from (x, y) on one row, at most `max_width` columns and not
  // past the buffer's right edge; returns the column after the last written
  // grapheme and the row. Every C0 and C1 control other than tab, and DEL, is
  // replaced by U+FFFD (a tab becomes one space), so text from a model or a
  // tool can never put an escape sequence on the terminal. A wide grapheme
  // that would not fit whole is not written.
  std::pair<std::uint16_t, std::uint16_t> set_stringn(std::uint16_t x, std::uint16_t y, std::string_view text,
                                                      std::size_t max_width, const Style& style);
  std::pair<std::uint16_t, std::uint16_t> set_string(std::uint16_t x, std::uint16_t y, std::string_view text,
                                                     const Style& style) {
    return set_stringn(x, y, text, SIZE_MAX, style);
  }
  // Patches the style of every cell of `area` within the buffer.
  void set_style(const Rect& area, const Style& style);
  // Marks the cells of `area` as an OSC 8 hyperlink to `url` (the url is
  // cleaned of controls when flushed); an empty url removes the link. A
  // non-empty `id` is written as the link's "id=" parameter, so that a
  // terminal joins the pieces of one link cut apart by wrapping.
  void set_link(const Rect& area, std::string_view url, std::string_view id = {});
  const std::string& link_url(std::uint32_t link) const { return links_[link - 1].url; }
  const std::string& link_id(std::uint32_t link) const { return links_[link - 1].id; }
  std::uint32_t link_count() const { return static_cast<std::uint32_t>(links_.size()); }

  // Every cell blank again, the link table emptied.
  void reset();
  // Keeps the cells where the old and new areas overlap; the rest is blank.
  void resize(Rect area);
  // Copies `other` into this buffer where they overlap (its links carried
  // over into this buffer's link table).
  void merge(const Buffer& other);

  // The cells of `next` that differ from this buffer (the previous frame),
  // in row-major order. A wide grapheme also rewrites what it covers; cells
  // covered by a wide grapheme are not listed. Both buffers must have the
  // same area.
  // Throws std::invalid_argument when the areas differ.
  std::vector<CellUpdate> diff(const Buffer& next) const;
  // The same into `out` (cleared first), so that a caller drawing frame
  // after frame reuses its storage.
  void diff(const Buffer& next, std::vector<CellUpdate>& out) const;

  // Each row's symbols joined (covered cells skipped), rows joined by "\n".
  std::string plain_text() const;

 private:
  std::size_t index_of(std::uint16_t x, std::uint16_t y) const;
  struct Link {
    std::string url;
    std::string id;
    friend bool operator==(const Link&, const Link&) = default;
  };
  std::uint32_t intern_link(std::string_view url, std::string_view id);
  Rect area_;
  std::vector<Cell> cells_;
  std::vector<Link> links_;
};

}  // namespace kelvo_term
