/*
 * Converts between packed RGB numbers and float colours, measures brightness and contrast, and
 * resolves a terminal theme into window colours. A theme slot goes through term_color_rgb to a
 * packed number and then through rgb_hex to an opaque Rgba. Brightness decisions rest on
 * relative_luminance, which undoes the sRGB curve before weighting the channels.
 */
#include "kelvo_desktop/model/colors.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace kelvo_desktop::model {

namespace {

constexpr std::array<std::uint32_t, 16> kNamed = {0x181A20, 0xD96C78, 0x93BE88, 0xE6BD78, 0x729AD3, 0xB189C9,
                                                  0x79BCBA, 0xC4C8CF, 0x686F7B, 0xFF8793, 0xA8DE98, 0xFFD690,
                                                  0x9DBDF2, 0xD9A5EE, 0x9ADDDA, 0xF3F5F7};

double linear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }

}  // namespace

Rgba rgb_hex(std::uint32_t v) {
  return Rgba{static_cast<float>((v >> 16) & 0xFF) / 255.0F, static_cast<float>((v >> 8) & 0xFF) / 255.0F,
              static_cast<float>(v & 0xFF) / 255.0F, 1.0F};
}

std::uint32_t to_hex(const Rgba& c) {
  // Clamping comes before the conversion because a negative float or one above 1 would spill
  // outside its eight bits and corrupt the neighbouring channels.
  auto byte = [](float v) { return static_cast<std::uint32_t>(std::lround(std::clamp(v, 0.0F, 1.0F) * 255.0F)); };
  return (byte(c.r) << 16) | (byte(c.g) << 8) | byte(c.b);
}

Rgba over(const Rgba& top, float alpha, const Rgba& base) {
  return Rgba{alpha * top.r + (1 - alpha) * base.r, alpha * top.g + (1 - alpha) * base.g,
              alpha * top.b + (1 - alpha) * base.b, base.a};
}

double relative_luminance(const Rgba& c) {
  return 0.2126 * linear(c.r) + 0.7152 * linear(c.g) + 0.0722 * linear(c.b);
}

// The argument order does not matter; equal luminances give 1, and black against white gives 21.
double contrast(double a, double b) { return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05); }

// Picks black or white by which contrasts more with the background, the switch lying near
// luminance 0.179. light_ink is the ink for light backgrounds, not a light ink. It is tried
// unmixed first, then with 10 % more of the target each step up to 90 %; the pure target is the
// last resort and reaches about 4.58 even at the switch point.
Rgba readable_ink(const Rgba& background, const Rgba& dark_ink, const Rgba& light_ink) {
  const double l = relative_luminance(background);
  const bool black = (l + 0.05) / 0.05 > 1.05 / (l + 0.05);
  const Rgba target = black ? Rgba{0, 0, 0, 1} : Rgba{1, 1, 1, 1};
  const Rgba ink = black ? light_ink : dark_ink;
  for (int i = 0; i < 10; ++i) {
    const float w = 0.1F * static_cast<float>(i);
    Rgba candidate{target.r * w + ink.r * (1 - w), target.g * w + ink.g * (1 - w), target.b * w + ink.b * (1 - w),
                   ink.a};
    if (contrast(relative_luminance(candidate), l) >= 4.5) return candidate;
  }
  return target;
}

std::uint32_t term_color_rgb(const TermColor& color, std::uint32_t fallback) {
  if (std::holds_alternative<term_color::Reset>(color)) return fallback;
  if (const auto* n = std::get_if<term_color::Named>(&color)) return kNamed[n->index & 15];
  if (const auto* rgb = std::get_if<term_color::Rgb>(&color)) return rgb->rrggbb & 0xFFFFFF;
  const unsigned n = std::get<term_color::Indexed>(color).index;
  if (n < 16) return kNamed[n];
  // The 6x6x6 colour cube: 196 gives c = 180, hence levels 5, 0 and 0, or 0xFF0000. The greys
  // after it run from 0x080808 at 232 to 0xEEEEEE at 255.
  if (n <= 231) {
    static constexpr std::array<std::uint32_t, 6> kLevels = {0x00, 0x5F, 0x87, 0xAF, 0xD7, 0xFF};
    const unsigned c = n - 16;
    return (kLevels[c / 36] << 16) | (kLevels[(c / 6) % 6] << 8) | kLevels[c % 6];
  }
  const std::uint32_t grey = 8 + 10 * (n - 232);
  return (grey << 16) | (grey << 8) | grey;
}

ChromeColors chrome_colors(const std::optional<ThemeSlots>& theme) {
  if (!theme || !theme->theme_id || *theme->theme_id == "default") {
    return ChromeColors{rgb_hex(0x252422), rgb_hex(0x403E3A), rgb_hex(0x343330),
                        rgb_hex(0xF4F3EF), rgb_hex(0xEFEEEB), rgb_hex(0xAAA8A2)};
  }
  ChromeColors c;
  // Resolved before the other slots because the fallback for the selection's text depends on how
  // light the selection turns out.
  c.selection = rgb_hex(term_color_rgb(theme->selection_bg, 0x303842));
  const std::uint32_t on_selection = relative_luminance(c.selection) > 0.179 ? 0x101116 : 0xFFFFFF;
  c.background = rgb_hex(term_color_rgb(theme->background, 0x20242B));
  c.border = rgb_hex(term_color_rgb(theme->border, 0x363D45));
  c.selection_text = rgb_hex(term_color_rgb(theme->selection_fg, on_selection));
  c.text = rgb_hex(term_color_rgb(theme->text, 0xDDE2E8));
  c.muted = rgb_hex(term_color_rgb(theme->muted, 0xB3BAC5));
  return c;
}

Rgba accent_color(const std::optional<ThemeSlots>& theme, const ChromeColors& chrome) {
  if (!theme || !theme->theme_id || *theme->theme_id == "default") return chrome.text;
  return rgb_hex(term_color_rgb(theme->accent, 0xF38ACE));
}

}  // namespace kelvo_desktop::model
