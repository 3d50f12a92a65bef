/*
 * Feeds pipe tables, as lists of source lines, to the markdown table renderer and compares what
 * comes back: how many lines were taken, the drawn text, the style at a given display column and
 * the link targets registered on the way. The steps underneath, splitting a line into cells,
 * reading the delimiter row, sharing out column widths and measuring the longest word, are also
 * checked by themselves. The width passed in decides the form of the output: a grid when the
 * columns can be narrowed enough, otherwise a stacked list of labels and values. Link targets live
 * in a list owned by the caller, so numbering can carry on from earlier text.
 */
#include "kelvo_tui/app/tool_timeline/markdown/tables.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo_term/buffer.hpp"
#include "kelvo_tui/app/timeline/hyperlinks.hpp"
#include "kelvo_tui/app/timeline/markdown.hpp"

namespace kelvo_tui::app::tool_timeline::markdown {
namespace {

using kelvo_term::Color;
using kelvo_term::Line;
using kelvo_term::Modifier;
using kelvo_term::Span;
using kelvo_term::Style;
using timeline::LinkTargets;

// Three different colours, so that a failed style comparison shows which role of the theme was
// picked.
constexpr Color kBorder = Color::indexed(240);
constexpr Color kSubtle = Color::indexed(244);
constexpr Color kAccent = Color::indexed(39);

Theme table_theme() {
  Theme t;
  t.border = kBorder;
  t.subtle = kSubtle;
  t.accent = kAccent;
  return t;
}

// The list counts from 0 while link tags count from 1: the target at index 0 is the one drawn with
// link_tag(1).
std::vector<std::string> targets(const LinkTargets& links) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < links.size(); ++i) out.push_back(*links[i]);
  return out;
}

// Joining the spans drops the styles, so expected texts do not depend on where the renderer starts
// a new span. Styles are checked separately through style_at.
std::string text_of(const Line& line) {
  std::string s;
  for (const Span& span : line.spans) s += span.content;
  return s;
}

std::vector<std::string> texts(const std::vector<Line>& lines) {
  std::vector<std::string> out;
  for (const Line& l : lines) out.push_back(text_of(l));
  return out;
}

// Fixes the theme and an empty base style, so an expected Style{} means the renderer added
// nothing. Tests that do not look at links may leave out the list; a local one then collects them
// and is dropped on return.
std::optional<TakenTable> take(const std::vector<std::string_view>& lines, std::size_t width,
                               LinkTargets* links_seen = nullptr) {
  LinkTargets local;
  return take_markdown_table(lines, Style{}, table_theme(), width, links_seen ? *links_seen : local);
}

// The style of the grapheme at display column `col` of a line.
Style style_at(const Line& line, std::size_t col) {
  // Counts display columns, not bytes or code points. A wide grapheme moves x by 2, so only its
  // first column can be matched: after "名" at column 0, x is 2 and asking for column 1 ends in the
  // failure below.
  std::size_t x = 0;
  for (const Span& span : line.spans) {
    for (const std::string& g : kelvo_term::graphemes(span.content)) {
      if (x == col) return span.style;
      x += static_cast<std::size_t>(kelvo_term::grapheme_width(g));
    }
  }
  // ADD_FAILURE records the failure without leaving the test, so a style still has to be returned.
  ADD_FAILURE() << "no column " << col << " in " << text_of(line);
  return {};
}

