// A reliability baseline: how many reliability events of each kind a run may
// show per scope ("suite", "model:<provider>/<model>", "tool:<name>"), and
// the comparison of a listed report against it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_base/json_record.hpp"
#include "kelvo_evals/runner/report.hpp"

namespace kelvo_evals::runner::baseline {

struct ReliabilityBaselineExpectation {
  std::string scope;
  std::string metric;
  std::uint64_t max_count = 0;
  std::uint64_t max_increase = 0;  // tolerated above max_count before attention is asked
  friend bool operator==(const ReliabilityBaselineExpectation&, const ReliabilityBaselineExpectation&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ReliabilityBaselineExpectation>) {
  using kelvo_base::field;
  using R = ReliabilityBaselineExpectation;
  return kelvo_base::record<R>("ReliabilityBaselineExpectation", field("scope", &R::scope),
                               field("metric", &R::metric), field("maxCount", &R::max_count).with_default(),
                               field("maxIncrease", &R::max_increase).with_default());
}

struct ReliabilityBaseline {
  std::uint32_t version = 0;  // read, not interpreted
  std::uint64_t unknown_error_blocker_threshold = 0;
  std::vector<ReliabilityBaselineExpectation> expectations;
  friend bool operator==(const ReliabilityBaseline&, const ReliabilityBaseline&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ReliabilityBaseline>) {
  using kelvo_base::field;
  using R = ReliabilityBaseline;
  return kelvo_base::record<R>("ReliabilityBaseline", field("version", &R::version),
                               field("unknownErrorBlockerThreshold", &R::unknown_error_blocker_threshold).with_default(),
                               field("expectations", &R::expectations).with_default());
}

// In order of severity.
enum class ReliabilityBaselineStatus { Ok, Attention, Blocked };
std::string_view status_name(ReliabilityBaselineStatus status) noexcept;

struct ReliabilityBaselineRow {
  std::string scope;
  std::string metric;
  std::uint64_t current = 0;
  std::uint64_t allowed = 0;
  ReliabilityBaselineStatus status = ReliabilityBaselineStatus::Ok;
  friend bool operator==(const ReliabilityBaselineRow&, const ReliabilityBaselineRow&) = default;
};

struct ReliabilityBaselineComparison {
  std::vector<ReliabilityBaselineRow> rows;  // one per expectation, in order
  std::uint64_t unknown_errors = 0;
  ReliabilityBaselineStatus status = ReliabilityBaselineStatus::Ok;
};

using ScopeTotals = std::map<std::pair<std::string, std::string>, std::uint64_t>;

// Adds the "reliability_" metrics of one result to one scope.
void add_result_metrics(ScopeTotals& totals, const std::string& scope, const std::vector<trace::EvalMetric>& metrics);
std::uint64_t metric_value(const ScopeTotals& totals, const std::string& scope, const std::string& metric);

ReliabilityBaselineComparison compare_reliability_baseline(const report::EvalSuiteReport& suite,
                                                           const ReliabilityBaseline& baseline);
// The report's comparison section in Markdown.
std::string compare_eval_report_to_baseline(const std::filesystem::path& root, std::string_view report_id,
                                            const std::filesystem::path& baseline_file);

}  // namespace kelvo_evals::runner::baseline
