// Window colours: RGBA values, the chrome palette derived from a tab's
// terminal theme, and the choice of a readable text colour over any
// background.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace kelvo_desktop::model {

struct Rgba {
  float r = 0;
  float g = 0;
  float b = 0;
  float a = 1;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

Rgba rgb_hex(std::uint32_t rrggbb);
std::uint32_t to_hex(const Rgba& c);  // rounded, alpha dropped
// `top` at opacity `alpha` laid over `base`; the result keeps base's alpha.
Rgba over(const Rgba& top, float alpha, const Rgba& base);
double relative_luminance(const Rgba& c);
double contrast(double a, double b);
// A text colour over `background` with a contrast of at least 4.5: the
// preferred ink mixed step by step towards black or white.
Rgba readable_ink(const Rgba& background, const Rgba& dark_ink, const Rgba& light_ink);

// A terminal theme colour.
namespace term_color {
struct Reset {};
struct Named {
  std::uint8_t index = 0;  // 0..15
};
struct Rgb {
  std::uint32_t rrggbb = 0;
};
struct Indexed {
  std::uint8_t index = 0;
};
}  // namespace term_color
using TermColor = std::variant<term_color::Reset, term_color::Named, term_color::Rgb, term_color::Indexed>;
std::uint32_t term_color_rgb(const TermColor& color, std::uint32_t fallback);

// The theme slots a tab's view carries.
struct ThemeSlots {
  std::optional<std::string> theme_id;
  TermColor background;
  TermColor border;
  TermColor selection_bg;
  TermColor selection_fg;
  TermColor text;
  TermColor muted;
  TermColor accent;
};

struct ChromeColors {
  Rgba background;
  Rgba border;
  Rgba selection;
  Rgba selection_text;
  Rgba text;
  Rgba muted;
  friend bool operator==(const ChromeColors&, const ChromeColors&) = default;
};
// The fixed warm-grey palette without a theme (or with "default"), else the
// theme's colours with their fallbacks.
ChromeColors chrome_colors(const std::optional<ThemeSlots>& theme);
// The conversation's accent (inline code, the selection, the caret, the
// chosen chip): the chrome's text colour without a theme (or with
// "default"), else the theme's accent, #F38ACE when it sets none.
Rgba accent_color(const std::optional<ThemeSlots>& theme, const ChromeColors& chrome);

}  // namespace kelvo_desktop::model
