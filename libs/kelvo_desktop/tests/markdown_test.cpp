#include "kelvo_desktop/markdown/markdown.hpp"

#include <gtest/gtest.h>

namespace kelvo_desktop::markdown {
namespace {

const model::Rgba kAccent{1, 1, 1, 1};
constexpr std::string_view kArrow = "\u202F\u2197\uFE0E";

std::vector<Block> md(std::string_view text) { return parse(text, kAccent); }

TEST(MarkdownFold, BlocksOfEachKind) {
  EXPECT_TRUE(md("").empty());
  EXPECT_TRUE(md("  \n\n ").empty());
  EXPECT_TRUE(md("```\n```").empty());

  auto b = md("# Title\n\npara one\nline two\n\n---\n\n```rust extra\nfn main() {}\n```\n");
  ASSERT_EQ(b.size(), 4u);
  ASSERT_TRUE(std::holds_alternative<kind::Heading>(b[0].kind));
  EXPECT_EQ(std::get<kind::Heading>(b[0].kind).level, 1);
  EXPECT_EQ(b[0].text, "Title");
  EXPECT_EQ(b[1].text, "para one line two");  // a soft break is a space
  EXPECT_TRUE(std::holds_alternative<kind::Rule>(b[2].kind));
  EXPECT_EQ(b[2].text, "");
  ASSERT_TRUE(std::holds_alternative<kind::Code>(b[3].kind));
  EXPECT_EQ(std::get<kind::Code>(b[3].kind).language, "rust");
  EXPECT_EQ(b[3].text, "fn main() {}\n");

  auto indented = md("    let x = 1;\n");
  ASSERT_EQ(indented.size(), 1u);
  EXPECT_EQ(std::get<kind::Code>(indented[0].kind).language, "");
}

TEST(MarkdownFold, SplitTextIsMergedAndEntitiesDecoded) {
  auto b = md("a &amp; b &lt;c&gt; &#233;&#x1F600; &bogus; \\*x\\*");
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].text, "a & b <c> \u00e9\U0001F600 &bogus; *x*");
  // One text event after merging: one run.
  ASSERT_EQ(b[0].runs.size(), 1u);
  EXPECT_EQ(b[0].runs[0].start, 0u);
  EXPECT_EQ(b[0].runs[0].end, b[0].text.size());
}

TEST(MarkdownFold, InlineStylesAndCode) {
  auto b = md("**bold `code` more** *it `c`* ~~gone~~");
  ASSERT_EQ(b.size(), 1u);
  const Block& p = b[0];
  EXPECT_EQ(p.text, "bold code more it c gone");
  // bold, code, " more", " ", "it ", "c", " ", "gone"
  ASSERT_GE(p.runs.size(), 6u);
  EXPECT_EQ(p.runs[0].style.weight, 700);
  EXPECT_EQ(p.runs[1].style.weight, 600);
  ASSERT_TRUE(p.runs[1].style.background);
  EXPECT_FLOAT_EQ(p.runs[1].style.background->a, 0.1F);
  ASSERT_EQ(p.fonts.size(), 2u);
  EXPECT_EQ(p.fonts[0].family, "monospace");
  EXPECT_EQ(p.text.substr(p.fonts[0].start, p.fonts[0].end - p.fonts[0].start), "code");
  // Code inside emphasis is not italic.
  for (const StyleRun& r : p.runs) {
    if (r.start == p.fonts[1].start) {
      EXPECT_FALSE(r.style.italic.has_value());
    }
  }
  const StyleRun& last = p.runs.back();
  EXPECT_EQ(p.text.substr(last.start), "gone");
  EXPECT_TRUE(last.style.strikethrough.has_value());
}

TEST(MarkdownFold, ListsMarkersWidthsAndNesting) {
  auto b = md("- one\n- two\n");
  ASSERT_EQ(b.size(), 2u);
  for (const Block& x : b) {
    EXPECT_EQ(x.marker, "\u2022");
    EXPECT_FLOAT_EQ(x.marker_width, 17);
    EXPECT_FLOAT_EQ(x.indent, 0);
  }

  auto loose = md("- first\n\n  second para\n");
  ASSERT_EQ(loose.size(), 2u);
  EXPECT_EQ(loose[0].marker, "\u2022");
  EXPECT_FALSE(loose[1].marker.has_value());
  EXPECT_FLOAT_EQ(loose[1].marker_width, 17);

  auto ordered = md("98. a\n99. b\n100. c\n");
  ASSERT_EQ(ordered.size(), 3u);
  EXPECT_EQ(ordered[0].marker, "98.");
  EXPECT_EQ(ordered[2].marker, "100.");
  EXPECT_FLOAT_EQ(ordered[2].marker_width, 26);
  EXPECT_FLOAT_EQ(marker_width(true, 100), 34);
  EXPECT_FLOAT_EQ(marker_width(true, 1000), 42);

  auto nested = md("1. a\n   1. b\n      1. c\n");
  ASSERT_EQ(nested.size(), 3u);
  EXPECT_FLOAT_EQ(nested[2].indent, 52);
  auto deep = md("1. a\n   1. b\n      1. c\n         1. d\n            1. e\n               1. f\n");
  EXPECT_FLOAT_EQ(deep.back().indent, kMaxIndent);

  auto tasks = md("- [x] done\n- [ ] todo\n");
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].marker, "\u2611");
  EXPECT_EQ(tasks[1].marker, "\u2610");
  EXPECT_EQ(tasks[0].text, "done");

  auto quoted = md("> quoted\n\nafter");
  ASSERT_EQ(quoted.size(), 2u);
  EXPECT_EQ(quoted[0].quote_depth, 1u);
  EXPECT_EQ(quoted[1].quote_depth, 0u);
}

