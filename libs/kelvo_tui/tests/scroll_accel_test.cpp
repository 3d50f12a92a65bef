/*
 * Feeds timed wheel events to ScrollAccelState and checks how many lines each one scrolls. Tables
 * of events go through one helper, which moves a fake clock by each gap before the tick, so no
 * test waits on real time. The state carries over from event to event, so the order of a table's
 * rows matters and each case starts from a fresh state.
 */
#include "kelvo_tui/app/scroll_accel.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace kelvo_tui::app {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using D = ScrollDirection;

struct Wheel {
  nanoseconds after;  // since the previous event
  D direction;
  // Expected result of the tick, after rounding; the step behind it may be fractional.
  std::uint32_t lines;
};

// The state comes by reference so that a caller can inspect what the events left in it.
void run(ScrollAccelState& state, const std::vector<Wheel>& events, const char* name) {
  FakeClock clock;
  for (std::size_t i = 0; i < events.size(); ++i) {
    clock.advance(events[i].after);
    EXPECT_EQ(state.tick(events[i].direction, clock.now()), events[i].lines) << name << " event " << i;
  }
}

// An event inside the 160 ms window adds base * (1 - gap / 160) * 0.35 to the unrounded step. With
// base 3 and 10 ms gaps the steps are 3, 3.98, 4.97, 5.95, 6.94, then 7.2 from there on.
TEST(ScrollAccel, FastBurstsGrowTowardsTheCap) {
  struct Case {
    const char* name;
    std::vector<Wheel> events;
  } cases[] = {
      // 3 + 3 * 0.9375 * 0.35 = 3.98 on the second event; the cap 7.2 gives 7.
      {"steady burst",
       {{milliseconds(0), D::Down, 3},
        {milliseconds(10), D::Down, 4},
        {milliseconds(10), D::Down, 5},
        {milliseconds(10), D::Down, 6},
        {milliseconds(10), D::Down, 7},
        {milliseconds(10), D::Down, 7},
        {milliseconds(10), D::Down, 7},
        {milliseconds(10), D::Down, 7}}},
      {"direction change restarts",
       {{milliseconds(0), D::Down, 3}, {milliseconds(10), D::Down, 4}, {milliseconds(10), D::Up, 3}}},
      {"pause restarts",
       {{milliseconds(0), D::Up, 3}, {milliseconds(10), D::Up, 4}, {milliseconds(161), D::Up, 3}}},
      {"just past the window restarts",
       {{milliseconds(0), D::Up, 3}, {milliseconds(10), D::Up, 4}, {milliseconds(160) + nanoseconds(1), D::Up, 3}}},
      // Exactly 160 ms adds nothing but keeps the grown step.
      {"window edge keeps the step",
       {{milliseconds(0), D::Up, 3}, {milliseconds(0), D::Up, 4}, {milliseconds(160), D::Up, 4}}},
  };
  for (const auto& c : cases) {
    ScrollAccelState state;
    state.enabled = true;
    state.base_step = 3.0f;
    run(state, c.events, c.name);
  }
}

TEST(ScrollAccel, BaseStepRules) {
  // Off: the base step rounded, halves away from zero, at least 1; no state kept.
  struct Off {
    float base;
    std::uint32_t lines;
  } off[] = {{2.5f, 3}, {2.4f, 2}, {0.0f, 1}, {-4.0f, 1}, {std::nanf(""), 1},
             {std::numeric_limits<float>::infinity(), ScrollAccelState::kMaxLines}};
  for (const auto& c : off) {
    ScrollAccelState state;
    state.base_step = c.base;
    // The second event comes soon enough to accelerate if that were on: base 2.4 would reach about
    // 3.2 and give 3 instead of 2.
    run(state, {{milliseconds(0), D::Down, c.lines}, {milliseconds(5), D::Down, c.lines}}, "off");
    EXPECT_EQ(state.last_at, std::nullopt);
    EXPECT_EQ(state.last_direction, std::nullopt);
  }

  // On: a base below 1 or not a number counts as 1 (1 + 0.35 rounds to 1,
  // the cap 2.4 to 2); a huge base stays at the line cap.
  for (float base : {0.0f, -2.0f, 0.5f, std::nanf("")}) {
    ScrollAccelState state;
    state.enabled = true;
    state.base_step = base;
    // Zero gaps add the full 0.35: 1, 1.35, 1.7, 2.05, 2.4, 2.4. The 2 on the third event needs
    // the fraction kept; carrying the rounded 1 forward would never grow.
    run(state,
        {{milliseconds(0), D::Down, 1},
         {milliseconds(0), D::Down, 1},
         {milliseconds(0), D::Down, 2},
         {milliseconds(0), D::Down, 2},
         {milliseconds(0), D::Down, 2},
         {milliseconds(0), D::Down, 2}},
        "on, small base");
  }
  ScrollAccelState huge;
  huge.enabled = true;
  huge.base_step = std::numeric_limits<float>::infinity();
  // At 160 ms the growth factor is zero, and infinity times zero is NaN, so the second event shows
  // that the result still holds at the cap.
  run(huge, {{milliseconds(0), D::Down, ScrollAccelState::kMaxLines},
             {milliseconds(160), D::Down, ScrollAccelState::kMaxLines}},
      "on, huge base");
}

TEST(ScrollAccel, AnEventStampedBeforeThePreviousCountsAsImmediate) {
  ScrollAccelState state;
  state.enabled = true;
  state.base_step = 3.0f;
  FakeClock clock;
  clock.advance(milliseconds(50));
  const Instant later = clock.now();
  EXPECT_EQ(state.tick(D::Down, later), 3u);
  // The gap of -40 ms counts as zero; a restart would give 3.
  EXPECT_EQ(state.tick(D::Down, later - milliseconds(40)), 4u);  // 3 + 1.05
}

}  // namespace
}  // namespace kelvo_tui::app
