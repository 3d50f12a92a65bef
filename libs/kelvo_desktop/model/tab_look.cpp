/*
 * Works out a tab's colours, badge and gleam as pure functions of their arguments. surface()
 * decides once whether the tab counts as light, and badge_surface and inner_shine follow that
 * flag, so the parts agree on one tab.
 */
#include "kelvo_desktop/model/tab_look.hpp"

#include <algorithm>

namespace kelvo_desktop::model::tab_look {

namespace {

constexpr std::uint32_t kTabCream = 0xFFF9ED;
const Rgba kTabBlack{0, 0, 0, 1};

// Scales the opacity the colour already has: 0.5 at 0.18 becomes 0.09.
Rgba tab_alpha(Rgba c, float a) {
  c.a *= a;
  return c;
}

}  // namespace

Surface surface(const ChromeColors& colors, std::optional<Label> label) {
  Rgba base = colors.selection;
  if (label) base = over(label_color(*label, relative_luminance(base) > 0.45), 0.14F, base);
  Surface s;
  s.light = relative_luminance(base) > 0.179;
  const Rgba cream = rgb_hex(kTabCream);
  Rgba reference;
  if (s.light) {
    s.rim_top = over(kTabBlack, 0.13F, base);
    s.rim_bottom = over(kTabBlack, 0.28F, base);
    s.fill_top = over(cream, 0.44F, base);
    s.fill_bottom = over(kTabBlack, 0.025F, base);
    // Blending can push a fill across the 0.179 limit that chose this branch. Both fills then fall
    // back to the base, so the ink still suits the whole tab.
    if (relative_luminance(s.fill_bottom) <= 0.179) s.fill_top = s.fill_bottom = base;
    // The ink is tested against the darker end here and the lighter end below, the harder case for
    // each.
    reference = s.fill_bottom;
  } else {
    s.rim_top = over(cream, 0.39F, base);
    s.rim_bottom = over(cream, 0.15F, base);
    s.fill_top = over(cream, 0.115F, base);
    s.fill_bottom = over(cream, 0.045F, base);
    if (relative_luminance(s.fill_top) > 0.179) s.fill_top = s.fill_bottom = base;
    reference = s.fill_top;
  }
  s.ink = readable_ink(reference, colors.selection_text, colors.selection_text);
  s.second_ink = readable_ink(over(colors.text, 0.05F, colors.background), colors.text, colors.text);
  return s;
}

Rgba badge_surface(const Surface& s) { return s.light ? s.fill_bottom : s.fill_top; }

float inner_shine(const Surface& s) { return s.light ? 0.85F : 0.14F; }

Glint glint(float t) {
  t = std::clamp(t, 0.0F, 1.0F);
  Glint g;
  // Zero at both ends and full at t = 0.5. At t = 1 the left edge is 0.58, which with the width
  // 0.42 just reaches the line's end.
  g.strength = std::clamp(4 * t * (1 - t), 0.0F, 1.0F);
  g.left = 0.58F * t;
  return g;
}

// The first that applies decides the colours: label, count, remote, then plain folder. A count
// leaves the glyph at None in every case.
Badge badge(bool remote, std::optional<unsigned> count, const Rgba& ink, const Rgba& surface,
            std::optional<Label> label) {
  Badge b;
  if (count) b.count = std::to_string(*count);
  if (label) {
    const Rgba colour = label_color(*label, relative_luminance(surface) > 0.45);
    b.background = colour;
    if (!count) b.glyph = remote ? Glyph::Terminal : Glyph::Folder;
    b.content = readable_ink(colour, Rgba{1, 1, 1, 1}, rgb_hex(0x161616));
    return b;
  }
  if (count) {
    b.background = tab_alpha(ink, 0.08F);
    b.border = tab_alpha(ink, 0.15F);
    b.content = ink;
    return b;
  }
  if (remote) {
    b.background = rgb_hex(0x43474B);
    b.gradient_bottom = rgb_hex(0x202223);
    b.border = tab_alpha(ink, 0.19F);
    b.glyph = Glyph::Terminal;
    b.content = rgb_hex(0x99E5A2);
    return b;
  }
  b.glyph = Glyph::Folder;
  b.glyph_size = 15;
  b.content = readable_ink(surface, rgb_hex(0xEFBE83), rgb_hex(0x88501D));
  return b;
}

Rgba divider(const Rgba& color) { return tab_alpha(color, 0.18F); }

}  // namespace kelvo_desktop::model::tab_look
