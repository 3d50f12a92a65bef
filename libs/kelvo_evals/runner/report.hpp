// The results of one eval run: one record per fixture run and the suite's
// report around them. Their JSON is the content of eval-run.json, written
// with the report files and read back by the report listing and the baseline
// comparison.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_base/json_record.hpp"
#include "kelvo_evals/trace.hpp"

namespace kelvo_api::events {
class KelvoEvent;
}

namespace kelvo_evals::runner::report {

struct EvalFixtureResult {
  std::string fixture_id;
  std::string title;
  std::string workspace;  // the temporary folder the fixture ran in (removed since)
  std::string final_answer;
  trace::EvalReport report;
  std::vector<trace::EvalTrajectoryEvent> trace_excerpt;
  std::optional<std::string> failure_message;
  friend bool operator==(const EvalFixtureResult&, const EvalFixtureResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<EvalFixtureResult>) {
  using kelvo_base::field;
  using R = EvalFixtureResult;
  return kelvo_base::record<R>("EvalFixtureResult", field("fixtureId", &R::fixture_id), field("title", &R::title),
                               field("workspace", &R::workspace), field("finalAnswer", &R::final_answer),
                               field("report", &R::report), field("traceExcerpt", &R::trace_excerpt).with_default(),
                               field("failureMessage", &R::failure_message).skip_if_absent());
}

struct EvalSuiteReport {
  std::string suite_id;
  std::string fixture_dir;
  std::string output_dir;
  bool offline = false;  // run on the offline fake runtime
  std::string generated_at;  // RFC 3339 text with its offset, taken in UTC
  std::vector<EvalFixtureResult> results;  // in run order
  friend bool operator==(const EvalSuiteReport&, const EvalSuiteReport&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<EvalSuiteReport>) {
  using kelvo_base::field;
  using R = EvalSuiteReport;
  return kelvo_base::record<R>("EvalSuiteReport", field("suiteId", &R::suite_id), field("fixtureDir", &R::fixture_dir),
                               field("outputDir", &R::output_dir), field("offline", &R::offline),
                               field("generatedAt", &R::generated_at), field("results", &R::results));
}

// The standard metric list of a fixture run from the events of its turn (in
// the order received), then the reliability metrics of the same events.
std::vector<trace::EvalMetric> eval_metrics(const std::vector<kelvo_api::events::KelvoEvent>& events,
                                            std::uint64_t wall_time_ms, trace::EvalOutcome outcome);
// Copies of the trajectory's last eight events.
std::vector<trace::EvalTrajectoryEvent> trajectory_excerpt(const trace::EvalTrajectory& trajectory);
// A completed "read_file" whose display payload's compact JSON mentions
// "relevant" anywhere.
bool is_relevant_file_read(const kelvo_api::events::KelvoEvent& event);

}  // namespace kelvo_evals::runner::report
