// The window's key tables: the translation of window key events into the
// terminal key events a tab's session reads, the window shortcuts, and the
// small key machines of the switcher dialog, the switcher list and the
// reasoning-effort panel. On Linux the shortcut ("secondary") modifier is
// Control.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_term/event.hpp"
#include "kelvo_term/text_edit.hpp"

namespace kelvo_desktop::model {

struct Modifiers {
  bool control = false;
  bool alt = false;
  bool shift = false;
  bool platform = false;  // the Super key
  bool function = false;
  bool none() const { return !control && !alt && !shift && !platform && !function; }
};

// A key event as the window reports it: the key's name ("a", "enter",
// "f5", "[", …) and the text it produces, if any.
struct KeyPress {
  std::string key;
  std::optional<std::string> key_char;
  Modifiers mods;
};

enum class KeyKind : std::uint8_t { Press, Release };

enum class TermCode : std::uint8_t {
  Backspace,
  Enter,
  Left,
  Right,
  Up,
  Down,
  Home,
  End,
  PageUp,
  PageDown,
  Tab,
  BackTab,
  Delete,
  Insert,
  F,
  Char,
  Esc,
};

struct TermModifiers {
  bool shift = false;
  bool control = false;
  bool alt = false;
  bool super = false;
  friend bool operator==(const TermModifiers&, const TermModifiers&) = default;
};

struct TerminalKey {
  TermCode code = TermCode::Char;
  char32_t ch = 0;         // Char
  std::uint8_t number = 0;  // F
  TermModifiers mods;
  KeyKind kind = KeyKind::Press;
  friend bool operator==(const TerminalKey&, const TerminalKey&) = default;
};

// None for keys that have no terminal form (a key name of several
// characters that is not named in the table).
std::optional<TerminalKey> translate_key(const KeyPress& key, KeyKind kind);

// The translated key as the session's key handling and the configured key
// bindings read it.
kelvo_term::KeyEvent session_key_event(const TerminalKey& key);

// The session's shortcuts the window's own keys stand for.
enum class SessionShortcut : std::uint8_t {
  ProviderPopup,  // Control+P: the provider popup opens, or closes
  EventLog,       // Control+L: the event log shows, or hides
  AskToQuit,      // Control+C with another modifier: whether to close the session
};

// The shortcut a key the window hands on stands for; none for a key the
// session's focused part takes as typed.
std::optional<SessionShortcut> session_shortcut(const TerminalKey& key);

// Whether a translated key goes to the session as a key event. Plain
// characters arrive as text instead, and so do "$" and "@", which some
// layouts type with Alt.
bool forwards_as_key(const KeyPress& key, const TerminalKey& translated);

// The session's text fields the window's editing keys reach.
enum class EditField : std::uint8_t {
  Composer,
  PanelInput,    // a panel's field (a question's answer)
  PaletteQuery,  // the palette's filter: typed text and Backspace alone
};
// The edit a key asks of the field, as the desktop's text fields have it:
// Backspace and Delete (a word with Control or Alt), the arrows, Home and
// End (a word with Control or Alt, extending the selection with Shift),
// the terminal-born Ctrl+A, E, W, K, U and Alt+B, F, D the session's users
// know; and in the composer Shift+Enter and Alt+Enter for a new line,
// Ctrl+Z and Super+Z to undo,
// Ctrl+Shift+Z, Ctrl+Y and Super+Shift+Z to redo, and Super with the
// arrows, Home, End, Backspace and Delete for the line's and the text's
// edges. None for a key that is no edit there: typed characters arrive as
// text, and Shift+Up and Down (the session's team focus), Ctrl+J (a list's
// next row) and the fields' Return keys stay the session's own.
std::optional<kelvo_term::TextEdit> text_edit(const KeyPress& key, EditField field);

// Over the composer Shift+Tab moves the window's focus back, as in any
// window; the session's permission modes, which a terminal cycles with it,
// cycle with this key instead (as the mode trigger's tooltip says).
inline constexpr std::string_view kCyclePermissionsKey = "Ctrl+Shift+M";
inline constexpr std::string_view kCyclePermissionsShortcut = "Control+Shift+M";  // for assistive technology
bool cycles_permissions(const KeyPress& key);

// What a window shortcut asks for.
enum class Shortcut : std::uint8_t {
  DropPrefix,        // Escape while the prefix chord is armed
  StopDragOrPeek,    // Escape: end a drag or slide the thread peek out
  OpenPalette,       // Ctrl+Shift+K
  OpenSwitcher,      // Ctrl+K, Super+K
  ToggleSidebar,     // Ctrl+B
  SidebarFocusNext,  // F6 over the compact sidebar
  CompactThreadKey,  // list keys over the compact sidebar
  CycleFocus,        // F6 with the composer available
  NewTab,            // prefix c, Ctrl+T
  Adjacent,          // prefix p/n, Ctrl+Tab, Ctrl+[ ]: arg is the step
  ArmPrefix,         // Ctrl+Shift+A
  FocusPane,         // Ctrl+Super+arrow: direction
  ZoomPane,          // Ctrl+Shift+Enter
  SplitPane,         // Ctrl+D right, Ctrl+Shift+D down: arg 0 right, 1 down
  ToggleProjectBookmark,  // Ctrl+Shift+B
  ToggleThreadBookmark,   // Ctrl+Alt+B
  CloseTab,               // Ctrl+W
  CloseProject,           // Ctrl+Shift+W
  NextAlert,              // Ctrl+Shift+U
  ActivateProject,        // Ctrl+1..8: arg the position; Ctrl+9: arg -1, the last
  MoveProject,            // Ctrl+Alt+[ ]: arg the step
  AdjacentThread,         // Ctrl+{ }, Ctrl+Shift+[ ]: arg the step
  MoveThread,             // with Alt: arg the step
};

struct ShortcutAction {
  Shortcut shortcut = Shortcut::OpenPalette;
  int arg = 0;
  std::string_view direction;  // FocusPane: "left", "right", "up", "down"
  friend bool operator==(const ShortcutAction&, const ShortcutAction&) = default;
};

struct NavigationState {
  bool prefix_live = false;       // armed less than 2 s ago
  bool drag_or_peek = false;      // a drag runs, or the thread peek is open or pending
  bool switcher_open = false;
  bool compact_sidebar = false;   // the sidebar shown over a narrow window
  bool composer_available = false;
};

// The window shortcut a key press means, if any (the first matching row of
// the table wins).
std::optional<ShortcutAction> navigation_action(const KeyPress& key, const NavigationState& state);

constexpr double kPrefixSeconds = 2.0;

// The thread dialog's focus: 0 the field, 1 cancel, 2 confirm.
int dialog_focus_after_tab(int focused, bool shift, bool buttons_only);

// Up/Down/Tab over the switcher list: the new highlight, none without choices.
std::optional<std::size_t> switcher_highlight(std::size_t highlight, std::size_t choices, int step);

// The effort panel's keyboard state and what a key asks of it.
struct EffortKeys {
  std::optional<std::size_t> choice;
  bool models_focus = false;
};
enum class EffortAction : std::uint8_t { None, OpenModels, Apply, Close };
struct EffortOutcome {
  EffortKeys state;
  EffortAction action = EffortAction::None;
  std::size_t apply = 0;  // the level to apply
};
EffortOutcome effort_key(const KeyPress& key, std::size_t levels, std::size_t selected, EffortKeys state);

}  // namespace kelvo_desktop::model