TEST(MarkdownTables, WhereATableStartsAndEnds) {
  struct Case {
    const char* name;
    std::vector<std::string_view> lines;
    // Counts the header and delimiter lines as well as the body rows; nullopt means that no table
    // starts at the first line.
    std::optional<std::size_t> consumed;
  };
  // A table needs a header with a pipe and a delimiter row with the same number of cells. The body
  // then runs until a blank line, a line without a pipe, a code fence or another delimiter row. In
  // the case with a second delimiter, header, delimiter and one row give 3, and the remaining two
  // lines are left to the caller. A fence ends the table even if it holds a pipe itself, as "```|"
  // does.
  const Case cases[] = {
      {"pipes", {"| Name | Qty |", "|:---|---:|", "| apple | 3 |", "| pear | 4 |"}, 4},
      {"no outer pipes", {"a | b", "--- | ---", "1 | 2"}, 3},
      {"indented", {"  | a |", "  |-|  ", "  | 1 |"}, 3},
      {"one line only", {"| a | b |"}, std::nullopt},
      {"header and delimiter differ", {"| a | b |", "|---|---|---|"}, std::nullopt},
      {"no pipe in header", {"a b", "|---|"}, std::nullopt},
      {"colons only", {"| a |", "| :: |"}, std::nullopt},
      {"empty delimiter cell", {"| a | b |", "| | --- |"}, std::nullopt},
      {"delimiter with text", {"| a |", "| -x- |"}, std::nullopt},
      {"delimiter-like header", {"|---|", "|---|", "| x |"}, 3},
      {"ends before a second delimiter", {"|a|b|", "|-|-|", "|1|2|", "|---|---|", "|3|4|"}, 3},
      {"ends at a blank line", {"|a|", "|-|", "|1|", "   ", "|2|"}, 3},
      {"ends at a line without pipe", {"|a|", "|-|", "|1|", "text"}, 3},
      {"ends at a fence", {"|a|", "|-|", "~~~", "|1|"}, 2},
      {"ends at a backtick fence", {"|a|", "|-|", "```|", "|1|"}, 2},
  };
  for (const Case& c : cases) {
    auto table = take(c.lines, 80);
    EXPECT_EQ(table ? std::optional<std::size_t>(table->consumed) : std::nullopt, c.consumed) << c.name;
  }
}

