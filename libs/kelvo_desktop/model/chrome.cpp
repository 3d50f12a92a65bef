/*
 * Works out a window's own frame from facts about the window and its palette: the strips that
 * resize it, the title buttons on each side with the width they take, and the colours behind and
 * on the bar. No state is kept between calls. parse_button_layout makes the kind of layout that
 * controls then filters by what the window can do, and material_colors stacks the stops of
 * bar_stops and group_stops to choose its text colours.
 */
#include "kelvo_desktop/model/chrome.hpp"

namespace kelvo_desktop::model::chrome {

namespace {

constexpr float kEdge = 4;
constexpr float kCorner = 8;
constexpr float kButtonWidth = 32;
constexpr float kSideWidth = 13;
constexpr std::size_t kMaxPerSide = 3;

std::optional<Button> button_named(std::string_view name) {
  while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  if (name == "minimize") return Button::Minimize;
  if (name == "maximize") return Button::Maximize;
  if (name == "close") return Button::Close;
  return std::nullopt;
}

// Unknown names are passed over without using up a place: "icon, close" gives just Close. Repeated
// names are kept, up to three buttons a side.
std::vector<Button> side_of(std::string_view text) {
  std::vector<Button> out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view name = text.substr(0, comma);
    if (auto b = button_named(name); b && out.size() < kMaxPerSide) out.push_back(*b);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// Scales the alpha already there instead of replacing it: 0.5 scaled by 0.82 gives 0.41.
Rgba with_alpha(Rgba c, float a) {
  c.a *= a;
  return c;
}

const Rgba kWhite{1, 1, 1, 1};
const Rgba kBlack{0, 0, 0, 1};

}  // namespace

std::optional<ButtonLayout> parse_button_layout(std::string_view text) {
  // No colon means no layout at all, whereas ":" alone gives a layout with two empty sides.
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return ButtonLayout{side_of(text.substr(0, colon)), side_of(text.substr(colon + 1))};
}

std::vector<ResizeEdge> resize_edges(const WindowFacts& f) {
  std::vector<ResizeEdge> out;
  if (f.fullscreen || !f.client_decorations || !f.resizable || f.maximized) return out;
  // The flags in each entry run top, bottom, left, right and mark the sides it is attached to. A
  // strip attached at both ends leaves its length unset and gives just its thickness. A tiled side
  // loses its strip and both its corners, so a window tiled on the left keeps five of the eight
  // entries.
  const Tiling& t = f.tiling;
  if (!t.top) out.push_back({Edge::Top, "top", true, false, true, true, std::nullopt, kEdge, EdgeCursor::UpDown});
  if (!t.bottom) {
    out.push_back({Edge::Bottom, "bottom", false, true, true, true, std::nullopt, kEdge, EdgeCursor::UpDown});
  }
  if (!t.left) out.push_back({Edge::Left, "left", true, true, true, false, kEdge, std::nullopt, EdgeCursor::LeftRight});
  if (!t.right) {
    out.push_back({Edge::Right, "right", true, true, false, true, kEdge, std::nullopt, EdgeCursor::LeftRight});
  }
  if (!t.top && !t.left) {
    out.push_back({Edge::TopLeft, "top-left", true, false, true, false, kCorner, kCorner, EdgeCursor::UpLeftDownRight});
  }
  if (!t.top && !t.right) {
    out.push_back(
        {Edge::TopRight, "top-right", true, false, false, true, kCorner, kCorner, EdgeCursor::UpRightDownLeft});
  }
  if (!t.bottom && !t.left) {
    out.push_back(
        {Edge::BottomLeft, "bottom-left", false, true, true, false, kCorner, kCorner, EdgeCursor::UpRightDownLeft});
  }
  if (!t.bottom && !t.right) {
    out.push_back(
        {Edge::BottomRight, "bottom-right", false, true, false, true, kCorner, kCorner, EdgeCursor::UpLeftDownRight});
  }
  return out;
}

Controls controls(const WindowFacts& f) {
  Controls out;
  if (!f.layout || f.fullscreen || !f.client_decorations) return out;
  auto side = [&](const std::vector<Button>& slots) {
    std::vector<Button> buttons;
    for (Button b : slots) {
      if (b == Button::Minimize && !f.can_minimize) continue;
      if (b == Button::Maximize && !(f.can_maximize && f.resizable)) continue;
      buttons.push_back(b);
      if (buttons.size() == kMaxPerSide) break;
    }
    // Both sides add to one width: three buttons on the right take 32 * 3 + 13 = 109, one on the
    // left 32 + 13 = 45, together 154. A side left empty by the filter adds nothing.
    if (!buttons.empty()) out.width += kButtonWidth * static_cast<float>(buttons.size()) + kSideWidth;
    return buttons;
  };
  out.left = side(f.layout->left);
  out.right = side(f.layout->right);
  return out;
}

ButtonLook button_look(Button button, bool maximized, const ChromeColors& palette) {
  switch (button) {
    case Button::Minimize: return {"minimize", "Minimize window", "Minus", palette.selection};
    case Button::Maximize:
      return maximized ? ButtonLook{"maximize", "Restore window", "Restore", palette.selection}
                       : ButtonLook{"maximize", "Maximize window", "Square", palette.selection};
    case Button::Close: break;
  }
  // Close leaves the switch to get here; its colour is a fixed red at about a quarter alpha, not
  // the palette's selection.
  Rgba red = rgb_hex(0xE55050);
  red.a = 63.0F / 255.0F;
  return {"close", "Close window", "Close", red};
}

bool is_light(const Rgba& c) { return relative_luminance(c) > 0.179; }

Stops bar_stops(const Rgba& base) {
  const bool light = is_light(base);
  return {with_alpha(over(kWhite, light ? 0.40F : 0.04F, base), 0.75F),
          with_alpha(over(kBlack, light ? 0.03F : 0.16F, base), 0.80F)};
}

Stops group_stops(const Rgba& base) {
  const bool light = is_light(base);
  return {with_alpha(over(kWhite, light ? 0.70F : 0.12F, base), 0.74F), with_alpha(base, 0.82F)};
}

ChromeColors material_colors(const ChromeColors& palette, bool material) {
  if (!material) return palette;
  // What the text sits on: a control group's top over the bar's top over
  // the window's background.
  const Stops bar = bar_stops(palette.background);
  const Stops group = group_stops(palette.background);
  Rgba bar_top = over(bar.top, bar.top.a, palette.background);
  // Each blend is made opaque before it is used: the group is laid over the bar as a solid colour,
  // and the inks are then judged against a solid colour too.
  bar_top.a = 1;
  Rgba under = over(group.top, group.top.a, bar_top);
  under.a = 1;
  ChromeColors out = palette;
  // Just the two inks are replaced; every other colour stays as the palette has it.
  out.text = readable_ink(under, palette.text, palette.text);
  out.muted = readable_ink(under, palette.muted, palette.muted);
  return out;
}

}  // namespace kelvo_desktop::model::chrome
