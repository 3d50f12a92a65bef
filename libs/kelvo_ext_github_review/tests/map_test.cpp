/*
 * Checks how review findings become the payload of a GitHub review, without network or git. Each
 * finding goes through path, line and priority checks against a fixed file list, and ends up as an
 * inline comment or as a skip entry with a reason. The helpers finding() and map() fill in
 * defaults so that a case shows just what it varies. Expected payloads are compared as JSON text,
 * which pins key order and spacing as well as values. Hunk header parsing, relative paths and text
 * truncation are tested on their own at the end.
 */
#include "kelvo_ext_github_review/map.hpp"

#include <gtest/gtest.h>

#include "kelvo_base/text.hpp"

namespace kelvo_ext_github_review {
namespace {

namespace review = kelvo_api::review;
using review::ReviewPriority;

// The defaults carry traps on purpose: the title already starts with its priority tag, which must
// not be added twice, and the body has outer spaces that must be trimmed.
review::ReviewFinding finding(std::string path, std::uint32_t start, std::uint32_t end,
                              ReviewPriority priority = ReviewPriority::P1, std::string title = "[P1] Null check",
                              std::string body = "  deref of null  ", std::optional<float> score = std::nullopt) {
  review::ReviewFinding f;
  f.title = std::move(title);
  f.body = std::move(body);
  f.priority = priority;
  f.confidence_score = score;
  f.code_location.absolute_file_path = std::move(path);
  f.code_location.line_range = {start, end};
  return f;
}

const std::vector<PullRequestFile> kFiles = {
    {"src/a.cpp", "@@ -1,3 +10,21 @@ fn\n ctx\n+x\n", "modified"},
    {"src/b.cpp", "@@ -1 +1 @@\r\n-x\r\n+y\r\n@@ -20,2 +16,15 @@\n", "modified"},
    {"img.png", std::nullopt, "added"},
    {"big.txt", std::nullopt, std::nullopt},
};

// The default minimum P3 lets the lowest priority used here through, so filtering happens just in
// tests that ask for it.
ReviewPayload map(const std::vector<review::ReviewFinding>& findings,
                  std::optional<std::vector<std::uint64_t>> selected = std::nullopt,
                  ReviewPriority min = ReviewPriority::P3) {
  review::ReviewOutput output;
  output.findings = findings;
  return build_review_payload(output, selected, "abc123", "/repo", kFiles, "COMMENT", min);
}

TEST(ReviewPayloadTest, PlacesOrSkipsEachFinding) {
  struct Case {
    review::ReviewFinding finding;
    const char* comment;  // the inline comment, or null when skipped
    // The exact skip reason; null for cases that expect an inline comment.
    const char* reason;
  } cases[] = {
      {finding("/repo/src/a.cpp", 20, 14),
       R"({"path":"src/a.cpp","side":"RIGHT","line":20,"body":"**[P1] Null check**\n\nderef of null\n\n_reported by Kelvo_","start_line":14,"start_side":"RIGHT"})",
       nullptr},
      {finding("/repo/src/b.cpp", 14, 20),
       R"({"path":"src/b.cpp","side":"RIGHT","line":20,"body":"**[P1] Null check**\n\nderef of null\n\n_reported by Kelvo_"})",
       nullptr},
      {finding("/repo/src/b.cpp", 1, 1),
       R"({"path":"src/b.cpp","side":"RIGHT","line":1,"body":"**[P1] Null check**\n\nderef of null\n\n_reported by Kelvo_"})",
       nullptr},
      {finding("./src/a.cpp", 10, 10, ReviewPriority::P0, "Plain", "b", 0.876f),
       R"({"path":"src/a.cpp","side":"RIGHT","line":10,"body":"**[P0] Plain**\n\nb\n\n_confidence 0.88 · reported by Kelvo_"})",
       nullptr},
      {finding("/elsewhere/a.cpp", 1, 1), nullptr, "/elsewhere/a.cpp is outside the repository at /repo"},
      {finding("/repo/../etc/passwd", 1, 1), nullptr, "/repo/../etc/passwd is outside the repository at /repo"},
      {finding("/repository/x", 1, 1), nullptr, "/repository/x is outside the repository at /repo"},
      {finding("/repo/src/a.cpp", 0, 0), nullptr, "src/a.cpp has no usable line number"},
      {finding("/repo/src/c.cpp", 3, 3), nullptr, "src/c.cpp is not part of the pull request diff"},
      {finding("/repo/img.png", 3, 3), nullptr, "img.png has no diff hunks (added)"},
      {finding("/repo/big.txt", 3, 3), nullptr, "big.txt has no diff hunks (binary or too large)"},
      {finding("/repo/src/a.cpp", 5, 31), nullptr, "src/a.cpp:31 is outside the pull request diff hunks"},
  };
  for (const Case& c : cases) {
    // One finding per call, so the index in an expected skip entry is always 0.
    ReviewPayload result = map({c.finding});
    const auto& comments = result.payload.at("comments").get_array();
    if (c.comment) {
      ASSERT_EQ(comments.size(), 1u) << c.finding.code_location.absolute_file_path;
      EXPECT_EQ(kelvo_base::to_json_string(comments[0]), c.comment);
      EXPECT_TRUE(result.skipped.empty());
      EXPECT_EQ(result.inline_comments, 1u);
    } else {
      EXPECT_TRUE(comments.empty());
      ASSERT_EQ(result.skipped.size(), 1u);
      EXPECT_EQ(result.skipped[0], (review::ReviewPublishSkip{0, c.reason}));
      // A finding that cannot be placed must not vanish: its reason also appears in the review
      // body.
      EXPECT_NE(result.payload.at("body").get_string().find(c.reason), std::string::npos);
    }
  }
}

// The three findings take three different ways: the first becomes an inline comment, the second is
// listed in the body because its file is not in the diff, and the third is dropped for its
// priority. The third appears among the skips but not in the body. The root is passed with a
// trailing slash, which must not change the relative paths.
TEST(ReviewPayloadTest, PayloadAndSummaryText) {
  review::ReviewOutput output;
  output.findings = {finding("/repo/src/a.cpp", 12, 12),
                     finding("/repo/docs/x.md", 3, 4, ReviewPriority::P2, "Typo", "line one\nline two"),
                     finding("/repo/src/a.cpp", 12, 12, ReviewPriority::P3, "Nit")};
  output.overall_explanation = "  Looks mostly fine. ";
  output.overall_correctness = " patch is correct ";
  output.overall_confidence_score = 0.5f;
  ReviewPayload result =
      build_review_payload(output, std::nullopt, "abc123", "/repo/", kFiles, "REQUEST_CHANGES", ReviewPriority::P2);
  EXPECT_EQ(
      kelvo_base::to_json_string(result.payload),
      R"({"commit_id":"abc123","event":"REQUEST_CHANGES","body":"## Kelvo review\n\nLooks mostly fine.\n\n)"
      R"(**Correctness:** patch is correct  •  **Confidence:** 0.50\n\n### Findings outside this diff\n\n)"
      R"(- **[P2] Typo** — `docs/x.md:3-4` (docs/x.md is not part of the pull request diff)\n\n  line one\n  line two\n",)"
      R"("comments":[{"path":"src/a.cpp","side":"RIGHT","line":12,"body":"**[P1] Null check**\n\nderef of null\n\n_reported by Kelvo_"}]})");
  EXPECT_EQ(result.skipped,
            (std::vector<review::ReviewPublishSkip>{{1, "docs/x.md is not part of the pull request diff"},
                                                    {2, "priority P3 is below the configured minimum P2"}}));

