/*
 * Drives a TextArea with key events, named edits, pasted text and draws, then compares its text,
 * cursor, selection and screen rows with expected values. Text positions are (line, column) pairs
 * counted from 0, where a column is one whole character as seen, not a byte or a screen cell.
 * Drawn positions run the other way, as (x, y) cells. The tables build a new widget for each case
 * and place the cursor before acting, while the longer tests keep one widget because undo history
 * and scroll carry over between steps.
 */
#include "kelvo_term/widgets/textarea.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "test_support.hpp"

namespace kelvo_term {
namespace {

using K = KeyCode::Kind;
using Cursor = std::pair<std::size_t, std::size_t>;

// These helpers take no event kind, so the release and repeat cases below build their KeyEvent by
// hand.
KeyEvent typed(char32_t c, std::uint8_t mods = kNone) { return key(KeyCode::character(c), mods); }
KeyEvent ctrl(char32_t c) { return typed(c, kControl); }
KeyEvent alt(char32_t c) { return typed(c, kAlt); }
KeyEvent press(K kind, std::uint8_t mods = kNone) { return key(KeyCode::of(kind), mods); }

TEST(TextAreaTest, EditingKeys) {
  struct Case {
    const char* name;
    std::string text;
    Cursor start;
    std::vector<KeyEvent> keys;
    std::string expected;
    Cursor cursor;
    // What input() returned for the last key alone. Results of earlier keys are overwritten, so a
    // case that must check one key's result has to end with it.
    bool last_changed;
  };
  // Vertical moves aim at a screen column that outlives shorter lines. From column 5 of
  // "abcdefgh", Up meets four wide characters starting at cells 0, 2, 4 and 6; cell 5 lies in the
  // third, so the cursor gets index 2, and Down returns to 5, not 4. A Left in between drops the
  // aim: 5, held to 2 on "ab", then 1, then 1 again. Words and punctuation are separate stops:
  // going left through "foo bar.baz" gives 11, 8, 7, 4, going right 0, 3, 7, 8.
  const Case cases[] = {
      {"typing", "", {0, 0}, {typed('a'), typed('B', kShift), typed('c')}, "aBc", {0, 3}, true},
      {"typing in the middle", "ac", {0, 1}, {typed('b')}, "abc", {0, 2}, true},
      {"enter splits the line", "abcd", {0, 2}, {press(K::Enter)}, "ab\ncd", {1, 0}, true},
      {"backspace joins lines", "ab\ncd", {1, 0}, {press(K::Backspace)}, "abcd", {0, 2}, true},
      {"backspace on nothing", "", {0, 0}, {press(K::Backspace)}, "", {0, 0}, false},
      {"backspace removes a whole cluster", "ae" + kAcute, {0, 2}, {press(K::Backspace)}, "a", {0, 1}, true},
      {"delete joins lines", "ab\ncd", {0, 2}, {press(K::Delete)}, "abcd", {0, 2}, true},
      {"delete at the very end", "ab", {0, 2}, {press(K::Delete)}, "ab", {0, 2}, false},
      {"a combining mark joins the letter before", "", {0, 0}, {typed('e'), typed(0x301)}, "e" + kAcute, {0, 1}, true},
      {"left crosses the line start", "ab\ncd", {1, 0}, {press(K::Left)}, "ab\ncd", {0, 2}, true},
      {"right crosses the line end", "ab\ncd", {0, 2}, {press(K::Right)}, "ab\ncd", {1, 0}, true},
      {"left at the start", "ab", {0, 0}, {press(K::Left)}, "ab", {0, 0}, false},
      {"left steps over a wide character", kNi + kHao, {0, 2}, {press(K::Left)}, kNi + kHao, {0, 1}, true},
      {"down and down keep the column", "abcdef\nab\nabcdef", {0, 5}, {press(K::Down), press(K::Down)},
       "abcdef\nab\nabcdef", {2, 5}, true},
      {"up aims at the display column", kNi + kHao + kShi + kJie + "\nabcdefgh", {1, 5}, {press(K::Up)},
       kNi + kHao + kShi + kJie + "\nabcdefgh", {0, 2}, true},
      {"up and back down return to the column", kNi + kHao + kShi + kJie + "\nabcdefgh", {1, 5},
       {press(K::Up), press(K::Down)}, kNi + kHao + kShi + kJie + "\nabcdefgh", {1, 5}, true},
      {"a sideways move forgets the column", "abcdef\nab\nabcdef", {0, 5},
       {press(K::Down), press(K::Left), press(K::Down)}, "abcdef\nab\nabcdef", {2, 1}, true},
      {"up on the first line is not taken", "ab\ncd", {0, 1}, {press(K::Up)}, "ab\ncd", {0, 1}, false},
      {"down on the last line is not taken", "ab\ncd", {1, 1}, {press(K::Down)}, "ab\ncd", {1, 1}, false},
      {"home and end", "abc", {0, 1}, {press(K::End)}, "abc", {0, 3}, true},
      {"ctrl+a and ctrl+e", "abc", {0, 1}, {ctrl('a'), ctrl('e'), ctrl('a')}, "abc", {0, 0}, true},
      {"home at the start", "abc", {0, 0}, {press(K::Home)}, "abc", {0, 0}, false},
      {"word left over words and punctuation", "foo bar.baz", {0, 11}, {press(K::Left, kControl)},
       "foo bar.baz", {0, 8}, true},
      {"alt+b then alt+left", "foo bar.baz", {0, 11}, {alt('b'), alt('b'), press(K::Left, kAlt)}, "foo bar.baz",
       {0, 4}, true},
      {"word left at a line start goes up", "ab\ncd", {1, 0}, {alt('b')}, "ab\ncd", {0, 2}, true},
      {"word right", "foo bar.baz", {0, 0}, {press(K::Right, kControl), alt('f'), press(K::Right, kAlt)},
       "foo bar.baz", {0, 8}, true},
      {"ctrl+w deletes the word and the blanks after it", "foo bar  ", {0, 9}, {ctrl('w')}, "foo ", {0, 4}, true},
      {"alt+backspace", "say hello", {0, 9}, {press(K::Backspace, kAlt)}, "say ", {0, 4}, true},
      {"ctrl+w at a line start joins", "ab\ncd", {1, 0}, {ctrl('w')}, "abcd", {0, 2}, true},
      {"ctrl+w on nothing", "", {0, 0}, {ctrl('w')}, "", {0, 0}, false},
      {"alt+d deletes the next word", "foo bar baz", {0, 3}, {alt('d')}, "foo baz", {0, 3}, true},
      {"ctrl+k kills to the end", "hello world", {0, 5}, {ctrl('k')}, "hello", {0, 5}, true},
      {"ctrl+k at a line end joins", "ab\ncd", {0, 2}, {ctrl('k')}, "abcd", {0, 2}, true},
      {"ctrl+u kills to the start", "hello world", {0, 6}, {ctrl('u')}, "world", {0, 0}, true},
      {"ctrl+u at a line start", "ab\ncd", {1, 0}, {ctrl('u')}, "ab\ncd", {1, 0}, false},
      {"ctrl with another letter inserts nothing", "ab", {0, 2}, {ctrl('x')}, "ab", {0, 2}, false},
      {"alt with another letter inserts nothing", "ab", {0, 2}, {alt('x')}, "ab", {0, 2}, false},
      {"super keys are left to the caller", "ab", {0, 2}, {typed('z', kSuper)}, "ab", {0, 2}, false},
      {"a typed control is refused", "ab", {0, 2}, {typed(0x1b)}, "ab", {0, 2}, false},
      {"release events are ignored", "ab", {0, 2},
       {KeyEvent{KeyCode::character('c'), kNone, KeyEventKind::Release}}, "ab", {0, 2}, false},
      {"repeat events act", "ab", {0, 2}, {KeyEvent{KeyCode::of(K::Backspace), kNone, KeyEventKind::Repeat}}, "a",
       {0, 1}, true},
  };
  for (const Case& c : cases) {
    TextArea ta(c.text);
    // Needed even for cases at the end of the text: the start must not depend on where the
    // constructor leaves the cursor.
    ta.set_cursor(c.start.first, c.start.second);
    bool changed = false;
    for (const KeyEvent& k : c.keys) changed = ta.input(k);
    EXPECT_EQ(ta.text(), c.expected) << c.name;
    EXPECT_EQ(ta.cursor(), c.cursor) << c.name;
    EXPECT_EQ(changed, c.last_changed) << c.name;
  }
}

// The edits only a window names (the text's ends, a line's column kept,
// clearing), and typed text of several characters, one at a time.
TEST(TextAreaTest, NamedEditsReachTheTextsEndsAndLines) {
  using E = TextEdit::Kind;
  struct Case {
    TextEdit edit;
    Cursor start;
    std::string expected;
    Cursor cursor;
    // True if the edit did anything at all, a cursor move included. Typed text counts as soon as
    // one of its characters is accepted.
    bool changed;
  };
  // From column 6 of "two two", MoveFirstLine has only the 3 columns of "one" to land in, while
  // MoveLastLine from column 2 fits and stays at 2. In the first typed case the two-byte letter
  // counts as one column, so the cursor ends at 2, not 3.
  const Case cases[] = {
      {TextEdit::of(E::MoveTextStart), {1, 3}, "one\ntwo two", {0, 0}, true},
      {TextEdit::of(E::MoveTextEnd), {0, 1}, "one\ntwo two", {1, 7}, true},
      {TextEdit::of(E::MoveTextEnd), {1, 7}, "one\ntwo two", {1, 7}, false},
      {TextEdit::of(E::MoveFirstLine), {1, 6}, "one\ntwo two", {0, 3}, true},  // held inside the line
      {TextEdit::of(E::MoveLastLine), {0, 2}, "one\ntwo two", {1, 2}, true},
      {TextEdit::of(E::Clear), {1, 2}, "", {0, 0}, true},
      {TextEdit::typed("h\xc3\xa9\x01"), {0, 0}, "h\xc3\xa9one\ntwo two", {0, 2}, true},  // a control: refused
      {TextEdit::typed("\x01"), {0, 0}, "one\ntwo two", {0, 0}, false},
  };
  for (const Case& c : cases) {
    TextArea area("one\ntwo two");
    area.set_cursor(c.start.first, c.start.second);
    // The number printed is the kind only, so a failure in one of the two MoveTextEnd cases has to
    // be told apart by the values shown.
    EXPECT_EQ(area.apply(c.edit), c.changed) << static_cast<int>(c.edit.kind);
    EXPECT_EQ(area.text(), c.expected) << static_cast<int>(c.edit.kind);
    EXPECT_EQ(area.cursor(), c.cursor) << static_cast<int>(c.edit.kind);
  }
  // A move that selects keeps the anchor; clearing is one edit to undo.
  TextArea area("one\ntwo");
  area.set_cursor(0, 1);
  // The second argument makes the move select: the anchor stays at (0, 1) and the cursor goes to
  // the end, leaving just the "o" of "one" out.
  area.apply(TextEdit::of(E::MoveTextEnd, true));
  EXPECT_EQ(area.selected_text(), "ne\ntwo");
  // Clear takes the whole text even while only part of it is selected, so the undo below has to
  // bring back the unselected "o" as well.
  area.apply(TextEdit::of(E::Clear));
  EXPECT_TRUE(area.undo());
  EXPECT_EQ(area.text(), "one\ntwo");
  // Clearing an empty text changes nothing and says so.
  EXPECT_FALSE(TextArea().apply(TextEdit::of(E::Clear)));
}

TEST(TextAreaTest, PasteNormalisesLineEndsAndBadBytes) {
  TextArea ta("abcd");
  ta.set_cursor(0, 2);
  // "\r\n" counts as one line break, and a lone "\r" or "\n" as one each, which makes three
  // breaks. The text before the cursor joins the first pasted line, and "cd" follows the last
  // break on a line of its own, with the cursor in front of it.
  ta.insert_text("one\r\ntwo\rthree\n");
  EXPECT_EQ(ta.lines(), (std::vector<std::string>{"abone", "two", "three", "cd"}));
  EXPECT_EQ(ta.cursor(), (Cursor{3, 0}));
  EXPECT_EQ(ta.text(), "abone\ntwo\nthree\ncd");

  TextArea bad;
  // The literal is split because "b" is a hex digit and would be read as part of the \xFF escape.
  // The last two bytes begin a three-byte character that never ends; each gives its own U+FFFD, so
  // the cursor counts a, U+FFFD, b, U+FFFD, U+FFFD: 5.
  bad.insert_text("a\xFF" "b\xE4\xBD");
  EXPECT_EQ(bad.text(), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(bad.cursor(), (Cursor{0, 5}));

  TextArea empty;
  EXPECT_TRUE(empty.is_empty());
  empty.insert_text("\n");
  // A single line break is already content: it makes two lines, both empty.
  EXPECT_FALSE(empty.is_empty());
  EXPECT_EQ(empty.lines().size(), 2u);
  empty.set_text("");
  EXPECT_TRUE(empty.is_empty());
  EXPECT_EQ(empty.cursor(), (Cursor{0, 0}));
}

TEST(TextAreaTest, ShiftSelectsAndEditsReplaceTheSelection) {
  struct Case {
    const char* name;
    std::string text;
    Cursor start;
    std::vector<KeyEvent> keys;
    std::string selected;  // after the keys
    std::string expected;
  };
  // A selection runs from where the first shifted move began to the cursor, in either direction.
  // Edits take the selection in place of their usual target: Ctrl+K with "b" selected in "abcdef"
  // leaves "acdef", where without a selection it would cut to the line's end and leave "a". Delete
  // over "b\nc" also removes the line break, so "a" and "d" meet.
  const Case cases[] = {
      {"shift+left selects back", "hello", {0, 5}, {press(K::Left, kShift), press(K::Left, kShift)}, "lo", "hello"},
      {"shift+home selects to the line start", "ab\ncdef", {1, 3}, {press(K::Home, kShift)}, "cde", "ab\ncdef"},
      {"shift+up selects across lines", "ab\ncd", {1, 1}, {press(K::Up, kShift)}, "b\nc", "ab\ncd"},
      {"ctrl+shift+left selects a word", "foo bar", {0, 7}, {press(K::Left, kControl | kShift)}, "bar", "foo bar"},
      {"back over the start selects nothing", "ab", {0, 1}, {press(K::Left, kShift), press(K::Right, kShift)}, "",
       "ab"},
      {"a plain move drops it", "abc", {0, 3}, {press(K::Left, kShift), press(K::Left)}, "", "abc"},
      {"typing replaces it", "hello world", {0, 11}, {press(K::Left, kControl | kShift), typed('X')}, "",
       "hello X"},
      {"backspace deletes it", "abcd", {0, 1}, {press(K::Right, kShift), press(K::Right, kShift),
                                                 press(K::Backspace)}, "", "ad"},
      {"delete deletes it across lines", "ab\ncd", {0, 1}, {press(K::Down, kShift), press(K::Delete)}, "", "ad"},
      {"ctrl+k deletes it and nothing more", "abcdef", {0, 1}, {press(K::Right, kShift), ctrl('k')}, "", "acdef"},
      {"enter replaces it", "abc", {0, 0}, {press(K::End, kShift), press(K::Enter)}, "", "\n"},
  };
  for (const Case& c : cases) {
    TextArea ta(c.text);
    ta.set_cursor(c.start.first, c.start.second);
    for (const KeyEvent& k : c.keys) ta.input(k);
    EXPECT_EQ(ta.selected_text(), c.selected) << c.name;
    // An anchor with the cursor back on it must not count as a selection, as in the case that goes
    // one left and one right again.
    EXPECT_EQ(ta.has_selection(), !c.selected.empty()) << c.name;
    EXPECT_EQ(ta.text(), c.expected) << c.name;
  }

  TextArea all("one\ntwo");
  all.set_cursor(0, 1);
  // Starting from the middle of the first line shows that the selection also takes in what lies
  // before the cursor.
  all.select_all();
  EXPECT_EQ(all.selected_text(), "one\ntwo");
  all.insert_text("x");
  EXPECT_EQ(all.text(), "x");
  // Dropping the selection by a plain move that cannot move still counts.
  TextArea edge("ab");
  edge.set_cursor(0, 0);
  edge.input(press(K::Right, kShift));
  // Up on the first line returns false when nothing is selected, as EditingKeys checks. Here "a"
  // is selected, and losing that selection is a change the caller must hear about.
  EXPECT_TRUE(edge.input(press(K::Up)));
  EXPECT_FALSE(edge.has_selection());
}

TEST(TextAreaTest, UndoAndRedoTakeBackWholeEdits) {
  TextArea ta;
  // Ranging over the literal also passes its terminating zero as a key. It is a control character,
  // so it adds no text, and the single undo below shows that it does not end the run either.
  for (char32_t c : U"hello") ta.input(typed(c));
  ta.input(press(K::Enter));
  for (char32_t c : U"world") ta.input(typed(c));
  ASSERT_EQ(ta.text(), "hello\nworld");
  // One run of typing is one edit.
  EXPECT_TRUE(ta.undo());
  // Enter is part of the typing run, so one undo removes both words and the line break between
  // them.
  EXPECT_EQ(ta.text(), "");
  EXPECT_FALSE(ta.undo());
  EXPECT_TRUE(ta.redo());
  EXPECT_EQ(ta.text(), "hello\nworld");
  EXPECT_EQ(ta.cursor(), (Cursor{1, 5}));
  EXPECT_FALSE(ta.redo());

  // A move ends the run; deletions of one run undo together.
  ta.input(press(K::Left));
  // The cursor stands before the "d": the two Backspaces take "l" and "r", then Delete takes "d",
  // leaving "wo". Deleting backwards and forwards shares one run, which the second undo below
  // restores whole.
  ta.input(press(K::Backspace));
  ta.input(press(K::Backspace));
  ta.input(press(K::Delete));
  EXPECT_EQ(ta.text(), "hello\nwo");
  // This move keeps the kill that follows out of the deletion run; the first undo must bring back
  // "wo" and no more.
  ta.input(press(K::Home));
  ta.input(ctrl('k'));
  EXPECT_EQ(ta.text(), "hello\n");
  EXPECT_TRUE(ta.undo());
  EXPECT_EQ(ta.text(), "hello\nwo");
  // Undo also returns the cursor to where it stood before the edit: here the line start, and below
  // (1, 4), ahead of the first Backspace.
  EXPECT_EQ(ta.cursor(), (Cursor{1, 0}));
  EXPECT_TRUE(ta.undo());
  EXPECT_EQ(ta.text(), "hello\nworld");
  EXPECT_EQ(ta.cursor(), (Cursor{1, 4}));
  // A new edit drops what was undone.
  ta.insert_text("!");
  // Both undone deletions were open to redo until the insertion at (1, 4).
  EXPECT_FALSE(ta.redo());
  EXPECT_EQ(ta.text(), "hello\nworl!d");

  // A paste over a selection, and a combining mark typed after its letter.
  TextArea marks("cafe");
  marks.set_cursor(0, 0);
  marks.input(press(K::End, kShift));
  // Removing the selected text and inserting the new one must be a single edit, or one undo would
  // leave the text empty instead of "cafe".
  marks.insert_text("x\ny");
  EXPECT_EQ(marks.text(), "x\ny");
  EXPECT_TRUE(marks.undo());
  EXPECT_EQ(marks.text(), "cafe");
  marks.set_cursor(0, 4);
  marks.input(typed(0x301));
  EXPECT_EQ(marks.text(), "cafe" + kAcute);
  // The accent shares a column with its letter, yet undo has to take off the accent alone and
  // leave the "e".
  EXPECT_TRUE(marks.undo());
  EXPECT_EQ(marks.text(), "cafe");
  EXPECT_TRUE(marks.redo());
  EXPECT_EQ(marks.text(), "cafe" + kAcute);

  // The starting text is no edit; a replaced text is one.
  TextArea start("given");
  EXPECT_FALSE(start.undo());
  start.set_text("other");
  EXPECT_TRUE(start.undo());
  EXPECT_EQ(start.text(), "given");
}

TEST(TextAreaTest, TheSelectionIsDrawnInItsStyle) {
  TextArea ta("abcdef");
  ta.set_cursor(0, 1);
  ta.input(press(K::Right, kShift));
  ta.input(press(K::Right, kShift));
  Buffer buf(Rect{0, 0, 10, 1});
  ta.render(buf.area(), buf);
  for (std::uint16_t x = 0; x < 6; ++x) {
    // Masks out the one modifier, so others on the cell do not matter. No selection style is set
    // here, so this checks the default one. Selecting two steps from column 1 covers cells 1 and
    // 2.
    const bool reversed = (buf.at(x, 0).style().add_modifier & Modifier::Reversed) != Modifier::None;
    EXPECT_EQ(reversed, x == 1 || x == 2) << x;
  }
}

struct Drawn {
  std::string screen;
  // Empty when the widget has no cell to show a cursor in.
  std::optional<std::pair<std::uint16_t, std::uint16_t>> cursor;
};

// The buffer is new for each call, so no cells remain from an earlier draw. The widget is the
// caller's own, and its scroll row carries over to the next call.
Drawn draw(TextArea& ta, std::uint16_t width, std::uint16_t height) {
  Buffer buf(Rect{0, 0, width, height});
  auto cursor = ta.render(buf.area(), buf);
  return {buf.plain_text(), cursor};
}

using Pos = std::optional<std::pair<std::uint16_t, std::uint16_t>>;
// Column first, then row: the reverse of Cursor.
Pos at(std::uint16_t x, std::uint16_t y) { return std::pair{x, y}; }

TEST(TextAreaTest, SoftWrapAndCursorPosition) {
  struct Case {
    const char* name;
    std::string text;
    Cursor cursor;
    std::uint16_t width;
    std::uint16_t height;
    std::string screen;
    Pos expected;
  };
  // The cursor must land on a cell inside the area. After "abcdef" at width 3 it would be at x 3,
  // so it opens a third row at (0, 2). The blank after "hello" at width 5 has no cell of its own,
  // and a cursor on it is held at x 4. A wide character is never cut: after "ab" one cell is left,
  // so it moves to the next row and so does a cursor standing before it. Wrapped rows count for y:
  // "abcdef" at width 4 takes two, which puts the second line at y 2.
  const Case cases[] = {
      {"words wrap", "hello world", {0, 11}, 6, 3, rows({"hello ", "world ", "      "}), at(5, 1)},
      {"a full last row gives the cursor a row", "abcdef", {0, 6}, 3, 3, rows({"abc", "def", "   "}), at(0, 2)},
      {"inside a full row", "abcdef", {0, 3}, 3, 3, rows({"abc", "def", "   "}), at(0, 1)},
      {"on white space past the edge", "hello world", {0, 5}, 5, 2, rows({"hello", "world"}), at(4, 0)},
      {"wide characters wrap whole", "ab" + kNi + kHao, {0, 4}, 3, 3, rows({"ab ", kNi + " ", kHao + " "}),
       at(2, 2)},
      {"before a wide character that wrapped", "ab" + kNi + kHao, {0, 2}, 3, 3, rows({"ab ", kNi + " ", kHao + " "}),
       at(0, 1)},
      {"after a wide character", kNi + "a", {0, 1}, 4, 1, kNi + "a ", at(2, 0)},
      {"second line after a wrapped first", "abcdef\nxy", {1, 1}, 4, 3, rows({"abcd", "ef  ", "xy  "}), at(1, 2)},
      {"scrolled to the cursor", "1\n2\n3\n4\n5", {4, 1}, 2, 2, rows({"4 ", "5 "}), at(1, 1)},
  };
  for (const Case& c : cases) {
    TextArea ta(c.text);
    ta.set_cursor(c.cursor.first, c.cursor.second);
    Drawn d = draw(ta, c.width, c.height);
    EXPECT_EQ(d.screen, c.screen) << c.name;
    EXPECT_EQ(d.cursor, c.expected) << c.name;
  }
}

TEST(TextAreaTest, ScrollFollowsTheCursorBothWays) {
  TextArea ta("1\n2\n3\n4\n5");
  EXPECT_EQ(draw(ta, 2, 2).screen, rows({"4 ", "5 "}));
  EXPECT_EQ(ta.scroll_row(), 3u);
  // Moving up within the shown rows keeps the view; past its top moves it.
  ta.input(press(K::Up));
  // The cursor is now on the fourth line, which is the top row shown at scroll 3, so the view has
  // no need to move.
  EXPECT_EQ(draw(ta, 2, 2).cursor, at(1, 0));
  EXPECT_EQ(ta.scroll_row(), 3u);
  ta.input(press(K::Up));
  // The third line lies above the view, which moves by just one row to put it at the top.
  Drawn d = draw(ta, 2, 2);
  EXPECT_EQ(d.screen, rows({"3 ", "4 "}));
  EXPECT_EQ(d.cursor, at(1, 0));
  // A taller view pulls the scroll back so that no rows stay empty.
  EXPECT_EQ(draw(ta, 2, 5).screen, rows({"1 ", "2 ", "3 ", "4 ", "5 "}));
  // The cursor would be visible at scroll 2 as well, but only three rows would then be filled.
  // Five rows of text in a height of 5 leave 0 as the scroll.
  EXPECT_EQ(ta.scroll_row(), 0u);
}

TEST(TextAreaTest, PlaceholderBlockAndStyle) {
  TextArea ta;
  ta.placeholder("Ask anything").placeholder_style(Style{}.with_fg(colors::kDarkGray));
  ta.block(Block::bordered()).style(Style{}.with_bg(colors::kBlue));
  Buffer buf(Rect{0, 0, 8, 3});
  auto cursor = ta.render(buf.area(), buf);
  // The border takes one cell on each side, leaving 6 by 1. The placeholder is cut at that width,
  // and the cursor waits on its first letter because the text itself is empty.
  EXPECT_EQ(buf.plain_text(), rows({"┌──────┐", "│Ask an│", "└──────┘"}));
  EXPECT_EQ(cursor, at(1, 1));
  EXPECT_EQ(buf.at(1, 1).fg, colors::kDarkGray);
  // The placeholder's style sets only the foreground, so the background of the widget's own style
  // must show through.
  EXPECT_EQ(buf.at(1, 1).bg, colors::kBlue);

  ta.input(typed('h'));
  ta.input(typed('i'));
  // Clears the placeholder's cells, so that what is checked next comes from the second draw alone.
  buf.reset();
  cursor = ta.render(buf.area(), buf);
  EXPECT_EQ(buf.plain_text(), rows({"┌──────┐", "│hi    │", "└──────┘"}));
  EXPECT_EQ(cursor, at(3, 1));
  // Typed text must not inherit the placeholder's colour.
  EXPECT_EQ(buf.at(1, 1).fg, Color::reset());

  // No room inside: no cursor.
  Buffer tiny(Rect{0, 0, 2, 2});
  // The border uses up all of a 2 by 2 area, though the text still holds "hi".
  EXPECT_EQ(ta.render(tiny.area(), tiny), std::nullopt);
}

TEST(TextAreaTest, TextWithControlsIsDrawnHarmlessly) {
  TextArea ta("a\x1b[2Jb\tc");
  Drawn d = draw(ta, 9, 1);
  // The escape byte is drawn as U+FFFD and the tab as one blank, each one cell wide. That makes 8
  // cells of text and one of padding, with the cursor at x 8; a cursor reckoned with wider tabs
  // would drift from what is drawn.
  EXPECT_EQ(d.screen, "a\xEF\xBF\xBD[2Jb c ");
  EXPECT_EQ(d.cursor, at(8, 0));
}

}  // namespace
}  // namespace kelvo_term
