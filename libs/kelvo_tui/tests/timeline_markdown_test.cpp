#include "kelvo_tui/app/timeline/markdown.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo_tui/app/timeline/hyperlinks.hpp"

namespace kelvo_tui::app::timeline::markdown {
namespace {

using kelvo_term::Color;
using kelvo_term::Line;
using kelvo_term::Modifier;
using kelvo_term::Span;
using kelvo_term::Style;

constexpr Color kSubtle = Color::indexed(244);
constexpr Color kAccent = Color::indexed(39);
constexpr Color kBase = Color::indexed(252);
const Style kBaseStyle = Style{}.with_fg(kBase);

Theme test_theme() {
  Theme t;
  t.subtle = kSubtle;
  t.accent = kAccent;
  t.border = Color::indexed(240);
  return t;
}

// A span as "text" followed by what styles it: b (bold), i (italic), u
// (underlined), S / A (subtle / accent colour; base colour unmarked), #n
// (link number n).
std::string describe(const Span& s) {
  std::string out = "'" + s.content + "'";
  const Style& st = s.style;
  if (kelvo_term::has(st.add_modifier, Modifier::Bold)) out += "b";
  if (kelvo_term::has(st.add_modifier, Modifier::Italic)) out += "i";
  if (kelvo_term::has(st.add_modifier, Modifier::Underlined)) out += "u";
  if (kelvo_term::has(st.sub_modifier, Modifier::Underlined)) out += "!u";
  if (st.fg == kSubtle) out += "S";
  if (st.fg == kAccent) out += "A";
  if (st.fg && *st.fg != kSubtle && *st.fg != kAccent && *st.fg != kBase) out += "?fg";
  if (st.underline_color) {
    auto n = link_number(*st.underline_color);
    out += n ? "#" + std::to_string(*n) : "?ul";
  }
  return out;
}

std::string describe(const std::vector<Span>& spans) {
  std::string out;
  for (const Span& s : spans) out += (out.empty() ? "" : " ") + describe(s);
  return out;
}

std::vector<std::string> describe(const std::vector<Line>& lines) {
  std::vector<std::string> out;
  for (const Line& l : lines) out.push_back(describe(l.spans));
  return out;
}

std::vector<std::string> targets(const LinkTargets& links) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < links.size(); ++i) out.push_back(*links[i]);
  return out;
}

TEST(TimelineMarkdown, InlineEmphasisAndCode) {
  struct Case {
    const char* text;
    const char* spans;
  };
  const Case cases[] = {
      {"", ""},
      {"plain", "'plain'"},
      {"**bold** and *it*", "'bold'b ' and ' 'it'i"},
      {"a ** b", "'a ' '**' ' b'"},
      {"`x`", "'x'b"},
      {"`a*b*` c", "'a*b*'b ' c'"},
      {"__u__ _i_", "'u'b ' ' 'i'i"},
      {"****", "''b"},
      {"a*b", "'a' '*' 'b'"},
      {"*a **b***", "'a 'i 'b'i '**'"},
      // Underscores inside a word are part of it.
      {"snake_case_name and a__b", "'snake_case_name and a__b'"},
      {"_foo_bar_ x", "'foo_bar'i ' x'"},
      {"__init__", "'init'b"},
  };
  for (const Case& c : cases) {
    LinkTargets links;
    EXPECT_EQ(describe(inline_spans_with_depth(c.text, kBaseStyle, kAccent, links, 0)), c.spans) << c.text;
    EXPECT_TRUE(links.empty()) << c.text;
  }
}

