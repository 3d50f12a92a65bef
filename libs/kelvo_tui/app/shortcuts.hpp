// The help table of the terminal UI's keyboard shortcuts, shown three ways:
// the centred dialog that "?" opens, plain text for the desktop's panel, and
// the short hints under the composer.
//
// The table is descriptive text. Its one row for a rebindable action
// ("cycle mode") shows the keys the front end showing it actually binds
// (the terminal's keymap, the desktop's configured keys), so that a user who
// rebound it is not told a key that no longer works.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_term/buffer.hpp"
#include "kelvo_term/event.hpp"
#include "kelvo_tui/app/theme.hpp"
#include "kelvo_tui/keymap.hpp"

namespace kelvo_tui::app::shortcuts {

struct Shortcut {
  std::string key;
  std::string description;
  friend bool operator==(const Shortcut&, const Shortcut&) = default;
};

struct ShortcutGroup {
  std::string title;
  std::vector<Shortcut> shortcuts;
  friend bool operator==(const ShortcutGroup&, const ShortcutGroup&) = default;
};

// The "cycle mode" row's keys when nothing names them.
inline constexpr std::string_view kDefaultCycleModeKeys = "shift+tab";

// The seven groups in order, "Global" first and "Todos" last; the "cycle
// mode" row names the keymap's keys for it.
std::vector<ShortcutGroup> help_groups(const keymap::Keymap& keymap = keymap::Keymap::with_defaults());
// The same, the "cycle mode" row naming the keys the front end showing the
// table binds to the policy mode.
std::vector<ShortcutGroup> help_groups(std::string cycle_mode_keys);

// "tab queue": the key, one blank, the description.
std::string shortcut_hint(const Shortcut& shortcut);

enum class HintMode : std::uint8_t { Idle = 0, Running = 1, Timeline = 2 };
// The mode's hints, then "? shortcuts", then the todos hint when there are todos.
std::vector<std::string> composer_hints(HintMode mode, bool has_todos);

// "?" with no modifier or with shift alone, in a blank composer, while the
// timeline does not have the focus.
bool should_open_shortcuts_dialog(const kelvo_term::KeyEvent& key, bool composer_blank, bool timeline_unfocused);

// Each group's title and rows ("key    description"), groups separated by an
// empty line, no final line break.
std::string help_text(const keymap::Keymap& keymap = keymap::Keymap::with_defaults());
std::string help_text(std::string cycle_mode_keys);

// Where the dialog goes in `area`: 8 columns and 4 rows narrower, at most
// 86 by 28, at least 1 by 1 in a non-empty area, centred.
kelvo_term::Rect shortcuts_dialog_area(kelvo_term::Rect area);
void render_shortcuts_dialog(kelvo_term::Buffer& buf, kelvo_term::Rect area, const Theme& theme,
                             const keymap::Keymap& keymap = keymap::Keymap::with_defaults());

}  // namespace kelvo_tui::app::shortcuts
