/*
 * Checks the markdown report, its files on disk, and the retrieval-router and lazy-discovery
 * gradings. The report tests build suites by hand and compare the rendered text, once as a
 * complete golden string and otherwise by single rows. The grading tests turn event lists into
 * metrics, while the matching markdown tests start from ready-made metrics, so a wrong number and
 * a wrong table fail in different places. Tags steer much of this: they select the graded runs,
 * name the scopes and pair results for comparison.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/retrieval.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_evals/kelvo_evals.hpp"
#include "event_fixtures.hpp"

namespace kelvo_evals::runner {
namespace {

using fixture::EvalFixture;
using kelvo_api::events::EventKind;
using kelvo_api::events::KelvoEvent;
using kelvo_api::events::make_event;
using report::EvalFixtureResult;
using report::EvalSuiteReport;
using test_fixtures::requested;
using test_fixtures::tagged;
using trace::EvalFailureClass;
using trace::EvalMetric;
using trace::EvalMetricKind;
using trace::EvalOutcome;

bool contains(const std::string& text, std::string_view needle) { return text.find(needle) != std::string::npos; }

// Every outcome other than `Pass` gets the failure class `Model`, which the failure-group rows
// below rely on. Metrics keep the order given and have no unit.
EvalFixtureResult result(std::string id, EvalOutcome outcome, std::vector<std::string> tags,
                         std::vector<std::pair<std::string, double>> metrics = {}) {
  EvalFixtureResult r;
  r.fixture_id = std::move(id);
  r.report.run.provider = "mock";
  r.report.run.model = "mock";
  r.report.run.tags = std::move(tags);
  r.report.outcome = outcome;
  if (outcome != EvalOutcome::Pass) r.report.failure_class = EvalFailureClass::Model;
  for (auto& [name, value] : metrics) r.report.metrics.push_back(EvalMetric{name, EvalMetricKind::Count, value, {}});
  return r;
}

// Separates sections that are printed even without data from those that need a suitable result.
// Moving a section from one group to the other changes the reports of small suites.
TEST(EvalReportMarkdown, AnEmptySuiteHasTheStandingSectionsOnly) {
  EvalSuiteReport suite;
  suite.suite_id = "s";
  const std::string md = report::eval_report_markdown(suite);
  EXPECT_TRUE(md.starts_with("# Kelvo Eval Report\n\n- Suite: `s`\n- Fixtures: 0\n- Passed: 0\n- Failed: 0\n\n## Pass Rates\n"));
  for (std::string_view heading : {"## Fixtures", "## Speed Metrics", "## Search Metrics", "## Context Metrics",
                                   "## Task Ledger Metrics", "## Verification Metrics", "## Reliability Metrics"}) {
    EXPECT_TRUE(contains(md, heading)) << heading;
  }
  for (std::string_view heading : {"## Speed Policy Comparison", "## Model Profile Deltas", "## Failure Groups",
                                   "## Retrieval Router", "## Lazy Discovery"}) {
    EXPECT_FALSE(contains(md, heading)) << heading;
  }
}

TEST(EvalReportMarkdown, OneResultGolden) {
  EvalSuiteReport suite;
  suite.suite_id = "s";
  // 12.5 is halfway between two whole numbers and prints as the even 12. The single failed
  // verification is what puts the hint text into the Remaining gaps column.
  auto r = result("a", EvalOutcome::Pass, {"speed_policy:off"}, {{"wall_time_ms", 12.5}, {"verification_failed", 1}});
  // The error flag on the middle entry does not alter the excerpt, which joins the event types
  // only.
  for (auto [type, error] : {std::pair{"turn_started", false}, std::pair{"verification_completed", true},
                             std::pair{"turn_completed", false}}) {
    trace::EvalTrajectoryEvent e;
    e.event_type = type;
    e.is_error = error;
    r.trace_excerpt.push_back(e);
  }
  suite.results.push_back(r);
  // The full text is compared, so section order, column titles and blank lines are all fixed here.
  // No policy comparison appears, because `a` ran under `off` only. Metrics the result lacks print
  // as 0.
  EXPECT_EQ(report::eval_report_markdown(suite),
            "# Kelvo Eval Report\n\n- Suite: `s`\n- Fixtures: 1\n- Passed: 1\n- Failed: 0\n"
            "\n## Pass Rates\n\n| Scope | Passed | Total | Pass rate |\n| --- | ---: | ---: | ---: |\n"
            "| `model:mock/mock` | 1 | 1 | 100.0% |\n"
            "\n## Fixtures\n\n| Fixture | Outcome | Failure class | Trace excerpt |\n| --- | --- | --- | --- |\n"
            "| `a` | `Pass` | `-` | turn_started -> verification_completed -> turn_completed |\n"
            "\n## Speed Metrics\n\n| Fixture | Policy | Wall ms | Model calls | Tool calls | Child tasks | Deadline "
            "remaining s | Outcome |\n| --- | --- | ---: | ---: | ---: | ---: | ---: | --- |\n"
            "| `a` | `off` | 12 | 0 | 0 | 0 | 0 | `Pass` |\n"
            "\n## Search Metrics\n\n| Fixture | Grep calls | Indexed | Scan | Fallback | Candidate files | Verified files "
            "| Grep elapsed ms | Index bytes | Index build ms |\n| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | "
            "---: | ---: |\n| `a` | 0 | 0 | 0 | 0 | 0 | 0 | 0 | 0 | 0 |\n"
            "\n## Context Metrics\n\n| Fixture | Context tokens | Context bytes | Entrypoint candidates | Entrypoint "
            "injection event | First relevant read event | Irrelevant reads | Truncation follow-ups | Tool output "
            "truncations |\n| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |\n"
            "| `a` | 0 | 0 | 0 | 0 | 0 | 0 | 0 | 0 |\n"
            "\n## Task Ledger Metrics\n\n| Fixture | Updates | Tasks | Completed |\n| --- | ---: | ---: | ---: |\n"
            "| `a` | 0 | 0 | 0 |\n"
            "\n## Verification Metrics\n\n| Fixture | Required | Completed | Failed | Skipped | Open gaps | Remaining "
            "gaps |\n| --- | ---: | ---: | ---: | ---: | ---: | --- |\n"
            "| `a` | 0 | 0 | 1 | 0 | 0 | see failure message or verification trace |\n"
            "\n## Reliability Metrics\n\n| Metric | Value |\n| --- | ---: |\n| Retry attempts | 0 |\n| Retry recoveries "
            "| 0 |\n| Failure-limit stops | 0 |\n| Unknown errors | 0 |\n\n| Error class | Count |\n| --- | ---: |\n"
            "\n| Fixture | Outcome | Retry attempts | Limit stops | Unknown errors |\n| --- | --- | ---: | ---: | ---: |\n"
            "| `a` | `Pass` | 0 | 0 | 0 |\n");
}

TEST(EvalReportMarkdown, ScopesComparisonsProfilesAndFailureGroups) {
  EvalSuiteReport suite;
  suite.suite_id = "s";
  // The same fixture id under `off` and `on` forms the pair that the policy comparison needs.
  suite.results.push_back(result("a", EvalOutcome::Pass, {"speed_policy:off"}, {{"wall_time_ms", 10}, {"model_calls", 2}}));
  suite.results.push_back(result("a", EvalOutcome::Fail, {"speed_policy:on"}, {{"wall_time_ms", 4.5}, {"model_calls", 1}}));
  // Two tool tags on one result: the pass-rate table gives each its own row, whereas the failure
  // groups use only the first, `grep`.
  auto failing = result("b", EvalOutcome::Fail, {"tool:grep", "tool:glob", "speed_policy:on", "profile:gpt-5.5"});
  // The line break has to become a space in the report, so the failure stays on one line.
  failing.failure_message = "line one\nline two";
  suite.results.push_back(failing);
  const std::string md = report::eval_report_markdown(suite);

  EXPECT_TRUE(contains(md, "- Fixtures: 3\n- Passed: 1\n- Failed: 2\n"));
  // One pass in three gives 33.3%. The scope rows are sorted by name, so `tool:glob` precedes
  // `tool:grep` although it was tagged second.
  EXPECT_TRUE(contains(md, "| `model:mock/mock` | 1 | 3 | 33.3% |\n| `tool:glob` | 0 | 1 | 0.0% |\n| `tool:grep` | 0 | 1 | 0.0% |\n"));
  EXPECT_TRUE(contains(md, "| `b` | `Fail` | `Model` |  |\n\nFailure `b`: line one line two\n\n"));
  EXPECT_TRUE(contains(md, "| `a` | `on` | 4 | 1 | 0 | 0 | 0 | `Fail` |")) << "4.5 goes to the even neighbour";
  // The difference of -6 fits both 4 - 10 and -5.5 rounded to the even neighbour, so this row does
  // not show whether rounding happens before or after subtracting.
  EXPECT_TRUE(contains(md, "| `a` | 10 | 4 | -6 | 2 | 1 | 0 | 0 | 0 | 0 | changed `Pass` -> `Fail` |\n"));
  EXPECT_FALSE(contains(md, "| `b` | 0 | 0 | 0 | 0 | 0 | 0 | 0 | 0 | 0 | 0 | ")) << "a fixture with one side gets no comparison";
  // Only `b` has a profile tag, and the profile table takes its name from the text after
  // `profile:`.
  EXPECT_TRUE(contains(md, "| `b` | `gpt-5.5` | `Fail` | `Model` | 0 | 0 | 0 |\n"));
  // The failed run of `a` has no tool tag and is grouped under `unknown`; the passing run is in no
  // group.
  EXPECT_TRUE(contains(md, "## Failure Groups\n\n| Tool | Model | Failure class | Count |\n| --- | --- | --- | --- |\n"
                           "| `grep` | `mock/mock` | `Model` | 1 |\n| `unknown` | `mock/mock` | `Model` | 1 |\n"));
}

TEST(EvalReportFiles, WritesTheSuiteJsonAndTheMarkdown) {
  kelvo_base::testing::TempDir dir;
  EvalSuiteReport suite;
  suite.suite_id = "s";
  suite.generated_at = "2026-01-02T03:04:05Z";
  suite.results.push_back(result("a", EvalOutcome::Pass, {}));
  // Neither folder exists yet, so the writer has to create the whole path.
  const auto out = dir.path() / "nested" / "run";
  report::write_eval_report_files(suite, out);
  const std::string json = kelvo_base::read_file(out / "eval-run.json");
  EXPECT_TRUE(json.starts_with("{\n  \"suiteId\": \"s\",\n"));
  EXPECT_FALSE(json.ends_with("\n"));
  // Reading the text back must give an equal suite, so a field that is compared but lost in the
  // JSON would fail here.
  EXPECT_EQ(kelvo_base::from_json_text<EvalSuiteReport>(json), suite);
  EXPECT_EQ(kelvo_base::read_file(out / "eval-report.md"), report::eval_report_markdown(suite));
  const auto listed = report::list_eval_reports(dir.path());
  ASSERT_EQ(listed.size(), 1u);
  // The id is the path below the listed root, so the same files listed from `nested` would not
  // carry this id.
  EXPECT_EQ(listed[0].id, "nested/run");
}

// Latency, tokens and attempts are the same in every event, so expected sums are plain multiples.
// Leaving out `path` models a result that does not say which path was useful first.
KelvoEvent used(kelvo_api::retrieval::RetrievalOutcomeKind kind, kelvo_api::retrieval::RetrievalMode mode,
                std::optional<kelvo_api::retrieval::RetrievalMode> path = std::nullopt) {
  kelvo_api::retrieval::RetrievalResultUsed e;
  e.outcome.outcome = kind;
  e.outcome.mode = mode;
  e.outcome.first_useful_path = path;
  e.outcome.latency_ms = 7;
  e.outcome.estimated_tokens_returned = 30;
  e.outcome.wrong_tool_family_attempts = 1;
  e.outcome.discovery_before_tool_use = true;
  return make_event<EventKind::RetrievalResultUsed>(std::move(e));
}

TEST(RetrievalRouterEvals, GradesTaggedRunsOnly) {
  using kelvo_api::retrieval::RetrievalMode;
  using kelvo_api::retrieval::RetrievalOutcomeKind;
  // Order matters: the first useful result is the fourth event, and the later useful one must not
  // replace it.
  std::vector<KelvoEvent> events{KelvoEvent::with_default_payload(EventKind::RetrievalRoutePlanned),
                                 KelvoEvent::with_default_payload(EventKind::RetrievalRouteIgnored),
                                 used(RetrievalOutcomeKind::Irrelevant, RetrievalMode::ExactText),
                                 used(RetrievalOutcomeKind::Useful, RetrievalMode::History),
                                 used(RetrievalOutcomeKind::Useful, RetrievalMode::Web, RetrievalMode::Web)};
  // A router variant tag alone does not opt a run in; `retrieval-router` has to be present.
  EXPECT_TRUE(retrieval_router::grade_retrieval_router_fixture(tagged({"router:on"}), events, EvalOutcome::Pass).empty());
  const auto m = retrieval_router::grade_retrieval_router_fixture(tagged({"retrieval-router", "router:off"}), events,
                                                                  EvalOutcome::Pass);
  ASSERT_EQ(m.size(), 27u);
  auto value = [&](std::string_view name) { return markdown::metric(m, name); };
  EXPECT_EQ(value("retrieval_router_route_planned"), 1);
  EXPECT_EQ(value("retrieval_router_route_ignored"), 1);
  EXPECT_EQ(value("retrieval_router_useful_results"), 2);
  EXPECT_EQ(value("retrieval_router_irrelevant_searches"), 1);
  EXPECT_EQ(value("retrieval_router_wrong_tool_family"), 3) << "attempts of every result count";
  EXPECT_EQ(value("retrieval_router_discovery_before_tool_use"), 3);
  // All three used results add up whether useful or not: 3 × 7 = 21 ms here, and 3 × 30 = 90
  // tokens below.
  EXPECT_EQ(value("retrieval_router_latency_ms"), 21);
  EXPECT_EQ(value("retrieval_router_returned_tokens"), 90);
  // Counted from 1 over all events, including the two routing events that are not results.
  EXPECT_EQ(value("retrieval_router_first_useful_event"), 4);
  EXPECT_EQ(value("retrieval_router_off_variant"), 1);
  EXPECT_EQ(value("retrieval_router_on_variant"), 0);
  EXPECT_EQ(value("retrieval_router_first_useful_path_history"), 1) << "the mode stands in for a missing path";
  // The web result is useful and names its path, but it comes after the history one, so it is not
  // the first.
  EXPECT_EQ(value("retrieval_router_first_useful_path_web"), 0);
  // Fixes the point where the variant flags end and the first-useful-path flags begin, since the
  // list is also read in order.
  EXPECT_EQ(m[18].name, "retrieval_router_full_static_context_variant");
  EXPECT_EQ(m[19].name, "retrieval_router_first_useful_path_exact_text");

  // A tagged run always gets the full list, even with no events. Without a variant tag no variant
  // flag is set, and the failed outcome keeps correctness at 0.
  const auto empty = retrieval_router::grade_retrieval_router_fixture(tagged({"retrieval-router"}), {}, EvalOutcome::Fail);
  ASSERT_EQ(empty.size(), 27u);
  for (const auto& metric : empty) EXPECT_EQ(metric.value, 0) << metric.name;
}

TEST(RetrievalRouterEvals, MarkdownRowsAndSlices) {
  EvalSuiteReport suite;
  // No graded results give an empty string, so the report shows no heading for this section.
  EXPECT_EQ(retrieval_router::retrieval_router_markdown(suite), "");
  suite.results.push_back(result("p", EvalOutcome::Pass, {"retrieval-router", "router:off", "router:on"},
                                 {{"retrieval_router_final_correctness", 1}, {"retrieval_router_useful_results", 3}}));
  // Has the tags but no metrics, so it lowers the averages of its slices.
  suite.results.push_back(result("q", EvalOutcome::Fail, {"retrieval-router", "router:off", "bucket:20-50"}));
  // Lacks the `retrieval-router` tag and must therefore stay out of both the rows and the slices.
  suite.results.push_back(result("x", EvalOutcome::Pass, {"router:off"}));
  const std::string md = retrieval_router::retrieval_router_markdown(suite);
  EXPECT_TRUE(contains(md, "| `p` | `off` | `unknown` | `none` | 0 | 0 | 0 | 0 | 3 | 0 | 0 | 0 | 0 | 0 | 0 | `pass` |\n"));
  EXPECT_TRUE(contains(md, "| `q` | `off` | `unknown` | `20-50` |"));
  EXPECT_FALSE(contains(md, "| `x` |"));
  // The slice covers `p` and `q`: one of two is correct, 50.0%, and the useful results average (3
  // + 0) / 2 = 1.5.
  EXPECT_TRUE(contains(md, "| `router:off` | 2 | 50.0% | 1.5 | 0.0 | 0.0 | 0.0 |\n"));
  EXPECT_FALSE(contains(md, "| `router:on` |")) << "sliced by the first router tag only";
  EXPECT_TRUE(contains(md, "| `bucket:20-50` | 1 | 0.0% |"));
  EXPECT_TRUE(md.ends_with("wrong tool-family noise.\n"));
}

// A failed completion for the tool name `unknown`. Together with the request of that name it
// brings the unknown-call count to 2.
KelvoEvent completed_unknown() {
  kelvo_api::events::core_events::ToolCallCompleted e;
  e.tool_name = "unknown";
  e.is_error = true;
  return make_event<EventKind::ToolCallCompleted>(std::move(e));
}

TEST(LazyDiscoveryEvals, CountsCallsAroundPromotionAndDerivesSavings) {
  EvalFixture f;
  // A fixture without the `lazy_discovery` block is not graded; filling the optional below
  // switches grading on.
  EXPECT_TRUE(lazy_discovery::lazy_discovery_metrics(f, {}, EvalOutcome::Pass).empty());
  f.lazy_discovery.emplace();
  f.lazy_discovery->hidden_deferred_capabilities = 12;
  f.lazy_discovery->expected_discovery_query = "grep";
  f.lazy_discovery->metrics.baseline_schema_tokens = 1000;
  f.lazy_discovery->metrics.deferred_prompt_tokens = 300;
  // These limits equal the counts the events produce, 2 unknown calls and 1 early call, so the
  // test also shows that reaching a limit still passes.
  f.lazy_discovery->metrics.max_unknown_tool_calls = 2;
  f.lazy_discovery->metrics.max_calls_before_promotion = 1;
  f.lazy_discovery->metrics.expected_promotion_count = 3;
  // The warm-cache hit marks the promotion. The same search is requested before and after it, so
  // only the first can count as an early call.
  const std::vector<KelvoEvent> events{requested("mcp.search"), requested("discovery.read"), requested("unknown"),
                                       completed_unknown(),
                                       KelvoEvent::with_default_payload(EventKind::DiscoveryWarmCacheHit),
                                       requested("mcp.search")};
  const auto m = lazy_discovery::lazy_discovery_metrics(f, events, EvalOutcome::Pass);
  ASSERT_EQ(m.size(), 19u);
  auto value = [&](std::string_view name) { return markdown::metric(m, name); };
  // 1000 baseline tokens less 300 deferred ones leave 700 saved, which is 70% of the baseline.
  EXPECT_EQ(value("lazy_discovery_tokens_saved"), 700);
  EXPECT_EQ(value("lazy_discovery_savings_percent"), 70);
  EXPECT_EQ(value("lazy_discovery_discovery_reads"), 1) << "at least one read when a query is expected";
  EXPECT_EQ(value("lazy_discovery_unknown_tool_calls"), 2);
  EXPECT_EQ(value("lazy_discovery_calls_before_promotion"), 1) << "only the call before the warm-cache hit";
  // The two unknown-tool calls and the one early call add up to 3.
  EXPECT_EQ(value("lazy_discovery_selection_noise_total"), 3);
  // The events contain a single warm-cache hit, so this 3 follows the fixture's
  // `expected_promotion_count`.
  EXPECT_EQ(value("lazy_discovery_promoted_count"), 3);
  EXPECT_EQ(value("lazy_discovery_warm_cache_hits"), 1);
  EXPECT_EQ(value("lazy_discovery_tool_selection_correct"), 1);
  EXPECT_EQ(value("lazy_discovery_regression_threshold_pass"), 1);

  // The same events with a failed outcome: good savings and counts within the limits do not make
  // up for a wrong result.
  const auto failed = lazy_discovery::lazy_discovery_metrics(f, events, EvalOutcome::Fail);
  EXPECT_EQ(markdown::metric(failed, "lazy_discovery_tool_selection_correct"), 0);
  EXPECT_EQ(markdown::metric(failed, "lazy_discovery_regression_threshold_pass"), 0);
  // A deferred prompt larger than the baseline reports 0 saved, not -1000.
  f.lazy_discovery->metrics.deferred_prompt_tokens = 2000;
  EXPECT_EQ(markdown::metric(lazy_discovery::lazy_discovery_metrics(f, {}, EvalOutcome::Pass), "lazy_discovery_tokens_saved"), 0);
  // With a zero baseline the percentage would divide by zero. It is reported as 0 instead, and the
  // threshold check fails.
  f.lazy_discovery->metrics.baseline_schema_tokens = 0;
  const auto zero = lazy_discovery::lazy_discovery_metrics(f, {}, EvalOutcome::Pass);
  EXPECT_EQ(markdown::metric(zero, "lazy_discovery_savings_percent"), 0);
  EXPECT_EQ(markdown::metric(zero, "lazy_discovery_regression_threshold_pass"), 0);
}

TEST(LazyDiscoveryEvals, PercentilesAndMarkdown) {
  using lazy_discovery::percentile;
  // An empty sample gives 0, so callers need no check of their own.
  EXPECT_EQ(percentile({}, 50), 0);
  EXPECT_EQ(percentile({3, 1, 2}, 50), 2);
  EXPECT_EQ(percentile({3, 1, 2}, 90), 3);
  // With an even count the upper of the two middle values is taken, 6 here; the result is a member
  // of the sample and not the average 5.5.
  EXPECT_EQ(percentile({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 50), 6);
  EXPECT_EQ(percentile({5}, 90), 5);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Comparing with NaN by plain `<` breaks the ordering that `std::sort` requires. The expected 1
  // also shows that the NaN does not sort to the front.
  EXPECT_EQ(percentile({nan, 2, 1}, 0), 1) << "a NaN never breaks the sort";

  EvalSuiteReport suite;
  EXPECT_EQ(lazy_discovery::lazy_discovery_markdown(suite), "");
  suite.results.push_back(result("l1", EvalOutcome::Pass, {"lazy-discovery", "bucket:20-50"},
                                 {{"lazy_discovery_tokens_saved", 700}, {"lazy_discovery_savings_percent", 70},
                                  {"lazy_discovery_regression_threshold_pass", 1}}));
  // Tagged for the section but without a bucket: it is listed with the bucket `unknown` and left
  // out of the per-bucket table.
  suite.results.push_back(result("l2", EvalOutcome::Pass, {"lazy-discovery"}));
  const std::string md = lazy_discovery::lazy_discovery_markdown(suite);
  EXPECT_TRUE(contains(md, "| `l1` | `20-50` | 0 | 0 | 0 | 700 | 70.0% | 0 | 0 | 0 | 0 | 0 | 0 | 0 | `pass` |\n"));
  EXPECT_TRUE(contains(md, "| `l2` | `unknown` |"));
  // With one result in the bucket, both token columns show its 700 and both savings columns its
  // 70.0%.
  EXPECT_TRUE(contains(md, "| `20-50` | 1 | 700 | 700 | 70.0% | 70.0% | 100.0% |\n"));
  EXPECT_FALSE(contains(md, "| `unknown` | 1"));
  // The closing sentence states the 50% savings rule in words, so a change to that limit has to be
  // made in this text as well.
  EXPECT_TRUE(md.ends_with("at least `50%` prompt-token savings, no unexpected unknown-tool calls, no wrong "
                           "tool-family calls, and no calls before promotion.\n"));
}

}  // namespace
}  // namespace kelvo_evals::runner
