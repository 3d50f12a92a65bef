// Results of the usage-statistics methods ("stats/*"). The rows are the usage
// analytics store's records; every key is written in every instance, absent
// optional values as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_base/json_record.hpp"

namespace kelvo_protocol {

// Plain counters with no logic: total_tokens is not computed from the prompt and completion
// counts, and the completed and failed turns are not checked against turn_count. Whoever fills the
// row must keep the numbers consistent. A default-constructed summary, all zeros and no tool,
// describes an empty store.
struct UsageSummary {
  std::uint64_t turn_count = 0;
  std::uint64_t completed_turn_count = 0;
  std::uint64_t failed_turn_count = 0;
  std::uint64_t tool_call_count = 0;
  std::uint64_t tool_error_count = 0;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t total_tokens = 0;
  std::uint64_t cached_prompt_tokens = 0;
  std::uint64_t session_count = 0;
  // Null when there is no such tool, so a reader need not treat an empty name as a special case.
  std::optional<std::string> most_called_tool;
  friend bool operator==(const UsageSummary&, const UsageSummary&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<UsageSummary>) {
  using kelvo_base::field;
  using S = UsageSummary;
  // JSON carries these 64-bit counts as plain numbers. A client that reads numbers as doubles gets
  // exact values only up to 9007199254740992.
  return kelvo_base::record<S>(
      "UsageSummary", field("turnCount", &S::turn_count), field("completedTurnCount", &S::completed_turn_count),
      field("failedTurnCount", &S::failed_turn_count), field("toolCallCount", &S::tool_call_count),
      field("toolErrorCount", &S::tool_error_count), field("promptTokens", &S::prompt_tokens),
      field("completionTokens", &S::completion_tokens), field("totalTokens", &S::total_tokens),
      field("cachedPromptTokens", &S::cached_prompt_tokens), field("sessionCount", &S::session_count),
      field("mostCalledTool", &S::most_called_tool));
}

struct ToolSummary {
  std::string tool_name;
  std::uint64_t call_count = 0;
  std::uint64_t error_count = 0;
  // Carried as given: no division by call_count takes place here, so a row that is not filled in
  // reads as 0 and not as an undefined ratio.
  double error_rate = 0;
  // Durations are signed while the counts are unsigned. Dividing this by call_count directly would
  // convert it to unsigned, turning -1 into 18446744073709551615, so convert the count first.
  std::int64_t total_duration_ms = 0;
  // Null says that no average is available; 0 would claim that the calls took no time. The
  // percentiles below follow the same rule, and each of them can be absent on its own.
  std::optional<double> avg_duration_ms;
  std::optional<std::int64_t> p50_duration_ms;
  std::optional<std::int64_t> p95_duration_ms;
  std::optional<std::int64_t> p99_duration_ms;
  // Compares the floating-point members exactly. Rates reached by different arithmetic may differ
  // in the last bit, and a NaN makes a row unequal even to itself.
  friend bool operator==(const ToolSummary&, const ToolSummary&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ToolSummary>) {
  using kelvo_base::field;
  using S = ToolSummary;
  // The digits stay in lower camelCase, as in p50DurationMs, and the missing percentiles are
  // written as null, so each row has the same nine keys.
  return kelvo_base::record<S>("ToolSummary", field("toolName", &S::tool_name), field("callCount", &S::call_count),
                               field("errorCount", &S::error_count), field("errorRate", &S::error_rate),
                               field("totalDurationMs", &S::total_duration_ms),
                               field("avgDurationMs", &S::avg_duration_ms), field("p50DurationMs", &S::p50_duration_ms),
                               field("p95DurationMs", &S::p95_duration_ms),
                               field("p99DurationMs", &S::p99_duration_ms));
}

struct TokenSummaryRow {
  // A bare label; the row does not say what kind of grouping it came from, so the reader has to
  // know that from the request.
  std::string group;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t total_tokens = 0;
  std::uint64_t cached_prompt_tokens = 0;
  std::uint64_t turn_count = 0;
  friend bool operator==(const TokenSummaryRow&, const TokenSummaryRow&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<TokenSummaryRow>) {
  using kelvo_base::field;
  using R = TokenSummaryRow;
  return kelvo_base::record<R>("TokenSummaryRow", field("group", &R::group), field("promptTokens", &R::prompt_tokens),
                               field("completionTokens", &R::completion_tokens), field("totalTokens", &R::total_tokens),
                               field("cachedPromptTokens", &R::cached_prompt_tokens),
                               field("turnCount", &R::turn_count));
}

// Despite the word session, the row is identified by thread_id. Label, provider and model are
// optional and written as null when unknown.
struct SessionSummary {
  std::string thread_id;
  std::optional<std::string> workspace_label;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::uint64_t turn_count = 0;
  std::uint64_t tool_call_count = 0;
  std::uint64_t tool_error_count = 0;
  std::uint64_t total_tokens = 0;
  std::int64_t total_tool_duration_ms = 0;
  // Both ends of the activity range are optional and independent in this record. Test for null
  // before subtracting them; 0 is an ordinary value here and not a mark for none.
  std::optional<std::int64_t> first_activity_ms;
  std::optional<std::int64_t> last_activity_ms;
  friend bool operator==(const SessionSummary&, const SessionSummary&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<SessionSummary>) {
  using kelvo_base::field;
  using S = SessionSummary;
  return kelvo_base::record<S>(
      "SessionSummary", field("threadId", &S::thread_id), field("workspaceLabel", &S::workspace_label),
      field("provider", &S::provider), field("model", &S::model), field("turnCount", &S::turn_count),
      field("toolCallCount", &S::tool_call_count), field("toolErrorCount", &S::tool_error_count),
      field("totalTokens", &S::total_tokens), field("totalToolDurationMs", &S::total_tool_duration_ms),
      field("firstActivityMs", &S::first_activity_ms), field("lastActivityMs", &S::last_activity_ms));
}

// The summary sits under a key of its own instead of at the top level, so further keys can be
// added beside it without touching UsageSummary.
struct StatsSummaryResult {
  UsageSummary summary;
  friend bool operator==(const StatsSummaryResult&, const StatsSummaryResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<StatsSummaryResult>) {
  return kelvo_base::record<StatsSummaryResult>("StatsSummaryResult",
                                                kelvo_base::field("summary", &StatsSummaryResult::summary));
}

// No tools gives "tools": [], not null and not a missing key, since the field has no skip. The
// token and session results below behave the same way.
struct StatsToolsResult {
  std::vector<ToolSummary> tools;
  friend bool operator==(const StatsToolsResult&, const StatsToolsResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<StatsToolsResult>) {
  return kelvo_base::record<StatsToolsResult>("StatsToolsResult", kelvo_base::field("tools", &StatsToolsResult::tools));
}

struct StatsTokensResult {
  // The key is "rows", unlike "tools" and "sessions" in the neighbouring results, so a generic
  // reader cannot derive it from the method's name.
  std::vector<TokenSummaryRow> rows;
  friend bool operator==(const StatsTokensResult&, const StatsTokensResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<StatsTokensResult>) {
  return kelvo_base::record<StatsTokensResult>("StatsTokensResult",
                                               kelvo_base::field("rows", &StatsTokensResult::rows));
}

struct StatsSessionsResult {
  // Written in the order the vector holds; neither this record nor SessionSummary sorts by
  // activity.
  std::vector<SessionSummary> sessions;
  friend bool operator==(const StatsSessionsResult&, const StatsSessionsResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<StatsSessionsResult>) {
  return kelvo_base::record<StatsSessionsResult>("StatsSessionsResult",
                                                 kelvo_base::field("sessions", &StatsSessionsResult::sessions));
}

// Filling the store from thread event files.
struct StatsBackfillResult {
  std::uint64_t files_scanned = 0;
  // Counts only this run's lines. Those skipped by offset are reported separately, so a repeated
  // backfill over unchanged files can show 0 here and still be a success.
  std::uint64_t lines_ingested = 0;
  std::uint64_t lines_skipped_by_offset = 0;  // already taken in by an earlier backfill
  std::uint64_t sessions_enriched = 0;
  // Parse errors are reported as a count within a normal result, so a caller that cares about
  // incomplete data has to look at this member.
  std::uint64_t parse_error_count = 0;
  std::uint64_t rollup_rows = 0;  // daily roll-up rows written
  friend bool operator==(const StatsBackfillResult&, const StatsBackfillResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<StatsBackfillResult>) {
  using kelvo_base::field;
  using R = StatsBackfillResult;
  // All six counters are written even when they are 0, which lets a caller tell a run that found
  // nothing from an answer that lacks a value.
  return kelvo_base::record<R>("StatsBackfillResult", field("filesScanned", &R::files_scanned),
                               field("linesIngested", &R::lines_ingested),
                               field("linesSkippedByOffset", &R::lines_skipped_by_offset),
                               field("sessionsEnriched", &R::sessions_enriched),
                               field("parseErrorCount", &R::parse_error_count), field("rollupRows", &R::rollup_rows));
}

// The exported records themselves are not in the answer: the caller gets the path of the file and
// the number of records, and reads the data from there.
struct StatsExportResult {
  std::string output_path;  // the JSONL file written
  std::uint64_t records = 0;
  friend bool operator==(const StatsExportResult&, const StatsExportResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<StatsExportResult>) {
  using kelvo_base::field;
  return kelvo_base::record<StatsExportResult>("StatsExportResult",
                                               field("outputPath", &StatsExportResult::output_path),
                                               field("records", &StatsExportResult::records));
}

}  // namespace kelvo_protocol
