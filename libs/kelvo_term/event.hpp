// Terminal input events, as the input decoder produces them from the bytes
// a terminal sends.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace kelvo_term {

// Bit set of held modifiers.
enum KeyModifiers : std::uint8_t {
  // These bits are not in the wire's order: the wire has alt 2 and ctrl 4, here control is 2 and
  // alt 4. wire_modifiers therefore maps bit by bit; a cast would swap the two.
  kNone = 0,
  kShift = 1 << 0,
  kControl = 1 << 1,
  kAlt = 1 << 2,
  kSuper = 1 << 3,
  kHyper = 1 << 4,
  kMeta = 1 << 5,
};

// functional_code casts code - 57428 to this type, so the order is fixed: 57430 gives 2,
// PlayPause.
enum class MediaKey : std::uint8_t {
  Play, Pause, PlayPause, Reverse, Stop, FastForward, Rewind, TrackNext, TrackPrevious, Record,
  LowerVolume, RaiseVolume, MuteVolume,
};

// Cast from code - 57441 in the same way; 57447 gives 6, RightShift.
enum class ModifierKey : std::uint8_t {
  LeftShift, LeftControl, LeftAlt, LeftSuper, LeftHyper, LeftMeta,
  RightShift, RightControl, RightAlt, RightSuper, RightHyper, RightMeta,
  IsoLevel3Shift, IsoLevel5Shift,
};

// Only the field named for `kind` has meaning. The others must keep their defaults, because
// equality compares all of them.
struct KeyCode {
  enum class Kind : std::uint8_t {
    Backspace, Enter, Left, Right, Up, Down, Home, End, PageUp, PageDown, Tab, BackTab, Delete, Insert,
    F, Char, Null, Esc, CapsLock, ScrollLock, NumLock, PrintScreen, Pause, Menu, KeypadBegin, Media, Modifier,
  };
  Kind kind = Kind::Null;
  char32_t ch = 0;             // Char
  // 1 to 35 from the decoder; code 57376 gives 13.
  std::uint8_t f = 0;          // F: the function key's number
  MediaKey media{};            // Media
  ModifierKey modifier_key{};  // Modifier

  static KeyCode of(Kind kind) { KeyCode c; c.kind = kind; return c; }
  static KeyCode character(char32_t ch) { KeyCode c; c.kind = Kind::Char; c.ch = ch; return c; }
  static KeyCode function(std::uint8_t n) { KeyCode c; c.kind = Kind::F; c.f = n; return c; }
  friend bool operator==(const KeyCode&, const KeyCode&) = default;
};

enum class KeyEventKind : std::uint8_t { Press, Repeat, Release };

struct KeyEvent {
  KeyCode code;
  // An integer, not the enum, so that bits can be joined with |= without a cast.
  std::uint8_t modifiers = kNone;  // KeyModifiers bits
  KeyEventKind kind = KeyEventKind::Press;
  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

// The wire counts left, middle, right, so mouse_event goes through a table rather than a cast.
enum class MouseButton : std::uint8_t { Left, Right, Middle };

struct MouseEvent {
  enum class Kind : std::uint8_t { Down, Up, Drag, Moved, ScrollDown, ScrollUp, ScrollLeft, ScrollRight };
  Kind kind = Kind::Moved;
  // An Up from an encoding that reports every release as button 3 says Left, whichever button was
  // let go.
  MouseButton button = MouseButton::Left;  // Down, Up, Drag
  std::uint16_t column = 0;                // 0-based
  std::uint16_t row = 0;                   // 0-based
  std::uint8_t modifiers = kNone;
  friend bool operator==(const MouseEvent&, const MouseEvent&) = default;
};

struct PasteEvent {
  // Valid UTF-8 from the decoder, with CR LF and lone CR already turned into LF.
  std::string text;
  friend bool operator==(const PasteEvent&, const PasteEvent&) = default;
};
struct FocusGained {
  friend bool operator==(const FocusGained&, const FocusGained&) = default;
};
struct FocusLost {
  friend bool operator==(const FocusLost&, const FocusLost&) = default;
};
struct ResizeEvent {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  friend bool operator==(const ResizeEvent&, const ResizeEvent&) = default;
};

using Event = std::variant<KeyEvent, MouseEvent, PasteEvent, FocusGained, FocusLost, ResizeEvent>;

inline KeyEvent key(KeyCode code, std::uint8_t modifiers = kNone) { return KeyEvent{code, modifiers, KeyEventKind::Press}; }

}  // namespace kelvo_term