TEST(MarkdownFold, TablesKeepTheirCellsAndAlignments) {
  auto b = md("| a | b | c |\n|:--|:-:|--:|\n| 1 |   | **3** |\n");
  ASSERT_EQ(b.size(), 1u);
  const auto& t = std::get<kind::Table>(b[0].kind);
  EXPECT_EQ(t.alignments, (std::vector<Align>{Align::Left, Align::Center, Align::Right}));
  ASSERT_EQ(t.rows.size(), 2u);
  ASSERT_EQ(t.rows[1].size(), 3u);
  EXPECT_EQ(t.rows[0][0].text, "a");
  EXPECT_EQ(t.rows[1][1].text, "");  // an empty cell keeps its place
  EXPECT_EQ(t.rows[1][2].text, "3");
  EXPECT_EQ(t.rows[1][2].runs[0].style.weight, 700);
}

TEST(MarkdownFold, WebLinksGetTheArrowAndFileLinksThePath) {
  auto b = md("[site](https://example.com)");
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].text, "site" + std::string(kArrow));
  ASSERT_EQ(b[0].links.size(), 1u);
  EXPECT_EQ(b[0].links[0], (Link{LinkKind::Web, "https://example.com", 0, 4, 13}));

  auto arrow = md("[go \u2197](https://example.com)");
  EXPECT_EQ(arrow[0].text, "go \u2197");
  EXPECT_EQ(arrow[0].links[0].end, arrow[0].links[0].full_end);

  auto typed = md("see https://example.com/a. done");
  ASSERT_EQ(typed[0].links.size(), 1u);
  EXPECT_EQ(typed[0].links[0].target, "https://example.com/a");
  EXPECT_EQ(typed[0].text, "see https://example.com/a" + std::string(kArrow) + ". done");

  auto file = md("[a](src/main.rs:12:3)");
  ASSERT_EQ(file[0].links.size(), 1u);
  EXPECT_EQ(file[0].links[0].kind, LinkKind::File);
  EXPECT_EQ(file[0].links[0].target, "src/main.rs");
  EXPECT_EQ(file[0].text, "a");

  for (const char* bad : {"[a](#frag)", "[a](//host/x)", "[a](mailto:me@x.org)", "[a](src/%zz)", "[a](javascript:alert)"}) {
    EXPECT_TRUE(md(bad)[0].links.empty()) << bad;
  }
  // Neither code blocks nor link labels are linkified.
  EXPECT_TRUE(md("```\nhttps://example.com\n```")[0].links.empty());
  auto label = md("[https://a.org](https://b.org)");
  ASSERT_EQ(label[0].links.size(), 1u);
  EXPECT_EQ(label[0].links[0].target, "https://b.org");
}

TEST(MarkdownFold, InlineHtmlBreaksAndLiteralTags) {
  auto b = md("one<BR>two<br />three <span>x</span>");
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].text, "one\ntwo\nthree <span>x</span>");
}

TEST(MarkdownLinks, FilePathsAndWebUrls) {
  struct Case {
    const char* target;
    std::optional<std::string> path;
  } cases[] = {
      {"src/a.rs", "src/a.rs"},
      {"src/a.rs:+10", "src/a.rs"},
      {"file:///tmp/x%20y.txt#L3", "/tmp/x y.txt"},
      {"file:///C:/Users/me%20too/a.txt", "C:/Users/me too/a.txt"},
      {"C:\\dir\\a.txt", "C:\\dir\\a.txt"},
      {"docs/a:b.md", "docs/a:b.md"},
      {"file://host/x", std::nullopt},
      {"file://", std::nullopt},
      {"", std::nullopt},
      {"?q", std::nullopt},
      {"a%0Ab", std::nullopt},
      {"%2F%2Fhost", std::nullopt},
      {"mailto:x@y", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(links::file_path(c.target), c.path) << c.target;
  EXPECT_TRUE(links::web_url("https://a.org"));
  EXPECT_TRUE(links::web_url("http://a"));
  EXPECT_FALSE(links::web_url("https://"));
  EXPECT_FALSE(links::web_url("https:///a"));
  EXPECT_FALSE(links::web_url("HTTPS://a.org"));
  EXPECT_FALSE(links::web_url("https://a.org/x y"));
  EXPECT_FALSE(links::web_url("https://a.org/\u3000"));
}

}  // namespace
}  // namespace kelvo_desktop::markdown
