/*
 * Checks how Layout divides a Rect into segments, with exact positions for hand-worked cases and
 * general rules for generated ones. A layout is built from constraints, given spacing and margins,
 * then split; the horizontal table flattens the result through along() so a row can state it as x
 * and width pairs. Vertical splitting, output into a caller's vector and the 16-bit coordinate
 * edge have tests of their own. The generated test recomputes positions from the returned widths
 * instead of predicting the widths.
 */
#include "kelvo_term/layout.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kelvo_term {
namespace {

using C = Constraint;

// Position and size along the split direction.
using Spans = std::vector<std::pair<int, int>>;

Spans along(const std::vector<Rect>& rects) {
  Spans out;
  for (const Rect& r : rects) out.emplace_back(r.x, r.width);
  return out;
}

TEST(LayoutTest, HorizontalSplits) {
  struct Case {
    const char* name;
    std::vector<Constraint> constraints;
    // The four bare numbers in a table row are x, width, spacing and margin, in this order; a
    // field added between them would shift the meaning of the rows.
    std::uint16_t x;
    std::uint16_t width;
    std::uint16_t spacing;
    std::uint16_t margin;
    Spans expected;
  };
  // Rounding by example: 1/3 and 2/3 of 10 are 3.33 and 6.67, which round down to 3 and 6, and the
  // spare cell goes to the larger fraction, giving 3 and 7. Halves of 11 tie at 5.5, so the
  // earlier one gets 6. When space is short, percentages yield first, then lengths, then mins: 50%
  // beside a length of 8 in 10 cells is left with 2.
  const Case cases[] = {
      {"lengths that fit leave the rest empty", {C::length(5), C::length(3)}, 0, 10, 0, 0, {{0, 5}, {5, 3}}},
      {"fill takes what is left", {C::length(2), C::fill(), C::length(3)}, 0, 10, 0, 0, {{0, 2}, {2, 5}, {7, 3}}},
      {"fill by weight", {C::fill(1), C::fill(3)}, 0, 8, 0, 0, {{0, 2}, {2, 6}}},
      {"fill rounding goes to the earlier", {C::fill(), C::fill(), C::fill()}, 0, 10, 0, 0, {{0, 4}, {4, 3}, {7, 3}}},
      {"fill of weight 0 beside a weighted one", {C::fill(0), C::fill(1)}, 0, 6, 0, 0, {{0, 0}, {0, 6}}},
      {"min grows when there is no fill", {C::min(2), C::length(3)}, 0, 10, 0, 0, {{0, 7}, {7, 3}}},
      {"min stays put beside a fill", {C::min(2), C::fill()}, 0, 10, 0, 0, {{0, 2}, {2, 8}}},
      {"mins share the rest equally", {C::min(1), C::min(1)}, 0, 5, 0, 0, {{0, 3}, {3, 2}}},
      {"max never grows", {C::max(4), C::length(2)}, 0, 10, 0, 0, {{0, 4}, {4, 2}}},
      {"max shrinks to the space", {C::max(8)}, 0, 3, 0, 0, {{0, 3}}},
      {"halves of an odd width fill it", {C::percentage(50), C::percentage(50)}, 0, 11, 0, 0, {{0, 6}, {6, 5}}},
      {"percentage rounding goes to the fill", {C::percentage(50), C::fill()}, 0, 11, 0, 0, {{0, 5}, {5, 6}}},
      {"percentage over 100 is 100", {C::percentage(250)}, 0, 7, 0, 0, {{0, 7}}},
      {"thirds by ratio, rounding to the largest fraction", {C::ratio(1, 3), C::ratio(2, 3)}, 0, 10, 0, 0,
       {{0, 3}, {3, 7}}},
      {"ratio over 0 is nothing", {C::ratio(1, 0), C::length(2)}, 0, 5, 0, 0, {{0, 0}, {0, 2}}},
      {"over-constrained lengths shrink in proportion", {C::length(6), C::length(6)}, 0, 6, 0, 0, {{0, 3}, {3, 3}}},
      {"percentage gives way before length", {C::percentage(50), C::length(8)}, 0, 10, 0, 0, {{0, 2}, {2, 8}}},
      {"length gives way before min", {C::min(4), C::length(8)}, 0, 10, 0, 0, {{0, 4}, {4, 6}}},
      {"mins too big share the space", {C::min(8), C::min(8)}, 0, 10, 0, 0, {{0, 5}, {5, 5}}},
      {"zero width", {C::length(3), C::fill()}, 4, 0, 0, 0, {{4, 0}, {4, 0}}},
      {"no constraints", {}, 0, 10, 0, 0, {}},
      {"spacing between segments", {C::fill(), C::fill()}, 0, 10, 2, 0, {{0, 4}, {6, 4}}},
      {"spacing wider than the area", {C::length(1), C::length(1), C::length(1)}, 0, 6, 5, 0,
       {{0, 0}, {5, 0}, {6, 0}}},
      {"offset area and margin", {C::fill()}, 3, 10, 0, 1, {{4, 8}}},
      {"margin wider than half the area", {C::fill(), C::length(1)}, 0, 5, 0, 3, {{2, 0}, {2, 0}}},
  };
  for (const Case& c : cases) {
    Layout layout = Layout::horizontal(c.constraints);
    layout.spacing(c.spacing).margin(c.margin);
    auto rects = layout.split(Rect{c.x, 2, c.width, 4});
    EXPECT_EQ(along(rects), c.expected) << c.name;
    for (const Rect& r : rects) {
      // The cross axis is the whole (margined) height.
      EXPECT_EQ(r.y, 2 + std::min<int>(c.margin, 2)) << c.name;
      // The height is 4, so a margin of 2 or more uses it up; without the first branch, margin 3
      // would expect -2.
      EXPECT_EQ(r.height, c.margin >= 2 ? 0 : 4 - 2 * c.margin) << c.name;
    }
  }
}

TEST(LayoutTest, VerticalSplitKeepsColumnsAndReusesOutput) {
  // In 10 rows the fill gets 10 - 3 - 1 = 6. In 2 rows, lengths 3 and 1 scale to 1.5 and 0.5, and
  // the expected result gives the odd row to the earlier.
  Layout layout = Layout::vertical({C::fill(), C::length(3), C::length(1)});
  layout.horizontal_margin(2);
  // Starts with a stale entry, so the size check fails if split appends instead of replacing.
  std::vector<Rect> out{Rect{9, 9, 9, 9}};
  layout.split(Rect{1, 1, 20, 10}, out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], (Rect{3, 1, 16, 6}));
  EXPECT_EQ(out[1], (Rect{3, 7, 16, 3}));
  EXPECT_EQ(out[2], (Rect{3, 10, 16, 1}));
  // A terminal too short for the fixed rows: the later length gives way in
  // proportion, the fill gets nothing.
  EXPECT_EQ(layout.split(Rect{0, 0, 10, 2}),
            (std::vector<Rect>{Rect{2, 0, 6, 0}, Rect{2, 0, 6, 2}, Rect{2, 2, 6, 0}}));
}

