/*
 * Checks how Markdown text becomes a flat list of blocks, and what is then done with those blocks
 * and their links. The fold tests parse small texts and compare block kinds, text, style runs,
 * list markers, tables and links, whose ranges are byte offsets into the block's text. The part
 * tests build one long reply, split its blocks by weight and compare the parts before and after an
 * edit. The link tests call the path and address rules directly, and the last one resolves paths
 * against a real temporary directory with symbolic links.
 */
#include "kelvo_desktop/markdown/markdown.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kelvo_base/testing/scratch.hpp"

#include "kelvo_desktop/markdown/parts.hpp"
#include "kelvo_desktop/markdown/selection.hpp"

namespace kelvo_desktop::markdown {
namespace {

const model::Rgba kAccent{1, 1, 1, 1};
// What the parser appends to a web link: a narrow no-break space, the arrow and a text-style
// variation selector. Each takes three bytes in UTF-8, so the suffix adds nine to a link's
// full_end.
constexpr std::string_view kArrow = "\u202F\u2197\uFE0E";

std::vector<Block> md(std::string_view text) { return parse(text, kAccent); }

TEST(MarkdownFold, BlocksOfEachKind) {
  EXPECT_TRUE(md("").empty());
  EXPECT_TRUE(md("  \n\n ").empty());
  // A fence with no content gives no block at all, just like blank text.
  EXPECT_TRUE(md("```\n```").empty());

  auto b = md("# Title\n\npara one\nline two\n\n---\n\n```rust extra\nfn main() {}\n```\n");
  ASSERT_EQ(b.size(), 4u);
  ASSERT_TRUE(std::holds_alternative<kind::Heading>(b[0].kind));
  EXPECT_EQ(std::get<kind::Heading>(b[0].kind).level, 1);
  EXPECT_EQ(b[0].text, "Title");
  EXPECT_EQ(b[1].text, "para one line two");  // a soft break is a space
  EXPECT_TRUE(std::holds_alternative<kind::Rule>(b[2].kind));
  // A rule still takes a place in the list, with empty text.
  EXPECT_EQ(b[2].text, "");
  ASSERT_TRUE(std::holds_alternative<kind::Code>(b[3].kind));
  // Only the first word after the fence is the language; "extra" is dropped.
  EXPECT_EQ(std::get<kind::Code>(b[3].kind).language, "rust");
  // The code keeps its final newline.
  EXPECT_EQ(b[3].text, "fn main() {}\n");

  auto indented = md("    let x = 1;\n");
  ASSERT_EQ(indented.size(), 1u);
  // Indented code has nowhere to name a language, so it comes out empty, not missing.
  EXPECT_EQ(std::get<kind::Code>(indented[0].kind).language, "");
}

TEST(MarkdownFold, SplitTextIsMergedAndEntitiesDecoded) {
  // Named, decimal and hexadecimal entities are decoded, an unknown one stays as typed, and
  // escaped asterisks are plain characters that do not end the bold.
  auto b = md("**a &amp; b &lt;c&gt; &#233;&#x1F600; &bogus; \\*x\\***");
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].text, "a & b <c> \u00e9\U0001F600 &bogus; *x*");
  // One text event after merging: one run.
  ASSERT_EQ(b[0].runs.size(), 1u);
  EXPECT_EQ(b[0].runs[0].start, 0u);
  // Run ends are byte offsets, so the two-byte and four-byte characters here count in full.
  EXPECT_EQ(b[0].runs[0].end, b[0].text.size());
  EXPECT_EQ(b[0].runs[0].style.weight, 700);
}

