#pragma once

#include <cstdint>

namespace kelvo_ui {

// RGBA, four floats in 0..1.
struct Rgba {
  float r = 0;
  float g = 0;
  float b = 0;
  float a = 0;
  friend bool operator==(const Rgba&, const Rgba&) = default;

  static Rgba hex(std::uint32_t rgb, float alpha = 1.0f) {
    return {static_cast<float>((rgb >> 16) & 0xff) / 255.0f, static_cast<float>((rgb >> 8) & 0xff) / 255.0f,
            static_cast<float>(rgb & 0xff) / 255.0f, alpha};
  }
  Rgba with_alpha(float alpha) const { return {r, g, b, alpha}; }
  Rgba scaled_alpha(float f) const { return {r, g, b, a * f}; }
  bool transparent() const { return a <= 0; }
};

inline constexpr Rgba kTransparent{0, 0, 0, 0};

// C at opacity a laid over B: each channel a*C + (1-a)*B, keeping B's alpha.
inline Rgba over(Rgba c, float a, Rgba base) {
  return {a * c.r + (1 - a) * base.r, a * c.g + (1 - a) * base.g, a * c.b + (1 - a) * base.b, base.a};
}

struct Hsla {
  float h = 0;  // 0..1
  float s = 0;
  float l = 0;
  float a = 0;
};

Hsla to_hsla(Rgba c);
Rgba to_rgba(Hsla c);

}  // namespace kelvo_ui
