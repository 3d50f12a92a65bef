// The shared vocabulary of the usage statistics: the filter that the queries
// take, how workspace folders become keys and labels, how token totals are
// grouped, and the records that the queries return (their JSON keys are the
// ones the stats command prints and the app server returns).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kelvo_base/json_record.hpp"
#include "kelvo_protocol/stats.hpp"

namespace kelvo_usage_analytics {

// Every field optional: times are milliseconds since the Unix epoch (since
// inclusive, until exclusive).
struct StatsFilter {
  std::optional<std::int64_t> since_ms;
  std::optional<std::int64_t> until_ms;
  std::optional<std::string> workspace_key;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> thread_id;
  std::optional<std::string> tool_name;
  std::optional<std::uint64_t> min_calls;
  std::optional<std::uint64_t> limit;
  friend bool operator==(const StatsFilter&, const StatsFilter&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<StatsFilter>) {
  using kelvo_base::field;
  using F = StatsFilter;
  return kelvo_base::record<F>("StatsFilter", field("sinceMs", &F::since_ms), field("untilMs", &F::until_ms),
                               field("workspaceKey", &F::workspace_key), field("provider", &F::provider),
                               field("model", &F::model), field("threadId", &F::thread_id),
                               field("toolName", &F::tool_name), field("minCalls", &F::min_calls),
                               field("limit", &F::limit));
}

enum class WorkspaceLabelMode : std::uint8_t { FullPath, Hashed, BasenameOnly };

// Exact text forms only; kelvo_base::Error otherwise.
WorkspaceLabelMode parse_workspace_label_mode(std::string_view text);
std::string_view workspace_label_mode_text(WorkspaceLabelMode mode);
// (key, label) of a workspace path; never fails.
std::pair<std::string, std::string> workspace_label(WorkspaceLabelMode mode, std::string_view path);
// 64-bit FNV-1a of the bytes as 16 lower-case hexadecimal digits.
std::string workspace_hash_text(std::string_view path);

enum class TokenGroup : std::uint8_t { Day, Session, Provider, Model, Workspace };
TokenGroup parse_token_group(std::string_view text);

// The report rows are the app server's statistics records.
using kelvo_protocol::SessionSummary;
using kelvo_protocol::TokenSummaryRow;
using kelvo_protocol::ToolSummary;
using kelvo_protocol::UsageSummary;

}  // namespace kelvo_usage_analytics
