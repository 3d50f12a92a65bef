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

bool held(const KeyEvent& key, std::uint8_t bit) { return (key.modifiers & bit) != 0; }

bool is_letter(const KeyEvent& key, char lower) {
  return key.code.kind == Kind::Char &&
         (key.code.ch == static_cast<char32_t>(lower) || key.code.ch == static_cast<char32_t>(lower - 'a' + 'A'));
}

ComposerKeyOutcome changed_if(bool changed) {
  return changed ? ComposerKeyOutcome::Changed : ComposerKeyOutcome::Unchanged;
}

ComposerKeyOutcome insert_line_break(kelvo_term::TextArea& area) {
  area.insert_newline();
  return ComposerKeyOutcome::Changed;
}

// The command key of desktop systems.
ComposerKeyOutcome super_key(kelvo_term::TextArea& area, const KeyEvent& key) {
  switch (key.code.kind) {
    case Kind::Backspace: {
      if (area.is_empty()) return ComposerKeyOutcome::Unchanged;
      area.set_text("");
      return ComposerKeyOutcome::Changed;
    }
    case Kind::Left:
    case Kind::Home: area.move_line_start(); return ComposerKeyOutcome::Unchanged;
    case Kind::Right:
    case Kind::End: area.move_line_end(); return ComposerKeyOutcome::Unchanged;
    case Kind::Up: area.set_cursor(0, area.cursor().second); return ComposerKeyOutcome::Unchanged;
    case Kind::Down: area.set_cursor(area.lines().size() - 1, area.cursor().second); return ComposerKeyOutcome::Unchanged;
    // To the line's end, or the line break at its end.
    case Kind::Delete: return changed_if(area.kill_to_line_end());
    default: return ComposerKeyOutcome::Unchanged;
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

bool composer_mode(const kelvo_term::TextArea& area) { return area.lines().front().starts_with('!'); }

std::string composer_mode_label(kelvo_api::policy_mode::PolicyMode mode, const std::optional<std::string>& detail) {
  return frame::composer_mode_label(mode, detail);
}

ComposerKeyOutcome handle_composer_key(kelvo_term::TextArea& area, const KeyEvent& key) {
  if (key.kind == kelvo_term::KeyEventKind::Release) return ComposerKeyOutcome::Unchanged;
  if (key.code.kind == Kind::Enter) {
    if (held(key, kelvo_term::kShift) || held(key, kelvo_term::kAlt)) return insert_line_break(area);
    if (key.modifiers == kelvo_term::kNone) return ComposerKeyOutcome::Submit;
    return ComposerKeyOutcome::Unchanged;
  }
  if (key.code.kind == Kind::Char && !held(key, kelvo_term::kAlt)) {
    if (key.code.ch == U'\n') return insert_line_break(area);
    if (is_letter(key, 'j') && held(key, kelvo_term::kControl) && !held(key, kelvo_term::kShift)) {
      return insert_line_break(area);
    }
    if (is_letter(key, 'm') && held(key, kelvo_term::kControl) && held(key, kelvo_term::kShift)) {
      return insert_line_break(area);
    }
  }
  if (held(key, kelvo_term::kSuper)) return super_key(area, key);
  const std::vector<std::string> before = area.lines();
  area.input(key);
  return changed_if(area.lines() != before);
}

bool text_field_edit(kelvo_term::TextArea& area, const KeyEvent& key) {
  if (key.kind == kelvo_term::KeyEventKind::Release) return false;
  // Taken even with nothing to undo or redo.
  if (key.code.kind == Kind::Char && key.code.ch == U'z' && key.modifiers == kelvo_term::kSuper) {
    area.undo();
    return true;
  }
  if (is_letter(key, 'z') && key.modifiers == (kelvo_term::kSuper | kelvo_term::kShift)) {
    area.redo();
    return true;
  }
  if (key.code.kind == Kind::Backspace && key.modifiers == kelvo_term::kSuper) {
    if (area.is_empty()) return false;
    // The selection, else up to the line's start; the line break before it
    // is never removed.
    area.kill_to_line_start();
    return true;
  }
  return false;
}

std::optional<std::string> shell_command_from_input(std::string_view text) {
  if (!text.starts_with('!')) return std::nullopt;
  std::string_view rest = kelvo_base::trim(text.substr(1));
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

}  // namespace kelvo_tui::app::composer
