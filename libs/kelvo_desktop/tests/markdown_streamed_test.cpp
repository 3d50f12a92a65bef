#include "kelvo_desktop/markdown/streamed.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace kelvo_desktop::markdown::streamed_tests {
namespace {

const model::Rgba kAccent{1, 1, 1, 1};

// The parse a streamed reply gets, the text growing by `steps` in turn,
// each taken up from the one before; every one must be the whole parse.
// Gives the last resume.
streamed::Resume stream(std::string_view text, const std::vector<std::size_t>& ends, const std::string& name) {
  std::string before_text;
  std::vector<Block> before;
  streamed::Resume before_resume;
  bool first = true;
  for (std::size_t end : ends) {
    const std::string now(text.substr(0, end));
    streamed::Resume resume;
    const streamed::Previous previous{before_text, before, before_resume};
    std::vector<Block> blocks = streamed::parse(now, kAccent, resume, first ? nullptr : &previous);
    EXPECT_TRUE(blocks == parse(now, kAccent)) << name << ": after " << before_text.size() << " bytes, at " << end
                                               << " of\n" << text;
    if (blocks != parse(now, kAccent)) return resume;
    before_text = now;
    before = std::move(blocks);
    before_resume = resume;
    first = false;
  }
  return before_resume;
}

std::vector<std::size_t> every(std::size_t size, std::size_t step) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < size; i += step) out.push_back(i);
  out.push_back(size);
  return out;
}

// Texts whose later lines change or keep earlier blocks, fed a byte (and a
// few bytes) at a time.
TEST(StreamedMarkdown, EveryPrefixParsesAsTheWholeText) {
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"paragraphs", "para one\nline two\n\nl1\nl2\nl3\n\nend\n"},
      {"a late reference definition", "see [x] here\nmore\n\nl1\nl2\n\n[x]: https://example.com\n\nafter [x]\n"},
      {"loose lists", "- a\n- b\n\n- c\n\nnext\n\n1. one\n2. two\n\n3. three\n\nl1\n"},
      {"setext headings", "l1\nl2\nl3\n===\n\nl4\nl5\n---\n\ntext\nmore\n"},
      {"open fences", "intro\n\n```\ncode\n\nstill code\n\nmore\n```\n\nafter\n\n~~~\n```\n\nx\n~~~\n\ndone\n"},
      {"a fence in a list", "- a\n    ```\n  ```\n\n```\nx\n\ny\n```\n\nz\nw\n"},
      {"a fence after a quote", "> a\n```\n\nb\n```\n\nc\n"},
      {"HTML blocks", "<div>\n```\n\nfoo\n```\nbar\n\nbaz\n\n<!--\n\nhidden\n\n-->\n\nshown\n"},
      {"tables after lines", "l1\nl2\n| a | b |\n|---|---|\n| 1 | 2 |\n\nl3\n\nh | i\n-|-\nj | k\nl4\n\nl5\nl6\n"},
      {"breaks and addresses",
       "l1  \nl2\\\nl3 https://example.com/a\nl4 see https://x.org).\nl5\n\nplain **bold\nacross** lines\n\n*open\n\nclosed*\n"},
      {"quotes and laziness", "> q1\nlazy\n\n> q2\n\nl1\nl2\n"},
      {"indented code", "    code\n\n    more\n\nl1\n\n\tcode tab\n\nl2\n    l3\n"},
      {"spans across lines", "l1\nl2 `code\nl3` l4\nl5\n\nl6 <b>x</b>\nl7\n\nl8\nl9 *x\nl10\nl11* y\nl12\n"},
      {"carriage returns", "l1\r\nl2\r\n\r\nl3\nl4\rl5\n"},
      {"entities", "a &amp;\nb\n\nc\n&copy; d\n"},
      {"inline backticks on a fence line", "```x`y\nl1\n\nl2\n```\n\nl3\n"},
      {"headings", "# h\nl1\nl2\n\n## h2\n\nl3\nl4\n"},
      {"a number starting a line", "l1\n\n2024 was\n\n2. two\nl2\n\n3) x\n"},
  };
  for (const auto& [name, text] : texts) {
    for (std::size_t step : {1, 3, 7}) stream(text, every(text.size(), step), name);
  }
}

