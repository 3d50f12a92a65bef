/*
 * Checks the text side of code review: the prompts and labels sent out, the check on branch names,
 * the parsing of the reviewer's answer and its rendering back to text. Answers go through
 * parse_review_output, and the structured output it returns is what render_findings,
 * render_review_output_text and synthetic_user_action take. Many parser cases grow from a single
 * JSON finding whose priority is swapped in. The tests share no mutable state, so they can run in
 * any order.
 */
#include "kelvo_core/review/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo_base/text.hpp"

namespace kelvo_core::review {
namespace {

using kelvo_api::review::ReviewPriority;

// Not valid JSON until with_priority has replaced the bare word PRIORITY. Inside the raw string \n
// stays two characters, a JSON escape, so the parsed body has two lines.
constexpr const char* kFinding =
    R"({"title":"[P1] Fix it","body":"why\nmore","priority":PRIORITY,"codeLocation":{"absoluteFilePath":"/a.rs","lineRange":{"start":3,"end":3}}})";

// The argument goes in as raw JSON, so a string has to bring its own quotes: "P1" in quotes is
// text, a bare 1 is a number. The 8 is the length of PRIORITY; the search is case-sensitive and so
// passes over the lowercase key.
std::string with_priority(const std::string& priority) {
  std::string text = kFinding;
  text.replace(text.find("PRIORITY"), 8, priority);
  return R"({"findings":[)" + text + "]}";
}

TEST(ReviewTextTest, PromptsAndLabels) {
  EXPECT_EQ(commit_prompt("abc", std::nullopt),
            "Review the code changes introduced by commit abc. Provide prioritized, actionable findings.");
  // An empty title still counts as a title: nullopt drops the parentheses, while "" prints them
  // around empty quotes.
  EXPECT_EQ(commit_prompt("abc", std::string("")),
            "Review the code changes introduced by commit abc (\"\"). Provide prioritized, actionable findings.");
  EXPECT_NE(base_branch_prompt_without_merge_base("main").find("\"main@{upstream}\""), std::string::npos);
  EXPECT_NE(base_branch_prompt("main", "f00").find("Run `git diff f00` to inspect the changes relative to main."),
            std::string::npos);

  // Names match in both directions, but only at a slash: "main" is the tail of "origin/main",
  // which is itself the tail of "upstream/origin/main". "ain" is also a tail by characters, yet it
  // starts inside a path part and gets no SHA.
  kelvo_api::version_control::VcsBase base{std::string("origin/main"), std::string("f00")};
  EXPECT_EQ(merge_base_for_branch(base, "main"), "f00");
  EXPECT_EQ(merge_base_for_branch(base, "upstream/origin/main"), "f00");
  EXPECT_EQ(merge_base_for_branch(base, "ain"), std::nullopt);
  // A matching name is not enough; without a SHA there is nothing to diff against.
  base.sha.reset();
  EXPECT_EQ(merge_base_for_branch(base, "main"), std::nullopt);

  namespace r = kelvo_api::review;
  EXPECT_EQ(review_label(r::ReviewTarget(r::UncommittedChanges{})), "current changes");
  EXPECT_EQ(review_label(r::ReviewTarget(r::BaseBranch{"dev"})), "changes against 'dev'");
  // The hash is cut to seven characters, and a shorter one such as "0123" is kept whole.
  EXPECT_EQ(review_label(r::ReviewTarget(r::Commit{"0123456789", std::string("Add x")})), "commit 0123456: Add x");
  EXPECT_EQ(review_label(r::ReviewTarget(r::Commit{"0123", std::nullopt})), "commit 0123");
  EXPECT_EQ(review_label(r::ReviewTarget(r::Custom{"  look here "})), "look here");
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(review_guidelines().rfind("# Review guidelines", 0), 0u);
  EXPECT_NE(review_guidelines().find("## Output format"), std::string_view::npos);
}

// A branch name reaches the suggested command line only when it cannot break
// out of its quoting and git would take it as a reference name.
TEST(ReviewTextTest, BranchNamesReachTheCommandOnlyWhenSafe) {
  for (const char* safe : {"main", "feature/x-1", "release/2.0", "user@host"}) {
    EXPECT_TRUE(is_shell_safe_branch_name(safe)) << safe;
    EXPECT_NE(base_branch_prompt_without_merge_base(safe).find("git merge-base HEAD"), std::string::npos) << safe;
  }
  // The entries cover separate reasons for refusal: characters that end or expand inside shell
  // quotes, a leading dash that git would read as an option, and forms git rejects in reference
  // names. A lone "@" is refused although "user@host" passes.
  for (const char* unsafe : {"", "a b", "a\tb", "x\"; rm -rf ~; \"", "$(id)", "`id`", "it's", "-f", "a..b", "a@{1}",
                             "/a", "a/", "a//b", ".hidden", "a/.b", "x.lock", "a.", "a~1", "a^", "a:b", "a?", "a*",
                             "a[b", "a\\b", "@"}) {
    EXPECT_FALSE(is_shell_safe_branch_name(unsafe)) << unsafe;
    const std::string prompt = base_branch_prompt_without_merge_base(unsafe);
    // The leading backtick is part of the search: it marks a command ready to run, which must be
    // absent here. The instruction to diff against the SHA has to remain, so the reviewer still
    // knows what to do.
    EXPECT_EQ(prompt.find('`' + std::string("git merge-base")), std::string::npos) << unsafe;
    EXPECT_NE(prompt.find("run `git diff` against that SHA"), std::string::npos) << unsafe;
  }
}

TEST(ReviewTextTest, PrioritiesAreReadLeniently) {
  // Text is trimmed and its case ignored. Numbers are cut, not rounded (1.9 gives P1), and -3 is
  // raised to P0. Text that names no known priority becomes P2, so "P4" is not lowered to P3, and
  // a plus sign is accepted but needs a digit after it.
  const std::vector<std::pair<std::string, ReviewPriority>> cases = {
      {R"("P1")", ReviewPriority::P1}, {R"(" p1 ")", ReviewPriority::P1}, {"1", ReviewPriority::P1},
      {"1.9", ReviewPriority::P1},     {"-3", ReviewPriority::P0},        {R"("P4")", ReviewPriority::P2},
      {R"("p-1")", ReviewPriority::P2}, {R"("high")", ReviewPriority::P2}, {"true", ReviewPriority::P2},
      {"null", ReviewPriority::P2},    {R"("p+3")", ReviewPriority::P3},  {R"("p+")", ReviewPriority::P2},
  };
  for (const auto& [priority, expected] : cases) {
    const auto output = parse_review_output(with_priority(priority));
    // Stops the test on a mismatch, because front() on an empty vector is undefined.
    ASSERT_EQ(output.findings.size(), 1u) << priority;
    EXPECT_EQ(output.findings.front().priority, expected) << priority;
  }
}

TEST(ReviewTextTest, CandidatesAndFallback) {
  const std::string review = with_priority(R"("p0")");
  // Fenced with a language tag after a decoy block, or after prose.
  auto fenced = parse_review_output("Here:\n```json\n{\"findings\":\"none\"}\n```\n```json\n" + review + "\n```");
  // The first block is valid JSON, but its findings are a string, so the parser has to go on to
  // the second block.
  EXPECT_EQ(fenced.findings.size(), 1u);
  // The prose holds braces and a quoted closing brace ahead of the real object, so taking the text
  // from the first brace on would not parse.
  auto prose = parse_review_output("My verdict {braces \"}\" inside} then " + review + " done");
  EXPECT_EQ(prose.findings.size(), 1u);

  // Legacy keys; the camelCase key wins when both are there.
  auto legacy = parse_review_output(
      R"({"findings":[{"title":"t","body":"b","code_location":{"absolute_file_path":"/x","line_range":{"start":1,"end":2}}}],"overall_explanation":"ok"})");
  // This finding has no priority either, which does not fail the candidate as a missing body does.
  ASSERT_EQ(legacy.findings.size(), 1u);
  EXPECT_EQ(legacy.findings.front().code_location.absolute_file_path, "/x");
  EXPECT_EQ(legacy.overall_explanation, "ok");

  // A finding without a body fails the candidate: the answer is the
  // explanation.
  const std::string broken = R"(  {"findings":[{"title":"t","codeLocation":{"absoluteFilePath":"/x","lineRange":{"start":1,"end":1}}}]}  )";
  auto fallback = parse_review_output(broken);
  EXPECT_TRUE(fallback.findings.empty());
  EXPECT_EQ(fallback.overall_explanation, std::string(kelvo_base::trim(broken)));
  // A blank answer leaves no findings and no explanation, so the renderer supplies a fixed
  // sentence instead of empty text.
  EXPECT_EQ(render_review_output_text(parse_review_output("   ")), "Reviewer failed to output a response.");
}

TEST(ReviewTextTest, Rendering) {
  auto output = parse_review_output(with_priority(R"("p1")"));
  // One finding gets the singular heading; from two on it reads "Full review comments:". The
  // second body line is indented like the first, to stay inside the list item.
  EXPECT_EQ(render_findings(output), "Review comment:\n\n- [P1] Fix it \u2014 /a.rs:3-3\n  why\n  more");
  // Pushing an element of the same vector is valid even if the vector reallocates.
  output.findings.push_back(output.findings.front());
  EXPECT_EQ(render_findings(output).rfind("Full review comments:\n\n- [P1]", 0), 0u);
  output.overall_explanation = " fine ";
  const std::string action = synthetic_user_action(output);
  // The explanation is trimmed and comes before the findings. Both are indented by two spaces,
  // while the blank line between them stays empty.
  EXPECT_NE(action.find("  <results>\n  fine\n\n  Full review comments:\n\n  - [P1]"), std::string::npos);
  // 28 is the length of the expected ending: 1 + 2 + 10 for the first line, 1 + 14 for the second.
  EXPECT_EQ(action.substr(action.size() - 28), "\n  </results>\n</user_action>");
  // Compares the length alone, so an edit that changes the size of this fixed text must update the
  // number.
  EXPECT_EQ(synthetic_user_action_interrupted().size(), 250u);
}

}  // namespace
}  // namespace kelvo_core::review
