/*
 * Checks the cell grid that frames are drawn into, from rectangle arithmetic and grapheme widths
 * up to the diff that picks the cells to write. Tests fill small buffers through set_string,
 * set_stringn, set_style and set_link, then read them back as symbols per cell, as plain text or
 * as a list of updates. Coordinates are absolute, so a buffer that does not start at 0,0 is
 * addressed from its own area's corner. Non-ASCII text is spelled as UTF-8 bytes, with a literal
 * split where the next character would be taken for another hex digit.
 */
#include "kelvo_term/buffer.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace kelvo_term {
namespace {

const std::string kFamily = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // man ZWJ woman ZWJ girl
const std::string kFlag = "\xF0\x9F\x87\xA6\xF0\x9F\x87\xA8";                                        // regional A + C

// Gives one entry per column, so a wide grapheme shows as its symbol followed by an empty entry
// for the column it covers.
std::vector<std::string> row_symbols(const Buffer& b, std::uint16_t y) {
  std::vector<std::string> out;
  for (std::uint16_t x = b.area().left(); x < b.area().right(); ++x) out.push_back(b.at(x, y).symbol);
  return out;
}

TEST(RectTest, IntersectionInnerAndSaturatedEdges) {
  Rect a{2, 3, 10, 5};
  // Columns 2 to 11 meet 5 to 24 in 5 to 11, and rows 3 to 7 meet 0 to 4 in 3 to 4: width 7,
  // height 2.
  EXPECT_EQ(a.intersection(Rect{5, 0, 20, 5}), (Rect{5, 3, 7, 2}));
  EXPECT_TRUE(a.intersection(Rect{20, 20, 3, 3}).empty());
  // The margin comes off both sides: 10 - 2 * 1 = 8 columns and 5 - 2 * 2 = 1 row. A margin of 6
  // would need 12 of the 10 columns, which must give an empty rectangle and not a wrapped width.
  EXPECT_EQ(a.inner(1, 2), (Rect{3, 5, 8, 1}));
  EXPECT_TRUE(a.inner(6, 0).empty());
  // 65530 + 100 does not fit 16 bits, so the edges stop at 65535. They are exclusive, which makes
  // 65534 the last coordinate inside.
  Rect edge{65530, 65530, 100, 100};
  EXPECT_EQ(edge.right(), 65535);
  EXPECT_EQ(edge.bottom(), 65535);
  EXPECT_TRUE(edge.contains(65534, 65534));
}

TEST(WidthTest, GraphemeAndTextWidths) {
  struct Case {
    std::string text;
    int width;
  };
  const Case cases[] = {
      {"a", 1},
      {"\xE4\xB8\xAD", 2},                  // CJK
      {"\xF0\x9F\x98\x80", 2},              // emoji, wide by default
      {"\xE2\x9D\xA4", 1},                  // heart, text by default
      {"\xE2\x9D\xA4\xEF\xB8\x8F", 2},      // heart + VS16: emoji presentation
      {"e\xCC\x81", 1},                     // combining acute joins its base
      {kFamily, 2},
      {kFlag, 2},
      {"\xCC\x81", 0},                      // a lone combining mark
      {"", 0},
      {"\xFF", 1},                          // invalid byte, shown as U+FFFD
      {"\x1b", 1},                          // controls are drawn as one cell each
      {"\r\n", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(grapheme_width(c.text), c.width) << c.text;
  // text_width is what set_stringn fills: controls take one cell each.
  EXPECT_EQ(text_width("a\tb\xE4\xB8\xAD" + kFamily + "\x1b" + "e\xCC\x81"), 9u);
}

TEST(GraphemeTest, ClustersAndInvalidBytes) {
  // Regional indicators pair up from the left: the first two form the flag and the third stands
  // alone.
  EXPECT_EQ(graphemes("e\xCC\x81" + kFamily + kFlag + "\xF0\x9F\x87\xA9"),
            (std::vector<std::string>{"e\xCC\x81", kFamily, kFlag, "\xF0\x9F\x87\xA9"}));
  EXPECT_EQ(graphemes("a\xFF\xC3"), (std::vector<std::string>{"a", kFffd, kFffd}));
  EXPECT_EQ(graphemes("\r\nx"), (std::vector<std::string>{"\r\n", "x"}));
}

// The result is 1 + 2 * n bytes long but a single grapheme. With 31 marks it has 63 bytes; one
// more would make 65 and pass the 64-byte cut expected below.
std::string marks(int n) {
  std::string s = "e";
  for (int i = 0; i < n; ++i) s += "\xCC\x81";
  return s;
}

// The end column is the one after the last cell written. A wide grapheme that no longer fits is
// left out whole, so "wide cut at edge" ends at 5 with a blank in the last cell. CR LF is one
// grapheme yet fills two cells, one per control.
TEST(BufferTest, SetStringWritesGraphemesAndNeutralisesControls) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> row;  // 6 cells
    std::uint16_t end;
  };
  const Case cases[] = {
      {"ascii", "abc", {"a", "b", "c", " ", " ", " "}, 3},
      {"cjk", "\xE4\xB8\xAD\xE6\x96\x87x", {"\xE4\xB8\xAD", "", "\xE6\x96\x87", "", "x", " "}, 5},
      {"emoji", "\xF0\x9F\x98\x80" "b", {"\xF0\x9F\x98\x80", "", "b", " ", " ", " "}, 3},
      {"vs16", "\xE2\x9D\xA4\xEF\xB8\x8F", {"\xE2\x9D\xA4\xEF\xB8\x8F", "", " ", " ", " ", " "}, 2},
      {"combining", "e\xCC\x81\xCC\x82z", {"e\xCC\x81\xCC\x82", "z", " ", " ", " ", " "}, 2},
      {"zwj", kFamily + "!", {kFamily, "", "!", " ", " ", " "}, 3},
      {"invalid utf-8", "a\xFF\xE4\xB8", {"a", kFffd, kFffd, kFffd, " ", " "}, 4},
      {"escape sequence", "a\x1b[31m", {"a", kFffd, "[", "3", "1", "m"}, 6},
      {"tab, CR LF, DEL", "\t\r\n\x7f", {" ", kFffd, kFffd, kFffd, " ", " "}, 4},
      {"C1 CSI", "\xC2\x9B" "2J", {kFffd, "2", "J", " ", " ", " "}, 3},
      {"zero width dropped", "\xCC\x81" "a\xE2\x80\xAE" "b", {"a", "b", " ", " ", " ", " "}, 2},
      {"wide cut at edge", "abcde\xE4\xB8\xAD", {"a", "b", "c", "d", "e", " "}, 5},
      {"mark pile cut to 64 bytes", marks(40), {marks(31), " ", " ", " ", " ", " "}, 1},
  };
  for (const auto& c : cases) {
    Buffer b(Rect{0, 0, 6, 1});
    auto [x, y] = b.set_string(0, 0, c.text, Style{});
    EXPECT_EQ(row_symbols(b, 0), c.row) << c.name;
    EXPECT_EQ(x, c.end) << c.name;
    EXPECT_EQ(y, 0) << c.name;
  }
}

TEST(BufferTest, SetStringnClipsAndStyles) {
  Buffer b(Rect{2, 1, 6, 2});
  Style red = Style{}.with_fg(colors::kRed).add(Modifier::Bold);
  // max_width 3 leaves no room for the second wide grapheme.
  auto end = b.set_stringn(3, 2, "a\xE4\xB8\xAD\xE4\xB8\xAD", 3, red);
  // Three columns from x = 3 are 3 to 5: "a" takes 3, the first wide grapheme 4 and 5, and the
  // second would need 6 and 7. Column 6 must therefore keep its old style too.
  EXPECT_EQ(end, (std::pair<std::uint16_t, std::uint16_t>{6, 2}));
  EXPECT_EQ(row_symbols(b, 2), (std::vector<std::string>{" ", "a", "\xE4\xB8\xAD", "", " ", " "}));
  EXPECT_EQ(b.at(4, 2).fg, colors::kRed);
  EXPECT_EQ(b.at(5, 2).modifier, Modifier::Bold);
  EXPECT_EQ(b.at(6, 2).fg, Color::reset());
  // Outside the buffer nothing is written.
  EXPECT_EQ(b.set_string(0, 0, "x", red).first, 0);
  // The area spans columns 2 to 7, so 8 is the first one outside. A write there returns its start
  // column unchanged, while at() throws.
  EXPECT_EQ(b.set_string(8, 1, "x", red).first, 8);
  EXPECT_THROW(b.at(8, 1), std::out_of_range);
}

// A wide grapheme must never remain with only one of its two cells, or the terminal would draw it
// over its neighbour. Writing at 1 blanks cell 0, and writing at 2 blanks cell 3.
TEST(BufferTest, OverwritingHalfAWideGraphemeBlanksTheOtherHalf) {
  Buffer b(Rect{0, 0, 4, 1});
  b.set_string(0, 0, "\xE4\xB8\xAD\xE6\x96\x87", Style{});
  b.set_string(1, 0, "x", Style{});  // over the covered half of the first
  b.set_string(2, 0, "y", Style{});  // over the start of the second
  EXPECT_EQ(row_symbols(b, 0), (std::vector<std::string>{" ", "x", "y", " "}));
}

TEST(BufferTest, StyleLinksResetAndPlainText) {
  Buffer b(Rect{0, 0, 4, 2});
  b.set_string(0, 0, "ab\xE4\xB8\xAD", Style{});
  b.set_string(0, 1, "cd", Style{});
  // The rectangle reaches past the right edge and is clipped to columns 1 to 3.
  b.set_style(Rect{1, 0, 10, 1}, Style{}.with_bg(Color::rgb(1, 2, 3)).add(Modifier::Italic));
  EXPECT_EQ(b.at(0, 0).bg, Color::reset());
  EXPECT_EQ(b.at(3, 0).bg, Color::rgb(1, 2, 3));
  b.set_style(Rect{0, 0, 4, 1}, Style{}.remove(Modifier::Italic));
  EXPECT_EQ(b.at(1, 0).modifier, Modifier::None);

  b.set_link(Rect{1, 0, 2, 2}, "https://a.example/");
  // Links are numbered per distinct URL starting at 1, so a repeated URL gets its old number back
  // and the count stays at 2 after three calls.
  b.set_link(Rect{3, 1, 1, 1}, "https://a.example/");
  b.set_link(Rect{0, 1, 1, 1}, "https://b.example/");
  EXPECT_EQ(b.link_count(), 2u);
  EXPECT_EQ(b.at(1, 0).link, 1u);
  EXPECT_EQ(b.at(3, 1).link, 1u);
  EXPECT_EQ(b.link_url(b.at(0, 1).link), "https://b.example/");
  b.set_link(Rect{1, 0, 1, 1}, "");
  EXPECT_EQ(b.at(1, 0).link, 0u);

  // A covered cell adds nothing to the text, so the first row has three characters for four
  // columns, while trailing blanks are kept.
  EXPECT_EQ(b.plain_text(), "ab\xE4\xB8\xAD\ncd  ");
  b.reset();
  EXPECT_EQ(b.plain_text(), "    \n    ");
  EXPECT_EQ(b.link_count(), 0u);
  EXPECT_EQ(b.at(2, 1), Cell{});
}

// Link numbers belong to one buffer: both buffers here use number 1 for different URLs, so merge
// has to renumber what it copies. The base does not grow either: "xyzw" starts at column 3 of 5
// and only "xy" lands.
TEST(BufferTest, MergeCarriesLinksAndResizeKeepsOverlap) {
  Buffer base(Rect{0, 0, 5, 2});
  base.set_link(Rect{0, 0, 1, 1}, "https://base/");
  Buffer over(Rect{3, 1, 4, 1});
  over.set_string(3, 1, "xyzw", Style{});
  over.set_link(Rect{4, 1, 1, 1}, "https://over/");
  base.merge(over);
  EXPECT_EQ(base.plain_text(), "     \n   xy");
  EXPECT_EQ(base.link_url(base.at(4, 1).link), "https://over/");
  EXPECT_EQ(base.link_url(base.at(0, 0).link), "https://base/");

  Buffer b(Rect{0, 0, 4, 2});
  b.set_string(0, 0, "ab\xE4\xB8\xAD", Style{});
  b.set_string(0, 1, "cdef", Style{});
  b.resize(Rect{0, 0, 3, 3});
  // The wide grapheme lost its right half: it is blanked, not left to spill.
  EXPECT_EQ(b.plain_text(), "ab \ncde\n   ");
}

TEST(BufferTest, DiffWritesACellWhoseLinkNumberStayedButUrlChanged) {
  Buffer before(Rect{0, 0, 4, 1});
  before.set_string(0, 0, "http", Style{});
  before.set_link(Rect{0, 0, 4, 1}, "https://a/");
  Buffer after = before;
  // Reset empties the link table, so the new URL gets number 1 again. Comparing numbers alone
  // would miss the change and leave the old URL on the screen.
  after.reset();
  after.set_string(0, 0, "http", Style{});
  after.set_link(Rect{0, 0, 4, 1}, "https://b/");
  EXPECT_EQ(before.diff(after).size(), 4u);
  // The same URL under another number is no change.
  Buffer renumbered(Rect{0, 0, 4, 1});
  renumbered.set_string(0, 0, "http", Style{});
  renumbered.set_link(Rect{3, 0, 1, 1}, "https://other/");
  renumbered.set_link(Rect{0, 0, 4, 1}, "https://a/");
  Buffer again(Rect{0, 0, 4, 1});
  again.set_string(0, 0, "http", Style{});
  again.set_link(Rect{0, 0, 4, 1}, "https://a/");
  EXPECT_EQ(again.diff(renumbered).size(), 0u);
}

// A column covered by a wide grapheme in the new buffer is not listed, since writing the grapheme
// fills it. In "wide moves right" the grapheme goes from columns 0-1 to 1-2, so 0 and 1 are
// listed, 2 is covered and 3 is unchanged.
TEST(BufferTest, DiffListsChangedCellsAndWideTransitions) {
  const std::string wide = "\xE4\xB8\xAD";
  struct Case {
    const char* name;
    std::string before;
    std::string after;
    std::vector<std::uint16_t> columns;
  };
  const Case cases[] = {
      {"same", "abcd", "abcd", {}},
      {"one cell", "abcd", "abxd", {2}},
      {"wide over narrow", "abcd", wide + "cd", {0}},
      {"narrow over wide", wide + "cd", "abcd", {0, 1}},
      {"wide moves right", wide + "cd", "a" + wide + "d", {0, 1}},
      {"wide at end to narrow", "ab" + wide, "abcd", {2, 3}},
  };
  for (const auto& c : cases) {
    Buffer prev(Rect{0, 3, 4, 1});
    Buffer next(Rect{0, 3, 4, 1});
    prev.set_string(0, 3, c.before, Style{});
    next.set_string(0, 3, c.after, Style{});
    std::vector<std::uint16_t> columns;
    for (const auto& u : prev.diff(next)) {
      columns.push_back(u.x);
      EXPECT_EQ(u.y, 3) << c.name;
      // An update points into the newer buffer and holds no copy, so that buffer must outlive the
      // list.
      EXPECT_EQ(u.cell, &next.at(u.x, u.y)) << c.name;
    }
    EXPECT_EQ(columns, c.columns) << c.name;
  }

  Buffer prev(Rect{0, 0, 3, 2});
  Buffer next(Rect{0, 0, 3, 2});
  next.at(1, 1).fg = colors::kBlue;
  next.set_link(Rect{2, 0, 1, 1}, "https://x/");
  auto updates = prev.diff(next);
  ASSERT_EQ(updates.size(), 2u);
  // Updates come row by row, whatever the order of the changes. A change of colour alone or of
  // link alone is enough to list a cell.
  EXPECT_EQ(updates[0].x, 2);
  EXPECT_EQ(updates[0].y, 0);
  EXPECT_EQ(updates[1].x, 1);
  EXPECT_EQ(updates[1].y, 1);
  EXPECT_THROW(prev.diff(Buffer(Rect{0, 0, 3, 3})), std::invalid_argument);
}

}  // namespace
}  // namespace kelvo_term
