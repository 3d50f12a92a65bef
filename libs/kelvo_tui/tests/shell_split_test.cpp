/*
 * Checks the splitter that turns a shell command into segments of words, or gives no value at all
 * when it meets syntax outside its subset. The success tables build the expected segments with
 * seg, split the text, stop if there is no result, and print describe's rendering when the
 * segments differ. The failure table expects nullopt, and the last table checks the byte offsets
 * returned beside the segments.
 */
#include "kelvo_tui/app/tool_timeline/shell_split.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kelvo_tui::app::tool_timeline {
namespace {

using Words = std::vector<std::string>;

// The flag says how a segment is joined to the one before it: in "a | b" it is b that carries
// true, and a keeps the default.
CommandSegment seg(Words words, bool piped = false) { return CommandSegment{std::move(words), piped}; }

// Used in failure messages. The brackets keep word bounds visible: the words x and an empty one
// come out as "[<x><>] ", where a plain join would hide the empty word.
std::string describe(const std::optional<SplitCommand>& split) {
  if (!split) {
    return "failure";
  }
  std::string out;
  for (const CommandSegment& s : split->segments) {
    out += s.piped ? "| [" : "[";
    for (const std::string& w : s.words) {
      out += "<" + w + ">";
    }
    out += "] ";
  }
  return out;
}

TEST(ShellSplit, WordsQuotesAndEscapes) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<CommandSegment> segments;
  } cases[] = {
      {"quotes join into one word", R"(cat a'b'"c d")", {seg({"cat", "abc d"})}},
      {"empty quotes make an empty word", R"(x "")", {seg({"x", ""})}},
      {"quoted empty command", "''", {seg({""})}},
      {"paths stay whole words", "cat ../x dir/x ./a.b", {seg({"cat", "../x", "dir/x", "./a.b"})}},
      {"escaped space", R"(cat a\ b)", {seg({"cat", "a b"})}},
      {"continuation after a space keeps words apart", "cat a \\\nb", {seg({"cat", "a", "b"})}},
      {"continuation inside a word joins it", "cat a\\\nb", {seg({"cat", "ab"})}},
      {"escapes in double quotes", R"(echo "\"\$\`\\")", {seg({"echo", R"("$`\)"})}},
      {"other escapes in double quotes keep the backslash", R"(echo "\n\a")", {seg({"echo", R"(\n\a)"})}},
      {"continuation in double quotes", "echo \"a\\\nb\"", {seg({"echo", "ab"})}},
      {"line feed in double quotes", "echo \"a\nb\"", {seg({"echo", "a\nb"})}},
      {"single quotes are literal", R"(echo '\$`"')", {seg({"echo", R"(\$`")"})}},
      {"line feed in single quotes", "echo 'a\nb'", {seg({"echo", "a\nb"})}},
      {"escape outside quotes takes any character", R"(echo \$\(\|)", {seg({"echo", "$(|"})}},
      {"brace, bang and hash inside a word", R"(cat a} a! a#b "#a")", {seg({"cat", "a}", "a!", "a#b", "#a"})}},
      {"escaped hash starts a word", R"(cat \#a)", {seg({"cat", "#a"})}},
      {"tab, CR and form feed separate", "a\tb\rc\fd", {seg({"a", "b", "c", "d"})}},
      {"Unicode spaces separate", "a\u00A0b\u2003c\u3000d\u0085e", {seg({"a", "b", "c", "d", "e"})}},
      {"zero-width space is part of the word", "a\u200Bb", {seg({"a\u200Bb"})}},
      {"ill-formed UTF-8 becomes U+FFFD", "cat a\xFF", {seg({"cat", "a\uFFFD"})}},
  };
  for (const auto& c : cases) {
    const std::optional<SplitCommand> split = split_command(c.text);
    // ASSERT and not EXPECT, because the next check dereferences the optional. A failure here
    // leaves the test, so later cases of the table do not run.
    ASSERT_TRUE(split) << c.name;
    EXPECT_EQ(split->segments, c.segments) << c.name << ": " << describe(split);
  }
}