TEST(MarkdownFold, InlineStylesAndCode) {
  auto b = md("**bold `code` more** *it `c`* ~~gone~~");
  ASSERT_EQ(b.size(), 1u);
  const Block& p = b[0];
  EXPECT_EQ(p.text, "bold code more it c gone");
  // bold, code, " more", "it ", "c", "gone": the plain spaces between have none
  ASSERT_EQ(p.runs.size(), 6u);
  EXPECT_EQ(p.runs[0].style.weight, 700);
  // Inline code sets its own weight: 600, even inside bold text of 700.
  EXPECT_EQ(p.runs[1].style.weight, 600);
  ASSERT_TRUE(p.runs[1].style.background);
  EXPECT_FLOAT_EQ(p.runs[1].style.background->a, 0.1F);
  ASSERT_EQ(p.fonts.size(), 2u);
  EXPECT_EQ(p.fonts[0].family, "monospace");
  EXPECT_EQ(p.text.substr(p.fonts[0].start, p.fonts[0].end - p.fonts[0].start), "code");
  // Code inside emphasis is not italic.
  for (const StyleRun& r : p.runs) {
    // Finds the style run of the second code span, the "c" inside the emphasis, by the offset
    // where its font range starts.
    if (r.start == p.fonts[1].start) {
      EXPECT_FALSE(r.style.italic.has_value());
    }
  }
  const StyleRun& last = p.runs.back();
  // The last run reaches the end of the text, so a substring from its start is exactly the
  // struck-out word.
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
  // The second paragraph of an item has no marker of its own but keeps the marker width, so it
  // lines up under the first.
  EXPECT_FALSE(loose[1].marker.has_value());
  EXPECT_FLOAT_EQ(loose[1].marker_width, 17);

  auto ordered = md("98. a\n99. b\n100. c\n");
  ASSERT_EQ(ordered.size(), 3u);
  EXPECT_EQ(ordered[0].marker, "98.");
  EXPECT_EQ(ordered[2].marker, "100.");
  // The item numbered 100 keeps 26, the width used in this list that starts at 98, not the 34 that
  // marker_width gives for 100 itself. One more digit adds 8, from 34 to 42.
  EXPECT_FLOAT_EQ(ordered[2].marker_width, 26);
  EXPECT_FLOAT_EQ(marker_width(true, 100), 34);
  EXPECT_FLOAT_EQ(marker_width(true, 1000), 42);

  auto nested = md("1. a\n   1. b\n      1. c\n");
  ASSERT_EQ(nested.size(), 3u);
  // The item "c" lies inside two outer items, which together indent it by 52.
  EXPECT_FLOAT_EQ(nested[2].indent, 52);
  auto deep = md("1. a\n   1. b\n      1. c\n         1. d\n            1. e\n               1. f\n");
  // Deeper nesting stops adding indent at kMaxIndent.
  EXPECT_FLOAT_EQ(deep.back().indent, kMaxIndent);

  auto tasks = md("- [x] done\n- [ ] todo\n");
  ASSERT_EQ(tasks.size(), 2u);
  // A task item's box takes the place of the bullet, and the brackets are gone from the text.
  EXPECT_EQ(tasks[0].marker, "\u2611");
  EXPECT_EQ(tasks[1].marker, "\u2610");
  EXPECT_EQ(tasks[0].text, "done");

  auto quoted = md("> quoted\n\nafter");
  ASSERT_EQ(quoted.size(), 2u);
  EXPECT_EQ(quoted[0].quote_depth, 1u);
  // The blank line ends the quote; without it "after" would continue the quoted paragraph.
  EXPECT_EQ(quoted[1].quote_depth, 0u);
}

TEST(MarkdownFold, TablesKeepTheirCellsAndAlignments) {
  auto b = md("| a | b | c |\n|:--|:-:|--:|\n| 1 |   | **3** |\n");
  ASSERT_EQ(b.size(), 1u);
  const auto& t = std::get<kind::Table>(b[0].kind);
  EXPECT_EQ(t.alignments, (std::vector<Align>{Align::Left, Align::Center, Align::Right}));
  // The header is the first row, and the line of dashes gives the alignments without becoming a
  // row.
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
  // The label "site" covers bytes 0 to 4, and the nine bytes of the arrow suffix bring the full
  // end to 13.
  EXPECT_EQ(b[0].links[0], (Link{LinkKind::Web, "https://example.com", 0, 4, 13}));

  auto arrow = md("[go \u2197](https://example.com)");
  EXPECT_EQ(arrow[0].text, "go \u2197");
  // A label that already ends in an arrow gets no second one, so both ends are equal.
  EXPECT_EQ(arrow[0].links[0].end, arrow[0].links[0].full_end);

  auto typed = md("see https://example.com/a. done");
  ASSERT_EQ(typed[0].links.size(), 1u);
  EXPECT_EQ(typed[0].links[0].target, "https://example.com/a");
  // The full stop after a typed address belongs to the sentence: it is left out of the target, and
  // the arrow goes in before it.
  EXPECT_EQ(typed[0].text, "see https://example.com/a" + std::string(kArrow) + ". done");

  auto file = md("[a](src/main.rs:12:3)");
  ASSERT_EQ(file[0].links.size(), 1u);
  EXPECT_EQ(file[0].links[0].kind, LinkKind::File);
  // The line and column are cut from the target, and a file link gets no arrow.
  EXPECT_EQ(file[0].links[0].target, "src/main.rs");
  EXPECT_EQ(file[0].text, "a");

  // A bare fragment, a path starting with two slashes, a foreign scheme and a broken percent
  // escape give no link, though the block itself remains.
  for (const char* bad : {"[a](#frag)", "[a](//host/x)", "[a](mailto:me@x.org)", "[a](src/%zz)", "[a](javascript:alert)"}) {
    EXPECT_TRUE(md(bad)[0].links.empty()) << bad;
  }
  // Neither code blocks nor link labels are linkified.
  EXPECT_TRUE(md("```\nhttps://example.com\n```")[0].links.empty());
  auto label = md("[https://a.org](https://b.org)");
  ASSERT_EQ(label[0].links.size(), 1u);
  // The address in the label makes no second link; the one link goes where the Markdown points.
  EXPECT_EQ(label[0].links[0].target, "https://b.org");
}

