/*
 * Renders blocks, paragraphs and lists into small in-memory buffers and compares them, mostly as
 * plain text, with rows drawn out in the expected strings. The table-driven tests build a widget
 * for each case, render it over the whole buffer and report the case's name on failure. Styles do
 * not show in plain text, so other checks read single cells. In the list tests one ListState
 * passes through several renders; render reads the selection and writes the offset back, so the
 * order of those calls matters.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kelvo_term/widgets/widgets.hpp"
#include "test_support.hpp"

namespace kelvo_term {
namespace {

// Four bytes but two columns, so an expected row containing it has fewer characters than the
// case's width.
const std::string kSmile = "\xF0\x9F\x98\x80";

// ---- Block ----

TEST(BlockTest, BordersAndTitles) {
  struct Case {
    const char* name;
    std::function<Block()> make;
    std::uint16_t width;
    std::uint16_t height;
    std::string expected;
  };
  // Expected rows include trailing blanks up to the full width. In the one column box the left and
  // right corners fall on the same cell, and the right ones remain.
  const Case cases[] = {
      {"plain box", [] { return Block::bordered(); }, 5, 3, rows({"┌───┐", "│   │", "└───┘"})},
      {"rounded with a left title",
       [] {
         Block b = Block::bordered();
         b.border_type(BorderType::Rounded).title("ab");
         return b;
       },
       5, 2, rows({"╭ab─╮", "╰───╯"})},
      {"double with a centred title",
       [] {
         Block b = Block::bordered();
         // Five columns lie between the corners and the title takes two; of the three left over, 3
         // / 2 = 1 goes before it and two after.
         b.border_type(BorderType::Double).title("ab").title_alignment(Alignment::Center);
         return b;
       },
       7, 2, rows({"╔═ab══╗", "╚═════╝"})},
      {"thick with a right title from the line itself",
       [] {
         Block b = Block::bordered();
         // No title_alignment here: the alignment carried by the line is enough to push the title
         // against the right corner.
         b.border_type(BorderType::Thick).title(Line("ab").aligned(Alignment::Right));
         return b;
       },
       7, 2, rows({"┏━━━ab┓", "┗━━━━━┛"})},
      {"title wider than the block is cut",
       [] {
         Block b = Block::bordered();
         b.title("abcdefgh");
         return b;
       },
       6, 2, rows({"┌abcd┐", "└────┘"})},
      {"wide grapheme of the title at the edge is left out",
       [] {
         Block b = Block::bordered();
         // Three columns are free. "ab" takes two, the wide grapheme needs two more and is
         // dropped, and "c" must not slip into the gap although it would fit; the border shows
         // there instead.
         b.title(Line(std::vector<Span>{Span("ab"), Span(kNi), Span("c")}));
         return b;
       },
       5, 2, rows({"┌ab─┐", "└───┘"})},
      {"top and bottom only",
       [] {
         Block b;
         // Without side borders there are no corners, and the lines run the full width.
         b.borders(borders::kTop | borders::kBottom);
         return b;
       },
       4, 3, rows({"────", "    ", "────"})},
      {"left and right only",
       [] {
         Block b;
         b.borders(borders::kLeft | borders::kRight);
         return b;
       },
       4, 2, rows({"│  │", "│  │"})},
      {"title without borders", [] { return Block().title("hi"); }, 4, 2, rows({"hi  ", "    "})},
      {"one column box", [] { return Block::bordered(); }, 1, 2, rows({"┐", "┘"})},
  };
  for (const Case& c : cases) {
    // A new buffer for each case, so blanks in the result cannot be hidden by an earlier drawing.
    Buffer buf(Rect{0, 0, c.width, c.height});
    c.make().render(buf.area(), buf);
    EXPECT_EQ(buf.plain_text(), c.expected) << c.name;
  }
}

TEST(BlockTest, InnerArea) {
  Rect area{2, 3, 10, 6};
  // One cell goes on each side: the origin moves from (2,3) to (3,4), and 10 x 6 becomes 8 x 4.
  EXPECT_EQ(Block::bordered().inner(area), (Rect{3, 4, 8, 4}));
  EXPECT_EQ(Block().inner(area), area);
  // A title takes the top row even without a border: y moves down by one, the height drops to 5,
  // and the columns stay as they were.
  EXPECT_EQ(Block().title("t").inner(area), (Rect{2, 4, 10, 5}));
  Block left_top;
  left_top.borders(borders::kLeft | borders::kTop);
  EXPECT_EQ(left_top.inner(area), (Rect{3, 4, 9, 5}));
  // Too small for its borders: an empty area at the inside corner.
  EXPECT_EQ(Block::bordered().inner(Rect{2, 3, 1, 1}), (Rect{3, 4, 0, 0}));
}

TEST(BlockTest, StylesAndClippingToTheBuffer) {
  Buffer buf(Rect{0, 0, 4, 3});
  Block b = Block::bordered();
  // The block's style covers border and inside; the border style adds its foreground on top and
  // leaves the background alone, which the corner and the inner cell show between them.
  b.style(Style{}.with_bg(colors::kBlue)).border_style(Style{}.with_fg(colors::kRed));
  b.render(buf.area(), buf);
  EXPECT_EQ(buf.at(0, 0).fg, colors::kRed);
  EXPECT_EQ(buf.at(0, 0).bg, colors::kBlue);
  EXPECT_EQ(buf.at(1, 1).fg, Color::reset());
  EXPECT_EQ(buf.at(1, 1).bg, colors::kBlue);

  // A block reaching past the buffer draws only what is inside it, and the
  // edges it would have outside are not pulled in.
  Buffer small(Rect{0, 0, 3, 2});
  // The block's corner is at (1,1), so the two visible cells are that corner and one piece of the
  // top edge. Its right and bottom edges lie at column and row 10.
  Block::bordered().render(Rect{1, 1, 10, 10}, small);
  EXPECT_EQ(small.plain_text(), rows({"   ", " ┌─"}));
}

// ---- Paragraph ----

TEST(ParagraphTest, WrapsAlignsAndScrolls) {
  struct Case {
    const char* name;
    std::function<Paragraph()> make;
    std::uint16_t width;
    std::uint16_t height;
    std::string expected;
  };
  // Keeps leading and trailing white space unless trim is passed.
  auto wrapped = [](Text t, bool trim = false) {
    Paragraph p(std::move(t));
    p.wrap(Wrap{trim});
    return p;
  };
  // Widths can be traced through detail::word_wrap. "  hello world" in 8 columns: indent, word and
  // space fill 2 + 5 + 1 = 8, so "world" moves down. "ab    cd" in 4: the spaces bring the row to
  // 6 columns, those past the edge are not drawn, and "cd" starts a row without them.
  const Case cases[] = {
      {"without wrapping a line is cut", [] { return Paragraph("hello world"); }, 5, 1, "hello"},
      {"words move to the next row", [&] { return wrapped("hello world foo"); }, 11, 2,
       rows({"hello world", "foo        "})},
      {"untrimmed rows keep the line's indent", [&] { return wrapped("  hello world"); }, 8, 2,
       rows({"  hello ", "world   "})},
      {"trimmed rows start at a word", [&] { return wrapped("  hello world", true); }, 8, 2,
       rows({"hello   ", "world   "})},
      {"white space hangs at the break", [&] { return wrapped("ab    cd"); }, 4, 2, rows({"ab  ", "cd  "})},
      {"a long word is broken", [&] { return wrapped("abcdefghij"); }, 4, 3, rows({"abcd", "efgh", "ij  "})},
      {"a long word after a short one starts a row", [&] { return wrapped("ab cdefghij"); }, 4, 3,
       rows({"ab  ", "cdef", "ghij"})},
      {"CJK breaks between characters", [&] { return wrapped(kNi + kHao + kShi + kJie); }, 5, 2,
       rows({kNi + kHao + " ", kShi + kJie + " "})},
      {"a wide character at the edge moves down", [&] { return wrapped("ab" + kNi + kHao); }, 3, 3,
       rows({"ab ", kNi + " ", kHao + " "})},
      {"emoji at the edge", [&] { return wrapped("hi " + kSmile + " yo"); }, 4, 3,
       rows({"hi  ", kSmile + "  ", "yo  "})},
      {"combining marks stay with their letter",
       [&] { return wrapped("e" + kAcute + "e" + kAcute + "e" + kAcute); }, 2, 2,
       rows({"e" + kAcute + "e" + kAcute, "e" + kAcute + " "})},
      {"centred", [] { return Paragraph("ab").alignment(Alignment::Center); }, 6, 1, "  ab  "},
      {"a line's own alignment wins",
       [] {
         // The first line goes right by its own setting, with all 4 free columns before it; the
         // second falls back to the paragraph's centring and gets 2.
         Paragraph p(Text(std::vector<Line>{Line("ab").aligned(Alignment::Right), Line("cd")}));
         p.alignment(Alignment::Center);
         return p;
       },
       6, 2, rows({"    ab", "  cd  "})},
      {"trimmed wrapped rows centre on their words",
       [&] { return wrapped("aa bb", true).alignment(Alignment::Center); }, 4, 2, rows({" aa ", " bb "})},
      {"scrolled by rows", [] { return Paragraph("a\nb\nc\nd").scroll(1, 0); }, 1, 2, rows({"b", "c"})},
      {"scrolled through wrapped rows", [&] { return wrapped("abcdef").scroll(1, 0); }, 2, 2, rows({"cd", "ef"})},
      {"scrolled by columns", [] { return Paragraph("abcdef").scroll(0, 2); }, 3, 1, "cde"},
      {"a wide character cut by the column scroll leaves a blank",
       [&] { return Paragraph(kNi + kHao).scroll(0, 1); }, 3, 1, " " + kHao},
      {"inside a block",
       [] {
         Paragraph p("hi");
         p.block(Block::bordered());
         return p;
       },
       4, 3, rows({"┌──┐", "│hi│", "└──┘"})},
      {"CRLF line ends", [] { return Paragraph("a\r\nb"); }, 1, 2, rows({"a", "b"})},
      {"an escape sequence is drawn harmless", [] { return Paragraph("a\x1b[1mb"); }, 6, 1,
       "a\xEF\xBF\xBD[1mb"},
      {"styled spans wrap as one line",
       [&] {
         // "cde" is one word although it spans two spans. After "ab " it would need 3 + 3 = 6 of 5
         // columns, so it moves down whole, and "cde f" fills the next row exactly.
         Line l(std::vector<Span>{Span("ab "), Span("cd", Style{}.add(Modifier::Bold)), Span("e f")});
         return wrapped(Text(l));
       },
       5, 2, rows({"ab   ", "cde f"})},
  };
  for (const Case& c : cases) {
    Buffer buf(Rect{0, 0, c.width, c.height});
    c.make().render(buf.area(), buf);
    EXPECT_EQ(buf.plain_text(), c.expected) << c.name;
  }
}

TEST(ParagraphTest, SpansKeepTheirStylesOverTheParagraphStyle) {
  Buffer buf(Rect{0, 0, 4, 1});
  // The first span has no style and the second sets just a foreground, so both show the
  // paragraph's background. Column 3 lies past the text: the paragraph style covers the whole
  // area.
  Paragraph p(Text(Line(std::vector<Span>{Span("a"), Span("b", Style{}.with_fg(colors::kRed))})));
  p.style(Style{}.with_bg(colors::kBlue));
  p.render(buf.area(), buf);
  EXPECT_EQ(buf.at(0, 0).bg, colors::kBlue);
  EXPECT_EQ(buf.at(1, 0).fg, colors::kRed);
  EXPECT_EQ(buf.at(1, 0).bg, colors::kBlue);
  EXPECT_EQ(buf.at(3, 0).bg, colors::kBlue);
}

TEST(ParagraphTest, LineCount) {
  struct Case {
    const char* name;
    Paragraph paragraph;
    std::uint16_t width;
    std::size_t expected;
  };
  Paragraph boxed("abcdef");
  boxed.wrap(Wrap{}).block(Block::bordered());
  // "abcdef gh" in 4 columns gives "abcd", "ef " and "gh"; the empty line and "ij" add one row
  // each, 5 in all. The boxed text has 5 - 2 = 3 columns, thus two rows plus two for the border.
  // Without wrapping, width does not split the long line.
  const Case cases[] = {
      {"unwrapped lines", Paragraph("a\nbbbbbbbb\nc"), 3, 3},
      {"wrapped rows", Paragraph("abcdef gh\n\nij").wrap(Wrap{}), 4, 5},
      {"block rows count", boxed, 5, 4},
      {"no width", Paragraph("abc").wrap(Wrap{}), 0, 0},
      {"empty text", Paragraph(""), 5, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.paragraph.line_count(c.width), c.expected) << c.name;
}

// ---- List ----

std::vector<Text> numbered(int n) {
  std::vector<Text> items;
  for (int i = 0; i < n; ++i) items.emplace_back("item" + std::to_string(i));
  return items;
}

TEST(ListTest, SelectionScrollsIntoView) {
  List list(numbered(5));
  list.highlight_symbol("> ").highlight_style(Style{}.add(Modifier::Reversed));
  // Shared by all renders below; the offset left by one is the starting point of the next.
  ListState state;
  Buffer buf(Rect{0, 0, 8, 3});

  // Moving down one at a time, then back up: the offset follows only when
  // the selection would leave the area.
  const std::size_t down[] = {0, 0, 0, 1, 2};
  for (std::size_t i = 0; i < 5; ++i) {
    state.selected = i;
    buf.reset();
    list.render(buf.area(), buf, state);
    EXPECT_EQ(state.offset, down[i]) << "selected " << i;
  }
  EXPECT_EQ(buf.plain_text(), rows({"  item2 ", "  item3 ", "> item4 "}));
  // Column 5 is inside the item's text, past the two columns of the symbol.
  EXPECT_TRUE(has(buf.at(5, 2).modifier, Modifier::Reversed));
  EXPECT_FALSE(has(buf.at(5, 1).modifier, Modifier::Reversed));

  // Coming from offset 2, items 3 and 2 are still in view; items 1 and 0 each become the top row.
  const std::size_t up[] = {2, 2, 1, 0};
  for (std::size_t i = 0; i < 4; ++i) {
    state.selected = 3 - i;
    list.render(buf.area(), buf, state);
    EXPECT_EQ(state.offset, up[i]) << "selected " << 3 - i;
  }

  // A selection past the end comes back to the last item.
  state.selected = 42;
  list.render(buf.area(), buf, state);
  // The corrected index is written back to the caller's state, not just used for drawing.
  EXPECT_EQ(state.selected, 4u);
  EXPECT_EQ(state.offset, 2u);
}

TEST(ListTest, TallItemsOffsetPullBackAndNoSelection) {
  std::vector<Text> items{Text("a1\na2"), Text("b1\nb2"), Text("c1\nc2")};
  List list(items);
  list.highlight_symbol(">");
  ListState state;
  state.selected = 2;
  Buffer buf(Rect{0, 0, 3, 3});
  list.render(buf.area(), buf, state);
  // b and c together take four rows, more than three: the list starts at c.
  EXPECT_EQ(state.offset, 2u);
  // The offset counts items, not rows. The free third row stays blank rather than showing part of
  // b, and the symbol marks the first row of an item while the second is indented by its width.
  EXPECT_EQ(buf.plain_text(), rows({">c1", " c2", "   "}));

  // Without a selection the list fills the area from the offset back.
  ListState plain;
  // Starting at item 2 would leave two of the three rows blank, so render lowers the offset to 0.
  plain.offset = 2;
  Buffer wide(Rect{0, 0, 5, 3});
  List(numbered(3)).render(wide.area(), wide, plain);
  EXPECT_EQ(plain.offset, 0u);
  EXPECT_EQ(wide.plain_text(), rows({"item0", "item1", "item2"}));

  // An empty list forgets its selection.
  ListState gone;
  gone.selected = 1;
  gone.offset = 3;
  List(std::vector<Text>{}).render(buf.area(), buf, gone);
  EXPECT_FALSE(gone.selected);
  EXPECT_EQ(gone.offset, 0u);
}

TEST(ListTest, InsideABlock) {
  List list(numbered(3));
  // The border leaves 6 x 2 cells: one column for the symbol and five for "item1". Scrolling has
  // to go by those two inner rows, where item 1 still fits at offset 0.
  list.block(Block::bordered()).highlight_symbol("*");
  ListState state;
  state.select(1);
  Buffer buf(Rect{0, 0, 8, 4});
  list.render(buf.area(), buf, state);
  EXPECT_EQ(buf.plain_text(), rows({"┌──────┐", "│ item0│", "│*item1│", "└──────┘"}));
  EXPECT_EQ(state.offset, 0u);
}

}  // namespace
}  // namespace kelvo_term