TEST(TimelineMarkdown, InlineLinks) {
  struct Case {
    const char* text;
    const char* spans;
    std::vector<std::string> targets;
  };
  const Case cases[] = {
      {"see [docs](https://d.test/a) now", "'see ' 'docs'uA#1 ' now'", {"https://d.test/a"}},
      {"[a](https://x.test) [b](mailto:me@x.test)", "'a'uA#1 ' ' 'b'uA#2", {"https://x.test", "mailto:me@x.test"}},
      // A link to anything else is shown the same, without a number.
      {"[f](src/a.rs:3) [g](ftp://x)", "'f'uA ' ' 'g'uA", {}},
      {"[](https://e.test)", "'https://e.test'uA#1", {"https://e.test"}},
      {"<https://auto.test/p>", "'https://auto.test/p'uA#1", {"https://auto.test/p"}},
      {"![logo](https://img.test/l.png)", "'logo'uA#1", {"https://img.test/l.png"}},
      // The label holds inline markdown; a link starting first wins.
      {"[**x** y](https://a.test) **z**", "'x'buA#1 ' y'uA#1 ' ' 'z'b", {"https://a.test"}},
      // Inside an earlier delimiter, a link is only text.
      {"**[a](https://b.test)**", "'[a](https://b.test)'b", {}},
      {"[a_b](https://x.test/a_b_c)", "'a_b'uA#1", {"https://x.test/a_b_c"}},
      // An escaped inner link: registered first, the outer number shown.
      {"[\\[a\\](https://in.test)](https://out.test)", "'a'uA#2", {"https://in.test", "https://out.test"}},
      {"[a](https://x.test/a b)", "'[a](https://x.test/a b)'", {}},
  };
  for (const Case& c : cases) {
    LinkTargets links;
    EXPECT_EQ(describe(inline_spans_with_depth(c.text, kBaseStyle, kAccent, links, 0)), c.spans) << c.text;
    EXPECT_EQ(targets(links), c.targets) << c.text;
  }

  // Without a link colour the label keeps its own; underlining is added
  // even where the base style took it away.
  LinkTargets links;
  const Style no_underline = kBaseStyle.remove(Modifier::Underlined);
  EXPECT_EQ(describe(inline_spans_with_depth("[d](https://d.test)", no_underline, std::nullopt, links, 0)),
            "'d'u#1");
}

// Message lines wider than the room wrap between words; a list item's text
// hangs under its first word, a quote repeats its bar, code stays whole.
TEST(TimelineMarkdown, LinesWrapAtWordsInTheRoomGiven) {
  struct Case {
    const char* text;
    std::size_t width;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"one two three four", 9, {"'one two'", "'three'", "'four'"}},
      {"one two", 7, {"'one two'"}},
      {"one two", 0, {"'one two'"}},
      {"- alpha beta gamma", 12, {"'- 'S 'alpha beta'", "'  ' 'gamma'"}},
      {"12. alpha beta", 10, {"'12. 'S 'alpha'", "'    ' 'beta'"}},
      {"> alpha beta", 8, {"'> 'S 'alpha'i", "'> 'S 'beta'i"}},
      // Styles and links keep their spans across the break.
      {"a **bold word** [x y](https://l.test)", 7,
       {"'a ' 'bold'b", "'word'b ' ' 'x'uA#1", "'y'uA#1"}},
      // A word wider than the room keeps a row; CJK breaks between characters.
      {"ab averyveryverylongword cd", 6, {"'ab'", "'averyveryverylongword'", "'cd'"}},
      {"\xe4\xb8\x80\xe4\xba\x8c\xe4\xb8\x89\xe5\x9b\x9b", 4,
       {"'\xe4\xb8\x80\xe4\xba\x8c'", "'\xe4\xb8\x89\xe5\x9b\x9b'"}},
      {"```\nint long_name = other_name + third;\n```", 10, {"'    'S 'int long_name = other_name + third;'b"}},
  };
  for (const Case& c : cases) {
    LinkTargets links;
    EXPECT_EQ(describe(markdown_with_links(c.text, kBaseStyle, test_theme(), c.width, links)), c.lines) << c.text;
  }
}

TEST(TimelineMarkdown, LinkLabelsStopNestingAtTheDepthLimit) {
  const char* text = "[**x**](https://a.test)";
  struct Case {
    std::uint8_t depth;
    const char* spans;
  };
  const Case cases[] = {{0, "'x'buA#1"}, {kMaxLinkDepth, "'x'buA#1"}, {kMaxLinkDepth + 1, "'**x**'uA#1"}};
  for (const Case& c : cases) {
    LinkTargets links;
    EXPECT_EQ(describe(inline_spans_with_depth(text, kBaseStyle, kAccent, links, c.depth)), c.spans)
        << int{c.depth};
  }
}

