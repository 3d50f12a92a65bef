/*
 * Checks the stored-report listing, lookup by id and the reliability baseline comparison. Report
 * tests write real files into a temporary root and then read them back through the library, so the
 * folder layout, the ids and the JSON form are tested together. A report's id comes from its
 * folder relative to the root, and that same id drives both the reader and the comparison with a
 * baseline file. The larger baseline test skips the disk and compares an in-memory suite with
 * parsed baseline text.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "kelvo_base/files.hpp"
#include "kelvo_base/testing/errors.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_evals/kelvo_evals.hpp"

namespace kelvo_evals::runner {
namespace {

namespace fs = std::filesystem;
using kelvo_base::testing::error_of;

// Provider and model are fixed because the baseline test addresses these results through the scope
// `model:kelvo/fake`; changing either one empties that scope.
report::EvalFixtureResult result(std::string id, trace::EvalOutcome outcome, std::vector<trace::EvalMetric> metrics,
                                 std::vector<std::string> tags = {}) {
  report::EvalFixtureResult r;
  r.fixture_id = std::move(id);
  r.report.outcome = outcome;
  r.report.metrics = std::move(metrics);
  r.report.run.provider = "kelvo";
  r.report.run.model = "fake";
  r.report.run.tags = std::move(tags);
  return r;
}

trace::EvalMetric count(std::string name, double value) {
  return {std::move(name), trace::EvalMetricKind::Count, value, std::nullopt};
}

// gtest builds a new fixture object for each test, so reports written by one test do not show up
// in another's listing.
class ReportsRoot : public ::testing::Test {
 protected:
  // An empty `relative` puts the report directly in the root, where its id becomes `eval-run`
  // instead of a folder path. Both files land in the same folder, and the suite holds one pass and
  // one fail, which the listing test counts on.
  void report_at(const std::string& relative, const std::string& suite_id, const std::string& generated_at,
                 std::string markdown = "# report\n") {
    report::EvalSuiteReport suite;
    suite.suite_id = suite_id;
    suite.generated_at = generated_at;
    suite.results = {result("a", trace::EvalOutcome::Pass, {}), result("b", trace::EvalOutcome::Fail, {})};
    const fs::path folder = relative.empty() ? root() : root() / relative;
    fs::create_directories(folder);
    kelvo_base::write_file_atomic(folder / "eval-run.json", kelvo_base::to_json_pretty(suite));
    kelvo_base::write_file_atomic(folder / "eval-report.md", markdown);
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& s : report::list_eval_reports(root())) out.push_back(s.id);
    return out;
  }
  const fs::path& root() const { return dir_.path(); }
  kelvo_base::testing::TempDir dir_;
};

TEST_F(ReportsRoot, ListsEveryReportNewestFirstByInstant) {
  EXPECT_TRUE(report::list_eval_reports(root() / "absent").empty());
  // Order must follow the parsed time, not the text: as strings, 12:00 with its +02:00 offset
  // would sort first, yet it means 10:00 UTC and falls behind `inner` at 11:00 UTC.
  report_at("", "top", "2026-01-01T10:00:00+00:00");
  report_at("2024-06-01/run-7", "nested", "2026-01-01T12:00:00+02:00");  // 10:00 UTC: same instant as the top
  report_at("2024-06-01/run-7/inner", "inner", "2026-01-01T11:00:00Z");
  const auto listed = report::list_eval_reports(root());
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].id, "2024-06-01/run-7/inner");
  EXPECT_EQ(listed[1].id, "eval-run") << "equal instants keep the walk's order";
  EXPECT_EQ(listed[2].id, "2024-06-01/run-7");
  EXPECT_EQ(listed[1].fixture_count, 2u);
  EXPECT_EQ(listed[1].passed, 1u);
  EXPECT_EQ(listed[1].failed, 1u);

  // This step has to stay last, because once the unparsable file exists every listing of this root
  // throws.
  fs::create_directories(root() / "broken");
  kelvo_base::write_file_atomic(root() / "broken" / "eval-run.json", "{");
  EXPECT_THROW(report::list_eval_reports(root()), std::exception) << "a bad report fails the whole listing";
}

TEST_F(ReportsRoot, ReadsByExactIdAndCutsOnACharacterBoundary) {
  // Nine ASCII bytes plus one two-byte UTF-8 character make 11 bytes. A limit of 10 would split
  // that character, so the cut moves back to 9 bytes.
  report_at("r1", "s", "2026-01-01T10:00:00Z", "123456789\xc3\xa9");
  report_at("r2", "s", "2026-01-01T10:00:00Z", "1234567890");
  report_at("r3", "s", "2026-01-01T10:00:00Z", "123456789012");
  auto doc = report::read_eval_report(root(), "r1", 10);
  EXPECT_EQ(doc.markdown, "123456789");
  EXPECT_TRUE(doc.truncated);
  // Text of exactly the limit is returned whole and not flagged; only longer text counts as
  // truncated.
  doc = report::read_eval_report(root(), "r2", 10);
  EXPECT_EQ(doc.markdown, "1234567890");
  EXPECT_FALSE(doc.truncated);
  doc = report::read_eval_report(root(), "r3", 10);
  EXPECT_EQ(doc.markdown, "1234567890");
  EXPECT_TRUE(doc.truncated);
  // The id must match in letter case as well, although a folder `r1` exists.
  EXPECT_EQ(error_of([&] { report::read_eval_report(root(), "R1"); }), "eval report not found: R1");
}

TEST(Baseline, StatusesAllowedCountsAndScopes) {
  using namespace baseline;
  report::EvalSuiteReport suite;
  // Suite totals used below: unknown errors 2 + 1 = 3, and retry attempts 2 + 0 = 2 once each
  // value is cut to a whole count.
  suite.results = {
      result("a", trace::EvalOutcome::Pass,
             {count("reliability_unknown_errors", 2), count("reliability_retry_attempts", 2.9), count("other", 9)},
             {"tool:grep", "tool:"}),
      result("b", trace::EvalOutcome::Fail,
             {count("reliability_unknown_errors", 1), count("reliability_retry_attempts", -1)}),
  };
  auto only_version = kelvo_base::from_json_text<ReliabilityBaseline>(R"({"version":1})");
  // There are no rows here, so the blocked status comes from the unknown errors alone.
  EXPECT_EQ(compare_reliability_baseline(suite, only_version).status, ReliabilityBaselineStatus::Blocked);
  EXPECT_TRUE(compare_reliability_baseline(suite, only_version).rows.empty());

  // The threshold of 5 lies above the 3 unknown errors, so this time the blocked verdict has to
  // come from a row. An expectation may be an object or a positional array of scope, metric,
  // maxCount and maxIncrease, and the limits may be left out.
  auto b = kelvo_base::from_json_text<ReliabilityBaseline>(R"({"version":1,"unknownErrorBlockerThreshold":5,
    "expectations":[
      {"scope":"suite","metric":"reliability_unknown_errors","maxCount":2,"maxIncrease":3},
      ["suite","reliability_retry_attempts",1,1],
      {"scope":"tool:","metric":"reliability_retry_attempts","maxCount":2},
      ["model:kelvo/fake","reliability_retry_attempts"],
      {"scope":"nowhere","metric":"reliability_unknown_errors"},
      {"scope":"suite","metric":"reliability_x","maxCount":18446744073709551615,"maxIncrease":4}]})");
  auto c = compare_reliability_baseline(suite, b);
  EXPECT_EQ(c.unknown_errors, 3u);
  ASSERT_EQ(c.rows.size(), 6u);
  EXPECT_EQ(c.rows[0].status, ReliabilityBaselineStatus::Blocked) << "unknown errors over maxCount block";
  // Allowed is maxCount + maxIncrease, 2 + 3 = 5. The current 3 fits within that, but for unknown
  // errors passing maxCount is enough to block.
  EXPECT_EQ(c.rows[0].allowed, 5u);
  EXPECT_EQ(c.rows[1].current, 2u) << "2.9 adds 2, -1 adds 0";
  // 2 current against 1 + 1 allowed: reaching the limit is still fine.
  EXPECT_EQ(c.rows[1].status, ReliabilityBaselineStatus::Ok);
  EXPECT_EQ(c.rows[2].current, 2u) << "the bare tag tool: is a scope";
  // Without limits nothing is allowed, so 2 retries exceed 0; for a metric other than unknown
  // errors that asks for attention and does not block.
  EXPECT_EQ(c.rows[3].status, ReliabilityBaselineStatus::Attention);
  EXPECT_EQ(c.rows[4].current, 0u);
  // Adding 4 to the largest 64-bit value stays at the maximum instead of wrapping round to 3.
  EXPECT_EQ(c.rows[5].allowed, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(c.status, ReliabilityBaselineStatus::Blocked);

  EXPECT_THROW(kelvo_base::from_json_text<ReliabilityBaseline>(R"({"version":1,"version":2})"), kelvo_base::JsonError);
}

TEST_F(ReportsRoot, ComparesAListedReportWithABaselineFile) {
  report_at("r", "s", "2026-01-01T10:00:00Z");
  kelvo_base::write_file_atomic(root() / "baseline.json",
                                R"({"version":1,"expectations":[{"scope":"suite","metric":"reliability_retry_attempts"}]})");
  // The stored results carry no metrics and the expectation has no limits, so the row compares 0
  // with 0 and is `Ok`.
  EXPECT_EQ(baseline::compare_eval_report_to_baseline(root(), "r", root() / "baseline.json"),
            "\n## Reliability Baseline Comparison\n\nStatus: `Ok`\n\nUnknown errors: `0`\n\n"
            "| Scope | Metric | Current | Allowed | Status |\n| --- | --- | ---: | ---: | --- |\n"
            "| `suite` | `reliability_retry_attempts` | 0 | 0 | `Ok` |\n");
  EXPECT_EQ(error_of([&] { baseline::compare_eval_report_to_baseline(root(), "x", root() / "baseline.json"); }),
            "eval report not found: x");
}

}  // namespace
}  // namespace kelvo_evals::runner
