/*
 * Turns window key events into what the window, a tab's session or a text field does with them.
 * Most paths begin at translate_key, whose TerminalKey is then turned into a session event,
 * matched against the session's shortcuts or read as a text edit. Window shortcuts and the small
 * dialog, list and effort-panel machines skip that step and compare the key's name directly.
 * Nothing here keeps state: the caller passes the current state in and stores what comes back.
 * Because the first match wins, the order of the tests is part of the behaviour.
 */
#include "kelvo_desktop/model/keys.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "kelvo_base/text.hpp"
#include "kelvo_term/widgets/textarea.hpp"

namespace kelvo_desktop::model {

namespace {

// The one character of `text`, none when it holds zero or several.
std::optional<char32_t> single_char(std::string_view text) {
  // Empty text must leave before the decoder, which is asked for the character at offset 0.
  if (text.empty()) return std::nullopt;
  const auto c = kelvo_base::decode_utf8(text, 0);
  // The decoded length has to cover the whole text, so "é" passes with its two bytes while "ab"
  // fails, one byte against two.
  if (!c.valid || c.length != text.size()) return std::nullopt;
  return c.value;
}

// Reads "f5" as 5. A lone "f" is too short and gives none, which lets translate_key go on to treat
// it as the letter. A plus sign after the f is skipped, so "f+5" is 5 as well.
std::optional<std::uint8_t> function_number(std::string_view key) {
  if (key.size() < 2 || key[0] != 'f') return std::nullopt;
  std::string_view digits = key.substr(1);
  if (digits.front() == '+') digits.remove_prefix(1);
  // Three digits at most keep the sum at 999 or below, so it cannot overflow before the test
  // against 255. "f300" gets that far and is then refused.
  if (digits.empty() || digits.size() > 3) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 255) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

ShortcutAction act(Shortcut shortcut, int arg = 0) {
  ShortcutAction a;
  a.shortcut = shortcut;
  a.arg = arg;
  return a;
}

}  // namespace

// Tries the named keys, then space, then function keys, and last a single character. The modifiers
// are copied whichever branch answers, so a shifted character carries both its shifted form and
// the shift flag.
std::optional<TerminalKey> translate_key(const KeyPress& key, KeyKind kind) {
  TerminalKey out;
  out.kind = kind;
  out.mods = {key.mods.shift, key.mods.control, key.mods.alt, key.mods.platform};
  static constexpr std::array<std::pair<std::string_view, TermCode>, 14> kNamed{{
      {"backspace", TermCode::Backspace},
      {"enter", TermCode::Enter},
      {"left", TermCode::Left},
      {"right", TermCode::Right},
      {"up", TermCode::Up},
      {"down", TermCode::Down},
      {"home", TermCode::Home},
      {"end", TermCode::End},
      {"pageup", TermCode::PageUp},
      {"pagedown", TermCode::PageDown},
      {"delete", TermCode::Delete},
      {"insert", TermCode::Insert},
      {"escape", TermCode::Esc},
      {"tab", TermCode::Tab},
  }};
  for (const auto& [name, code] : kNamed) {
    if (key.key == name) {
      // Shift+Tab gets a code of its own, and its shift flag stays set beside it.
      out.code = (code == TermCode::Tab && key.mods.shift) ? TermCode::BackTab : code;
      return out;
    }
  }
  // Space needs its own test because its name has five letters: with Control held the name is used
  // instead of the produced text, and single_char would refuse it.
  if (key.key == "space") {
    out.code = TermCode::Char;
    out.ch = U' ';
    return out;
  }
  if (auto n = function_number(key.key)) {
    out.code = TermCode::F;
    out.number = *n;
    return out;
  }
  // The produced text is preferred, since it has the layout and Shift applied: Shift+a gives "A".
  // With Control or Super held the key's name is used, so Control+Shift+a gives "a", and the
  // shortcut tables can match on plain letters.
  const std::string& text =
      (!key.mods.control && !key.mods.platform && key.key_char) ? *key.key_char : key.key;
  auto c = single_char(text);
  if (!c) return std::nullopt;
  out.code = TermCode::Char;
  out.ch = *c;
  return out;
}

// Maps code for code; only F and Char carry a value along, the number or the character. The switch
// has no default, so a new TermCode needs a case here or it would leave the key code as
// constructed.
kelvo_term::KeyEvent session_key_event(const TerminalKey& key) {
  using Kind = kelvo_term::KeyCode::Kind;
  kelvo_term::KeyCode code;
  switch (key.code) {
    case TermCode::Backspace: code = kelvo_term::KeyCode::of(Kind::Backspace); break;
    case TermCode::Enter: code = kelvo_term::KeyCode::of(Kind::Enter); break;
    case TermCode::Left: code = kelvo_term::KeyCode::of(Kind::Left); break;
    case TermCode::Right: code = kelvo_term::KeyCode::of(Kind::Right); break;
    case TermCode::Up: code = kelvo_term::KeyCode::of(Kind::Up); break;
    case TermCode::Down: code = kelvo_term::KeyCode::of(Kind::Down); break;
    case TermCode::Home: code = kelvo_term::KeyCode::of(Kind::Home); break;
    case TermCode::End: code = kelvo_term::KeyCode::of(Kind::End); break;
    case TermCode::PageUp: code = kelvo_term::KeyCode::of(Kind::PageUp); break;
    case TermCode::PageDown: code = kelvo_term::KeyCode::of(Kind::PageDown); break;
    case TermCode::Tab: code = kelvo_term::KeyCode::of(Kind::Tab); break;
    case TermCode::BackTab: code = kelvo_term::KeyCode::of(Kind::BackTab); break;
    case TermCode::Delete: code = kelvo_term::KeyCode::of(Kind::Delete); break;
    case TermCode::Insert: code = kelvo_term::KeyCode::of(Kind::Insert); break;
    case TermCode::F: code = kelvo_term::KeyCode::function(key.number); break;
    case TermCode::Char: code = kelvo_term::KeyCode::character(key.ch); break;
    case TermCode::Esc: code = kelvo_term::KeyCode::of(Kind::Esc); break;
  }
  // Modifiers become one bit set, so Control+Shift is kControl and kShift together.
  std::uint8_t mods = kelvo_term::kNone;
  if (key.mods.shift) mods |= kelvo_term::kShift;
  if (key.mods.control) mods |= kelvo_term::kControl;
  if (key.mods.alt) mods |= kelvo_term::kAlt;
  if (key.mods.super) mods |= kelvo_term::kSuper;
  return kelvo_term::KeyEvent{code, mods,
                              key.kind == KeyKind::Release ? kelvo_term::KeyEventKind::Release
                                                           : kelvo_term::KeyEventKind::Press};
}

// Only Control is required and other modifiers are not looked at, so Control+Alt+P also means the
// provider popup. Releases give none, which keeps one stroke from toggling twice.
std::optional<SessionShortcut> session_shortcut(const TerminalKey& key) {
  if (key.kind != KeyKind::Press || key.code != TermCode::Char || !key.mods.control) return std::nullopt;
  switch (key.ch) {
    case U'p': return SessionShortcut::ProviderPopup;
    case U'l': return SessionShortcut::EventLog;
    case U'c': return SessionShortcut::AskToQuit;
    default: return std::nullopt;
  }
}

// Alt+b goes on as a key event, plain b does not, and Alt with the text "$" does not either.
// Control or Super settles it before Alt is considered.
bool forwards_as_key(const KeyPress& key, const TerminalKey& t) {
  if (t.code != TermCode::Char || key.mods.control || key.mods.platform) return true;
  if (!key.mods.alt) return false;
  return !(key.key_char && (*key.key_char == "$" || *key.key_char == "@"));
}

namespace {

using EditKind = kelvo_term::TextEdit::Kind;
using kelvo_term::TextEdit;

// A text field's own keys, as a terminal's text area has them (its one
// table, kelvo_term's); typed text comes as text, and the callers take
// Return and the command key first.
std::optional<TextEdit> text_area_edit(const TerminalKey& t) {
  std::optional<TextEdit> edit = kelvo_term::text_edit_of_key(session_key_event(t));
  // A Type edit is dropped because the same character also arrives as text and would otherwise be
  // entered twice.
  if (edit && edit->kind == EditKind::Type) return std::nullopt;
  return edit;
}

// The composer's keys with the command (Super) key held: its text-field
// shortcuts, then the line's and the text's edges.
std::optional<TextEdit> command_key_edit(const TerminalKey& t) {
  const TermModifiers& m = t.mods;
  // Shift is left out of this test because it picks between undo and redo below.
  const bool alone = !m.control && !m.alt;
  if (t.code == TermCode::Char && (t.ch == U'z' || t.ch == U'Z') && alone) {
    return TextEdit::of(m.shift ? EditKind::Redo : EditKind::Undo);
  }
  switch (t.code) {
    case TermCode::Backspace:
      // Super+Backspace alone deletes back to the line start; with Shift, Control or Alt added it
      // clears the field.
      return TextEdit::of(alone && !m.shift ? EditKind::DeleteToLineStart : EditKind::Clear);
    case TermCode::Left:
    case TermCode::Home: return TextEdit::of(EditKind::MoveLineStart);
    case TermCode::Right:
    case TermCode::End: return TextEdit::of(EditKind::MoveLineEnd);
    case TermCode::Up: return TextEdit::of(EditKind::MoveFirstLine);
    case TermCode::Down: return TextEdit::of(EditKind::MoveLastLine);
    case TermCode::Delete: return TextEdit::of(EditKind::DeleteToLineEnd);
    default: return std::nullopt;
  }
}

std::optional<TextEdit> composer_edit(const TerminalKey& t) {
  const TermModifiers& m = t.mods;
  // Return is settled before the Super test, so Super+Shift+Enter is still a new line, while
  // Return without Shift or Alt is no edit.
  if (t.code == TermCode::Enter) {
    if (m.shift || m.alt) return TextEdit::of(EditKind::Newline);
    return std::nullopt;
  }
  if (m.super) return command_key_edit(t);
  // Only the undo and redo letters are taken here. Other Control letters fall through to the
  // shared text-area table, and Control+Alt combinations skip this block.
  if (t.code == TermCode::Char && m.control && !m.alt) {
    const bool z = t.ch == U'z' || t.ch == U'Z';
    if (z) return TextEdit::of(m.shift ? EditKind::Redo : EditKind::Undo);
    if ((t.ch == U'y' || t.ch == U'Y') && !m.shift) return TextEdit::of(EditKind::Redo);
  }
  // Shift+Up and Down move the session's team focus.
  if ((t.code == TermCode::Up || t.code == TermCode::Down) && m.shift && !m.control && !m.alt) return std::nullopt;
  return text_area_edit(t);
}

}  // namespace

// The key is translated as a press whatever the caller had, so releases must be kept away from
// this function.
std::optional<kelvo_term::TextEdit> text_edit(const KeyPress& key, EditField field) {
  const std::optional<TerminalKey> t = translate_key(key, KeyKind::Press);
  if (!t) return std::nullopt;
  switch (field) {
    case EditField::PaletteQuery:
      if (t->code == TermCode::Backspace) return TextEdit::of(EditKind::DeleteBack);
      return std::nullopt;
    case EditField::PanelInput:
      // The field's Return keys answer; it takes no command keys.
      if (t->code == TermCode::Enter || t->mods.super) return std::nullopt;
      return text_area_edit(*t);
    case EditField::Composer: return composer_edit(*t);
  }
  return std::nullopt;
}

bool cycles_permissions(const KeyPress& key) {
  const Modifiers& m = key.mods;
  // The modifiers must match exactly, apart from the function key, which is not tested.
  return m.control && m.shift && !m.alt && !m.platform && key.key == "m";
}

// Rows run from the most urgent state to the general Control shortcuts. The state is only read:
// arming or dropping the prefix is left to the caller that receives the action.
std::optional<ShortcutAction> navigation_action(const KeyPress& k, const NavigationState& s) {
  const Modifiers& m = k.mods;
  const std::string& key = k.key;
  // With a prefix armed during a drag, the first Escape drops the prefix and a later one ends the
  // drag.
  if (s.prefix_live && key == "escape") return act(Shortcut::DropPrefix);
  if (key == "escape" && s.drag_or_peek) return act(Shortcut::StopDragOrPeek);
  if (m.control && m.shift && key == "k" && !s.switcher_open) return act(Shortcut::OpenPalette);
  // Control+K must come without other modifiers, whereas Super+K matches with any added.
  if (key == "k" && ((m.control && !m.shift && !m.alt && !m.platform) || m.platform)) {
    return act(Shortcut::OpenSwitcher);
  }
  const bool both = m.control && m.platform;
  if (m.control && key == "b" && !m.shift && !m.alt && !both) return act(Shortcut::ToggleSidebar);
  // Rows above this gate work while the switcher is open; everything below is withheld so the keys
  // stay with its list.
  if (s.switcher_open) return std::nullopt;
  // Tested before the plain F6 row, so the compact sidebar gets the key first, with any modifiers.
  if (s.compact_sidebar && key == "f6") return act(Shortcut::SidebarFocusNext);
  if (s.compact_sidebar && !m.control && !m.platform &&
      (key == "up" || key == "down" || key == "enter" || key == "space" || key == "escape" || key == "tab")) {
    return act(Shortcut::CompactThreadKey);
  }
  if (key == "f6" && m.none() && s.composer_available) return act(Shortcut::CycleFocus);
  // An armed prefix swallows unmodified keys: c, p and n act and the rest give none. A modified
  // key such as Control+T still reaches its own row.
  if (s.prefix_live && m.none()) {
    if (key == "c") return act(Shortcut::NewTab);
    if (key == "p") return act(Shortcut::Adjacent, -1);
    if (key == "n") return act(Shortcut::Adjacent, 1);
    return std::nullopt;
  }
  if (key == "tab" && m.control && !m.alt && !m.platform) return act(Shortcut::Adjacent, m.shift ? -1 : 1);
  if (m.control && m.shift && key == "a") return act(Shortcut::ArmPrefix);
  // All rows from here on may take Control as held.
  if (!m.control) return std::nullopt;

  if (key == "up" || key == "down" || key == "left" || key == "right") {
    if (both && !m.shift && !m.alt) {
      ShortcutAction a = act(Shortcut::FocusPane);
      // The direction is a view, so it is set to literals that outlive the key press; a view of
      // key would dangle once the KeyPress is gone.
      a.direction = key == "up" ? "up" : key == "down" ? "down" : key == "left" ? "left" : "right";
      return a;
    }
    return std::nullopt;
  }
  if (key == "enter") {
    if (m.shift && !m.alt && !both) return act(Shortcut::ZoomPane);
    return std::nullopt;
  }
  if (key == "t") return act(Shortcut::NewTab);
  if (key == "d") {
    if (!m.alt && !both) return act(Shortcut::SplitPane, m.shift ? 1 : 0);
    return std::nullopt;
  }
  if (key == "b") {
    if (m.shift && !m.alt && !both) return act(Shortcut::ToggleProjectBookmark);
    if (m.alt && !m.shift && !both) return act(Shortcut::ToggleThreadBookmark);
    return std::nullopt;
  }
  if (key == "w") return act(m.shift ? Shortcut::CloseProject : Shortcut::CloseTab);
  if (key == "u" && m.shift) return act(Shortcut::NextAlert);
  if (key.size() == 1 && key[0] >= '1' && key[0] <= '8') {
    // Positions count from zero: "3" gives 2.
    return act(Shortcut::ActivateProject, key[0] - '1');
  }
  if (key == "9") return act(Shortcut::ActivateProject, -1);
  // Layouts differ in whether Shift+[ is named "[" or "{", so both spellings are accepted and lead
  // to the same step.
  const bool bracket = key == "[" || key == "]";
  const bool brace = key == "{" || key == "}";
  const int step = (key == "[" || key == "{") ? -1 : 1;
  if (bracket && !m.shift) return act(m.alt ? Shortcut::MoveProject : Shortcut::Adjacent, step);
  // A bracket that arrives here has Shift held, since the row above took the others.
  // Control+Shift+Alt+[ therefore moves the thread by -1.
  if (brace || bracket) return act(m.alt ? Shortcut::MoveThread : Shortcut::AdjacentThread, step);
  return std::nullopt;
}

// With a field, Tab goes 0, 1, 2, 0 and Shift+Tab runs the other way. With buttons only, it
// alternates between 1 and 2. Any focus value other than 0 or 1 is treated as 2.
int dialog_focus_after_tab(int focused, bool shift, bool buttons_only) {
  switch (focused) {
    case 0: return shift ? 2 : 1;
    case 1: return !shift ? 2 : (buttons_only ? 2 : 0);
    default: return (shift || buttons_only) ? 1 : 0;
  }
}

std::optional<std::size_t> switcher_highlight(std::size_t highlight, std::size_t choices, int step) {
  if (choices == 0) return std::nullopt;
  const auto n = static_cast<long long>(choices);
  // Signed arithmetic and the second remainder make negative steps wrap: highlight 0, step -1 and
  // five choices give -1, then 4. A highlight left beyond a shrunken list is also brought back
  // into range.
  const long long next = ((static_cast<long long>(highlight) + step) % n + n) % n;
  return static_cast<std::size_t>(next);
}

EffortOutcome effort_key(const KeyPress& key, std::size_t levels, std::size_t selected, EffortKeys state) {
  // Zero levels would make levels - 1 wrap to a huge number, so the last index is held at 0.
  const std::size_t last = levels == 0 ? 0 : levels - 1;
  // The user's own choice outranks the selected level, and either is clamped: choice 5 of three
  // levels becomes 2.
  const std::size_t current = std::min(state.choice.value_or(selected), last);
  EffortOutcome out{state, EffortAction::None, 0};
  const std::string& k = key.key;
  if (k == "up" || k == "right") {
    // Arrows stop at the ends instead of wrapping, and moving the level takes the focus off the
    // models button.
    out.state = {std::min(current + 1, last), false};
  } else if (k == "down" || k == "left") {
    out.state = {current == 0 ? 0 : current - 1, false};
  } else if (k == "home") {
    out.state = {0, false};
  } else if (k == "end") {
    out.state = {last, false};
  } else if (k == "tab") {
    // With fewer than two levels there is nothing to step through, so Tab puts the focus on the
    // models button rather than toggling it.
    out.state = {current, levels < 2 ? true : !state.models_focus};
  } else if (k == "enter" || k == "space") {
    // Apply is reached with at least two levels, so the index handed out names an existing one.
    if (state.models_focus || levels < 2) {
      out.action = EffortAction::OpenModels;
    } else {
      out.action = EffortAction::Apply;
      out.apply = current;
    }
  } else if (k == "escape") {
    out.action = EffortAction::Close;
  }
  return out;
}

}  // namespace kelvo_desktop::model