  // The body shows the range as the finding gave it, 7-2, unlike inline comments, where the ends
  // are put in order. The path stays absolute because it has no form relative to the root.
  review::ReviewOutput bare;
  bare.findings = {finding("/out/x", 7, 2)};
  ReviewPayload plain = build_review_payload(bare, std::nullopt, "s", "/repo", {}, "COMMENT", ReviewPriority::P3);
  EXPECT_EQ(plain.payload.at("body").get_string(),
            "## Kelvo review\n\n### Findings outside this diff\n\n- **[P1] Null check** — `/out/x:7-2` "
            "(/out/x is outside the repository at /repo)\n\n  deref of null\n");
  // A review without findings or explanation still gives a complete payload, with the heading as
  // its body and an empty comment list.
  ReviewPayload empty = build_review_payload({}, std::nullopt, "s", "/repo", {}, "COMMENT", ReviewPriority::P3);
  EXPECT_EQ(kelvo_base::to_json_string(empty.payload),
            R"({"commit_id":"s","event":"COMMENT","body":"## Kelvo review\n","comments":[]})");
}

TEST(ReviewPayloadTest, SelectsAndFiltersFindings) {
  std::vector<review::ReviewFinding> findings = {finding("/repo/src/a.cpp", 12, 12, ReviewPriority::P0),
                                                 finding("/repo/src/a.cpp", 13, 13, ReviewPriority::P1),
                                                 finding("/repo/src/a.cpp", 14, 14, ReviewPriority::P2)};
  // Selected indexes count from 0. Index 5 is beyond the three findings and is passed over without
  // a skip entry, while the repeated 1 yields two comments.
  ReviewPayload picked = map(findings, std::vector<std::uint64_t>{5, 1, 1});
  ASSERT_EQ(picked.inline_comments, 2u);
  EXPECT_EQ(picked.payload.at("comments").get_array().front().at("line"), kelvo_base::Json(13));
  EXPECT_TRUE(picked.skipped.empty());

  // A lower number means a higher priority: with minimum P1, P0 and P1 pass and P2 is skipped.
  ReviewPayload filtered = map(findings, std::nullopt, ReviewPriority::P1);
  EXPECT_EQ(filtered.inline_comments, 2u);
  ASSERT_EQ(filtered.skipped.size(), 1u);
  EXPECT_EQ(filtered.skipped[0], (review::ReviewPublishSkip{2, "priority P2 is below the configured minimum P1"}));
  // A finding left out for its priority is not listed in the summary.
  EXPECT_EQ(filtered.payload.at("body").get_string(), "## Kelvo review\n");
  EXPECT_EQ(map(findings).inline_comments, 3u);
}

// The span comes from the "+" part and includes both ends: +12,6 gives 12 to 12 + 6 - 1 = 17, and
// a missing count means one line. There is no span when the count is 0, the start is 0 or not a
// number, the "+" part or closing @@ is missing, or the line does not begin with @@. Tabs separate
// the parts as well as spaces do.
TEST(ReviewPayloadTest, HunkHeaders) {
  std::pair<const char*, std::optional<HunkSpan>> cases[] = {
      {"@@ -10,4 +12,6 @@ fn main", HunkSpan{12, 17}},
      {"@@ -1 +1 @@", HunkSpan{1, 1}},
      {"@@ -5,3 +4,0 @@", std::nullopt},
      {"@@ -5,3 +0,2 @@", std::nullopt},
      {"@@ -5,3 +x,2 @@", std::nullopt},
      {"@@ -5,3 +4,2", std::nullopt},
      {"@ -5 +4 @@", std::nullopt},
      {"@@ -5 @@", std::nullopt},
      {"@@\t-1,2\t+7,2\t@@", HunkSpan{7, 8}},
      {"+@@ -1 +1 @@", std::nullopt},
  };
  for (const auto& [line, span] : cases) EXPECT_EQ(parse_hunk_header(line), span) << line;
}

TEST(ReviewPayloadTest, RelativePathsAndTruncation) {
  // Paths are matched by whole components after cleaning up double slashes and "." parts, so
  // /repox is not inside /repo. The root itself, paths that climb out with "..", and names that
  // are not valid UTF-8 have no relative form.
  std::tuple<const char*, const char*, std::optional<std::string>> paths[] = {
      {"/repo/src/a.cpp", "/repo", "src/a.cpp"}, {"/repo//src/./a.cpp", "/repo/", "src/a.cpp"},
      {"./src/a.cpp", "/repo", "src/a.cpp"},     {"/repo", "/repo", std::nullopt},
      {"/repo/../x", "/repo", std::nullopt},     {"../x", "/repo", std::nullopt},
      {"/repox/a", "/repo", std::nullopt},       {"/repo/\xff.txt", "/repo", std::nullopt},
  };
  for (const auto& [path, root, expected] : paths) EXPECT_EQ(relative_path(path, root), expected) << path;

  // Exactly 60000 characters is still within the limit and must come back unchanged.
  std::string exact(60000, 'x');
  EXPECT_EQ(truncate_review_text(exact), exact);
  // One character too many: 59999 are kept and the ellipsis takes the last place, so the result is
  // again 60000 long and not 60001.
  std::string cut = truncate_review_text(exact + "y");
  EXPECT_EQ(kelvo_base::char_count(cut), 60000u);
  EXPECT_EQ(cut, std::string(59999, 'x') + "…");
  // Each of these letters takes two bytes in UTF-8, so the text is 120000 bytes long and still
  // fits: the limit counts characters, not bytes.
  std::string wide;
  for (int i = 0; i < 60000; ++i) wide += "é";
  EXPECT_EQ(truncate_review_text(wide), wide);
}

}  // namespace
}  // namespace kelvo_ext_github_review
