/*
 * Feeds hand-built event lists to the metric functions and checks the numbers that come out.
 * Events go through `eval_metrics` for the general list and through `reliability_metrics` for
 * failures, and the results then reach the suite summary and its markdown. Since the input is
 * built in code, each expected value can be worked out from the list above it. Event order matters
 * in several checks, as some metrics are positions or depend on what came before.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/inference_events.hpp"
#include "kelvo_evals/kelvo_evals.hpp"
#include "event_fixtures.hpp"

namespace kelvo_evals::runner {
namespace {

using kelvo_api::events::EventKind;
using kelvo_api::events::KelvoEvent;
using kelvo_api::events::make_event;
using test_fixtures::requested;
using test_fixtures::tagged;
using trace::EvalOutcome;
namespace core = kelvo_api::events::core_events;

// `emplace` leaves an existing key alone, which gives the first-match rule. Indexing the returned
// map with an unknown name inserts 0, so a check against 0 also holds for a metric that was not
// emitted.
std::map<std::string, double> by_name(const std::vector<trace::EvalMetric>& metrics) {
  std::map<std::string, double> out;
  for (const auto& m : metrics) out.emplace(m.name, m.value);  // first match wins, as readers take it
  return out;
}

// Passing `std::nullopt` as payload gives a completion without details, which must still count as
// a call but cannot supply paths or grep figures.
KelvoEvent completed(std::string tool, std::optional<kelvo_base::Json> payload, bool error = false) {
  core::ToolCallCompleted e;
  e.tool_name = std::move(tool);
  e.display_payload = std::move(payload);
  e.is_error = error;
  return make_event<EventKind::ToolCallCompleted>(e);
}
KelvoEvent truncated() { return KelvoEvent::with_default_payload(EventKind::ToolOutputTruncated); }
KelvoEvent assembled(std::uint32_t tokens, std::uint64_t bytes) {
  core::ContextAssemblyCompleted e;
  e.estimated_tokens = tokens;
  e.total_byte_count = bytes;
  return make_event<EventKind::ContextAssemblyCompleted>(e);
}

// Pins names to positions, so inserting or reordering a standard metric fails here even when its
// value is right.
TEST(EvalMetrics, AnEmptyRunHasTheStandardListAtZero) {
  const auto metrics = report::eval_metrics({}, 42, EvalOutcome::Pass);
  ASSERT_GE(metrics.size(), 33u);
  EXPECT_EQ(metrics[0].name, "outcome_pass");
  EXPECT_EQ(metrics[32].name, "verification_open_gaps");
  EXPECT_EQ(metrics[33].name, "reliability_retry_attempts") << "the reliability metrics follow";
  for (std::size_t i = 0; i < 33; ++i) {
    // Only the pass flag at index 0 and the wall time at index 1 can be nonzero in a run without
    // events.
    const double expected = i == 0 ? 1 : i == 1 ? 42 : 0;
    EXPECT_EQ(metrics[i].value, expected) << metrics[i].name;
  }
  EXPECT_EQ(metrics[1].unit, "ms");
  EXPECT_EQ(report::eval_metrics({}, 0, EvalOutcome::Fail)[0].value, 0);
}

// The position check below depends on the exact order of this list, so adding an event before the
// first `read_file` completion shifts its expected value.
TEST(EvalMetrics, CountsSumsMaximaPositionsAndGrepPayloads) {
  std::vector<KelvoEvent> events;
  events.push_back(assembled(100, 10));
  events.push_back(assembled(40, 30));
  events.push_back(truncated());
  events.push_back(requested("shell"));
  events.push_back(requested("glob"));
  events.push_back(truncated());
  events.push_back(truncated());
  events.push_back(requested("read_file"));
  events.push_back(completed("read_file", kelvo_base::Json{{"path", "docs/irrelevant.md"}}));
  events.push_back(completed("read_file", std::nullopt));
  events.push_back(completed("grep", kelvo_base::parse_json(
                                         R"({"engine":"indexed","candidate_files":3,"elapsed_ms":2.5,"index_bytes":9})")));
  events.push_back(completed("grep", kelvo_base::parse_json(R"({"engine":"scan","candidate_files":-1,"index_bytes":4})")));
  events.push_back(completed("grep", std::nullopt, true));
  auto m = by_name(report::eval_metrics(events, 5, EvalOutcome::Pass));
  // The two maxima are taken separately: 100 tokens come from the first assembly and 30 bytes from
  // the second.
  EXPECT_EQ(m["context_estimated_tokens"], 100) << "largest, not summed";
  EXPECT_EQ(m["context_bytes"], 30);
  // Three truncations give two follow-ups: `shell` after the first one, and `read_file` after the
  // adjacent pair, which counts once. `glob` comes after `shell` and adds nothing.
  EXPECT_EQ(m["truncation_follow_ups"], 2);
  EXPECT_EQ(m["tool_output_truncations"], 3);
  // Requests are counted here, not completions, of which there are five.
  EXPECT_EQ(m["tool_calls"], 3);
  // Positions start at 1: the completion is at index 8 and so reports 9. Its path matches because
  // "irrelevant" contains "relevant".
  EXPECT_EQ(m["first_relevant_file_read_event"], 9) << "the substring test ignores word boundaries";
  EXPECT_EQ(m["irrelevant_file_reads"], 1) << "a read without a payload is never relevant";
  // Grep calls are counted from completions, as this list has no grep request. The third has no
  // payload, so it belongs to neither engine.
  EXPECT_EQ(m["grep_calls"], 3);
  EXPECT_EQ(m["grep_indexed_calls"], 1);
  EXPECT_EQ(m["grep_scan_calls"], 1);
  // The -1 of the second payload is ignored and does not lower the total to 2.
  EXPECT_EQ(m["grep_candidate_files"], 3);
  EXPECT_EQ(m["grep_elapsed_ms"], 0) << "2.5 is not a whole number";
  // The largest index size is kept; a sum would give 13.
  EXPECT_EQ(m["grep_index_bytes"], 9);
  EXPECT_EQ(m["tool_errors"], 1);

  trace::EvalTrajectory trajectory;
  // Events are named "1" to "20", so an excerpt of the last eight has to start at "13".
  for (int i = 0; i < 20; ++i) {
    trace::EvalTrajectoryEvent e;
    e.event_type = std::to_string(i + 1);
    trajectory.events.push_back(e);
  }
  auto excerpt = report::trajectory_excerpt(trajectory);
  ASSERT_EQ(excerpt.size(), 8u);
  EXPECT_EQ(excerpt.front().event_type, "13");
  // With fewer than eight events the whole trajectory is returned.
  trajectory.events.resize(5);
  EXPECT_EQ(report::trajectory_excerpt(trajectory).size(), 5u);
}

TEST(EvalMetrics, LastEventsWinAndVerificationCounts) {
  std::vector<KelvoEvent> events;
  core::InferenceStarted with_deadline;
  with_deadline.deadline_remaining_seconds = 30;
  events.push_back(make_event<EventKind::InferenceStarted>(with_deadline));
  events.push_back(make_event<EventKind::InferenceStarted>(core::InferenceStarted{}));
  core::VerificationRequired required;
  required.open_gaps = {"a", "b"};
  events.push_back(make_event<EventKind::VerificationRequired>(required));
  core::VerificationCompleted failed;
  // Only the gaps are set. The checks below show that such an event counts as failed and not as
  // completed, and that its one gap replaces the two reported by the earlier requirement.
  failed.open_gaps = {"a"};
  events.push_back(make_event<EventKind::VerificationCompleted>(failed));
  core::InferenceEventReceived usage;
  kelvo_api::inference_events::TokenUsage counts;
  counts.total_tokens = 7;
  usage.event = counts;
  events.push_back(make_event<EventKind::InferenceEventReceived>(usage));
  // The same usage is sent twice to show that tokens add up, 7 + 7 = 14, unlike the deadline and
  // the gaps, where a later event wins.
  events.push_back(make_event<EventKind::InferenceEventReceived>(usage));
  auto m = by_name(report::eval_metrics(events, 0, EvalOutcome::Fail));
  EXPECT_EQ(m["model_calls"], 2);
  EXPECT_EQ(m["deadline_remaining_seconds"], 30) << "a start without one is passed over";
  EXPECT_EQ(m["verification_required"], 1);
  EXPECT_EQ(m["verification_failed"], 1);
  EXPECT_EQ(m["verification_completed"], 0);
  EXPECT_EQ(m["verification_open_gaps"], 1);
  EXPECT_EQ(m["total_tokens"], 14);
}

TEST(Reliability, ScenariosMetricsSummariesAndMarkdown) {
  using reliability::fixture_reliability_injection;
  // The unknown name comes first and ends the search, so the valid tag after it is not tried.
  EXPECT_FALSE(fixture_reliability_injection(tagged({"reliability:nope", "reliability:missing_file"}), "t", "u"))
      << "only the first reliability tag counts";
  EXPECT_FALSE(fixture_reliability_injection(tagged({"reliability:"}), "t", "u"));

  // Tags outside the reliability group are passed over, so `x` does not use up the first place.
  auto missing = fixture_reliability_injection(tagged({"x", "reliability:missing_file"}), "t", "u");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->outcome, EvalOutcome::Fail);
  EXPECT_EQ(missing->failure_class, trace::EvalFailureClass::Environment);
  EXPECT_EQ(missing->error, "missing file was classified as environment failure");

  auto timeout = fixture_reliability_injection(tagged({"reliability:repeated_timeout"}), "t", "u");
  ASSERT_TRUE(timeout);
  ASSERT_EQ(timeout->events.size(), 2u);
  EXPECT_EQ(timeout->events[1].kind(), "turn.failed");
  EXPECT_EQ(trace::EvalTrajectoryEvent::from_event(timeout->events[0])->event_type, "reliability_limit");
  auto stops = by_name(reliability::reliability_metrics(timeout->events, EvalOutcome::Timeout));
  EXPECT_EQ(stops["reliability_failure_limit_stops"], 1);
  EXPECT_EQ(stops["reliability_error_class_timeout"], 1);

  auto provider = fixture_reliability_injection(tagged({"reliability:provider_429"}), "t", "u");
  ASSERT_TRUE(provider);
  // This scenario leaves the outcome open, so the caller supplies one; with `Pass`, the retry
  // counts as a recovery below.
  EXPECT_FALSE(provider->outcome);
  const auto passed = reliability::reliability_metrics(provider->events, EvalOutcome::Pass);
  auto p = by_name(passed);
  EXPECT_EQ(p["reliability_retry_attempts"], 1);
  EXPECT_EQ(p["reliability_retry_recoveries"], 1);
  EXPECT_EQ(p["reliability_error_class_provider_error"], 1);

  auto panic = fixture_reliability_injection(tagged({"reliability:unknown_panic"}), "t", "u");
  const auto unknown = reliability::reliability_metrics(panic->events, EvalOutcome::HarnessError);
  EXPECT_EQ(by_name(unknown)["reliability_unknown_errors"], 1);

  report::EvalSuiteReport suite;
  report::EvalFixtureResult a;
  a.fixture_id = "a";
  a.report.metrics = passed;
  report::EvalFixtureResult b;
  b.fixture_id = "b";
  b.report.outcome = EvalOutcome::HarnessError;
  b.report.metrics = unknown;
  // Appended on purpose after the metrics already in `b`, to test a repeated name together with a
  // negative value.
  b.report.metrics.push_back({"reliability_retry_attempts", trace::EvalMetricKind::Count, -3, std::nullopt});
  suite.results = {a, b};
  const auto total = reliability::reliability_summary(suite);
  EXPECT_EQ(total.retry_attempts, 1u) << "a later metric of one name replaces it; negatives read as 0";
  EXPECT_EQ(total.unknown_errors, 1u);
  // Each fixture contributes one error class, and classes with no errors are left out of the map.
  EXPECT_EQ(total.error_classes, (std::map<std::string, std::uint64_t>{{"provider_error", 1}, {"unknown", 1}}));
  // The text opens with a newline so it can follow another section. The -3 of `b` shows as 0 in
  // its row, in line with the summary.
  EXPECT_EQ(reliability::reliability_markdown(suite),
            "\n## Reliability Metrics\n\n| Metric | Value |\n| --- | ---: |\n"
            "| Retry attempts | 1 |\n| Retry recoveries | 1 |\n| Failure-limit stops | 0 |\n| Unknown errors | 1 |\n"
            "\n| Error class | Count |\n| --- | ---: |\n| `provider_error` | 1 |\n| `unknown` | 1 |\n"
            "\n| Fixture | Outcome | Retry attempts | Limit stops | Unknown errors |\n"
            "| --- | --- | ---: | ---: | ---: |\n"
            "| `a` | `Pass` | 1 | 0 | 0 |\n| `b` | `HarnessError` | 0 | 0 | 1 |\n");
}

}  // namespace
}  // namespace kelvo_evals::runner
