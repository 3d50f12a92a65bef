/*
 * Checks a slider's arithmetic from JSON properties to value, text and painted shapes. A Scale
 * built from the properties holds the range and step; pointer positions become fractions of the
 * track and then stepped values, while keys move from the current value. Bad properties fall back
 * to a usable scale, so the later functions can rely on a positive span and step.
 */
#include "kelvo_a2ui/inputs/slider.hpp"

#include <gtest/gtest.h>

namespace kelvo_a2ui::inputs::slider {
namespace {

using kelvo_base::parse_json;

Scale scale(const char* props) { return Scale::from(parse_json(props)); }

TEST(Slider, ScaleFromProps) {
  // A reversed range is dropped as a whole: both ends return to 0 and 100, not just the wrong one.
  Scale bad = scale(R"({"min":10,"max":5})");
  EXPECT_EQ(bad.min, 0);
  EXPECT_EQ(bad.max, 100);
  // The steps property divides the span, 100 / 4 = 25, and 0 acts like a single step of 100.
  // Fractional or negative counts are ignored and leave the step at 1.
  EXPECT_EQ(scale(R"({"steps":4})").step, 25);
  EXPECT_EQ(scale(R"({"steps":0})").step, 100);
  EXPECT_EQ(scale(R"({"steps":4.5})").step, 1);
  EXPECT_EQ(scale(R"({"steps":-3})").step, 1);
  EXPECT_EQ(scale(R"({"step":-1})").step, 1);
  EXPECT_EQ(scale(R"({"min":-1e308,"max":1e308})").max, 100);  // the span overflows
  // The step works out at 1e-306, tiny but still above zero.
  EXPECT_GT(scale(R"({"min":0,"max":1e-300,"steps":1000000})").step, 0);
}

TEST(Slider, ValuesFromFractionsAndKeys) {
  Scale quarters = scale(R"({"steps":4})");
  std::vector<double> seen;
  // The bound is a little over 1 because repeated additions of 0.05 can drift past it, and the
  // sweep has to reach the right end. Repeats are collapsed, so the list shows each value once and
  // in rising order.
  for (double f = 0; f <= 1.0001; f += 0.05) {
    double v = quarters.at(f);
    if (seen.empty() || seen.back() != v) seen.push_back(v);
  }
  EXPECT_EQ(seen, (std::vector<double>{0, 25, 50, 75, 100}));

  Scale tenths = scale(R"({"min":0,"max":1,"step":0.1})");
  // Exact comparison is deliberate: plain addition gives 0.30000000000000004 for 0.2 + 0.1, so the
  // result has to be tidied to the step's decimals.
  EXPECT_EQ(key_value(tenths, 0.2, Key::Right), 0.3);
  EXPECT_EQ(key_value(tenths, 0.3, Key::Left), 0.2);
  EXPECT_EQ(key_value(tenths, 1, Key::Right), 1);  // sent even when unchanged
  EXPECT_EQ(key_value(tenths, 0.5, Key::Home), 0);
  EXPECT_EQ(key_value(tenths, 0.5, Key::End), 1);

  Scale thirty = scale(R"({"step":30})");
  // A step of 30 does not divide 100. From 90 the next key press would reach 120 and stops at the
  // maximum, which lies off the 30-unit grid.
  EXPECT_EQ(key_value(thirty, 60, Key::Right), 90);
  EXPECT_EQ(key_value(thirty, 90, Key::Right), 100);
  EXPECT_EQ(thirty.at(0.99), 90);  // 100 only at the right end
  EXPECT_EQ(thirty.at(1), 100);

  // With the inset of 7 that painting uses, the rail would run from 17 to 217. Positions before or
  // beyond it, even outside the track, give the end values.
  Track track{10, 0, 214, 24, false};
  EXPECT_EQ(quarters.at(fraction_at(track, 12)), 0);
  EXPECT_EQ(quarters.at(fraction_at(track, 222)), 100);
  EXPECT_EQ(quarters.at(fraction_at(track, 500)), 100);
  EXPECT_EQ(key_from_name("pageup"), std::nullopt);
}

TEST(Slider, ShownValueTextAndPaint) {
  Scale s = scale("{}");
  // The shown value is held to the range but not rounded to the step, so 12.5 stays 12.5 with a
  // step of 1. The text "50" is not a number and shows the minimum.
  EXPECT_EQ(value_text(s, parse_json(R"({"value":150})")), "100");
  EXPECT_EQ(value_text(s, parse_json(R"({"value":"50"})")), "0");
  EXPECT_EQ(value_text(s, parse_json(R"({"value":50,"unit":"%"})")), "50%");
  EXPECT_EQ(value_text(s, parse_json(R"({"value":12.5})")), "12.5");
  Track track{0, 0, 114, 24, false};
  Paint p = paint(track, s, 100);
  // The rail loses 7 units at each side, 114 - 14 = 100, and is centred at (24 - 4) / 2 = 10. At
  // full value the 14-wide thumb is centred on the rail's end, 107, so its left edge is at 100.
  EXPECT_EQ(p.rail, (Rect{7, 10, 100, 4, 2}));
  EXPECT_EQ(p.fill.width, 100);
  EXPECT_EQ(p.thumb, (Rect{100, 5, 14, 14, 7}));
}

}  // namespace
}  // namespace kelvo_a2ui::inputs::slider
