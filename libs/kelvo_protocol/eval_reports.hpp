// Results of the evaluation-report methods ("eval/reports/list",
// "eval/report/read") and the rules the handlers apply to a requested report
// id and to the size of the markdown they answer. No key is left out.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/json_record.hpp"

namespace kelvo_protocol {

struct EvalReliabilitySummary {
  std::map<std::string, std::uint64_t> error_class_counts;  // by class name, in byte order
  std::uint64_t retry_attempts = 0;
  std::uint64_t retry_recoveries = 0;  // retries after which the call succeeded
  std::uint64_t failure_limit_stops = 0;
  std::uint64_t unknown_errors = 0;
  friend bool operator==(const EvalReliabilitySummary&, const EvalReliabilitySummary&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<EvalReliabilitySummary>) {
  using kelvo_base::field;
  using S = EvalReliabilitySummary;
  return kelvo_base::record<S>("EvalReliabilitySummary", field("errorClassCounts", &S::error_class_counts),
                               field("retryAttempts", &S::retry_attempts),
                               field("retryRecoveries", &S::retry_recoveries),
                               field("failureLimitStops", &S::failure_limit_stops),
                               field("unknownErrors", &S::unknown_errors));
}

struct EvalReportSummary {
  std::string id;  // as "eval/report/read" names the report
  std::string suite_id;
  std::uint64_t fixture_count = 0;
  std::uint64_t passed = 0;
  std::uint64_t failed = 0;
  EvalReliabilitySummary reliability;
  std::string generated_at;  // RFC 3339
  friend bool operator==(const EvalReportSummary&, const EvalReportSummary&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<EvalReportSummary>) {
  using kelvo_base::field;
  using S = EvalReportSummary;
  return kelvo_base::record<S>("EvalReportSummary", field("id", &S::id), field("suiteId", &S::suite_id),
                               field("fixtureCount", &S::fixture_count), field("passed", &S::passed),
                               field("failed", &S::failed), field("reliability", &S::reliability),
                               field("generatedAt", &S::generated_at));
}

struct EvalReportsListResult {
  std::vector<EvalReportSummary> reports;  // newest first
  friend bool operator==(const EvalReportsListResult&, const EvalReportsListResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<EvalReportsListResult>) {
  return kelvo_base::record<EvalReportsListResult>("EvalReportsListResult",
                                                   kelvo_base::field("reports", &EvalReportsListResult::reports));
}

struct EvalReportReadResult {
  EvalReportSummary summary;
  std::string markdown;  // possibly cut
  bool truncated = false;
  friend bool operator==(const EvalReportReadResult&, const EvalReportReadResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<EvalReportReadResult>) {
  using kelvo_base::field;
  return kelvo_base::record<EvalReportReadResult>("EvalReportReadResult",
                                                  field("summary", &EvalReportReadResult::summary),
                                                  field("markdown", &EvalReportReadResult::markdown),
                                                  field("truncated", &EvalReportReadResult::truncated));
}

inline constexpr std::string_view kEvalReportIdRefused = "report_id must be a report id from eval/reports/list";
inline constexpr std::uint64_t kEvalReportDefaultCap = 65536;
inline constexpr std::uint64_t kEvalReportMaxCap = 262144;

// False for an id that could leave the reports folder: one holding "..", or
// beginning with "/" or "\".
bool is_acceptable_eval_report_id(std::string_view id) noexcept;

// The request's limit clamped to the largest cap, or the default cap.
std::uint64_t eval_report_cap(std::optional<std::uint64_t> limit) noexcept;

// A document whose length in bytes exceeds the cap keeps its first `cap`
// characters (not bytes) and is marked cut.
struct CappedMarkdown {
  std::string markdown;
  bool truncated = false;
};
CappedMarkdown cap_eval_markdown(std::string document, std::uint64_t cap);

// The newest `limit` of a list ordered newest first (all of them without a limit).
void limit_eval_reports(std::vector<EvalReportSummary>& newest_first, std::optional<std::uint64_t> limit);

}  // namespace kelvo_protocol
