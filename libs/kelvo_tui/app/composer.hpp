// The prompt composer around its text area: making a fresh one, reading its
// text, telling prompt mode from shell mode, its policy-mode label, the keys
// it handles before the text area's own editing keys, the desktop's
// text-field shortcuts and the "!" shell command in the typed text.
//
// A composer is reset by replacing its text area with a new one from
// composer_textarea, never by clearing it in place: a reset composer starts
// with nothing to undo.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kelvo_api/policy_mode.hpp"
#include "kelvo_term/event.hpp"
#include "kelvo_term/text_edit.hpp"
#include "kelvo_term/widgets/textarea.hpp"
#include "kelvo_tui/app/theme.hpp"
#include "kelvo_tui/app/timeline/interaction.hpp"

namespace kelvo_tui::app {

enum class ComposerKeyOutcome : std::uint8_t {
  Submit,     // Enter without modifiers: send the text; nothing was inserted
  Changed,    // the text was modified
  Unchanged,  // the text is as it was (cursor moves included)
};

// An edit as the composer area takes it (Session::edit_composer_area), with
// what the key that made it says beyond the edit. A window's edits come
// from its own fields and menus and say none of it.
struct ComposerEdit {
  kelvo_term::TextEdit edit;
  // No modifier was held: only an unmodified Space dictates, an unmodified
  // "/" fetches the command catalogue, an unmodified Backspace takes an
  // attachment off, and only unmodified arrows move the lists.
  bool plain = true;
  // The key is held down: a held Backspace never takes an attachment off.
  bool repeat = false;
  // What the key is to a timeline that has the key focus ("k" steps up
  // there instead of typing).
  std::optional<timeline::TimelineKey> timeline;

  // An edit that says nothing beyond itself, as a window's are.
  static ComposerEdit of(kelvo_term::TextEdit edit) {
    ComposerEdit input;
    input.edit = std::move(edit);
    return input;
  }
};

namespace composer {

// An empty composer styled for `theme` in prompt mode; the frame restyles it
// on every draw with the real mode.
kelvo_term::TextArea composer_textarea(const Theme& theme);

// The lines joined with "\n": the one reading every consumer uses.
std::string composer_text(const kelvo_term::TextArea& area);

// Shell mode: the text's very first character is "!" (nothing trimmed).
bool composer_mode(const kelvo_term::TextArea& area);

// "Approve", "Accept All" or "Plan", with " - " and the detail when given;
// for bypass the detail alone, or "" (no label drawn).
std::string composer_mode_label(kelvo_api::policy_mode::PolicyMode mode, const std::optional<std::string>& detail);

// The edit a key is to the composer area, with what the key says beyond it
// (composer_edit_of_key); none for a key that edits nothing.
std::optional<ComposerEdit> composer_area_edit_of_key(const kelvo_term::KeyEvent& key);

// The terminal's keys for the composer's edits: Enter with shift or alt,
// Ctrl+J and Ctrl+Shift+M break the line, super (command) keys move to line
// and text edges or delete, and the rest are the text area's own
// (kelvo_term::text_edit_of_key). None for a key that edits nothing (a
// plain Enter is the composer's send).
std::optional<kelvo_term::TextEdit> composer_edit_of_key(const kelvo_term::KeyEvent& key);
// Carries out one edit; true when the text changed (a move changes none).
bool apply_composer_edit(kelvo_term::TextArea& area, const kelvo_term::TextEdit& edit);

// Applies one key: Enter submits, any other key its edit.
ComposerKeyOutcome handle_composer_key(kelvo_term::TextArea& area, const kelvo_term::KeyEvent& key);

// The desktop text field's shortcuts: undo and redo (super+Z, super+shift+Z
// from a terminal) and deleting to the line start (super+Backspace) while
// there is text; true when the edit was one of them and taken.
std::optional<kelvo_term::TextEdit> text_field_edit_of_key(const kelvo_term::KeyEvent& key);
bool text_field_edit(kelvo_term::TextArea& area, const kelvo_term::TextEdit& edit);
bool text_field_edit(kelvo_term::TextArea& area, const kelvo_term::KeyEvent& key);

// The command of a text "!command"; none for "!" followed by nothing but
// white space, or any text not starting with "!".
std::optional<std::string> shell_command_from_input(std::string_view text);

}  // namespace composer
}  // namespace kelvo_tui::app
