/*
 * Maps an effort level id to its text and inks, converts between slider positions and level
 * indices, and computes one frame of the animated track. The functions keep no state, so a caller
 * passes in everything that matters, including the animation's progress. slider_index and
 * level_centre share the same inset travel and undo each other, so a change to one needs the same
 * change in the other.
 */
#include "kelvo_desktop/model/effort.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "kelvo_base/text.hpp"

namespace kelvo_desktop::model::effort {

namespace {

constexpr std::uint32_t kUltraDark = 0xB480FF;
constexpr std::uint32_t kUltraLight = 0x8138DF;

std::string capitalised(std::string_view id) {
  // An id that doesn't start with valid UTF-8 is returned untouched; the empty id has already been
  // answered by effort_name.
  const kelvo_base::Utf8Char c = kelvo_base::decode_utf8(id, 0);
  if (!c.valid) return std::string(id);
  std::string out;
  // utf8proc maps one character to one; "ß" becomes the two letters it is.
  if (c.value == U'\u00DF') {
    out = "SS";
  } else {
    kelvo_base::append_utf8(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c.value))));
  }
  // c.length counts bytes, so a multi-byte first character is replaced whole and the rest is
  // copied as it was.
  out.append(id.substr(c.length));
  return out;
}

Rgba opaque_mix(std::uint32_t base, std::uint32_t top, double alpha) {
  return over(rgb_hex(top), static_cast<float>(alpha), rgb_hex(base));
}

}  // namespace

std::string effort_name(std::string_view level) {
  if (level.empty()) return "Auto";
  if (level == "off" || level == "none") return "Off";
  if (level == "xhigh") return "Extra high";
  return capitalised(level);
}

Rgba effort_color(const ChromeColors& colors, std::string_view level) {
  if (level == "ultra") return readable_ink(colors.background, rgb_hex(kUltraDark), rgb_hex(kUltraLight));
  return readable_ink(colors.background, rgb_hex(0x58AAFF), rgb_hex(0x0054AD));
}

Rgba trigger_ink(const ChromeColors& colors, std::string_view level, const Rgba& background) {
  if (level == "ultra") return readable_ink(background, rgb_hex(kUltraDark), rgb_hex(kUltraLight));
  return readable_ink(background, colors.muted, colors.muted);
}

std::size_t displayed_index(std::optional<std::size_t> choice, std::optional<std::size_t> selected, std::size_t n) {
  const std::size_t index = choice.value_or(selected.value_or(0));
  // The test for 0 keeps n - 1 from wrapping around. With 3 levels a choice of 5 gives 2; with
  // none the result is 0, which displayed_level finds out of range and answers with the current
  // effort.
  return std::min(index, n == 0 ? 0 : n - 1);
}

std::string displayed_level(const std::vector<std::string>& levels, const std::string& current,
                            std::optional<std::size_t> choice, std::optional<std::size_t> selected) {
  const std::size_t i = displayed_index(choice, selected, levels.size());
  return i < levels.size() ? levels[i] : current;
}

std::size_t slider_index(float x, float left, float width, std::size_t n) {
  if (n < 2) return 0;
  // A slider narrower than the thumb's travel divides by 1, never by less.
  const float t = std::clamp((x - left - kThumbInset) / std::max(width - 2 * kThumbInset, 1.0F), 0.0F, 1.0F);
  // Rounds to the nearest level: with n = 5, left = 0 and width = 228 the travel is 200, so x =
  // 114 gives t = 0.5 and level 2.
  return static_cast<std::size_t>(std::lround(t * static_cast<float>(n - 1)));
}

float level_centre(std::size_t j, std::size_t n, float width) {
  if (n < 2) return kThumbInset;
  return kThumbInset + static_cast<float>(j) / static_cast<float>(n - 1) * (width - 2 * kThumbInset);
}

namespace track {

Paint paint(float x, float y, float w, float h, float t) {
  // Every wave below makes a whole number of turns while t goes from 0 to 1, so the last frame
  // runs into the first without a jump.
  const double theta = 2 * std::numbers::pi * t;
  const Rgba c1 = opaque_mix(0x1859F8, 0x5538FD, 0.5 + 0.45 * std::sin(theta));
  const Rgba c2 = opaque_mix(0x704AFF, 0xB23DFF, 0.5 + 0.45 * std::cos(theta));
  const Rgba c3 = opaque_mix(0x638AFF, 0xD584FF, 0.55 + 0.4 * std::sin(2 * theta));
  // The seam wanders between 21 % and 75 % of the width. Both segments have c3 there, so no edge
  // shows.
  const float w1 = std::round(w * static_cast<float>(0.48 + 0.27 * std::sin(theta)));
  Paint out;
  out.left = {x, y, w1, h, c1, c3, true};
  out.right = {x + w1, y, w - w1, h, c3, c2, false};
  if (w <= h) return out;
  out.sparkles.reserve(24);
  for (int k = 0; k < 24; ++k) {
    // Each sparkle crosses 2, 3 or 4 times per cycle; whole numbers are needed for the loop to
    // close.
    const double raw = 0.618034 * k + t * ((k % 3) + 2);
    const double p = raw - std::floor(raw);
    const double a = 2.4 * k + 2 * std::numbers::pi * p;
    // Zero at both ends of the crossing, which hides the jump from the left end back to the right.
    const double fade = std::sin(std::numbers::pi * p);
    Sparkle s;
    s.cx = x + h / 2 + (w - h) * static_cast<float>(1 - p);
    s.cy = y + h * static_cast<float>(0.5 + 0.21 * std::sin(1.73 * k) + 0.13 * std::sin(a));
    s.r = static_cast<float>(0.65 + 0.7 * std::abs(std::sin(1.31 * k)) * fade);
    s.brightness = static_cast<float>(std::sqrt(std::max(fade, 0.0)) * (0.64 + 0.28 * std::cos(2 * a)));
    out.sparkles.push_back(s);
  }
  return out;
}

}  // namespace track

}  // namespace kelvo_desktop::model::effort
