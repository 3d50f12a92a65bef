// Key presses the tests send.
#pragma once

#include <cstdint>

#include "kelvo_term/event.hpp"

namespace kelvo_tui::testing {

inline kelvo_term::KeyEvent ch(char32_t c, std::uint8_t modifiers = kelvo_term::kNone) {
  return kelvo_term::key(kelvo_term::KeyCode::character(c), modifiers);
}
inline kelvo_term::KeyEvent code(kelvo_term::KeyCode::Kind kind, std::uint8_t modifiers = kelvo_term::kNone) {
  return kelvo_term::key(kelvo_term::KeyCode::of(kind), modifiers);
}

// The same two, named for the tests that read better with "press".
inline kelvo_term::KeyEvent press(kelvo_term::KeyCode::Kind kind) { return code(kind); }
inline kelvo_term::KeyEvent press(char32_t c, std::uint8_t modifiers = kelvo_term::kNone) { return ch(c, modifiers); }

}  // namespace kelvo_tui::testing
