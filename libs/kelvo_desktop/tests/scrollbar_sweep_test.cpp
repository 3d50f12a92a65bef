#include <gtest/gtest.h>

#include "kelvo_desktop/composer/composer.hpp"
#include "kelvo_desktop/conversation/activity.hpp"
#include "kelvo_desktop/conversation/scrollbar.hpp"

namespace kelvo_desktop::conversation {
namespace {

TEST(HistoryScrollbar, TrackAndThumbFollowTheBarAndTheContent) {
  struct Case {
    float bar, viewport, max;
    std::optional<std::pair<float, float>> length_thumb;
  } cases[] = {
      {200, 100, 200, std::pair{189.0F, 63.0F}},   // content three viewports long
      {40, 100, 10000, std::pair{29.0F, 14.5F}},   // the least thumb: min(length / 2, 26)
      {400, 100, 100000, std::pair{389.0F, 26.0F}},
      {200, 100, 0, std::nullopt},                 // nothing to scroll
      {200, 0, 100, std::nullopt},                 // no viewport
      {13, 100, 100, std::nullopt},                // a track of 2 px
  };
  for (const auto& c : cases) {
    const auto t = scrollbar::read(c.bar, c.viewport, c.max);
    ASSERT_EQ(t.has_value(), c.length_thumb.has_value()) << c.bar << " " << c.max;
    if (!t) continue;
    EXPECT_FLOAT_EQ(t->length, c.length_thumb->first);
    EXPECT_FLOAT_EQ(t->thumb, c.length_thumb->second);
  }
}

TEST(HistoryScrollbar, PositionPressDragAndSteps) {
  const auto t = *scrollbar::read(200, 100, 200);  // length 189, thumb 63
  EXPECT_FLOAT_EQ(scrollbar::position(t, std::nullopt, true, 0), 1);
  EXPECT_EQ(scrollbar::percent(scrollbar::position(t, std::nullopt, true, 0)), 100);
  EXPECT_FLOAT_EQ(scrollbar::position(t, std::nullopt, false, 50), 0.25F);
  EXPECT_FLOAT_EQ(scrollbar::position(t, 0.7F, true, 0), 0.7F);  // a drag wins
  EXPECT_FLOAT_EQ(scrollbar::position(std::nullopt, std::nullopt, true, 0), 0);
  // Inside the thumb (top 3 at position 0): the grab point kept, no jump.
  auto inside = scrollbar::press(t, 3 + 63 * 0.25F, 0);
  EXPECT_FLOAT_EQ(inside.grab, 0.25F);
  EXPECT_FALSE(inside.jump);
  // Below it: the thumb's middle lands under the pointer.
  auto below = scrollbar::press(t, 3 + 126.0F / 2 + 63.0F / 2, 0);
  EXPECT_FLOAT_EQ(below.grab, 0.5F);
  ASSERT_TRUE(below.jump);
  EXPECT_FLOAT_EQ(*below.jump, 0.5F);
  EXPECT_FLOAT_EQ(scrollbar::drag(t, 1000, 0.5F), 1);
  EXPECT_FLOAT_EQ(scrollbar::drag(t, -50, 0.5F), 0);
  EXPECT_FLOAT_EQ(scrollbar::step(0.995F, true), 1);
  EXPECT_FLOAT_EQ(scrollbar::step(0.005F, false), 0);
  // The badge stays inside the viewport; at top 0 when it is short.
  EXPECT_FLOAT_EQ(scrollbar::badge_top(t, 1, 150), 68);
  EXPECT_FLOAT_EQ(scrollbar::badge_top(t, 1, 60), 0);
}

TEST(HistoryScrollbar, TheSmallThumbShowsOnlyWhenSomethingScrolls) {
  EXPECT_FALSE(scrollbar::small_thumb(100, 100, 0, 0));
  const auto longest = scrollbar::small_thumb(100, 100, 100000, 100000);
  ASSERT_TRUE(longest);
  EXPECT_FLOAT_EQ(longest->height, 20);
  EXPECT_FLOAT_EQ(longest->top, 80);
  const auto half = scrollbar::small_thumb(100, 100, 100, 50);
  ASSERT_TRUE(half);
  EXPECT_FLOAT_EQ(half->height, 50);
  EXPECT_FLOAT_EQ(half->top, 25);
}

TEST(ActivitySweep, BandAndStretchesAcrossTheCycle) {
  EXPECT_FLOAT_EQ(activity::band(50), 22);
  EXPECT_FLOAT_EQ(activity::band(100), 36);
  EXPECT_FLOAT_EQ(activity::band(300), 76);
  EXPECT_TRUE(activity::stretches(0, 0.5F).empty());
  // At the start the band waits left of the label: tinted at full strength all over.
  const auto start = activity::stretches(100, 0);
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0], (activity::Stretch{0, 100, activity::kStrength, activity::kStrength}));
  // From 84% on it rests beyond the right edge.
  EXPECT_EQ(activity::stretches(100, 0.84F), start);
  EXPECT_EQ(activity::stretches(100, 0.99F), start);
  // Midway: six stretches, clear at the centre, full strength a band away.
  const auto mid = activity::stretches(100, 0.42F);
  ASSERT_EQ(mid.size(), 6u);
  const float c = (100 + 2 * 36) * 0.5F - 36;
  EXPECT_FLOAT_EQ(mid[2].x1, c);
  EXPECT_FLOAT_EQ(mid[2].a1, 0);
  EXPECT_FLOAT_EQ(mid[0].a0, activity::kStrength);
  EXPECT_FLOAT_EQ(mid[5].x1, 100);
  for (std::size_t i = 0; i + 1 < mid.size(); ++i) EXPECT_FLOAT_EQ(mid[i].x1, mid[i + 1].x0);
  EXPECT_EQ(activity::packed(1, 0.5F, 0, 1), 0xFF7F00FFu);
}

}  // namespace
}  // namespace kelvo_desktop::conversation
