#include "kelvo_ui/list.hpp"

#include <gtest/gtest.h>

namespace kelvo_ui {
namespace {

TEST(UniformList, VisibleRangeAndScrollToItem) {
  UniformListState s;
  s.set_metrics(500, 30, 100);
  EXPECT_EQ(s.visible_range(), (Range{0, 4}));
  struct Case {
    std::size_t item;
    ScrollStrategy strategy;
    float offset;
  };
  const Case cases[] = {
      {10, ScrollStrategy::Top, 300},
      {10, ScrollStrategy::Bottom, 230},
      {10, ScrollStrategy::Center, 265},
      {499, ScrollStrategy::Top, 500 * 30 - 100},  // clamped to the end
      {0, ScrollStrategy::Nearest, 0},
  };
  for (const auto& c : cases) {
    s.set_offset(0);
    s.scroll_to_item(c.item, c.strategy);
    EXPECT_FLOAT_EQ(s.offset(), c.offset) << c.item;
  }
  s.set_offset(300);
  s.scroll_to_item(11, ScrollStrategy::Nearest);  // already shown: no move
  EXPECT_FLOAT_EQ(s.offset(), 300);
  s.scroll_to_item(20, ScrollStrategy::Nearest);
  EXPECT_FLOAT_EQ(s.offset(), 21 * 30 - 100);
  EXPECT_EQ(s.visible_range(), (Range{17, 21}));
  EXPECT_FLOAT_EQ(s.item_top(17), 17 * 30 - 530.0f);
}

TEST(UniformList, PendingScrollWaitsForMetricsAndShrinkingListClamps) {
  UniformListState s;
  s.scroll_to_item(50, ScrollStrategy::Top);
  s.set_metrics(100, 30, 90);
  EXPECT_FLOAT_EQ(s.offset(), 1500);
  s.set_metrics(10, 30, 90);  // most rows went away
  EXPECT_FLOAT_EQ(s.offset(), 210);
  s.set_metrics(0, 30, 90);
  EXPECT_EQ(s.visible_range(), Range{});
}

// Row i is 10 * (i % 3 + 1) pixels high.
float height(std::size_t i) { return 10.0f * static_cast<float>(i % 3 + 1); }

TEST(MeasuredList, MeasuresOnlyWhatTheViewportNeeds) {
  ListState s(1000);
  std::vector<std::size_t> measured;
  auto rows = s.layout(45, [&](std::size_t i) {
    measured.push_back(i);
    return height(i);
  });
  ASSERT_EQ(rows.size(), 3u);  // rows of 10, 20 and 30 px cover 45
  EXPECT_EQ(rows[2].top, 30);
  EXPECT_EQ(measured.size(), 3u);
  // A second frame measures nothing again.
  measured.clear();
  s.layout(45, [&](std::size_t i) {
    measured.push_back(i);
    return height(i);
  });
  EXPECT_TRUE(measured.empty());
}

TEST(MeasuredList, FollowsTailAndKeepsPositionOnSpliceAbove) {
  ListState s(10);
  s.set_follow_tail(true);
  auto rows = s.layout(50, height);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back().index, 9u);
  EXPECT_FLOAT_EQ(rows.back().top + rows.back().height, 50);
  EXPECT_TRUE(s.at_tail());
  // Growing at the end keeps the tail shown.
  s.splice(10, 0, 2);
  rows = s.layout(50, height);
  EXPECT_EQ(rows.back().index, 11u);
  // Scrolling up leaves the tail; a splice above the viewport keeps the
  // same row on top.
  s.scroll_by(-25);
  rows = s.layout(50, height);
  EXPECT_FALSE(s.follow_tail());
  std::size_t top_item = s.position().item;
  s.splice(0, 0, 3);
  EXPECT_EQ(s.position().item, top_item + 3);
}

TEST(MeasuredList, ScrollToItemAndRemeasure) {
  ListState s(100);
  s.scroll_to_item(40, ScrollStrategy::Top);
  auto rows = s.layout(60, height);
  EXPECT_EQ(rows.front().index, 40u);
  EXPECT_EQ(rows.front().top, 0);
  s.scroll_to_item(60, ScrollStrategy::Bottom);
  rows = s.layout(60, height);
  EXPECT_EQ(rows.back().index, 60u);
  EXPECT_FLOAT_EQ(rows.back().top + rows.back().height, 60);
  // A row that grows is remeasured at the next frame.
  s.remeasure(60);
  rows = s.layout(60, [](std::size_t i) { return i == 60 ? 100.0f : height(i); });
  bool found = false;
  for (const auto& r : rows) found = found || (r.index == 60 && r.height == 100);
  EXPECT_TRUE(found);
  // Scrolling past either end stops there.
  s.scroll_by(-1e6f);
  rows = s.layout(60, height);
  EXPECT_EQ(s.position(), (ListState::Position{0, 0}));
  s.scroll_by(1e6f);
  rows = s.layout(60, height);
  EXPECT_EQ(rows.back().index, 99u);
  EXPECT_TRUE(s.at_tail());
}

}  // namespace
}  // namespace kelvo_ui
