#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_ui/geometry.hpp"

namespace kelvo_ui {

struct Modifiers {
  bool control = false;
  bool alt = false;
  bool shift = false;
  bool platform = false;  // the Super/Meta key
  bool function = false;
  friend bool operator==(const Modifiers&, const Modifiers&) = default;
  // The platform's secondary modifier: Control on Linux.
  bool secondary() const { return control; }
  bool any() const { return control || alt || shift || platform || function; }
};

// A key as the listeners see it: `key` is the lower-case key name
// ("a", "enter", "escape", "tab", "left", "pageup", "f10", "[", "space"),
// `key_char` the text the key would type, if any.
struct Keystroke {
  std::string key;
  Modifiers modifiers;
  std::string key_char;
  friend bool operator==(const Keystroke&, const Keystroke&) = default;
};

struct KeyDownEvent {
  Keystroke keystroke;
  bool is_repeat = false;
};
struct KeyUpEvent {
  Keystroke keystroke;
};
struct ModifiersChangedEvent {
  Modifiers modifiers;
};

enum class MouseButton : std::uint8_t { Left, Right, Middle, Back, Forward };

struct MouseDownEvent {
  MouseButton button = MouseButton::Left;
  Point position;
  Modifiers modifiers;
  int click_count = 1;
};
struct MouseUpEvent {
  MouseButton button = MouseButton::Left;
  Point position;
  Modifiers modifiers;
  int click_count = 1;
};
struct MouseMoveEvent {
  Point position;
  std::optional<MouseButton> pressed_button;
  Modifiers modifiers;
};
struct ScrollWheelEvent {
  Point position;
  Point delta;  // pixels; positive y scrolls content down (towards its end)
  Modifiers modifiers;
};
struct ClickEvent {
  MouseDownEvent down;
  MouseUpEvent up;
};

// Capture runs from the root towards the target, bubble back up.
enum class DispatchPhase : std::uint8_t { Capture, Bubble };

}  // namespace kelvo_ui
