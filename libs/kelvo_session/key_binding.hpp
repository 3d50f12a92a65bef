// The textual key specifications ("ctrl+k", "shift+tab") that [tui.keymap]
// is written in, and the keys the user bound there to the session's palette
// and policy mode. Each front end's key map matches them against its own
// keys and calls the session's command; the session matches no key itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_term/event.hpp"

namespace kelvo_session {

// A key specification reduced to what a key event carries. Parsing yields
// only the shift, control and alt modifiers.
struct ParsedKey {
  kelvo_term::KeyCode code;
  std::uint8_t modifiers = kelvo_term::kNone;
  friend bool operator==(const ParsedKey&, const ParsedKey&) = default;
};

// "ctrl+k", " Shift + Tab ", "ctrl++", "f12"; nothing when the text is not a
// key specification ("wheel", "super+k", "f0").
std::optional<ParsedKey> parse_key(std::string_view text);

// A binding keeps its text as written and is parsed again whenever it is
// matched, so a text that does not parse simply never matches.
struct KeyBinding {
  std::string spec;  // as written: untrimmed, not normalised

  // Characters compare without ASCII case and ignore shift; BackTab ignores
  // shift; every other key needs the exact shift, control and alt set. Any
  // other modifier of the event is ignored.
  bool matches(const kelvo_term::KeyEvent& event) const;
  friend bool operator==(const KeyBinding&, const KeyBinding&) = default;
};

// Whether any of the bindings matches the event.
bool any_matches(const std::vector<KeyBinding>& bindings, const kelvo_term::KeyEvent& event);

// The bindings' texts, trimmed and joined by " / " for display; `fallback`
// when there are none.
std::string key_names(const std::vector<KeyBinding>& bindings, std::string_view fallback);

// The keys bound to the two session commands a user may rebind
// ("palette/open" and "mode/cycle"), as the session read them from its
// configuration and publishes them.
struct CommandKeys {
  std::vector<KeyBinding> open_palette;
  std::vector<KeyBinding> cycle_policy_mode;

  bool opens_palette(const kelvo_term::KeyEvent& event) const { return any_matches(open_palette, event); }
  bool cycles_policy_mode(const kelvo_term::KeyEvent& event) const {
    return any_matches(cycle_policy_mode, event);
  }
  friend bool operator==(const CommandKeys&, const CommandKeys&) = default;
};

}  // namespace kelvo_session
