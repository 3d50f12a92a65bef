/*
 * Sums the reliability metrics of a suite per scope and checks the sums against the limits of a
 * baseline. Each result is added to several scopes in one map keyed by scope and metric name; each
 * expectation then looks up its key and gets a status, and the worst status becomes the overall
 * one. The file-based entry point loads both sides from JSON, runs that comparison and prints it
 * as Markdown.
 */
#include "kelvo_evals/runner/baseline.hpp"

#include <cmath>
#include <limits>

#include "kelvo_base/files.hpp"
#include "kelvo_evals/runner/listing.hpp"

namespace kelvo_evals::runner::baseline {

namespace {

constexpr std::string_view kPrefix = "reliability_";
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Metrics are doubles, but the sums are integers. Casting NaN, a negative or a too large double
// would be undefined, so those are settled first: NaN and negatives become 0, and 2 to the 64th or
// more becomes the maximum. Fractions are cut off, so 2.9 counts as 2.
std::uint64_t as_count(double value) {
  if (std::isnan(value) || value <= 0) return 0;
  if (value >= 18446744073709551616.0) return kMax;
  return static_cast<std::uint64_t>(value);
}

// The test subtracts from the maximum, so it cannot overflow itself. A sum that would wrap round
// to a small count stays at the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

}  // namespace

std::string_view status_name(ReliabilityBaselineStatus status) noexcept {
  switch (status) {
    case ReliabilityBaselineStatus::Ok:
      return "Ok";
    case ReliabilityBaselineStatus::Attention:
      return "Attention";
    case ReliabilityBaselineStatus::Blocked:
      return "Blocked";
  }
  return "Blocked";
}

void add_result_metrics(ScopeTotals& totals, const std::string& scope, const std::vector<trace::EvalMetric>& metrics) {
  for (const auto& metric : metrics) {
    if (!metric.name.starts_with(kPrefix)) continue;
    // The first use of a key creates it with 0.
    auto& sum = totals[{scope, metric.name}];
    sum = saturating_add(sum, as_count(metric.value));
  }
}

// A scope or metric that never occurred reads as 0, so an expectation about a tool no run used
// comes out Ok.
std::uint64_t metric_value(const ScopeTotals& totals, const std::string& scope, const std::string& metric) {
  auto found = totals.find({scope, metric});
  return found == totals.end() ? 0 : found->second;
}

ReliabilityBaselineComparison compare_reliability_baseline(const report::EvalSuiteReport& suite,
                                                           const ReliabilityBaseline& baseline) {
  ScopeTotals totals;
  for (const auto& result : suite.results) {
    const auto& metrics = result.report.metrics;
    const auto& run = result.report.run;
    add_result_metrics(totals, "suite", metrics);
    add_result_metrics(totals, "model:" + run.provider + "/" + run.model, metrics);
    // A tool tag is used whole as the scope name, so a baseline must spell it with its "tool:"
    // prefix.
    for (const std::string& tag : run.tags) {
      if (tag.starts_with("tool:")) add_result_metrics(totals, tag, metrics);
    }
  }
  ReliabilityBaselineComparison out;
  out.unknown_errors = metric_value(totals, "suite", "reliability_unknown_errors");
  // Strictly greater: with a threshold of 2, two unknown errors are still Ok and three block. This
  // check runs even when the baseline has no expectations.
  out.status = out.unknown_errors > baseline.unknown_error_blocker_threshold ? ReliabilityBaselineStatus::Blocked
                                                                              : ReliabilityBaselineStatus::Ok;
  for (const auto& expectation : baseline.expectations) {
    ReliabilityBaselineRow row{expectation.scope, expectation.metric,
                               metric_value(totals, expectation.scope, expectation.metric),
                               saturating_add(expectation.max_count, expectation.max_increase),
                               ReliabilityBaselineStatus::Ok};
    // Unknown errors get no use of the tolerance. With max_count 2 and max_increase 3, a count of
    // 3 is Blocked although the row shows 5 as allowed; any other metric stays Ok up to 5 and
    // needs Attention at 6.
    if (expectation.metric == "reliability_unknown_errors" && row.current > expectation.max_count) {
      row.status = ReliabilityBaselineStatus::Blocked;
    } else if (row.current > row.allowed) {
      row.status = ReliabilityBaselineStatus::Attention;
    }
    // Relies on the enum being declared from mildest to most severe; reordering it would change
    // the overall status.
    out.status = std::max(out.status, row.status);
    out.rows.push_back(std::move(row));
  }
  return out;
}

std::string compare_eval_report_to_baseline(const std::filesystem::path& root, std::string_view report_id,
                                            const std::filesystem::path& baseline_file) {
  const report::EvalReportSummary summary = report::find_eval_report(root, report_id);
  const auto suite = kelvo_base::from_json_text<report::EvalSuiteReport>(
      kelvo_base::read_file(summary.path / "eval-run.json"));
  const auto baseline = kelvo_base::from_json_text<ReliabilityBaseline>(kelvo_base::read_file(baseline_file));
  const ReliabilityBaselineComparison comparison = compare_reliability_baseline(suite, baseline);
  std::string out = "\n## Reliability Baseline Comparison\n\nStatus: `" + std::string(status_name(comparison.status)) +
                    "`\n\nUnknown errors: `" + std::to_string(comparison.unknown_errors) +
                    "`\n\n| Scope | Metric | Current | Allowed | Status |\n| --- | --- | ---: | ---: | --- |\n";
  for (const auto& row : comparison.rows) {
    out += "| `" + row.scope + "` | `" + row.metric + "` | " + std::to_string(row.current) + " | " +
           std::to_string(row.allowed) + " | `" + std::string(status_name(row.status)) + "` |\n";
  }
  return out;
}

}  // namespace kelvo_evals::runner::baseline