TEST(TimelineMarkdown, LineKinds) {
  struct Case {
    const char* text;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"", {}},
      {"## Title  ", {"'Title'b"}},
      {"###### six **b**", {"'six 'b 'b'b"}},
      {"####### x", {"'####### x'"}},
      {"#tag", {"'#tag'"}},
      {"> quoted *x*", {"'> 'S 'quoted 'i 'x'i"}},
      {">tight", {"'> 'S 'tight'i"}},
      {"* item", {"'- 'S 'item'"}},
      {"+   item", {"'- 'S 'item'"}},
      {"  - nested", {"'- 'S 'nested'"}},
      {"-x", {"'-x'"}},
      {"3. step", {"'3. 'S 'step'"}},
      {"12.  step", {"'12. 'S 'step'"}},
      {"3.step", {"'3.step'"}},
      {"a1. x", {"'a1. x'"}},
      {"v1.2 is out", {"'v1.2 is out'"}},
      {"   indented para  ", {"'indented para'"}},
      {"a\n\n  \nb", {"'a'", "", "", "'b'"}},
      {"a\n", {"'a'", ""}},
      {"a\r\nb\r\n", {"'a'", "'b'", ""}},
      {"```rust\n  let x = 1;  \n\n# no\n```\nafter", {"'    'S '  let x = 1;'b", "'    'S ''b", "'    'S '# no'b", "'after'"}},
      {"~~~\n| a |\n|---|", {"'    'S '| a |'b", "'    'S '|---|'b"}},  // never closed
      {"  ``` \nx\n~~~ \ny", {"'    'S 'x'b", "'y'"}},
  };
  for (const Case& c : cases) {
    LinkTargets links;
    EXPECT_EQ(describe(markdown_with_links(c.text, kBaseStyle, test_theme(), 80, links)), c.lines) << c.text;
  }
}

TEST(TimelineMarkdown, TablesAndLinksInAMessage) {
  LinkTargets links;
  links.tag_url("https://earlier.test", {});  // numbers continue those of the timeline
  const char* text =
      "See [a](https://a.test).\n"
      "| k | v |\n"
      "|---|--:|\n"
      "| [b](https://b.test) | 2 |\n"
      "after [c](https://c.test)";
  auto lines = markdown_with_links(text, kBaseStyle, test_theme(), 80, links);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(describe(lines[0].spans), "'See ' 'a'uA#2 '.'");
  EXPECT_EQ(lines[1].spans.front().content, "k");
  EXPECT_EQ(describe(lines[3].spans.front()), "'b'uA#3");
  EXPECT_EQ(describe(lines[4].spans), "'after ' 'c'uA#4");
  EXPECT_EQ(targets(links),
            (std::vector<std::string>{"https://earlier.test", "https://a.test", "https://b.test", "https://c.test"}));

  // A table cell of the table's narrow form is measured at `width`.
  LinkTargets none;
  auto narrow = markdown_with_links("| Name | Qty | N |\n|-|-|-|\n| apple | 3 | x |", kBaseStyle, test_theme(), 7,
                                    none);
  EXPECT_EQ(describe(narrow[0].spans), "'Name'bS");
}

std::vector<Span> pieces(std::string_view text) {
  std::vector<Span> out;
  for (const std::string& g : kelvo_term::graphemes(text)) out.emplace_back(g, kBaseStyle);
  return out;
}

std::vector<std::string> row_texts(const std::vector<std::vector<Span>>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) {
    std::string s;
    for (const Span& p : row) s += p.content;
    out.push_back(s);
  }
  return out;
}

// A text wrapped at a width, and the rows it gives.
struct WrapCase {
  const char* text;
  std::size_t width;
  std::vector<std::string> rows;
};

TEST(TimelineMarkdown, WrapStyled) {
  const WrapCase cases[] = {
      {"ab cd", 3, {"ab", "cd"}},
      {"a round red fruit", 12, {"a round red", "fruit"}},
      {"ab cd", 5, {"ab cd"}},
      {"abcdef", 4, {"abcd", "ef"}},
      {"ab  cd", 3, {"ab ", "cd"}},  // the space that overflows goes, not the one before
      {"ab cd ef gh", 5, {"ab cd", "ef gh"}},
      {"ab ", 2, {"ab"}},
      {"a 中文", 3, {"a", "中", "文"}},
      {"中", 1, {"中"}},
      {"", 5, {""}},
      {"anything at all", 0, {"anything at all"}},
  };
  for (const WrapCase& c : cases) {
    EXPECT_EQ(row_texts(wrap_styled(pieces(c.text), c.width)), c.rows) << c.text << " @" << c.width;
  }
  // Multi-grapheme pieces are kept whole and measured in cells.
  std::vector<Span> words = {Span("alpha"), Span(" "), Span("beta"), Span(" "), Span("日本")};
  EXPECT_EQ(row_texts(wrap_styled(words, 9)), (std::vector<std::string>{"alpha", "beta 日本"}));
}