TEST(MarkdownFold, InlineHtmlBreaksAndLiteralTags) {
  auto b = md("one<BR>two<br />three <span>x</span>");
  ASSERT_EQ(b.size(), 1u);
  // A break tag counts in any letter case and with or without the slash, while other inline tags
  // stay in the text as typed.
  EXPECT_EQ(b[0].text, "one\ntwo\nthree <span>x</span>");
}

// A reply of `sections` sections: a heading, prose, a list, code and a table each.
std::string long_reply(int sections) {
  std::string s;
  for (int i = 0; i < sections; ++i) {
    s += "## Step " + std::to_string(i) + "\n\nThis step moves the **" + std::to_string(i) +
         "th** part over; it keeps `parse_inline` as it was and checks the examples once more.\n\n"
         "- read the fence\n- fold the runs\n  - nested\n\n```rust\nfn step() -> u32 {\n    7\n}\n```\n\n"
         "| Case | After |\n|:--|--:|\n| short | kept |\n| long | wrapped |\n\n";
  }
  // Ends without a newline, so text appended by a caller grows this last paragraph and starts no
  // new block.
  return s + "So far the parser";
}

TEST(MarkdownParts, LongRepliesSplitIntoWholeBlocksWithTheirSegmentNumbers) {
  // Light messages stay one part, an empty one too.
  EXPECT_EQ(parts::split(md("one paragraph")), (std::vector<parts::Part>{{0, 1, 0}}));
  // Even an empty message has one part, with an empty range.
  EXPECT_EQ(parts::split({}), (std::vector<parts::Part>{{0, 0, 0}}));

  const std::vector<Block> blocks = md(long_reply(30));
  const std::vector<parts::Part> split = parts::split(blocks);
  // With too few parts the loop below would hardly test the borders between them.
  ASSERT_GT(split.size(), 3u);
  std::size_t block = 0;
  std::size_t segment = 0;
  for (std::size_t k = 0; k < split.size(); ++k) {
    const parts::Part& p = split[k];
    // In order, touching, never empty; numbered as the selection counts.
    EXPECT_EQ(p.first_block, block) << k;
    EXPECT_EQ(p.first_segment, segment) << k;
    ASSERT_LT(p.first_block, p.end_block) << k;
    std::size_t weight = 0;
    // Both block and segment run on across the parts, so each part's start is compared with the
    // totals of all the parts before it.
    for (; block < p.end_block; ++block) {
      weight += parts::weight(blocks[block]);
      segment += selection::segments(blocks[block]);
    }
    // Each closes at the first block that reaches the weight, the last with the blocks.
    if (k + 1 < split.size()) {
      EXPECT_GE(weight, parts::kPartWeight) << k;
      // Without its last block the part is still below the limit, so it did not close a block too
      // late. The final part is exempt, as it may end light.
      EXPECT_LT(weight - parts::weight(blocks[p.end_block - 1]), parts::kPartWeight) << k;
    }
  }
  // The parts together cover the blocks to the end.
  EXPECT_EQ(block, blocks.size());
}

