/*
 * Turns slider properties into a usable range and converts between pointer positions, keys, values
 * and painted rectangles. Scale::from comes first, because the other functions divide by its range
 * and step without testing them again. Pointer fractions and key steps both end in Scale::at,
 * which snaps to the step grid.
 */
#include "kelvo_a2ui/inputs/slider.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kelvo_a2ui/inputs/input.hpp"
#include "kelvo_a2ui/json_text.hpp"

namespace kelvo_a2ui::inputs::slider {

Scale Scale::from(const Json& props) {
  Scale s;
  std::optional<double> min = number(props, "min");
  std::optional<double> max = number(props, "max");
  double lo = min.value_or(0);
  double hi = max.value_or(100);
  // Written as a negation so that NaN fails too. Both ends are replaced together: a "min" of 200
  // without "max" meets the default 100 and gives 0..100.
  if (!(lo < hi) || !std::isfinite(hi - lo)) {
    lo = 0;
    hi = 100;
  }
  s.min = lo;
  s.max = hi;
  double steps = 100;
  if (const Json* v = props.find("steps"); v && v->is_integer()) {
    if (std::optional<std::uint64_t> n = v->as_u64()) steps = static_cast<double>(std::clamp<std::uint64_t>(*n, 1, 1'000'000));
  }
  std::optional<double> step = number(props, "step");
  bool usable = step && *step > 0 && std::isfinite((hi - lo) / *step);
  s.step = usable ? *step : (hi - lo) / steps;
  // A tiny range divided by many steps can underflow to 0, and Scale::at divides by the step.
  s.step = std::max(s.step, std::numeric_limits<double>::min());
  return s;
}

double Scale::at(double fraction) const {
  if (fraction >= 1) return max;
  if (fraction <= 0) return min;
  // With 0..100 and step 30, fraction 0.5 gives round(50 / 30) = 2 steps, so 60. The right end
  // still returns 100, although it is off the grid.
  double v = min + step * std::round(fraction * (max - min) / step);
  // Removes binary noise: 3 * 0.1 becomes 0.3 again. Skipped where the multiplication would
  // overflow.
  if (std::isfinite(v * 1e10)) v = std::round(v * 1e10) / 1e10;
  return std::clamp(v, min, max);
}

double shown_value(const Scale& scale, const Json& props) {
  return std::clamp(number(props, "value").value_or(scale.min), scale.min, scale.max);
}

std::string value_text(const Scale& scale, const Json& props) {
  std::string out = json_text::plain_decimal(shown_value(scale, props));
  if (const std::string* unit = text(props, "unit")) out += *unit;
  return out;
}

double fraction_at(const Track& track, double x) {
  // The thumb's centre travels from 7 px inside the left edge to 7 px inside the right. The lower
  // bound of 1 avoids dividing by zero on a narrow track.
  return (x - track.left - 7) / std::max(static_cast<double>(track.width) - 14, 1.0);
}

std::optional<Key> key_from_name(std::string_view name) {
  if (name == "right") return Key::Right;
  if (name == "up") return Key::Up;
  if (name == "left") return Key::Left;
  if (name == "down") return Key::Down;
  if (name == "home") return Key::Home;
  if (name == "end") return Key::End;
  return std::nullopt;
}

double key_value(const Scale& scale, double shown, Key key) {
  double range = scale.max - scale.min;
  switch (key) {
    case Key::Right:
    // A value off the grid is snapped as well: with step 10, 43 goes right to 50 and left to 30.
    case Key::Up: return scale.at((shown - scale.min + scale.step) / range);
    case Key::Left:
    case Key::Down: return scale.at((shown - scale.min - scale.step) / range);
    case Key::Home: return scale.min;
    case Key::End: return scale.max;
  }
  return shown;
}

Paint paint(const Track& track, const Scale& scale, double shown) {
  Paint p;
  float rail_width = std::max(track.width - 14, 0.0f);
  float mid = track.top + track.height / 2;
  p.rail = Rect{track.left + 7, mid - 2, rail_width, 4, 2};
  auto fill = static_cast<float>(rail_width * (shown - scale.min) / (scale.max - scale.min));
  p.fill = Rect{track.left + 7, mid - 2, fill, 4, 2};
  // Its left edge lies 7 px before the end of the fill, which puts its centre exactly there.
  p.thumb = Rect{track.left + fill, mid - 7, 14, 14, 7};
  return p;
}

}  // namespace kelvo_a2ui::inputs::slider