// Notices are wrapped with it: the 120-column failure of an MCP server
// once broke "initialize" in two.
TEST(TimelineMarkdown, WrapLineBreaksAtWordsAndCutsOnlyWordsWiderThanARow) {
  const WrapCase cases[] = {
      {"did not answer initialize within 10s", 22, {"did not answer", "initialize within 10s"}},
      {"did not answer initialize within 10s", 36, {"did not answer initialize within 10s"}},
      {"a b", 1, {"a", "b"}},
      {"", 8, {""}},
      {"kept whole at width 0", 0, {"kept whole at width 0"}},
      // Longer than a row: cut into rows that fit, the words around it whole.
      {"see /very/long/path/name now", 8, {"see", "/very/lo", "ng/path/", "name now"}},
      {"abcdefghij", 4, {"abcd", "efgh", "ij"}},
      // Wide characters count two cells and may break anywhere.
      {"日本語の文章です", 6, {"日本語", "の文章", "です"}},
      {"tool 日本語 ok", 7, {"tool", "日本語", "ok"}},  // at the last space first, as paragraphs do
      {"中", 1, {"中"}},
      // Combining marks stay with their letter when a long word is cut.
      {"e\u0301e\u0301e\u0301e\u0301", 3, {"e\u0301e\u0301e\u0301", "e\u0301"}},
  };
  for (const WrapCase& c : cases) EXPECT_EQ(wrap_line(c.text, c.width), c.rows) << c.text << " @" << c.width;
}

// System lines keep a path wider than a row whole, for its copy: it goes on
// after the words before it when a cell is left, and the words after it
// start a row of their own.
TEST(TimelineMarkdown, WrapLineKeepsTheWordsItIsToldToWhole) {
  const auto slashed = [](std::string_view word) { return word.find('/') != std::string_view::npos; };
  const WrapCase cases[] = {
      {"fork at /tmp/a/long/path now", 12, {"fork at /tmp/a/long/path", "now"}},
      {"a fork lives at /tmp/a/long/path", 12, {"a fork lives", "at /tmp/a/long/path"}},
      {"abcdefghij /tmp/a/long/path", 10, {"abcdefghij", "/tmp/a/long/path"}},  // no cell left on the row
      {"abcdefgh /tmp/a/long/path", 10, {"abcdefgh /tmp/a/long/path"}},         // one cell left
      {"/tmp/a/long/path   and /tmp/b/long/path", 8, {"/tmp/a/long/path", "and /tmp/b/long/path"}},
      {"  /tmp/a/long/path", 8, {"  /tmp/a/long/path"}},  // a line's leading blanks stay
      {"cut longwordwithout slash", 8, {"cut", "longword", "without", "slash"}},
  };
  for (const WrapCase& c : cases) {
    EXPECT_EQ(wrap_line(c.text, c.width, slashed), c.rows) << c.text << " @" << c.width;
  }
}

TEST(TimelineMarkdown, CharsToSpansMergesEqualStyles) {
  const Style bold = kBaseStyle.add(Modifier::Bold);
  struct Case {
    std::vector<Span> items;
    const char* merged;
  };
  const Case cases[] = {
      {{}, ""},
      {{Span("a", kBaseStyle), Span("b", kBaseStyle), Span("c", bold), Span("d", kBaseStyle)}, "'ab' 'c'b 'd'"},
      {{Span("a", kBaseStyle), Span("", bold)}, "'a'"},
      {{Span("", bold)}, ""},
      {{Span("", bold), Span("x", kBaseStyle)}, "''b 'x'"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(chars_to_spans(c.items)), c.merged);

  // Colours compare by what they mean, not by unused fields.
  Color odd = Color::indexed(7);
  odd.r = 9;
  auto merged = chars_to_spans({Span("a", Style{}.with_fg(Color::indexed(7))), Span("b", Style{}.with_fg(odd))});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].content, "ab");
  EXPECT_TRUE(same_style(Style{}.with_fg(Color::reset()), Style{}.with_fg(Color{Color::Kind::Reset, 3, 1, 2, 3})));
  EXPECT_FALSE(same_style(Style{}, Style{}.with_fg(Color::reset())));
}

}  // namespace
}  // namespace kelvo_tui::app::timeline::markdown
