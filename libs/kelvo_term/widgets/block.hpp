// A frame around a widget: borders on any of the four sides, a title on the
// top edge, and a style for the whole area.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "kelvo_term/buffer.hpp"
#include "kelvo_term/style.hpp"
#include "kelvo_term/text.hpp"

namespace kelvo_term {

// Bit set of the sides that get a border.
namespace borders {
inline constexpr std::uint8_t kNone = 0;
inline constexpr std::uint8_t kTop = 1 << 0;
inline constexpr std::uint8_t kRight = 1 << 1;
inline constexpr std::uint8_t kBottom = 1 << 2;
inline constexpr std::uint8_t kLeft = 1 << 3;
inline constexpr std::uint8_t kAll = kTop | kRight | kBottom | kLeft;
}  // namespace borders

enum class BorderType : std::uint8_t { Plain, Rounded, Double, Thick };

struct BorderSet {
  std::string_view top_left, top_right, bottom_left, bottom_right, vertical, horizontal;
};
const BorderSet& border_set(BorderType type);

// The setters return the block itself for chaining; keep the block in a
// variable (or pass it on) rather than a reference to a temporary.
class Block {
 public:
  Block() = default;
  // All four borders, plain.
  static Block bordered() {
    Block b;
    b.borders_ = borders::kAll;
    return b;
  }

  Block& borders(std::uint8_t sides) {
    borders_ = sides;
    return *this;
  }
  Block& border_type(BorderType type) {
    type_ = type;
    return *this;
  }
  // Laid over the block's style on the border cells.
  Block& border_style(Style s) {
    border_style_ = s;
    return *this;
  }
  // Patched onto every cell of the area.
  Block& style(Style s) {
    style_ = s;
    return *this;
  }
  // Drawn on the top row between the corners, cut when wider than that
  // room; the line's own alignment wins over title_alignment. Without a top
  // border the title still takes the top row.
  Block& title(Line t) {
    title_ = std::move(t);
    return *this;
  }
  Block& title_alignment(Alignment a) {
    title_alignment_ = a;
    return *this;
  }

  // The area left inside the borders (and the title row).
  Rect inner(Rect area) const;
  void render(Rect area, Buffer& buf) const;

 private:
  std::uint8_t borders_ = borders::kNone;
  BorderType type_ = BorderType::Plain;
  Style border_style_;
  Style style_;
  std::optional<Line> title_;
  Alignment title_alignment_ = Alignment::Left;
};

}  // namespace kelvo_term
