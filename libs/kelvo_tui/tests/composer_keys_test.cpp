// The composer's own keys, the desktop's text-field shortcuts, its label and
// the "!" shell command, on a bare text area.
#include <gtest/gtest.h>

#include "kelvo_tui/app/composer.hpp"
#include "key_support.hpp"

namespace {

using kelvo_term::KeyCode;
using kelvo_term::KeyEvent;
using kelvo_tui::app::ComposerKeyOutcome;
namespace composer = kelvo_tui::app::composer;
using Kind = KeyCode::Kind;
using kelvo_api::policy_mode::PolicyMode;

// The modifiers are bit flags, so a case joins several with |, as in kCtrl | kShift.
constexpr std::uint8_t kShift = kelvo_term::kShift;
constexpr std::uint8_t kCtrl = kelvo_term::kControl;
constexpr std::uint8_t kAlt = kelvo_term::kAlt;
constexpr std::uint8_t kSuper = kelvo_term::kSuper;

using kelvo_tui::testing::ch;
using kelvo_tui::testing::code;

// "ab" on the first line, "cd" on the second, the cursor after "c".
kelvo_term::TextArea two_lines() {
  // Cursor positions are row first, then column, both counted from zero: (1, 1) is the second line
  // with one character before the cursor.
  kelvo_term::TextArea area("ab\ncd");
  area.set_cursor(1, 1);
  return area;
}

// Plain Enter reports Submit and leaves the draft in place for the caller to read. Shift or Alt
// turns Enter into a line break at the cursor, so "cd" splits into "c" and "d", while Control or
// super with Enter does nothing.
TEST(ComposerKeys, EnterSubmitsOrBreaksTheLineByModifier) {
  struct Case {
    KeyEvent key;
    // Unchanged speaks of the text alone: an ignored key and a plain cursor move such as Left both
    // report it.
    ComposerKeyOutcome outcome;
    std::string text;  // after the key, from "ab\ncd" with the cursor after "c"
  };
  const Case cases[] = {
      {code(Kind::Enter), ComposerKeyOutcome::Submit, "ab\ncd"},
      {code(Kind::Enter, kShift), ComposerKeyOutcome::Changed, "ab\nc\nd"},
      {code(Kind::Enter, kAlt), ComposerKeyOutcome::Changed, "ab\nc\nd"},
      {code(Kind::Enter, kCtrl), ComposerKeyOutcome::Unchanged, "ab\ncd"},
      {code(Kind::Enter, kSuper), ComposerKeyOutcome::Unchanged, "ab\ncd"},
      {ch(U'\n'), ComposerKeyOutcome::Changed, "ab\nc\nd"},
      {ch(U'j', kCtrl), ComposerKeyOutcome::Changed, "ab\nc\nd"},
      {ch(U'J', kCtrl), ComposerKeyOutcome::Changed, "ab\nc\nd"},
      // Ctrl+Shift+J and Ctrl+M reach the text area, which ignores them.
      {ch(U'j', kCtrl | kShift), ComposerKeyOutcome::Unchanged, "ab\ncd"},
      {ch(U'm', kCtrl | kShift), ComposerKeyOutcome::Changed, "ab\nc\nd"},
      {ch(U'm', kCtrl), ComposerKeyOutcome::Unchanged, "ab\ncd"},
      {ch(U'j', kAlt), ComposerKeyOutcome::Unchanged, "ab\ncd"},
      {ch(U'x'), ComposerKeyOutcome::Changed, "ab\ncxd"},
      {code(Kind::Left), ComposerKeyOutcome::Unchanged, "ab\ncd"},
      {code(Kind::Backspace), ComposerKeyOutcome::Changed, "ab\nd"},
  };
  for (const Case& c : cases) {
    // Each case edits its own area, so that no key sees the text or cursor left by the one before.
    kelvo_term::TextArea area = two_lines();
    EXPECT_EQ(composer::handle_composer_key(area, c.key), c.outcome) << c.text;
    EXPECT_EQ(composer::composer_text(area), c.text);
  }
}

// Through handle_composer_key, super+Backspace empties the whole draft, both lines of it, not just
// the part before the cursor. Super+Delete stops at the line's end, turning "cd" into "c".
// Super+Up changes the row and keeps the column, from (1, 1) to (0, 1).
TEST(ComposerKeys, SuperKeysMoveToEdgesAndDelete) {
  struct Case {
    KeyEvent key;
    ComposerKeyOutcome outcome;
    std::string text;
    // Checked apart from the outcome, because the moves report Unchanged and only the cursor shows
    // that they worked.
    std::pair<std::size_t, std::size_t> cursor;
  };
  const Case cases[] = {
      {code(Kind::Backspace, kSuper), ComposerKeyOutcome::Changed, "", {0, 0}},
      {code(Kind::Left, kSuper), ComposerKeyOutcome::Unchanged, "ab\ncd", {1, 0}},
      {code(Kind::Home, kSuper), ComposerKeyOutcome::Unchanged, "ab\ncd", {1, 0}},
      {code(Kind::End, kSuper), ComposerKeyOutcome::Unchanged, "ab\ncd", {1, 2}},
      {code(Kind::Up, kSuper), ComposerKeyOutcome::Unchanged, "ab\ncd", {0, 1}},
      {code(Kind::Delete, kSuper), ComposerKeyOutcome::Changed, "ab\nc", {1, 1}},
      {ch(U'q', kSuper), ComposerKeyOutcome::Unchanged, "ab\ncd", {1, 1}},
  };
  for (const Case& c : cases) {
    kelvo_term::TextArea area = two_lines();
    EXPECT_EQ(composer::handle_composer_key(area, c.key), c.outcome) << c.text;
    EXPECT_EQ(area.text(), c.text);
    EXPECT_EQ(area.cursor(), c.cursor) << c.text;
  }
  // At a line's end super+Delete joins the next line; on an empty composer
  // super+Backspace changes nothing.
  kelvo_term::TextArea joined("ab\ncd");
  joined.set_cursor(0, 2);
  EXPECT_EQ(composer::handle_composer_key(joined, code(Kind::Delete, kSuper)), ComposerKeyOutcome::Changed);
  EXPECT_EQ(joined.text(), "abcd");
  kelvo_term::TextArea empty;
  EXPECT_EQ(composer::handle_composer_key(empty, code(Kind::Backspace, kSuper)), ComposerKeyOutcome::Unchanged);
  // Down keeps the column, held inside the last line.
  kelvo_term::TextArea longer("abcdef\ncd");
  // Column 5 does not exist in "cd", which has two characters, so the move ends at column 2.
  longer.set_cursor(0, 5);
  composer::handle_composer_key(longer, code(Kind::Down, kSuper));
  EXPECT_EQ(longer.cursor(), (std::pair<std::size_t, std::size_t>{1, 2}));
}

TEST(ComposerKeys, NativeShortcutsTakeOnlyExactModifiers) {
  kelvo_term::TextArea area = two_lines();
  // True means that the key was taken, not that the text changed: nothing has been edited yet, and
  // the deletion below still starts from "ab\ncd".
  EXPECT_TRUE(composer::text_field_edit(area, ch(U'z', kSuper)));
  // Redo needs both the capital letter and the Shift flag. The capital without the flag, or undo
  // with Control added, is refused.
  EXPECT_TRUE(composer::text_field_edit(area, ch(U'Z', kSuper | kShift)));
  EXPECT_FALSE(composer::text_field_edit(area, ch(U'Z', kSuper)));
  EXPECT_FALSE(composer::text_field_edit(area, ch(U'z', kSuper | kCtrl)));
  // Super+Backspace deletes back to the line's start only.
  EXPECT_TRUE(composer::text_field_edit(area, code(Kind::Backspace, kSuper)));
  // Only "c" goes. The same key through handle_composer_key would clear both lines.
  EXPECT_EQ(area.text(), "ab\nd");
  // At column 0 the line break stays, and the key is still taken.
  EXPECT_TRUE(composer::text_field_edit(area, code(Kind::Backspace, kSuper)));
  EXPECT_EQ(area.text(), "ab\nd");
  // An area with no text at all refuses the key, unlike column 0 of a draft that still has text.
  kelvo_term::TextArea empty;
  EXPECT_FALSE(composer::text_field_edit(empty, code(Kind::Backspace, kSuper)));
  EXPECT_FALSE(composer::text_field_edit(area, ch(U'a')));
}

// The steps share one area and build on each other: the undo history comes from the first
// deletion, and the selections need the text that the last undo restores.
TEST(ComposerKeys, SuperZUndoesAndRedoesAndSuperBackspaceTakesTheSelection) {
  kelvo_term::TextArea area;
  for (char32_t c : U"fix it") composer::handle_composer_key(area, ch(c));
  composer::text_field_edit(area, code(Kind::Backspace, kSuper));
  EXPECT_EQ(area.text(), "");
  // One undo brings back the whole deletion, not a single character.
  EXPECT_TRUE(composer::text_field_edit(area, ch(U'z', kSuper)));
  EXPECT_EQ(area.text(), "fix it");
  EXPECT_TRUE(composer::text_field_edit(area, ch(U'Z', kSuper | kShift)));
  EXPECT_EQ(area.text(), "");
  // Undone once more, so that "fix it" is there again with the cursor at its end, where the
  // selection starts.
  EXPECT_TRUE(composer::text_field_edit(area, ch(U'z', kSuper)));
  // Shift+Left twice selects "it"; super+Backspace deletes only that.
  composer::handle_composer_key(area, code(Kind::Left, kShift));
  composer::handle_composer_key(area, code(Kind::Left, kShift));
  EXPECT_EQ(area.selected_text(), "it");
  // Without a selection this would delete everything back to the line's start; here "fix " keeps
  // its trailing space.
  EXPECT_TRUE(composer::text_field_edit(area, code(Kind::Backspace, kSuper)));
  EXPECT_EQ(area.text(), "fix ");
  // Super+Delete deletes a selection too.
  area.set_cursor(0, 0);
  // Selects the "f" alone, so the deletion leaves "ix " instead of clearing to the line's end.
  composer::handle_composer_key(area, code(Kind::Right, kShift));
  EXPECT_EQ(composer::handle_composer_key(area, code(Kind::Delete, kSuper)), ComposerKeyOutcome::Changed);
  EXPECT_EQ(area.text(), "ix ");
}

TEST(ComposerText, ModeLabelAndShellCommand) {
  // A lone "!" already counts as shell mode, though it holds no command yet. The "!" must be the
  // very first character, so a leading space makes the draft ordinary text.
  EXPECT_TRUE(composer::composer_mode(kelvo_term::TextArea("!")));
  EXPECT_FALSE(composer::composer_mode(kelvo_term::TextArea(" !ls")));
  EXPECT_EQ(composer::shell_command_from_input("!"), std::nullopt);
  EXPECT_EQ(composer::shell_command_from_input("!   "), std::nullopt);
  EXPECT_EQ(composer::shell_command_from_input(" !ls"), std::nullopt);
  // Blanks and line breaks around the command are trimmed, and the space inside it stays.
  EXPECT_EQ(composer::shell_command_from_input("!  git status \n"), "git status");
  // Bypass adds no name of its own, so the label is empty or just the second part. The " - "
  // appears only between two parts that both have text.
  EXPECT_EQ(composer::composer_mode_label(PolicyMode::Bypass, std::nullopt), "");
  EXPECT_EQ(composer::composer_mode_label(PolicyMode::Bypass, "Ultra"), "Ultra");
  EXPECT_EQ(composer::composer_mode_label(PolicyMode::Plan, "Agent Swarm"), "Plan - Agent Swarm");
  EXPECT_EQ(composer::composer_mode_label(PolicyMode::AcceptAll, std::nullopt), "Accept All");
  EXPECT_TRUE(composer::composer_textarea(kelvo_tui::app::Theme::builtin(true, false)).is_empty());
}

}  // namespace
