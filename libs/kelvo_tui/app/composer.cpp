/*
 * Turns key events into text edits and applies them to the composer's text area.
 * composer_edit_of_key decides what a key means, composer_area_edit_of_key adds facts about the
 * key press, and handle_composer_key decides and applies in one go, reporting the outcome. The
 * text_field functions are a separate, smaller path for undo, redo and deleting to the line start.
 * Nothing is stored here; the text, cursor and undo history belong to the text area passed in.
 */
#include "kelvo_tui/app/composer.hpp"

#include <utility>
#include <vector>

#include "kelvo_base/text.hpp"
#include "kelvo_tui/app/frame/composer_render.hpp"

namespace kelvo_tui::app::composer {

namespace {

using kelvo_term::KeyCode;
using kelvo_term::KeyEvent;
using Kind = KeyCode::Kind;

// True when the bit is set, whatever else is held; comparing `modifiers` with == instead demands
// exactly that combination.
bool held(const KeyEvent& key, std::uint8_t bit) { return (key.modifiers & bit) != 0; }

// `lower` must be 'a' to 'z'. Either case matches, because a key event may carry the capital when
// shift is held.
bool is_letter(const KeyEvent& key, char lower) {
  return key.code.kind == Kind::Char &&
         (key.code.ch == static_cast<char32_t>(lower) || key.code.ch == static_cast<char32_t>(lower - 'a' + 'A'));
}

using Edit = kelvo_term::TextEdit;
using EditKind = kelvo_term::TextEdit::Kind;

// The command key of desktop systems.
std::optional<Edit> super_key_edit(const KeyEvent& key) {
  switch (key.code.kind) {
    case Kind::Backspace: return Edit::of(EditKind::Clear);
    case Kind::Left:
    case Kind::Home: return Edit::of(EditKind::MoveLineStart);
    case Kind::Right:
    case Kind::End: return Edit::of(EditKind::MoveLineEnd);
    case Kind::Up: return Edit::of(EditKind::MoveFirstLine);
    case Kind::Down: return Edit::of(EditKind::MoveLastLine);
    // To the line's end, or the line break at its end.
    case Kind::Delete: return Edit::of(EditKind::DeleteToLineEnd);
    // Other super keys give no edit, and composer_edit_of_key returns that as it is, so they do
    // not fall through to the text area's keys and type a letter.
    default: return std::nullopt;
  }
}

}  // namespace

kelvo_term::TextArea composer_textarea(const Theme& theme) {
  kelvo_term::TextArea area;
  frame::ComposerStyle style;
  style.policy_mode = kelvo_api::policy_mode::PolicyMode::Bypass;
  style.theme = theme;
  frame::apply_composer_style(area, style);
  return area;
}

std::string composer_text(const kelvo_term::TextArea& area) { return area.text(); }

// Needs the text area to hold at least one line even when empty, as front() on an empty list is
// undefined. " !ls" is not shell mode.
bool composer_mode(const kelvo_term::TextArea& area) { return area.lines().front().starts_with('!'); }

std::string composer_mode_label(kelvo_api::policy_mode::PolicyMode mode, const std::optional<std::string>& detail) {
  return frame::composer_mode_label(mode, detail);
}

std::optional<kelvo_term::TextEdit> composer_edit_of_key(const KeyEvent& key) {
  // Some terminals report releases as well as presses; acting on both would apply each edit twice.
  // Repeats pass, so a held key goes on editing.
  if (key.kind == kelvo_term::KeyEventKind::Release) return std::nullopt;
  if (key.code.kind == Kind::Enter) {
    if (held(key, kelvo_term::kShift) || held(key, kelvo_term::kAlt)) return Edit::of(EditKind::Newline);
    // Returning here keeps any other Enter, such as plain or Ctrl+Enter, from reaching the text
    // area's own keys.
    return std::nullopt;
  }
  // Characters with alt held skip these line-break rules and go on to the checks below.
  if (key.code.kind == Kind::Char && !held(key, kelvo_term::kAlt)) {
    if (key.code.ch == U'\n') return Edit::of(EditKind::Newline);
    if (is_letter(key, 'j') && held(key, kelvo_term::kControl) && !held(key, kelvo_term::kShift)) {
      return Edit::of(EditKind::Newline);
    }
    // Shift is required here, while for J it must be absent; Ctrl+M without it goes on to the text
    // area's keys.
    if (is_letter(key, 'm') && held(key, kelvo_term::kControl) && held(key, kelvo_term::kShift)) {
      return Edit::of(EditKind::Newline);
    }
  }
  if (held(key, kelvo_term::kSuper)) return super_key_edit(key);
  return kelvo_term::text_edit_of_key(key);
}

std::optional<ComposerEdit> composer_area_edit_of_key(const KeyEvent& key) {
  std::optional<Edit> edit = composer_edit_of_key(key);
  if (!edit) return std::nullopt;
  // `plain` needs no modifier at all, so shift alone already makes it false.
  return ComposerEdit{std::move(*edit), key.modifiers == kelvo_term::kNone,
                      key.kind == kelvo_term::KeyEventKind::Repeat, timeline::timeline_key_of(key)};
}

bool apply_composer_edit(kelvo_term::TextArea& area, const kelvo_term::TextEdit& edit) {
  // Comparing the lines before and after tells a real change from a cursor move or a deletion with
  // nothing to delete. It copies the whole text for each edit.
  const std::vector<std::string> before = area.lines();
  area.apply(edit);
  return area.lines() != before;
}

ComposerKeyOutcome handle_composer_key(kelvo_term::TextArea& area, const KeyEvent& key) {
  if (key.kind == kelvo_term::KeyEventKind::Release) return ComposerKeyOutcome::Unchanged;
  // Tested before the edit lookup, which has no edit for a plain Enter and would lead to
  // Unchanged.
  if (key.code.kind == Kind::Enter && key.modifiers == kelvo_term::kNone) return ComposerKeyOutcome::Submit;
  const std::optional<Edit> edit = composer_edit_of_key(key);
  if (!edit || !apply_composer_edit(area, *edit)) return ComposerKeyOutcome::Unchanged;
  return ComposerKeyOutcome::Changed;
}

std::optional<kelvo_term::TextEdit> text_field_edit_of_key(const KeyEvent& key) {
  if (key.kind == kelvo_term::KeyEventKind::Release) return std::nullopt;
  if (key.code.kind == Kind::Char && key.code.ch == U'z' && key.modifiers == kelvo_term::kSuper) {
    return Edit::of(EditKind::Undo);
  }
  if (is_letter(key, 'z') && key.modifiers == (kelvo_term::kSuper | kelvo_term::kShift)) return Edit::of(EditKind::Redo);
  // composer_edit_of_key reads this same key as Clear, so whichever function a caller asks first
  // decides what is deleted.
  if (key.code.kind == Kind::Backspace && key.modifiers == kelvo_term::kSuper) {
    return Edit::of(EditKind::DeleteToLineStart);
  }
  return std::nullopt;
}

// True means that the edit was taken, not that the text changed, unlike apply_composer_edit.
bool text_field_edit(kelvo_term::TextArea& area, const kelvo_term::TextEdit& edit) {
  switch (edit.kind) {
    // Taken even with nothing to undo or redo.
    case EditKind::Undo:
    case EditKind::Redo: area.apply(edit); return true;
    case EditKind::DeleteToLineStart:
      // In an empty field the edit is not taken, which leaves the caller free to use it otherwise.
      if (area.is_empty()) return false;
      // The selection, else up to the line's start; the line break before it
      // is never removed.
      area.apply(edit);
      return true;
    default: return false;
  }
}

bool text_field_edit(kelvo_term::TextArea& area, const KeyEvent& key) {
  const std::optional<Edit> edit = text_field_edit_of_key(key);
  return edit && text_field_edit(area, *edit);
}

std::optional<std::string> shell_command_from_input(std::string_view text) {
  // This also covers empty text, for which substr(1) below would throw. "!  ls -la " gives "ls
  // -la", and " !ls" gives none, in line with composer_mode.
  if (!text.starts_with('!')) return std::nullopt;
  std::string_view rest = kelvo_base::trim(text.substr(1));
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

}  // namespace kelvo_tui::app::composer
