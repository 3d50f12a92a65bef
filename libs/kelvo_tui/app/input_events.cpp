// Every input event's first stop: keys to the key dispatch, mouse events to
// the timeline and selection, pastes to the element that takes text, focus
// changes to the super-key bookkeeping.
#include "kelvo_tui/app/state.hpp"

namespace kelvo_tui::app {

namespace {

using kelvo_term::ModifierKey;

}  // namespace

void TuiApp::focus_changed() {
  // A release seen by another window never reaches us.
  left_super_held = false;
  right_super_held = false;
}

void TuiApp::super_key(ModifierKey key, bool held) {
  (key == ModifierKey::LeftSuper ? left_super_held : right_super_held) = held;
}

kelvo_base::Task<bool> Session::handle_input_event(kelvo_term::Event event) {
  if (std::holds_alternative<kelvo_term::FocusGained>(event) || std::holds_alternative<kelvo_term::FocusLost>(event)) {
    focus_changed();
    co_return false;
  }
  if (auto* key = std::get_if<kelvo_term::KeyEvent>(&event)) {
    if (key->code.kind == kelvo_term::KeyCode::Kind::Modifier &&
        (key->code.modifier_key == ModifierKey::LeftSuper || key->code.modifier_key == ModifierKey::RightSuper)) {
      super_key(key->code.modifier_key, key->kind != kelvo_term::KeyEventKind::Release);
      co_return false;
    }
    auto handling = key_event(*key);
    co_return co_await std::move(handling);
  }
  if (auto* mouse = std::get_if<kelvo_term::MouseEvent>(&event)) {
    if (!claude_view_open() && !source_copy_active()) handle_mouse(*mouse);
    co_return false;
  }
  if (auto* paste = std::get_if<kelvo_term::PasteEvent>(&event)) {
    if (user_input_dialog) {
      dialog::paste_user_input(*user_input_dialog, paste->text);
    } else if (claude_view_open()) {
      auto pasting = paste_claude_menu(std::move(paste->text));
      co_await std::move(pasting);
    } else if (palette_open) {
      paste_palette_query(paste->text);
    } else {
      handle_paste(std::move(paste->text));
      // Where mentions come with references, the popup follows a paste.
      if (features.mention_references && !native_panel_shown()) {
        auto refreshing = update_mention_popup();
        co_await std::move(refreshing);
      }
    }
    co_return false;
  }
  co_return false;
}

std::string claude_menu_paste_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// TuiApp::paste_claude_menu: app/claude_menu.cpp.

// TuiApp::handle_paste: app/paste.cpp.

// TuiApp::handle_mouse and source_copy_active: app/mouse_input.cpp.

// native_panel_shown and update_mention_popup: app/mention/popup.cpp.

}  // namespace kelvo_tui::app