TEST(LayoutTest, AreaAtThePlaneEdgeDoesNotWrap) {
  // 65530 + 100 would wrap to 94 in 16 bits. The area is cut at 65535 instead, which leaves 5
  // cells to share.
  auto rects = Layout::horizontal({C::fill(), C::fill()}).split(Rect{65530, 0, 100, 1});
  ASSERT_EQ(rects.size(), 2u);
  EXPECT_EQ(rects[0].x, 65530);
  EXPECT_EQ(rects[0].width + rects[1].width, 5);
  EXPECT_EQ(rects[1].right(), 65535);
}

// Random constraint sets: segments stay inside the area, in order, with the
// spacing between them, and use the whole space when a Fill or Min is there.
TEST(LayoutTest, RandomSplitsStayInsideAndInOrder) {
  std::uint32_t seed = 12345;
  auto next = [&](std::uint32_t bound) {
    // Unsigned overflow wraps by definition, and the high half is used because the low bits of
    // such a generator repeat quickly. The bound must not be 0.
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % bound;
  };
  for (int round = 0; round < 2000; ++round) {
    std::vector<Constraint> cs;
    std::size_t n = 1 + next(5);
    bool stretches = false;
    for (std::size_t i = 0; i < n; ++i) {
      auto v = static_cast<std::uint16_t>(next(30));
      switch (next(6)) {
        case 0: cs.push_back(C::length(v)); break;
        case 1: cs.push_back(C::min(v)); stretches = true; break;
        case 2: cs.push_back(C::max(v)); break;
        case 3: cs.push_back(C::percentage(static_cast<std::uint16_t>(next(120)))); break;
        case 4: cs.push_back(C::ratio(next(5), next(5))); break;
        // Weights run from 1 to 3, since a fill of weight 0 could leave space unused and break the
        // check on `used`.
        default: cs.push_back(C::fill(static_cast<std::uint16_t>(1 + next(3)))); stretches = true; break;
      }
    }
    auto width = static_cast<std::uint16_t>(next(60));
    auto spacing = static_cast<std::uint16_t>(next(4));
    Layout layout = Layout::horizontal(cs);
    layout.spacing(spacing);
    Rect area{7, 0, width, 1};
    auto rects = layout.split(area);
    ASSERT_EQ(rects.size(), n);
    EXPECT_EQ(rects, layout.split(area)) << "deterministic";
    std::uint32_t pos = area.x;
    std::uint32_t used = 0;
    for (std::size_t i = 0; i < n; ++i) {
      // Gaps are cut off at the area's end: width 6 with spacing 5 puts three segments at offsets
      // 0, 5 and 6.
      if (i > 0) pos = std::min<std::uint32_t>(area.right(), pos + spacing);
      EXPECT_EQ(rects[i].x, pos) << "round " << round << " segment " << i;
      EXPECT_LE(rects[i].right(), area.right()) << "round " << round;
      pos += rects[i].width;
      used += rects[i].width;
    }
    std::uint32_t gaps = std::uint32_t{spacing} * static_cast<std::uint32_t>(n - 1);
    // Tests before subtracting because the values are unsigned: width 6 with gaps of 10 must give
    // 0, not a huge number.
    std::uint32_t space = width > gaps ? width - gaps : 0;
    if (stretches) {
      EXPECT_EQ(used, space) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace kelvo_term