TEST(MarkdownTables, SplitsCells) {
  struct Case {
    std::string_view line;
    std::optional<std::vector<std::string>> cells;
  };
  // Outer pipes are optional and make no cells, but two pipes in a row enclose an empty one. A
  // pipe inside a code span does not split, and "\|" becomes a plain pipe, while a backslash
  // before anything else, or at the end, is kept. Inside a code span a backslash does not escape
  // the closing backtick, so "`a\`" is a whole cell and the next pipe splits. Trimming covers the
  // no-break and ideographic spaces too.
  const Case cases[] = {
      {"| a | b |", std::vector<std::string>{"a", "b"}},
      {"a||b", std::vector<std::string>{"a", "", "b"}},
      {"|---|", std::vector<std::string>{"---"}},
      {"| `x | y` | c |", std::vector<std::string>{"`x | y`", "c"}},
      {"a \\| b | c", std::vector<std::string>{"a | b", "c"}},
      {"a \\x | b", std::vector<std::string>{"a \\x", "b"}},
      {"a | b\\", std::vector<std::string>{"a", "b\\"}},
      {"| `a\\` | b", std::vector<std::string>{"`a\\`", "b"}},
      {"|\u00a0a\u3000|", std::vector<std::string>{"a"}},
      {"|", std::nullopt},
      {"no pipe", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(split_table_cells(c.line), c.cells) << c.line;
}

TEST(MarkdownTables, DelimiterAlignments) {
  using A = ColumnAlign;
  struct Case {
    std::vector<std::string> cells;
    std::optional<std::vector<A>> aligns;
  };
  // One dash is enough, and a run of colons at an end counts like a single one. A colon on the
  // right only means right, on both ends centre, and anything else left. Colons between dashes,
  // inner spaces, a cell without dashes or an empty cell reject the whole row, not just that
  // column.
  const Case cases[] = {
      {{"---", ":--", "--:", ":-:", "-"}, std::vector<A>{A::Left, A::Left, A::Right, A::Center, A::Left}},
      {{" ::--:: "}, std::vector<A>{A::Center}},
      {{"::"}, std::nullopt},
      {{"---", ""}, std::nullopt},
      {{"-:-"}, std::nullopt},
      {{"- -"}, std::nullopt},
  };
  // The first cell names the case in a failure message, so a case must have at least one cell.
  for (const Case& c : cases) EXPECT_EQ(separator_alignments(c.cells), c.aligns) << c.cells.front();
}

TEST(MarkdownTables, GridAtSeveralWidths) {
  const std::vector<std::string_view> fruit = {"| Name | Qty |", "|:---|---:|", "| apple | 3 |"};
  const std::vector<std::string_view> described = {"| Item | Description |", "|---|:-:|",
                                                   "| apple | a round red fruit |", "| fig | |"};
  struct Case {
    const char* name;
    // Refers to the vectors declared above instead of copying them, so those must outlive the case
    // table.
    const std::vector<std::string_view>& lines;
    std::size_t width;
    std::vector<std::string> expected;
  };
  // The columns of the first table are 5 and 3 wide and the separator takes 3, so 11 is the
  // smallest width that needs no narrowing. At width 20 the second table has 20 - 3 = 17 columns
  // for its cells: Item keeps 5 and Description gets 12. Centring "fruit" there leaves 7 columns
  // of padding, 3 on the left and 4 on the right.
  const Case cases[] = {
      {"fits", fruit, 80, {"Name  │ Qty", "──────┼────", "apple │   3"}},
      {"exactly fits", fruit, 11, {"Name  │ Qty", "──────┼────", "apple │   3"}},
      {"no width limit", described, 0,
       {"Item  │    Description   ", "──────┼──────────────────", "apple │ a round red fruit",
        "fig   │                  "}},
      // Description narrows from 17 to 12 columns and wraps; Item is at its
      // longest word already. Centred cells split their padding.
      {"narrowed", described, 20,
       {"Item  │ Description ", "──────┼─────────────", "apple │ a round red ", "      │    fruit    ",
        "fig   │             "}},
  };
  for (const Case& c : cases) {
    auto table = take(c.lines, c.width);
    ASSERT_TRUE(table) << c.name;
    EXPECT_EQ(texts(table->lines), c.expected) << c.name;
    // A width of 0 means no limit, so there is no bound to compare the lines with.
    if (c.width == 0) continue;
    for (const Line& l : table->lines) EXPECT_LE(l.width(), c.width) << c.name;
  }
}

TEST(MarkdownTables, GridStyles) {
  // A base with a colour of its own shows which parts inherit it. The take helper always passes an
  // empty base style, so this test calls the renderer directly.
  const Style base = Style{}.with_fg(Color::indexed(252));
  LinkTargets links;
  auto table = take_markdown_table(std::vector<std::string_view>{"| A | B |", "|---|---|", "| x | y |"}, base,
                                   table_theme(), 80, links);
  ASSERT_TRUE(table);
  // The checks below index the lines, so a wrong count has to stop the test here.
  ASSERT_EQ(table->lines.size(), 3u);
  const Style bar = Style{}.with_fg(kBorder);
  // Bold belongs to the header text alone: the space next to it has the plain base style. The bar
  // takes the border colour and nothing from the base.
  EXPECT_EQ(style_at(table->lines[0], 0), base.add(Modifier::Bold));  // header text
  EXPECT_EQ(style_at(table->lines[0], 1), base);                      // separator space
  EXPECT_EQ(style_at(table->lines[0], 2), bar);
  ASSERT_EQ(table->lines[1].spans.size(), 1u);  // the rule is one run
  EXPECT_EQ(table->lines[1].spans[0].style, bar);
  EXPECT_EQ(style_at(table->lines[2], 0), base);
  EXPECT_EQ(style_at(table->lines[2], 2), bar);
}

TEST(MarkdownTables, WideGraphemesMeasureAsTheTerminalDrawsThem) {
  // The first column is as wide as "りんご", 6, and the second as wide as "12" or "数", 2, which with
  // the separator makes 11. The last emoji is three code points joined into one grapheme of 2
  // columns; adding up its parts would give 4 and push the bar of that row out of line.
  const std::vector<std::string_view> lines = {"| 名前 | 数 |", "|---|--:|", "| りんご | 3 |",
                                               "| 🍎 | 12 |", "| 👩‍💻 | 1 |"};
  auto table = take(lines, 80);
  ASSERT_TRUE(table);
  EXPECT_EQ(texts(table->lines),
            (std::vector<std::string>{"名前   │ 数", "───────┼───", "りんご │  3", "🍎     │ 12", "👩‍💻     │  1"}));
  for (const Line& l : table->lines) EXPECT_EQ(l.width(), 11u) << text_of(l);

  // A run of CJK text has no space to break at, so it is one word: at width
  // 8 the columns cannot reach their minimums and the table is stacked.
  auto narrow = take(std::vector<std::string_view>(lines.begin(), lines.begin() + 3), 8);
  ASSERT_TRUE(narrow);
  // With 2 for the gap, "名前" and "りんご" would need 4 + 2 + 6 = 12 columns, so the value goes on its
  // own line, where the indent of 2 makes exactly 8. "数  3" takes 5 and stays on one line.
  EXPECT_EQ(texts(narrow->lines), (std::vector<std::string>{"名前", "  りんご", "数  3"}));
}

TEST(MarkdownTables, StackedWhenTooNarrow) {
  // The last row lacks its third cell, which shows how a missing value is stacked: the label is
  // still drawn, with nothing after it.
  const std::vector<std::string_view> lines = {"| Name | Qty | Note |", "|---|---|---|", "| apple | 3 | ok |",
                                               "| pear | 10 |"};
  struct Case {
    std::size_t width;
    std::vector<std::string> expected;
  };
  // Label and value share a line if both and a gap of 2 fit. At width 7 "Qty  10" just does, while
  // "Note  ok" needs 8 and is split. An empty line separates the rows. At width 3 the indent of 1
  // leaves 2 columns, so "apple" becomes "ap", "pl" and "e".
  const Case cases[] = {
      // Available is 7 - 6 = 1 column: every such table is stacked.
      {7, {"Name", "  apple", "Qty  3", "Note", "  ok", "", "Name", "  pear", "Qty  10", "Note  "}},
      // Labels wider than the width wrap too; a width of 3 indents by 1.
      {3, {"Nam", "e", " ap", " pl", " e", "Qty", " 3", "Not", "e", " ok", "", "Nam", "e", " pe", " ar", "Qty",
           " 10", "Not", "e", " "}},
  };
  for (const Case& c : cases) {
    auto table = take(lines, c.width);
    ASSERT_TRUE(table) << c.width;
    // The number of source lines taken does not depend on the form that was drawn.
    EXPECT_EQ(table->consumed, 4u);
    EXPECT_EQ(texts(table->lines), c.expected) << c.width;
  }

  auto table = take(lines, 7);
  const Style label = Style{}.with_fg(kSubtle).add(Modifier::Bold);
  EXPECT_EQ(style_at(table->lines[0], 0), label);
  EXPECT_EQ(style_at(table->lines[1], 0), Style{}.with_fg(kSubtle));  // indent, not bold
  EXPECT_EQ(style_at(table->lines[1], 2), Style{});                   // value
  // Column 3 of "Qty  3" is the first of the two gap columns, so the label style must end with the
  // label itself.
  EXPECT_EQ(style_at(table->lines[2], 0), label);
  EXPECT_EQ(style_at(table->lines[2], 3), Style{});

  // Header and delimiter only: one bold line of the header texts.
  auto header_only = take(std::vector<std::string_view>{"| Alpha | Beta |", "|---|---|"}, 5);
  ASSERT_TRUE(header_only);
  ASSERT_EQ(header_only->lines.size(), 1u);
  // Without body rows there is nothing to stack, and the header line is neither wrapped nor cut:
  // it takes 11 columns although the width is 5.
  EXPECT_EQ(text_of(header_only->lines[0]), "Alpha  Beta");
  EXPECT_EQ(style_at(header_only->lines[0], 0), Style{}.add(Modifier::Bold));
}

TEST(MarkdownTables, CellsKeepTheirLinks) {
  const std::vector<std::string_view> lines = {"| Doc | Where |", "|---|---|", "| [guide](https://d.test/g) | x |",
                                               "| y | [src](https://d.test/s) |"};
  LinkTargets grid;
  auto table = take(lines, 80, &grid);
  ASSERT_TRUE(table);
  // Columns are measured by the label shown, not the markdown source.
  EXPECT_EQ(texts(table->lines),
            (std::vector<std::string>{"Doc   │ Where", "──────┼──────", "guide │ x    ", "y     │ src  "}));
  EXPECT_EQ(targets(grid), (std::vector<std::string>{"https://d.test/g", "https://d.test/s"}));
  // The number of a link travels in the underline colour, so the shared part of the style is built
  // here and the tag added for each numbered link.
  const Style link = Style{}.add(Modifier::Underlined).with_fg(kAccent);
  EXPECT_EQ(style_at(table->lines[2], 0), link.with_underline_color(timeline::link_tag(1)));
  // The second column starts at 5 + 3 = 8, after "guide" and the separator.
  EXPECT_EQ(style_at(table->lines[3], 8), link.with_underline_color(timeline::link_tag(2)));

  // Numbers continue those of the message, and a link to something that is
  // not a web address is underlined without a number.
  LinkTargets message;
  // One target is registered beforehand, so the first link of the table must get number 2.
  message.tag_url("https://earlier.test", Style{});
  auto after = take({"| a | b |", "|-|-|", "| [x](https://d.test/x) | [f](src/a.rs:3) |"}, 80, &message);
  ASSERT_TRUE(after);
  EXPECT_EQ(targets(message), (std::vector<std::string>{"https://earlier.test", "https://d.test/x"}));
  EXPECT_EQ(style_at(after->lines[2], 0), link.with_underline_color(timeline::link_tag(2)));
  EXPECT_EQ(style_at(after->lines[2], 4), link);

  // The stacked form draws each label once per row, yet every target is
  // registered once, and only those the lines show.
  const std::vector<std::string_view> linked_header = {"| [Doc](https://d.test/d) | Where |", "|---|---|",
                                                       "| [guide](https://d.test/g) | x |", "| y | z |"};
  LinkTargets stacked;
  auto narrow = take(linked_header, 6, &stacked);
  ASSERT_TRUE(narrow);
  EXPECT_EQ(texts(narrow->lines),
            (std::vector<std::string>{"Doc", "  guid", "  e", "Where", "  x", "", "Doc  y", "Where", "  z"}));
  EXPECT_EQ(targets(stacked), (std::vector<std::string>{"https://d.test/d", "https://d.test/g"}));
  EXPECT_EQ(style_at(narrow->lines[0], 0).underline_color, timeline::link_tag(1));
  EXPECT_EQ(style_at(narrow->lines[6], 0).underline_color, timeline::link_tag(1));

  LinkTargets header_only;
  // The path for a table without body rows registers its header links too.
  auto heading = take({"| [A](https://d.test/a) | B |", "|---|---|"}, 3, &header_only);
  ASSERT_TRUE(heading);
  EXPECT_EQ(texts(heading->lines), (std::vector<std::string>{"A  B"}));
  EXPECT_EQ(targets(header_only), (std::vector<std::string>{"https://d.test/a"}));
}

TEST(MarkdownTables, RowsWithTooFewOrTooManyCells) {
  // The header fixes the number of columns: a short row is filled up with blanks and cells past
  // the last column are dropped, although there is room for them.
  auto table = take(std::vector<std::string_view>{"| a | b |", "|---|---|", "| 1 |", "| 2 | 3 | hidden |"}, 80);
  ASSERT_TRUE(table);
  EXPECT_EQ(texts(table->lines), (std::vector<std::string>{"a │ b", "──┼──", "1 │  ", "2 │ 3"}));
}

TEST(MarkdownTables, FitColumnWidths) {
  using W = std::vector<std::size_t>;
  struct Case {
    W natural, minimum;
    std::size_t available;
    std::optional<W> widths;
  };
  // Widths here leave out the separators. The first case has to lose 34 - 24 = 10 columns; the
  // middle column is at its minimum already, so the other two give 5 each. At 12 both reach their
  // minimums, and 11 is less than the minimums add up to, so there is no result. In the last case
  // 2 columns spread over three leave no whole share, so the first two columns give one each.
  const Case cases[] = {
      {{10, 4, 20}, {3, 4, 5}, 24, W{5, 4, 15}},
      {{10, 4, 20}, {3, 4, 5}, 34, W{10, 4, 20}},
      {{10, 4, 20}, {3, 4, 5}, 12, W{3, 4, 5}},
      {{10, 4, 20}, {3, 4, 5}, 11, std::nullopt},
      // Excess smaller than the shrinkable columns: one column at a time.
      {{5, 5, 5}, {1, 1, 1}, 13, W{4, 4, 5}},
  };
  for (const Case& c : cases) EXPECT_EQ(fit_column_widths(c.natural, c.minimum, c.available), c.widths);
}

TEST(MarkdownTables, LongestWord) {
  // Measured in display columns: three wide characters make 6, although they are 9 bytes in UTF-8.
  // An empty text has a longest word of 0.
  EXPECT_EQ(longest_word(styled_chars({Span("ab 中文字 c")})), 6u);
  EXPECT_EQ(longest_word(styled_chars({Span("")})), 0u);
}

}  // namespace
}  // namespace kelvo_tui::app::tool_timeline::markdown
