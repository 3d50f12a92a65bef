// The read side's helpers: the condition builder of the tool-call queries
// and the re-sort of tool summaries by a named key. The queries themselves
// are AnalyticsStore's (store.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kelvo_usage_analytics/model.hpp"

namespace kelvo_usage_analytics {

struct SqlCondition {
  std::string clause;  // "1=1 AND ..." with one "?" per parameter
  std::vector<std::variant<std::int64_t, std::string>> parameters;
};

// The WHERE clause of the tool-call queries over tool_calls tc, turns tu and
// sessions s.
SqlCondition tool_call_filter(const StatsFilter& filter);

// Stable re-sort: "errors" (error rate, highest first), "p95" (highest
// first, tools without one last), "underused" (fewest calls first), any
// other key by call count, most first.
void sort_tool_summaries(std::vector<ToolSummary>& tools, std::string_view key);

// The row cap of the list queries: `limit`, at most 1000; 50 without one.
std::uint64_t row_limit(const StatsFilter& filter);

}  // namespace kelvo_usage_analytics
