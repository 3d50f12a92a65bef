// How a project tab looks: its colour set from the window's chrome colours
// and the project's colour label (rims, fills and inks of the pill), the
// gleam that runs once along a newly selected tab, the badge at the tab's
// start, and the thin divider between tabs.
#pragma once

#include <optional>
#include <string>

#include "kelvo_desktop/model/colors.hpp"
#include "kelvo_desktop/model/color_labels.hpp"

namespace kelvo_desktop::model::tab_look {

struct Surface {
  Rgba rim_top;
  Rgba rim_bottom;
  Rgba fill_top;
  Rgba fill_bottom;
  Rgba ink;         // the tab's text
  Rgba second_ink;  // readable on the panel lightly tinted with text
  bool light = false;
  friend bool operator==(const Surface&, const Surface&) = default;
};
// The base is the chrome's selection colour, tinted by the label.
Surface surface(const ChromeColors& colors, std::optional<Label> label);
// What the badge must read against: the fill's bottom on a light tab, its
// top on a dark one.
Rgba badge_surface(const Surface& s);
// The inner layer's inset highlight: white at this opacity.
float inner_shine(const Surface& s);

// The selected tab's gleam at linear progress t of its 380 ms: strength
// 4t(1-t), and the band's left edge and width as fractions of the line.
inline constexpr int kGlintMillis = 380;
struct Glint {
  float strength = 0;
  float left = 0;
  float width = 0.42F;
};
Glint glint(float t);

enum class Glyph : std::uint8_t { None, Folder, Terminal };
struct Badge {
  std::optional<Rgba> background;
  std::optional<Rgba> gradient_bottom;  // with `background` as the top: a vertical gradient
  std::optional<Rgba> border;
  std::optional<std::string> count;  // shown instead of a glyph
  Glyph glyph = Glyph::None;
  Rgba content;  // the count's or glyph's colour
  float glyph_size = 14;
};
Badge badge(bool remote, std::optional<unsigned> count, const Rgba& ink, const Rgba& surface,
            std::optional<Label> label);

// The divider's colour: the given colour at opacity 0.18.
Rgba divider(const Rgba& color);

}  // namespace kelvo_desktop::model::tab_look