// The pipe flag belongs to a single | and lasts for one segment. In "a&&b||c|d;e" there are five
// segments and d alone is piped; || must not be read as two pipes.
TEST(ShellSplit, SeparatorsAndPipes) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<CommandSegment> segments;
  } cases[] = {
      {"pipe", "a | b", {seg({"a"}), seg({"b"}, true)}},
      {"or", "a || b", {seg({"a"}), seg({"b"})}},
      {"and", "a && b", {seg({"a"}), seg({"b"})}},
      {"semicolon", "a; b", {seg({"a"}), seg({"b"})}},
      {"two lines", "a\nb", {seg({"a"}), seg({"b"})}},
      {"no spaces", "a&&b||c|d;e", {seg({"a"}), seg({"b"}), seg({"c"}), seg({"d"}, true), seg({"e"})}},
      {"pipe only reaches the next command", "a | b; c", {seg({"a"}), seg({"b"}, true), seg({"c"})}},
      {"line feed after a pipe still pipes", "a |\nb", {seg({"a"}), seg({"b"}, true)}},
      {"line feeds after and", "a &&\n\n b", {seg({"a"}), seg({"b"})}},
      {"blank lines between commands", "a\n\n\nb\n", {seg({"a"}), seg({"b"})}},
      {"trailing semicolon", "a; b;", {seg({"a"}), seg({"b"})}},
      {"quoted separators are words", R"(cat "a && b" '|' \;)", {seg({"cat", "a && b", "|", ";"})}},
  };
  for (const auto& c : cases) {
    const std::optional<SplitCommand> split = split_command(c.text);
    ASSERT_TRUE(split) << c.name;
    EXPECT_EQ(split->segments, c.segments) << c.name << ": " << describe(split);
  }
}

// A bad part fails the whole command, with no partial result: "a &&" gives nothing although a was
// complete. A trailing semicolon is different, since "a; b;" splits normally.
TEST(ShellSplit, UnsupportedSyntaxFails) {
  const std::string cases[] = {
      R"(cat "a$b")", "cat $a", "cat (a)", "cat <a", "cat a>b", "echo `x`", R"(echo "`x`")",
      "echo {a,b}", "cat !a", "cat #a", "{ a; }",
      // separators with nothing to close
      "; a", "a;; b", "| a", "a\n| b", "a | | b", "&& a",
      // dangling operators
      "a |", "a &&", "a ||\n\n", "a && \n",
      // background jobs
      "a & b", "a &", "a |& b", "a &'&' b",
      // unterminated quotes and escapes
      "echo 'a", "echo \"a", "echo a\\", "echo \"a\\",
      // nothing at all
      "", "   ", "\n\n", " \t\n ",
  };
  for (const std::string& text : cases) {
    // The second call to split_command runs when the check fails, as gtest evaluates the streamed
    // message only then.
    EXPECT_EQ(split_command(text), std::nullopt) << "'" << text << "': " << describe(split_command(text));
  }
}

// A cut is the offset just past a separator. In "a && b ; c" the && fills bytes 2 and 3, so the
// cut is 4, and the semicolon at byte 7 gives 8. In the accented case the first letter takes two
// bytes, so the semicolon is byte 2 and the cut is 3.
TEST(ShellSplit, CutOffsetsFollowEachClosingSeparator) {
  struct Case {
    std::string text;
    std::vector<std::size_t> cuts;
  } cases[] = {
      {"a && b ; c", {4, 8}},
      {"a", {}},
      {"a;", {2}},
      {"a\n\nb", {2}},        // the blank line closes nothing
      {"a |\nb", {3}},        // the continuing line feed gives no cut
      {"  a || b  ", {6}},    // offsets index the untrimmed text
      {"é;b", {3}},           // byte offsets
  };
  for (const auto& c : cases) {
    const std::optional<SplitCommand> split = split_command(c.text);
    ASSERT_TRUE(split) << c.text;
    EXPECT_EQ(split->cut_offsets, c.cuts) << c.text;
  }
}

}  // namespace
}  // namespace kelvo_tui::app::tool_timeline