// Lines of every kind in random order, grown by random steps.
TEST(StreamedMarkdown, RandomTextsParseAsWhole) {
  const std::vector<std::string> lines = {
      "l1", "word two", "", "", "", "- item", "* star", "1. one", "2) two", "> quote", ">", "```", "~~~", "```rust",
      "    indented", "  two", "===", "---", "***", "| a | b |", "|---|---|", "a|b", "-|-", "<div>", "</div>",
      "<!--", "-->", "*em*", "**st", "x**", "`c`", "``", "[link](http://a.b)", "[ref]", "[ref]: /u",
      "see http://e.com/x", "text  ", "esc\\", "&amp;", "\tTab", "# h", "+ plus", "  - nested", "      deep", "l2",
      "l3", "plain line", "  ```", "- ```", "> ```", "   ~~~~", "1. ```", "<pre>", "</pre>", "  l4", "l5 |"};
  std::mt19937 random(90);
  for (int doc = 0; doc < 400; ++doc) {
    std::string text;
    const int count = 5 + static_cast<int>(random() % 30);
    for (int i = 0; i < count; ++i) text += lines[random() % lines.size()] + "\n";
    if (random() % 2) text.pop_back();
    std::vector<std::size_t> ends;
    for (std::size_t at = 0; at < text.size(); at += 1 + random() % 12) ends.push_back(at);
    ends.push_back(text.size());
    stream(text, ends, "random text " + std::to_string(doc));
    if (HasFailure()) return;
  }
}

// A reply's paragraph of many lines is taken up at its last line, and the
// blocks before it are not parsed again; an earlier change starts afresh.
TEST(StreamedMarkdown, AGrowingParagraphIsTakenUpAtItsLastLine) {
  std::string text = "# Title\n\nfirst paragraph\n\n";
  const std::size_t paragraph = text.size();
  for (int i = 0; i < 200; ++i) text += "l" + std::to_string(i) + "\n";
  const std::size_t last = text.rfind("l199");
  text += "l2";
  const streamed::Resume r = stream(text, every(text.size(), 5), "a growing paragraph");
  EXPECT_TRUE(r.usable);
  EXPECT_EQ(r.block_cut, paragraph);
  EXPECT_EQ(r.settled, 2u);
  EXPECT_EQ(r.line_cut, last + 5);  // the line still growing
  // A different text before the cut: parsed whole again, still right.
  std::string edited = text;
  edited[2] = 'X';
  const std::vector<Block> before = parse(text, kAccent);
  streamed::Resume again;
  const streamed::Previous previous{text, before, r};
  EXPECT_TRUE(streamed::parse(edited, kAccent, again, &previous) == parse(edited, kAccent));
  // Another accent colours inline code otherwise: nothing is kept.
  const std::string code = text + " `x`";
  const model::Rgba other{0, 0, 1, 1};
  EXPECT_TRUE(streamed::parse(code, other, again, &previous) == parse(code, other));
}

}  // namespace
}  // namespace kelvo_desktop::markdown::streamed_tests

namespace kelvo_desktop::markdown::streamed_tests {
namespace {

// A line with nowhere to end (one long word, long runs of plain words) is
// taken up inside it as it grows, and whatever its later text makes of it
// (spans, a heading underline, a table, more lines) is still the whole
// parse.
TEST(StreamedMarkdown, ALongLineIsTakenUpInsideIt) {
  std::string word;
  std::mt19937 random(7);
  for (int i = 0; i < 20000; ++i) word += "abcdefghijklmnopqrstuvwxyz0123456789"[random() % 36];
  std::string words;
  while (words.size() < 20000) words += "plain words, and more. ";
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"one word", "Start of the reply.\n\n" + word + "\n\nend of the reply\n"},
      {"words", "Start.\n\n" + words + "end"},
      {"a word after lines", "l1\nl2\n" + word + " and `code` *em* [a](b) &amp; x~~y~~\nl3\n"},
      {"a span opened inside", word + " `code " + word + "` after"},
      {"a heading underline", word + "\n===\n\nnext"},
      {"a table", word + " | b\n|---|---|\n| 1 | 2 |\n"},
      {"a hard break", word + "  \n" + word + "\\\nend"},
      {"first line of a list", "- " + word + "\n"},
      {"after a fence", "```\n" + word + "\n```\n" + word},
  };
  for (const auto& [name, text] : texts) {
    for (std::size_t step : {997, 4099, 65536}) stream(text, every(text.size(), step), name);
  }
  // The word's paragraph, mid-stream: taken up inside the word.
  const std::string text = "Start of the reply.\n\n" + word;
  const streamed::Resume r = stream(text, every(text.size(), 4099), "one word, growing");
  EXPECT_TRUE(r.usable);
  EXPECT_EQ(r.block_cut, text.find(word));
  EXPECT_GT(r.line_cut, text.size() - 8192);
  EXPECT_LT(r.line_cut, text.size());
}

}  // namespace
}  // namespace kelvo_desktop::markdown::streamed_tests
