/*
 * Builds the application menu afresh from its check-mark flags and turns key presses into actions.
 * The open menu's highlight is one flat index over the items of all menus, which item_count and
 * item_at resolve by walking the same list. While the menu is open, key tries binding first, then
 * its own navigation keys, and hands the chosen action back for the caller to run.
 */
#include "kelvo_desktop/model/app_menu.hpp"

namespace kelvo_desktop::model::app_menu {

std::string_view action_name(Action action) {
  switch (action) {
    case Action::Quit: return "zinto::Quit";
    case Action::OpenFolder: return "zinto::OpenFolder";
    case Action::ToggleFps: return "zinto::ToggleFps";
    case Action::ToggleEventLog: return "zinto::ToggleEventLog";
  }
  return "";
}

std::vector<Menu> menus(bool show_fps, bool event_log) {
  std::vector<Menu> out;
  out.push_back(Menu{"Kelvo Zinto", {Item{"Quit Kelvo Zinto", Action::Quit, "Ctrl+Q", "Control+Q", false}}});
  out.push_back(Menu{"File", {Item{"Open Folder\u2026", Action::OpenFolder, "Ctrl+O", "Control+O", false}}});
  // Ctrl+L is the session's own key: the composer hands it on as typed.
  out.push_back(Menu{"View",
                     {Item{"Show FPS Counter", Action::ToggleFps, "Ctrl+Shift+F", "Control+Shift+F", show_fps},
                      Item{"Show Event Log", Action::ToggleEventLog, "Ctrl+L", "Control+L", event_log}}});
  return out;
}

std::optional<Action> binding(const KeyPress& key) {
  const Modifiers& m = key.mods;
  if (!m.control || m.alt || m.platform || m.function) return std::nullopt;
  if (!m.shift && key.key == "q") return Action::Quit;
  if (!m.shift && key.key == "o") return Action::OpenFolder;
  if (m.shift && key.key == "f") return Action::ToggleFps;
  return std::nullopt;
}

bool opens_menu(const KeyPress& key) { return key.key == "f10" && key.mods.none(); }

std::size_t item_count(bool show_fps) {
  std::size_t n = 0;
  for (const Menu& m : menus(show_fps)) n += m.items.size();
  return n;
}

// Each menu passed over takes its size off the index: 2 skips the two one-item menus and lands on
// "Show FPS Counter", while 4 is past the end and gives none.
std::optional<Item> item_at(std::size_t index, bool show_fps) {
  for (const Menu& m : menus(show_fps)) {
    if (index < m.items.size()) return m.items[index];
    index -= m.items.size();
  }
  return std::nullopt;
}

KeyOutcome key(State& state, const KeyPress& key, bool show_fps) {
  KeyOutcome out;
  if (!state.open) return out;
  out.handled = true;
  const std::size_t count = item_count(show_fps);
  const bool plain = key.mods.none();
  auto close = [&] { state = State{}; };
  if (auto action = binding(key)) {
    close();
    out.run = action;
    return out;
  }
  if ((key.key == "escape" || key.key == "f10") && plain) {
    close();
  } else if (key.key == "down" && plain && count > 0) {
    state.item = state.item ? (*state.item + 1) % count : 0;
  } else if (key.key == "up" && plain && count > 0) {
    // Adding count before taking 1 off keeps the unsigned index from wrapping below zero: with 4
    // items, 0 goes to 3.
    state.item = state.item ? (*state.item + count - 1) % count : count - 1;
  } else if (key.key == "home" && plain && count > 0) {
    state.item = 0;
  } else if (key.key == "end" && plain && count > 0) {
    state.item = count - 1;
  } else if ((key.key == "enter" || key.key == "space") && plain) {
    // With nothing highlighted the key is swallowed and the menu stays open. The item is looked up
    // before close, which clears state.item.
    if (state.item) {
      if (auto item = item_at(*state.item, show_fps)) out.run = item->action;
      close();
    }
  }
  return out;
}

}  // namespace kelvo_desktop::model::app_menu
