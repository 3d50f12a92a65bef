/*
 * Checks exact replacement together with the two parts it builds on: the hunks that describe an
 * edit and the search that finds or suggests places for it. Replacement is driven by a table that
 * covers both success and refusal, and the other two tests pin the numbers that callers show.
 */
#include <gtest/gtest.h>

#include "kelvo_edit_core/fuzzy.hpp"
#include "kelvo_edit_core/hunks.hpp"
#include "kelvo_edit_core/replace.hpp"

namespace kelvo_edit_core {
namespace {

using replace::TextEdit;

TEST(ReplaceTest, EditsApplyInOrderExactlyOnce) {
  // "aa" occurs once in "aaa", because matches do not overlap; the result is "ba". The refusal at
  // index 2 follows two edits that matched, and it still yields no text.
  struct Case {
    const char* name;
    std::string text;
    std::vector<TextEdit> edits;
    std::optional<std::string> result;  // none: refused
    std::size_t failing_index = 0;
  } cases[] = {
      {"non-overlapping occurrences", "aaa", {{"aa", "b"}}, "ba"},
      {"second sees the first's text", "x", {{"x", "y"}, {"y", "z"}}, "z"},
      {"twice is refused", "ab ab", {{"ab", "c"}}, std::nullopt, 0},
      {"empty needle is not found", "", {{"", "c"}}, std::nullopt, 0},
      {"LF needle misses CRLF text", "a\r\nb\r\n", {{"a\nb", "c"}}, std::nullopt, 0},
      {"third edit refused", "one two", {{"one", "1"}, {"two", "2"}, {"three", "3"}}, std::nullopt, 2},
      {"no edits keep the text", "same", {}, "same"},
  };
  for (const auto& c : cases) {
    auto out = replace::apply_multi_edit("f.txt", c.text, c.edits);
    if (c.result) {
      ASSERT_TRUE(std::holds_alternative<replace::EditApplied>(out)) << c.name;
      const auto& applied = std::get<replace::EditApplied>(out);
      EXPECT_EQ(applied.text, *c.result) << c.name;
      // Each edit that went through makes one replacement and one hunk, so an empty list gives
      // zero of both.
      EXPECT_EQ(applied.result.replacements, c.edits.size()) << c.name;
      EXPECT_EQ(applied.result.hunks.size(), c.edits.size()) << c.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<replace::EditApplyError>(out)) << c.name;
      EXPECT_EQ(replace::edit_index_of(std::get<replace::EditApplyError>(out)), c.failing_index) << c.name;
    }
  }
  auto twice = replace::apply_edit("f", "ab ab", "ab", "c");
  auto& error = std::get<replace::EditApplyError>(twice);
  EXPECT_EQ(std::get<replace::MultipleMatches>(error).matches, 2u);
}

TEST(HunksTest, TextEditHunkAndItsReversePatch) {
  auto hunk = hunks::text_edit_hunk("src/a.txt", "a\nb\n", "c", 0);
  EXPECT_EQ(hunk.id, "hunk-1");
  EXPECT_EQ(hunk.old_lines, 2u);
  EXPECT_EQ(hunk.new_lines, 1u);
  ASSERT_EQ(hunk.lines.size(), 3u);
  EXPECT_EQ(hunk.lines[1].text, "b");
  EXPECT_EQ(hunk.lines[1].old_line, 2u);
  EXPECT_EQ(hunk.lines[2].new_line, 1u);
  // The reverse patch swaps the sides: it removes "c" and adds "a" and "b".
  EXPECT_EQ(*hunk.reverse_patch, "*** Begin Patch\n*** Update File: src/a.txt\n@@\n-c\n+a\n+b\n*** End Patch\n");
  EXPECT_EQ(hunks::split_lines("x\r\ny"), (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(hunks::split_lines("").empty());
}

TEST(FuzzyTest, CandidatesRankWindowsByLineOverlap) {
  // The search goes on after the end of a match, so position 1 is skipped in "aaaa".
  EXPECT_EQ(fuzzy::match_positions("aaaa", "aa"), (std::vector<std::size_t>{0, 2}));
  EXPECT_TRUE(fuzzy::match_positions("abc", "").empty());

  std::string text = "fn main() {\n    Let X = 1;\n    print(x);\n}\n";
  auto found = fuzzy::diagnostic_candidates(text, "let x = 1;  \nprint(x);", 3);
  ASSERT_FALSE(found.empty());
  // Case and outer blanks are ignored when lines are compared for a suggestion, unlike in the
  // exact match.
  EXPECT_EQ(found[0].score, 100u);
  EXPECT_EQ(found[0].start_line, 1u);  // the earlier window holds both lines too
  EXPECT_EQ(found[0].reason, "line overlap candidate");
  EXPECT_EQ(found[1].start_line, 2u);
  EXPECT_TRUE(fuzzy::diagnostic_candidates(text, "   \n\n", 3).empty());
  auto partial = fuzzy::diagnostic_candidates("a\nb\nzzz\n", "a\nb\nc\n", 1);
  ASSERT_EQ(partial.size(), 1u);
  // Two of the three wanted lines are present: 200 / 3 is cut to 66.
  EXPECT_EQ(partial[0].score, 66u);
}

}  // namespace
}  // namespace kelvo_edit_core
