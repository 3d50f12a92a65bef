/*
 * Computes the sheen as up to six linear pieces around a moving clear band, and packs colours into
 * integer keys. `stretches` takes the band's half-width from `band`, places its centre and samples
 * the strength at seven points.
 */
#include "kelvo_desktop/conversation/activity.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace kelvo_desktop::conversation::activity {

float band(float width) { return std::clamp(0.36F * width, 22.0F, 76.0F); }

std::vector<Stretch> stretches(float width, float progress) {
  std::vector<Stretch> out;
  // Written as a negation so that a NaN width is refused too.
  if (!(width > 0)) return out;
  const float b = band(width);
  const float t = std::min(progress / 0.84F, 1.0F);
  // The centre runs from -b to width + b, out of sight at both ends: for width 100, b is 36 and c
  // goes from -36 to 136.
  const float c = (width + 2 * b) * t - b;
  auto strength = [&](float x) {
    const float g = std::min(std::abs(x - c) / b, 1.0F);
    return kStrength * g * g * (3 - 2 * g);
  };
  auto inside = [&](float x) { return std::clamp(x, 0.0F, width); };
  // Points outside the label collapse onto its edge, and the loop drops the zero-length pieces.
  const std::array<float, 7> xs{0,
                                inside(c - b),
                                inside(c - 0.35F * b),
                                inside(c),
                                inside(c + 0.35F * b),
                                inside(c + b),
                                width};
  for (std::size_t j = 0; j + 1 < xs.size(); ++j) {
    if (xs[j + 1] > xs[j]) out.push_back({xs[j], xs[j + 1], strength(xs[j]), strength(xs[j + 1])});
  }
  return out;
}

std::uint32_t packed(float r, float g, float b, float a) {
  auto byte = [](float v) { return static_cast<std::uint32_t>(std::clamp(v, 0.0F, 1.0F) * 255.0F); };
  return byte(r) << 24 | byte(g) << 16 | byte(b) << 8 | byte(a);
}

}  // namespace kelvo_desktop::conversation::activity
