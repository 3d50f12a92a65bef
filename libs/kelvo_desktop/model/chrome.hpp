// The window's own decorations on a frameless window: the invisible resize
// edges round it, the window buttons on the sides the desktop's button
// layout names, and the title bar's material (its gradient stops and the
// inks that stay readable on it). Pure: the views draw from these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_desktop/model/colors.hpp"

namespace kelvo_desktop::model::chrome {

enum class Button : std::uint8_t { Minimize, Maximize, Close };

// The desktop's button layout: which buttons sit left and right of the
// title bar, in order, at most three a side.
struct ButtonLayout {
  std::vector<Button> left;
  std::vector<Button> right;
  friend bool operator==(const ButtonLayout&, const ButtonLayout&) = default;
};
// GNOME's form, "close,minimize:maximize" or "appmenu:minimize,maximize,close";
// names other than the three buttons ("appmenu", "icon", "spacer") are
// skipped. None for a text without a colon.
std::optional<ButtonLayout> parse_button_layout(std::string_view text);

struct Tiling {
  bool top = false;
  bool left = false;
  bool right = false;
  bool bottom = false;
};

// What the window system says of the window.
struct WindowFacts {
  bool fullscreen = false;
  bool maximized = false;
  bool resizable = true;
  bool client_decorations = true;  // false: the server draws them
  Tiling tiling;
  bool can_maximize = true;
  bool can_minimize = true;
  bool has_window_menu = false;
  std::optional<ButtonLayout> layout;
};

enum class Edge : std::uint8_t { Top, Bottom, Left, Right, TopLeft, TopRight, BottomLeft, BottomRight };
enum class EdgeCursor : std::uint8_t { UpDown, LeftRight, UpLeftDownRight, UpRightDownLeft };
struct ResizeEdge {
  Edge edge = Edge::Top;
  std::string_view name;  // "top", "bottom-left", …
  // Absolute placement: a side given is 0 px from that side of the window;
  // a size absent stretches between the given sides.
  bool at_top = false, at_bottom = false, at_left = false, at_right = false;
  std::optional<float> width, height;
  EdgeCursor cursor = EdgeCursor::UpDown;
};
// Nothing when fullscreen, server-decorated, not resizable or maximized;
// else the four 4 px edges and four 8 px corners, without those on a
// tiled side.
std::vector<ResizeEdge> resize_edges(const WindowFacts& facts);

struct Controls {
  std::vector<Button> left;
  std::vector<Button> right;
  float width = 0;  // 32 px a button and 13 px a non-empty side
  friend bool operator==(const Controls&, const Controls&) = default;
};
Controls controls(const WindowFacts& facts);

struct ButtonLook {
  std::string_view id;     // "minimize", "maximize", "close"
  std::string_view label;  // "Minimize window", "Restore window", …
  std::string_view icon;   // the line icon's name: "Minus", "Square", "Restore", "Close"
  Rgba hover;
};
ButtonLook button_look(Button button, bool maximized, const ChromeColors& palette);

// The title bar's material.
struct Stops {
  Rgba top;
  Rgba bottom;
  friend bool operator==(const Stops&, const Stops&) = default;
};
bool is_light(const Rgba& c);  // relative luminance above 0.179
Stops bar_stops(const Rgba& base);
Stops group_stops(const Rgba& base);
// With the material on, `text` and `muted` become inks readable on a
// control group laid over the bar; the other colours stay.
ChromeColors material_colors(const ChromeColors& palette, bool material);

}  // namespace kelvo_desktop::model::chrome
