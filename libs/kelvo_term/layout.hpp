// Splitting a rectangle into rows or columns by constraints.
//
//   auto rows = Layout::vertical({Constraint::fill(), Constraint::length(3), Constraint::length(1)}).split(area);
//
// The split is deterministic and never leaves the area. Sizes are settled in
// two steps. First each segment asks for its size: Length and Min their
// value, Max its value, Percentage and Ratio their share of the space
// (rounded down), Fill nothing. When the asks add up to more than the space,
// they are cut in this order until they fit: Ratio, Percentage, Length, Max,
// and Min last; within one kind each keeps a share in proportion to its ask.
// Cells left over go to the Fill segments by weight; without any, to the Min
// segments in equal parts; without those, the cells lost to rounding go to
// the Percentage and Ratio segments; whatever is still left stays empty at
// the end. Spacing between segments comes out of the space before any of
// this.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "kelvo_term/buffer.hpp"

namespace kelvo_term {

enum class Direction : std::uint8_t { Horizontal, Vertical };

struct Constraint {
  enum class Kind : std::uint8_t { Length, Min, Max, Percentage, Ratio, Fill };
  Kind kind = Kind::Fill;
  // Length, Min, Max: cells; Percentage: 0 to 100 (more counts as 100);
  // Ratio: numerator; Fill: weight.
  std::uint32_t value = 1;
  // Ratio: denominator (0 gives nothing).
  std::uint32_t denominator = 1;

  static constexpr Constraint length(std::uint16_t n) { return {Kind::Length, n, 1}; }
  static constexpr Constraint min(std::uint16_t n) { return {Kind::Min, n, 1}; }
  static constexpr Constraint max(std::uint16_t n) { return {Kind::Max, n, 1}; }
  static constexpr Constraint percentage(std::uint16_t p) { return {Kind::Percentage, p, 1}; }
  static constexpr Constraint ratio(std::uint32_t num, std::uint32_t den) { return {Kind::Ratio, num, den}; }
  static constexpr Constraint fill(std::uint16_t weight = 1) { return {Kind::Fill, weight, 1}; }
  friend constexpr bool operator==(const Constraint&, const Constraint&) = default;
};

class Layout {
 public:
  Layout(Direction direction, std::vector<Constraint> constraints)
      : direction_(direction), constraints_(std::move(constraints)) {}
  static Layout vertical(std::vector<Constraint> constraints) { return {Direction::Vertical, std::move(constraints)}; }
  static Layout horizontal(std::vector<Constraint> constraints) {
    return {Direction::Horizontal, std::move(constraints)};
  }

  // Cells kept free on each side (left and right, top and bottom); a margin
  // wider than half the area leaves an empty area at its middle.
  Layout& margin(std::uint16_t m) {
    horizontal_margin_ = vertical_margin_ = m;
    return *this;
  }
  Layout& horizontal_margin(std::uint16_t m) {
    horizontal_margin_ = m;
    return *this;
  }
  Layout& vertical_margin(std::uint16_t m) {
    vertical_margin_ = m;
    return *this;
  }
  // Cells between neighbouring segments.
  Layout& spacing(std::uint16_t s) {
    spacing_ = s;
    return *this;
  }

  // One rectangle per constraint, in order, each spanning the whole area
  // across the direction.
  std::vector<Rect> split(Rect area) const;
  // The same into `out` (cleared first), for a caller that splits every frame.
  void split(Rect area, std::vector<Rect>& out) const;

 private:
  Direction direction_;
  std::vector<Constraint> constraints_;
  std::uint16_t horizontal_margin_ = 0;
  std::uint16_t vertical_margin_ = 0;
  std::uint16_t spacing_ = 0;
};

}  // namespace kelvo_term
