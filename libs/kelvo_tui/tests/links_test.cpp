/*
 * Checks how links are picked out of transcript text, from the whole scan down to its parts. The
 * scan turns text into a list of web addresses and file paths, the latter with an optional line
 * number, and a second form also reports the span of each link. The lower tests take the steps
 * singly: finding where a markup link starts, parsing the one at the front of a text, judging a
 * bare destination, and reading words without any markup. Lists are mostly compared through a
 * printed form, so a failure shows readable links.
 */
#include "kelvo_tui/transcript/links.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo_tui::transcript::links {
namespace {

using Links = std::vector<TranscriptLink>;

std::string describe(const TranscriptLink& link) {
  if (const auto* u = std::get_if<Url>(&link)) return "Url(" + u->url + ")";
  const auto& f = std::get<File>(link);
  return "File(" + f.path + (f.line ? ":" + std::to_string(*f.line) : std::string()) + ")";
}

// An empty list gives an empty string, which the test for texts without links relies on.
std::string describe(const Links& links) {
  std::string out;
  for (const auto& l : links) out += describe(l) + " ";
  return out;
}

TEST(TranscriptLinks, FindsWebAddressesPathsAndMarkdownLinks) {
  struct Case {
    const char* text;
    Links expected;
  };
  const Case cases[] = {
      {"[docs](https://example.com/docs) or src/main.rs:42",
       {Url{"https://example.com/docs"}, File{"src/main.rs", 42}}},
      {"see src/main.rs:42.", {File{"src/main.rs:42.", std::nullopt}}},
      {"(see src/lib.rs)", {File{"src/lib.rs", std::nullopt}}},
      {"\"src/a.rs\", and 'b/c'", {File{"src/a.rs", std::nullopt}, File{"b/c", std::nullopt}}},
      {"mailto:me@example.com http://a.test", {Url{"mailto:me@example.com"}, Url{"http://a.test"}}},
      {"<https://example.com/a?b=1> next", {Url{"https://example.com/a?b=1"}}},
      // Not autolinks: read as plain words, and a word with "/" is a path.
      {"<ftp://x>", {File{"<ftp://x>", std::nullopt}}},
      {"<https://a b>", {File{"<https://a", std::nullopt}}},
      {"[x](src/a.rs:10 'title')", {File{"src/a.rs", 10}}},
      {"[x](<docs/my file.md>)", {File{"docs/my file.md", std::nullopt}}},
      {"![logo](img/p.png)", {File{"img/p.png", std::nullopt}}},
      {"a/b:+7 a/b:-7 a/b: a/b.rs:12:5",
       {File{"a/b", 7}, File{"a/b:-7", std::nullopt}, File{"a/b:", std::nullopt}, File{"a/b.rs:12", 5}}},
      {"a/b:4294967295 a/b:4294967296", {File{"a/b", 4294967295u}, File{"a/b:4294967296", std::nullopt}}},
      // A link's label is not scanned again; text after the link is.
      {"[see x/y](a/b) z/w", {File{"a/b", std::nullopt}, File{"z/w", std::nullopt}}},
      // A line holding a link and an unclosed bracket before it.
      {"[not a link [a](b/c)", {File{"b/c", std::nullopt}}},
      {"x/y\r\nz/w", {File{"x/y", std::nullopt}, File{"z/w", std::nullopt}}},
      // No-break space and ideographic space separate words like spaces.
      {"a/b\u00a0c/d\u3000e/f", {File{"a/b", std::nullopt}, File{"c/d", std::nullopt}, File{"e/f", std::nullopt}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe(linkify_transcript_text(c.text)), describe(c.expected)) << c.text;
  }
}

TEST(TranscriptLinks, WhatNeverBecomesALink) {
  // The reasons differ by row: no slash in the word or destination, code spans and fences, markup
  // left open, and targets with unfit bytes. A backtick that never closes still hides the path
  // after it.
  const char* cases[] = {
      "foo:12 plain words",
      "[x](<my file.md>)",
      "`src/a.rs` and `[a](b/c)`",
      "`unclosed code x/y",
      "```\nsrc/a.rs\nhttps://a.test\n```",
      "  ~~~rust\nlet p = \"a/b\";\n  ~~~",
      "(see",
      "[x](ab",
      "[x]()",
      // Control characters and malformed UTF-8 would break out of a
      // hyperlink payload: such a target is refused whole.
      "https://x.test/\x1b]8;;https://evil.test\x07",
      "[a](https://x.test/\x1b\\)",
      "a/\xc2\x9b" "31m",
      "a/b\x7f",
      "a/\xff\xfe",
  };
  for (const char* text : cases) {
    EXPECT_EQ(describe(linkify_transcript_text(text)), "") << text;
  }
  // Text after a fence that closes is scanned again; a backtick in a link's
  // label belongs to the link.
  EXPECT_EQ(describe(linkify_transcript_text("```\na/b\n```\n[a`b](c/d) `e/f` g/h")),
            describe(Links{File{"c/d", std::nullopt}, File{"g/h", std::nullopt}}));
}

TEST(TranscriptLinks, ReportsWhereEachLinkStands) {
  const std::string text = "see [d](x/y) and a/b.\nl2 'c/d' <https://e.test>";
  const std::vector<FoundLink> found = find_transcript_links(text);
  // Must stop the test on a mismatch, because the loop below indexes the four expected spans by
  // the number found.
  ASSERT_EQ(found.size(), 4u);
  // A markup link's span covers all its markup: "[d](x/y)" runs from 4 up to, not including, 12. A
  // plain word keeps its full stop but loses its quotes. Offsets count from the start of the whole
  // text, also on the second line.
  const std::vector<std::string> spans = {"[d](x/y)", "a/b.", "c/d", "<https://e.test>"};
  for (std::size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(text.substr(found[i].begin, found[i].end - found[i].begin), spans[i]) << i;
  }
  EXPECT_EQ(found[3].link, TranscriptLink(Url{"https://e.test"}));
}

// Syntax alone decides here: "[d](e)" is found although "e" has no slash and would not be taken as
// a path.
TEST(TranscriptLinks, FindLinkStart) {
  struct Case {
    const char* text;
    std::optional<std::size_t> start;
  };
  // An image starts at its exclamation mark. Brackets without a destination are passed over, so in
  // "a [b] c [d](e)" the answer is 8, not 2.
  const Case cases[] = {
      {"see ![logo](img/p.png)", 4},
      {"![a](b)", 0},
      {"a [b] c [d](e)", 8},
      {"<ftp://x> <https://y>", 10},
      {"x < y and [z]", std::nullopt},
      {"[a](b", std::nullopt},
      {"no link", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(find_link_start(c.text), c.start) << c.text;

  // Many open brackets and no link: each candidate would otherwise scan the
  // rest of the line again.
  std::string brackets(20000, '[');
  EXPECT_EQ(find_link_start(brackets + "]"), std::nullopt);
  // Once a destination follows, the first bracket wins and the others belong to its label.
  EXPECT_EQ(find_link_start(brackets + "](a/b)"), 0u);
  // With no closing angle bracket there is no autolink, so the run stays one word, and its slashes
  // make it a path.
  EXPECT_EQ(describe(linkify_transcript_text(std::string(20000, '<') + "https://a.test")),
            describe(Links{File{std::string(20000, '<') + "https://a.test", std::nullopt}}));
}

TEST(TranscriptLinks, ParseLeadingMarkdownLink) {
  struct Case {
    const char* text;
    std::optional<MarkdownLink> expected;
  };
  // The last number is how many bytes the link takes, from which a caller can go on: "[a\]b](x/y)"
  // is 11, with " rest" left over. The escaping backslash is counted there but dropped from the
  // label. A title ends at its first matching quote, so 'it''s' leaves stray text and the link is
  // refused. The link must stand at the very front.
  const Case cases[] = {
      {"[a\\]b](x/y) rest", MarkdownLink{"a]b", "x/y", 11}},
      {"[](a/b)", MarkdownLink{"", "a/b", 7}},
      {"![logo](img/p.png)", MarkdownLink{"logo", "img/p.png", 18}},
      {"[x]( <a b> \"t\" )", MarkdownLink{"x", "a b", 16}},
      {"[x](a/b 'it''s')", std::nullopt},
      {"[x](a/b 't')", MarkdownLink{"x", "a/b", 12}},
      {"<https://a.b/c>", MarkdownLink{"https://a.b/c", "https://a.b/c", 15}},
      {"<mailto:me@x.test>!", MarkdownLink{"mailto:me@x.test", "mailto:me@x.test", 18}},
      {"[x](a 'unclosed)", std::nullopt},
      {"[x](a", std::nullopt},
      {"[x]()", std::nullopt},
      {"[x](<>)", std::nullopt},
      {"[x](<a)", std::nullopt},
      {"[x] (a)", std::nullopt},
      {"[x](a \"t\" junk)", std::nullopt},
      {"[x\\](a)", std::nullopt},
      {"<https://>", std::nullopt},
      {"<https://a b>", std::nullopt},
      {"<ftp://a>", std::nullopt},
      {"x[a](b)", std::nullopt},
      {"!x", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_leading_markdown_link(c.text), c.expected) << c.text;
}

TEST(TranscriptLinks, DestinationLinkAndPlainWords) {
  EXPECT_EQ(destination_link("  https://a.test/x  "), TranscriptLink(Url{"https://a.test/x"}));
  EXPECT_EQ(destination_link("src/a.rs:9"), TranscriptLink(File{"src/a.rs", 9}));
  // What follows the colon is "12/x", not a number, so the whole text is the path.
  EXPECT_EQ(destination_link(":12/x"), TranscriptLink(File{":12/x", std::nullopt}));
  EXPECT_EQ(destination_link("foo:12"), std::nullopt);
  EXPECT_EQ(destination_link("   "), std::nullopt);
  // Plain reading knows no markup: the same "[a](b/c)" that is a link elsewhere is here a word
  // that loses its closing parenthesis, and "x])" is dropped for want of a slash.
  EXPECT_EQ(describe(linkify_plain("x]) [a](b/c) d/e,")),
            describe(Links{File{"[a](b/c", std::nullopt}, File{"d/e", std::nullopt}}));
}

}  // namespace
}  // namespace kelvo_tui::transcript::links
