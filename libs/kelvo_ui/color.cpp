/*
 * Converts colours between RGBA and HSLA, with hue as a fraction of a full turn and alpha passed
 * through unchanged.
 */
#include "kelvo_ui/color.hpp"

#include <algorithm>
#include <cmath>

namespace kelvo_ui {

Hsla to_hsla(Rgba c) {
  float mx = std::max({c.r, c.g, c.b});
  float mn = std::min({c.r, c.g, c.b});
  float l = (mx + mn) / 2;
  // Greys have no hue, and returning here keeps the divisor `d` from being zero.
  if (mx == mn) {
    return {0, 0, l, c.a};
  }
  float d = mx - mn;
  float s = l > 0.5f ? d / (2 - mx - mn) : d / (mx + mn);
  float h = 0;
  if (mx == c.r) {
    // Adding 6 keeps the hue positive: {1, 0, 0.5} gives 5.5, stored as about 0.917.
    h = (c.g - c.b) / d + (c.g < c.b ? 6.0f : 0.0f);
  } else if (mx == c.g) {
    h = (c.b - c.r) / d + 2;
  } else {
    h = (c.r - c.g) / d + 4;
  }
  return {h / 6, s, l, c.a};
}

namespace {
float hue_channel(float p, float q, float t) {
  // Callers shift the hue by at most a third, so one wrap is enough for hues in 0..1.
  if (t < 0) t += 1;
  if (t > 1) t -= 1;
  if (t < 1.0f / 6) return p + (q - p) * 6 * t;
  if (t < 0.5f) return q;
  if (t < 2.0f / 3) return p + (q - p) * (2.0f / 3 - t) * 6;
  return p;
}
}  // namespace

Rgba to_rgba(Hsla c) {
  if (c.s == 0) {
    return {c.l, c.l, c.l, c.a};
  }
  float q = c.l < 0.5f ? c.l * (1 + c.s) : c.l + c.s - c.l * c.s;
  float p = 2 * c.l - q;
  return {hue_channel(p, q, c.h + 1.0f / 3), hue_channel(p, q, c.h), hue_channel(p, q, c.h - 1.0f / 3), c.a};
}

}  // namespace kelvo_ui
