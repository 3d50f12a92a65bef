// The program's application-wide actions (quit, open a folder, the frame-rate
// counter), their keys, and the application menu. Linux has no global menu
// bar, so the window shows the menu itself behind one button of the tab bar:
// F10 opens it, the arrows move through its items, Enter runs one, Escape
// closes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_desktop/model/keys.hpp"

namespace kelvo_desktop::model::app_menu {

// ToggleEventLog hands the active tab's session its own Ctrl+L.
enum class Action : std::uint8_t { Quit, OpenFolder, ToggleFps, ToggleEventLog };

// The action's registered name ("zinto::Quit").
std::string_view action_name(Action action);

struct Item {
  std::string label;     // "Quit Kelvo Zinto"
  Action action = Action::Quit;
  std::string shortcut;  // shown: "Ctrl+Q"
  std::string binding;   // announced: "Control+Q"
  bool checked = false;  // the check mark ("Show FPS Counter" while shown)
  friend bool operator==(const Item&, const Item&) = default;
};

struct Menu {
  std::string title;
  std::vector<Item> items;
  friend bool operator==(const Menu&, const Menu&) = default;
};

// The three menus in order: "Kelvo Zinto", "File", "View"; `event_log`:
// the active tab shows its event log.
std::vector<Menu> menus(bool show_fps, bool event_log = false);

// The action a key runs anywhere in the window: Ctrl+Q, Ctrl+O and
// Ctrl+Shift+F.
std::optional<Action> binding(const KeyPress& key);

// Whether the key opens the menu (F10 without modifiers).
bool opens_menu(const KeyPress& key);

// The open menu's highlighted item, counted over the items of every menu in
// order (the headings take no place).
struct State {
  bool open = false;
  std::optional<std::size_t> item;
  friend bool operator==(const State&, const State&) = default;
};

struct KeyOutcome {
  bool handled = false;
  std::optional<Action> run;  // the item chosen; the menu has closed
};

// A key while the menu is open: Up and Down move (wrapping), Home and End
// jump, Enter and Space run the highlighted item, Escape and F10 close; the
// application bindings still run and close the menu. Every other key is
// swallowed so that nothing types behind the menu.
KeyOutcome key(State& state, const KeyPress& key, bool show_fps);

// The item at a flat index, if any.
std::optional<Item> item_at(std::size_t index, bool show_fps);
std::size_t item_count(bool show_fps);

}  // namespace kelvo_desktop::model::app_menu
