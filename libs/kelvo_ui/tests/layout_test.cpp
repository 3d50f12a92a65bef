/*
 * Checks the flex layout by building small trees by hand and comparing the computed boxes with
 * worked numbers. Children are added before their parent, because add takes the children's indices
 * and returns the new node's. One compute or compute_fit call on the root then places the whole
 * tree, and bounds reads each node's box in the root's coordinates, with any given origin
 * included.
 */
#include "kelvo_ui/layout.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace kelvo_ui {
namespace {

Style row() { return Style{}; }
Style col() {
  Style s;
  s.direction = FlexDirection::Column;
  return s;
}
Style fixed(float w, float h) {
  Style s;
  s.width = px(w);
  s.height = px(h);
  // Without this a row that is too narrow would shrink the box, and the expected positions would
  // no longer follow from w and h.
  s.shrink = 0;
  return s;
}

TEST(FlexLayout, RowDistributesGrowAndShrinkWithGapsAndPadding) {
  LayoutTree t;
  Style a = fixed(30, 30);
  Style b;
  b.grow = 1;
  Style c;
  c.grow = 2;
  int na = t.add(a, {});
  int nb = t.add(b, {});
  int nc = t.add(c, {});
  Style r = row();
  r.gap_x = 10;
  r.padding = Edges::all(5);
  int root = t.add(r, {na, nb, nc});
  t.compute(root, {200, 50});
  // 200 - 10 padding - 20 gaps - 30 fixed = 140 free, split 1:2.
  EXPECT_EQ(t.bounds(na), (Bounds{{5, 5}, {30, 30}}));
  // 5 of padding, 30 for the fixed box and a gap of 10 give 45.
  EXPECT_FLOAT_EQ(t.bounds(nb).origin.x, 45);
  EXPECT_NEAR(t.bounds(nb).size.width, 140.0f / 3, 0.01);
  EXPECT_NEAR(t.bounds(nc).size.width, 280.0f / 3, 0.01);
  EXPECT_NEAR(t.bounds(nc).right(), 195, 0.01);
}

TEST(FlexLayout, ShrinkIsWeightedByBasisAndStopsAtMinimum) {
  LayoutTree t;
  Style a;
  a.width = px(100);
  Style b;
  b.width = px(300);
  b.min_width = px(250);
  int na = t.add(a, {});
  int nb = t.add(b, {});
  int root = t.add(row(), {na, nb});
  t.compute(root, {300, 20});
  // b would shrink to 225 but is held at 250; a takes the rest of the cut.
  EXPECT_FLOAT_EQ(t.bounds(nb).size.width, 250);
  // The bases exceed the row by 100, which splits 25 to 75 by basis. The minimum lets b give up
  // only 50, so a gives the other 50.
  EXPECT_FLOAT_EQ(t.bounds(na).size.width, 50);
}

TEST(FlexLayout, JustifyAndAlignTable) {
  struct Case {
    Justify justify;
    Align align;
    float x0, x1, y0;
  };
  // The two boxes leave 60 px free across and 30 px down. SpaceAround gives each box 30, half of
  // it in front, so the first starts at 15; SpaceEvenly makes three gaps of 20.
  const Case cases[] = {
      {Justify::Start, Align::Start, 0, 20, 0},
      {Justify::End, Align::End, 60, 80, 30},
      {Justify::Center, Align::Center, 30, 50, 15},
      {Justify::SpaceBetween, Align::Start, 0, 80, 0},
      {Justify::SpaceAround, Align::Start, 15, 65, 0},
      {Justify::SpaceEvenly, Align::Start, 20, 60, 0},
  };
  for (const auto& c : cases) {
    LayoutTree t;
    int a = t.add(fixed(20, 10), {});
    int b = t.add(fixed(20, 10), {});
    Style r = row();
    r.justify = c.justify;
    r.align_items = c.align;
    int root = t.add(r, {a, b});
    t.compute(root, {100, 40});
    EXPECT_FLOAT_EQ(t.bounds(a).origin.x, c.x0) << static_cast<int>(c.justify);
    EXPECT_FLOAT_EQ(t.bounds(b).origin.x, c.x1) << static_cast<int>(c.justify);
    EXPECT_FLOAT_EQ(t.bounds(a).origin.y, c.y0) << static_cast<int>(c.align);
  }
}

TEST(FlexLayout, ColumnStretchesAndMeasuresLeavesAtTheirWidth) {
  LayoutTree t;
  // A leaf that wraps: 100 px of content per 20 px line.
  int leaf = t.add(Style{}, {}, [](std::optional<float> w, std::optional<float>, Size avail) {
    // The measure callback gets a width once one is settled, else falls back to the available one.
    // At 150 px it needs ceil(300 / 150) = 2 lines, so 40 px.
    float width = w ? *w : avail.width;
    float lines = std::ceil(300.0f / width);
    return Size{std::min(300.0f, width), lines * 20};
  });
  int header = t.add(fixed(10, 34), {});
  int root = t.add(col(), {header, leaf});
  t.compute(root, {150, 400});
  EXPECT_FLOAT_EQ(t.bounds(leaf).size.width, 150);
  EXPECT_FLOAT_EQ(t.bounds(leaf).size.height, 40);
  EXPECT_FLOAT_EQ(t.bounds(leaf).origin.y, 34);
  EXPECT_FLOAT_EQ(t.bounds(header).size.width, 10);  // its own width wins over stretch
}

TEST(FlexLayout, AbsoluteChildrenUseInsetsAgainstThePaddingBox) {
  LayoutTree t;
  Style cover;
  cover.position = Position::Absolute;
  cover.inset = EdgesOf<Length>::all(px(0));
  Style corner = fixed(10, 10);
  corner.position = Position::Absolute;
  corner.inset.right = px(2);
  corner.inset.bottom = px(3);
  Style flow = fixed(40, 40);
  int nc = t.add(cover, {});
  int nk = t.add(corner, {});
  int nf = t.add(flow, {});
  Style r = row();
  r.width = px(100);
  r.height = px(50);
  r.padding = Edges::all(4);
  r.border = Edges::all(1);
  int root = t.add(r, {nc, nk, nf});
  t.compute(root, {500, 500}, {10, 20});
  // The padding box is the 100 by 50 box less its 1 px border on each side, so 98 by 48 starting
  // at (11, 21). The 4 px of padding does not move it.
  EXPECT_EQ(t.bounds(nc), (Bounds{{11, 21}, {98, 48}}));
  EXPECT_EQ(t.bounds(nk), (Bounds{{10 + 100 - 1 - 2 - 10, 20 + 50 - 1 - 3 - 10}, {10, 10}}));
  EXPECT_EQ(t.bounds(nf).origin, (Point{15, 25}));  // absolute children take no room
}

TEST(FlexLayout, AutoMarginsFractionsAndHiddenChildren) {
  LayoutTree t;
  Style pushed = fixed(20, 10);
  pushed.margin.left = auto_length();
  Style half;
  half.width = relative(0.5f);
  Style gone = fixed(50, 50);
  gone.display = Display::None;
  int nh = t.add(half, {});
  int ng = t.add(gone, {});
  int np = t.add(pushed, {});
  int root = t.add(row(), {nh, ng, np});
  t.compute(root, {200, 10});
  EXPECT_FLOAT_EQ(t.bounds(nh).size.width, 100);
  // The hidden child takes no room, so the auto margin absorbs 200 - 100 - 20 = 80 px and pushes
  // the box to the right edge.
  EXPECT_FLOAT_EQ(t.bounds(np).origin.x, 180);
  EXPECT_EQ(t.bounds(ng), Bounds{});
}

TEST(FlexLayout, FitSizesTheRootToItsContent) {
  LayoutTree t;
  int a = t.add(fixed(30, 12), {});
  int b = t.add(fixed(50, 20), {});
  Style r = row();
  r.padding = Edges::all(8);
  r.gap_x = 4;
  int root = t.add(r, {a, b});
  Size s = t.compute_fit(root, {800, 600}, {5, 5});
  // The height is the taller child plus the padding on both sides: 8 + 20 + 8 = 36, well below the
  // 600 available.
  EXPECT_EQ(s, (Size{8 + 30 + 4 + 50 + 8, 36}));
  EXPECT_EQ(t.bounds(b).origin, (Point{5 + 8 + 34, 13}));
}

}  // namespace
}  // namespace kelvo_ui
