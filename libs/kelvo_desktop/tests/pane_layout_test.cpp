#include "kelvo_desktop/model/pane_layout.hpp"

#include <gtest/gtest.h>

#include "kelvo_base/json_record.hpp"

namespace kelvo_desktop::model {
namespace {

std::string text(const Layout& l) { return kelvo_base::to_json_string(l); }

struct Placed {
  std::vector<PlacedPane> panes;
  std::vector<PlacedDivider> dividers;
};
Placed place(const Layout& l, Rect area) {
  Placed p;
  std::vector<bool> path;
  l.place(area, path, p.panes, p.dividers);
  EXPECT_TRUE(path.empty());
  return p;
}

TEST(PaneLayout, SplitReplaceAndRefusals) {
  Layout l(1);
  l.split(1, 2, Split::Right);
  EXPECT_EQ(text(l), R"({"Pair":{"direction":"Right","fraction":0.5,"children":[{"Leaf":1},{"Leaf":2}]}})");
  const Layout before = l;
  l.split(1, 2, Split::Down);  // new id present
  l.split(9, 3, Split::Down);  // target absent
  l.replace(1, 2);             // new id present
  l.replace(9, 3);             // old id absent
  EXPECT_EQ(l, before);
  l.replace(2, 5);
  EXPECT_EQ(l.ids(), (std::vector<std::uint64_t>{1, 5}));
  EXPECT_TRUE(l.contains(5));
  EXPECT_FALSE(l.contains(2));
}

TEST(PaneLayout, RemoveFocusesThePaneThatLayNextToIt) {
  // 1 | (2 / 3): removing 1 focuses the first leaf of the second subtree.
  Layout a = Layout::pair(Split::Right, 0.5F, Layout(1), Layout::pair(Split::Down, 0.5F, Layout(2), Layout(3)));
  auto [removed, focus] = a.remove(1);
  EXPECT_TRUE(removed);
  EXPECT_EQ(focus, 2U);
  EXPECT_EQ(a.ids(), (std::vector<std::uint64_t>{2, 3}));
  // (1 / 2) | 3: removing 3 focuses the last leaf of the first subtree.
  Layout b = Layout::pair(Split::Right, 0.5F, Layout::pair(Split::Down, 0.5F, Layout(1), Layout(2)), Layout(3));
  auto [removed_b, focus_b] = b.remove(3);
  EXPECT_TRUE(removed_b);
  EXPECT_EQ(focus_b, 2U);
  // A nested leaf and an absent one.
  auto nested = a.remove(3);
  EXPECT_EQ(nested.second, 2U);
  EXPECT_TRUE(a.is_leaf());
  auto last = a.remove(2);
  EXPECT_FALSE(last.first);
  EXPECT_EQ(a, Layout(2));
}

TEST(PaneLayout, Minimums) {
  Layout stack = Layout::pair(Split::Down, 0.5F, Layout(1), Layout::pair(Split::Down, 0.5F, Layout(2), Layout(3)));
  EXPECT_EQ(stack.minimum(Split::Down), 674.0F);
  Layout mixed = Layout::pair(Split::Down, 0.5F, Layout(1), Layout::pair(Split::Right, 0.5F, Layout(2), Layout(3)));
  EXPECT_EQ(mixed.minimum(Split::Right), 647.0F);
  EXPECT_EQ(mixed.minimum(Split::Down), 447.0F);
}

TEST(PaneLayout, PlacementSharesTooSmallAreasByTheMinimaAndClampsOthers) {
  struct Case {
    float width;
    float fraction;
    float first;
    float second;
  };
  const Case cases[] = {
      {600, 0.5F, 297, 296},    // below 647: by the minima
      {1000, 0.5F, 497, 496},   // 993 available: 496.5 rounds away from zero
      {1000, 0.1F, 320, 673},   // clamped to the first minimum
      {1000, 0.95F, 673, 320},  // clamped to leave the second its minimum
      {3, 0.5F, 0, 0},          // thinner than a divider
  };
  for (const Case& c : cases) {
    Layout l = Layout::pair(Split::Right, c.fraction, Layout(1), Layout(2));
    Placed p = place(l, {10, 48, c.width, 500});
    ASSERT_EQ(p.panes.size(), 2U);
    EXPECT_EQ(p.panes[0].rect, (Rect{10, 48, c.first, 500})) << c.width;
    const float gap = std::min(c.width, kDividerThickness);
    EXPECT_EQ(p.panes[1].rect, (Rect{10 + c.first + gap, 48, c.second, 500})) << c.width;
    ASSERT_EQ(p.dividers.size(), 1U);
    EXPECT_EQ(p.dividers[0].rect, (Rect{10 + c.first, 48, gap, 500}));
    EXPECT_TRUE(p.dividers[0].path.empty());
  }
}

TEST(PaneLayout, DividersComeInPreOrderWithTheirPaths) {
  Layout l = Layout::pair(Split::Right, 0.5F, Layout::pair(Split::Down, 0.5F, Layout(1), Layout(2)),
                          Layout::pair(Split::Down, 0.5F, Layout(3), Layout(4)));
  Placed p = place(l, {0, 0, 1400, 900});
  ASSERT_EQ(p.dividers.size(), 3U);
  EXPECT_EQ(p.dividers[0].path, std::vector<bool>{});
  EXPECT_EQ(p.dividers[1].path, std::vector<bool>{false});
  EXPECT_EQ(p.dividers[2].path, std::vector<bool>{true});
  EXPECT_EQ(p.dividers[1].direction, Split::Down);
  std::vector<std::uint64_t> order;
  for (const auto& pane : p.panes) order.push_back(pane.id);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(p.panes[3].rect, (Rect{704, 454, 696, 446}));  // 1393 and 893 available
}

TEST(PaneLayout, ResizeFollowsThePointerWithinTheMinima) {
  Layout l = Layout::pair(Split::Right, 0.5F, Layout(1), Layout(2));
  l.resize({}, 503.5F, 0, 1007, 500);  // centre at 503.5: first 500 of 1000
  EXPECT_FLOAT_EQ(l.fraction(), 0.5F);
  l.resize({}, 5000, 0, 1007, 500);  // beyond the end: 1000 - 320
  EXPECT_FLOAT_EQ(l.fraction(), 0.68F);
  l.resize({}, -50, 0, 1007, 500);
  EXPECT_FLOAT_EQ(l.fraction(), 0.32F);
  const Layout before = l;
  l.resize({}, std::numeric_limits<float>::quiet_NaN(), 0, 1007, 500);
  l.resize({true}, 10, 0, 1007, 500);  // the path ends at a leaf
  l.resize({}, 10, 0, 5, 500);         // nothing available
  EXPECT_EQ(l, before);

  // A nested split is resized inside its own rectangle.
  Layout n = Layout::pair(Split::Right, 0.5F, Layout(1), Layout::pair(Split::Down, 0.5F, Layout(2), Layout(3)));
  n.resize({true}, 900, 48 + 3.5F + 300, 1407, 1007);
  EXPECT_FLOAT_EQ(n.second().fraction(), 348.0F / 1000.0F);
}

TEST(PaneLayout, MapLeavesCollapsesAndRenumberingDropsRepeats) {
  Layout l = Layout::pair(Split::Right, 0.3F, Layout(10), Layout::pair(Split::Down, 0.6F, Layout(11), Layout(12)));
  auto dropped = l.map_leaves([](std::uint64_t id) -> std::optional<std::uint64_t> {
    if (id == 11) return std::nullopt;
    return id - 10;
  });
  ASSERT_TRUE(dropped);
  EXPECT_EQ(*dropped, Layout::pair(Split::Right, 0.3F, Layout(0), Layout(2)));
  EXPECT_FALSE(l.map_leaves([](std::uint64_t) { return std::optional<std::uint64_t>(); }));

  auto saved = renumber_for_save(l, [](std::uint64_t) { return std::optional<std::uint64_t>(4); });
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, Layout(4));  // the later leaves repeat index 4 and go
}

TEST(PaneNeighbor, DirectionsAcrossAGrid) {
  // Three side by side: 1 | 2 | 3.
  const std::vector<PlacedPane> row = {
      {1, {0, 0, 300, 500}}, {2, {307, 0, 300, 500}}, {3, {614, 0, 300, 500}}};
  EXPECT_EQ(pane_neighbor(row, 2, "left"), 1U);
  EXPECT_EQ(pane_neighbor(row, 2, "right"), 3U);
  EXPECT_EQ(pane_neighbor(row, 2, "up"), std::nullopt);
  EXPECT_EQ(pane_neighbor(row, 2, "down"), std::nullopt);
  EXPECT_EQ(pane_neighbor(row, 9, "left"), std::nullopt);

  // 1 on the left, 2 above 3 on the right; 1's centre (y 150) lies in 2.
  const std::vector<PlacedPane> right = {
      {1, {0, 0, 300, 300}}, {2, {307, 0, 300, 200}}, {3, {307, 207, 300, 300}}};
  EXPECT_EQ(pane_neighbor(right, 1, "right"), 2U);
  const std::vector<PlacedPane> between = {
      {1, {0, 100, 300, 200}}, {2, {307, 0, 300, 180}}, {3, {307, 240, 300, 300}}};
  // 1's centre is y 200: 2 ends at 180 (20 away), 3 starts at 240 (40 away).
  EXPECT_EQ(pane_neighbor(between, 1, "right"), 2U);
  // Any other direction name acts as "up".
  const std::vector<PlacedPane> stack = {{1, {0, 0, 300, 200}}, {2, {0, 207, 300, 200}}};
  EXPECT_EQ(pane_neighbor(stack, 2, "sideways"), 1U);
  EXPECT_EQ(pane_neighbor(stack, 1, "down"), 2U);
}

}  // namespace
}  // namespace kelvo_desktop::model