TEST(MarkdownParts, AStreamedDeltaChangesOnlyTheLastPart) {
  const std::vector<Block> before = md(long_reply(30));
  // The added words extend the closing paragraph, so the earlier blocks stay the same.
  const std::vector<Block> after = md(long_reply(30) + " reads the next block");
  const auto a = parts::split(before);
  const auto b = parts::split(after);
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t k = 0; k + 1 < a.size(); ++k) EXPECT_TRUE(parts::same_part(before, a[k], after, b[k])) << k;
  EXPECT_FALSE(parts::same_part(before, a.back(), after, b.back()));
  // An edit early on changes the part that holds it, and no other.
  std::string edited = long_reply(30);
  // The replacement is as long as the text it replaces, so only the content changes and the
  // borders between parts stay where they were.
  edited.replace(edited.find("Step 0"), 6, "Step X");
  const std::vector<Block> early = md(edited);
  const auto c = parts::split(early);
  ASSERT_EQ(c.size(), a.size());
  EXPECT_FALSE(parts::same_part(before, a[0], early, c[0]));
  for (std::size_t k = 1; k < a.size(); ++k) EXPECT_TRUE(parts::same_part(before, a[k], early, c[k])) << k;
  // Another range never matches, nor one past the blocks.
  EXPECT_FALSE(parts::same_part(before, a[1], before, a[2]));
  // The two sides are identical here, yet a range that ends past the blocks compares as different
  // and is not read.
  EXPECT_FALSE(parts::same_part(before, {0, before.size() + 1, 0}, before, {0, before.size() + 1, 0}));
}

TEST(MarkdownLinks, FilePathsAndWebUrls) {
  // An absent path means the target is no file link. Position suffixes such as ":+10" and "#L3"
  // are cut, but the colon in "docs/a:b.md" stays because no number follows it. The rules hold for
  // the decoded text too: "%2F%2Fhost" becomes "//host" and "a%0Ab" holds a line break, so both
  // are refused.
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
  // The scheme is matched in lower case only.
  EXPECT_FALSE(links::web_url("HTTPS://a.org"));
  EXPECT_FALSE(links::web_url("https://a.org/x y"));
  // U+3000 is a wide space outside ASCII, and it rules an address out just as the plain space
  // does.
  EXPECT_FALSE(links::web_url("https://a.org/\u3000"));
}

// Only an existing path that stays inside the project can be revealed,
// however the target is spelled and wherever a link inside it points.
TEST(MarkdownLinks, RevealableOnlyInsideTheProject) {
  kelvo_base::testing::TempDir dir;
  const std::filesystem::path proj = dir.path() / "proj";
  std::filesystem::create_directories(proj / "src");
  // This sibling's name begins with the project's name, so comparing paths as plain string
  // prefixes would wrongly take it as inside.
  std::filesystem::create_directories(dir.path() / "proj-other");
  std::ofstream(proj / "src" / "a.rs") << "fn a() {}\n";
  std::ofstream(dir.path() / "outside.txt") << "x\n";
  std::ofstream(dir.path() / "proj-other" / "b.txt") << "x\n";
  // The link itself lies in the project but its target does not, so the answer has to depend on
  // the resolved path.
  std::filesystem::create_symlink(dir.path() / "outside.txt", proj / "out-link");
  std::filesystem::create_symlink(proj / "src" / "a.rs", proj / "in-link");
  // Results come back fully resolved, so the expected path is made canonical as well; the
  // temporary directory may itself be reached through a link.
  const std::string inside = std::filesystem::canonical(proj / "src" / "a.rs").string();
  struct Case {
    std::string target;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"src/a.rs", inside},
      {"./src/../src/a.rs", inside},
      {inside, inside},
      {"in-link", inside},
      {"src", std::filesystem::canonical(proj / "src").string()},
      {"../outside.txt", std::nullopt},
      {"out-link", std::nullopt},
      {(dir.path() / "outside.txt").string(), std::nullopt},
      {"../proj-other/b.txt", std::nullopt},
      {"src/missing.rs", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(links::revealable(proj.string(), c.target), c.want) << c.target;
  // A project folder that does not exist gives no path and throws nothing.
  EXPECT_EQ(links::revealable((dir.path() / "gone").string(), "a.rs"), std::nullopt);
}

}  // namespace
}  // namespace kelvo_desktop::markdown
