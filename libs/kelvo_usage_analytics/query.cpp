/*
 * Turns a StatsFilter into SQL over the usage tables and reads the reports back as records. Each
 * query gathers its conditions in a Conditions builder, splices the clause into its SELECT, binds
 * the values in the same order and then copies the result columns by position. Tool calls are
 * fetched one row per call and grouped in memory, because percentiles need the single durations;
 * the other reports leave counting and summing to SQLite. The queries share one connection and use
 * it only while holding the store's mutex.
 */
#include "kelvo_usage_analytics/query.hpp"

#include <algorithm>
#include <map>

#include "kelvo_usage_analytics/store_impl.hpp"

namespace kelvo_usage_analytics {

namespace {

// Builds a clause and its parameter list side by side, so that the n-th "?" always belongs to the
// n-th parameter. With since_ms 1000 and model "m" set, the token query gets "1=1 AND
// token_usage.recorded_at_ms >= ? AND tu.model = ?" and the parameters 1000 and "m".
class Conditions {
 public:
  // The condition is pasted into the SQL as it stands, so it must be fixed text with exactly one
  // "?"; the filter's value reaches SQLite only as a bound parameter.
  template <class T>
  void add(const std::optional<T>& field, const char* condition) {
    if (!field) return;
    clause_ += " AND ";
    clause_ += condition;
    if constexpr (std::is_same_v<T, std::string>) {
      parameters_.emplace_back(*field);
    } else {
      parameters_.emplace_back(static_cast<std::int64_t>(*field));
    }
  }
  // Moves both parts out, so a builder is finished after this call and each query needs a new one.
  SqlCondition take() { return {std::move(clause_), std::move(parameters_)}; }

 private:
  // A condition that is true for every row, so that each added one can start with AND and an empty
  // filter still gives a valid WHERE.
  std::string clause_ = "1=1";
  std::vector<SqlValue> parameters_;
};

// What is known of one tool while the rows are read. durations holds only the calls that recorded
// one, so it can be shorter than calls.
struct ToolGroup {
  std::vector<std::int64_t> durations;
  std::uint64_t calls = 0;
  std::uint64_t errors = 0;
};

// The rate is taken over all calls, but the average and percentiles only over calls with a
// duration. Three calls with durations 30, 10 and none give a total of 40, an average of 20, a p50
// of 10 and a p95 of 30. The group's durations are left sorted.
ToolSummary aggregate(std::string name, ToolGroup& group) {
  ToolSummary summary;
  summary.tool_name = std::move(name);
  summary.call_count = group.calls;
  summary.error_count = group.errors;
  summary.error_rate =
      group.calls == 0 ? 0.0 : static_cast<double>(group.errors) / static_cast<double>(group.calls);
  // nearest_rank picks by position and needs ascending order.
  std::sort(group.durations.begin(), group.durations.end());
  for (std::int64_t d : group.durations) summary.total_duration_ms += d;
  // Without a duration there is nothing to divide by and no element to pick, so the average and
  // percentiles are left as they were constructed.
  if (!group.durations.empty()) {
    summary.avg_duration_ms =
        static_cast<double>(summary.total_duration_ms) / static_cast<double>(group.durations.size());
    summary.p50_duration_ms = nearest_rank(group.durations, 0.5);
    summary.p95_duration_ms = nearest_rank(group.durations, 0.95);
    summary.p99_duration_ms = nearest_rank(group.durations, 0.99);
  }
  return summary;
}

}  // namespace

// A limit of 0 is kept and yields no rows; 5000 becomes 1000.
std::uint64_t row_limit(const StatsFilter& filter) {
  if (!filter.limit) return 50;
  return std::min<std::uint64_t>(*filter.limit, 1000);
}

// A call is dated by its start, or by its completion when it has no start; with neither, it fails
// any time bound but passes a filter that has none. A provider, model or workspace condition also
// drops calls whose joined turn or session is absent, since NULL equals nothing. min_calls and
// limit are not handled here, because they apply to whole groups.
SqlCondition tool_call_filter(const StatsFilter& filter) {
  Conditions c;
  c.add(filter.since_ms, "COALESCE(tc.started_at_ms, tc.completed_at_ms) >= ?");
  c.add(filter.until_ms, "COALESCE(tc.started_at_ms, tc.completed_at_ms) < ?");
  c.add(filter.thread_id, "tc.thread_id = ?");
  c.add(filter.tool_name, "tc.tool_name = ?");
  c.add(filter.provider, "tu.provider = ?");
  c.add(filter.model, "tu.model = ?");
  c.add(filter.workspace_key, "s.workspace_key = ?");
  return c.take();
}

void sort_tool_summaries(std::vector<ToolSummary>& tools, std::string_view key) {
  if (key == "errors") {
    std::stable_sort(tools.begin(), tools.end(),
                     [](const ToolSummary& a, const ToolSummary& b) { return a.error_rate > b.error_rate; });
  } else if (key == "p95") {
    std::stable_sort(tools.begin(), tools.end(), [](const ToolSummary& a, const ToolSummary& b) {
      // When a value is missing, a goes first only if it alone has one. Two tools without a p95
      // thus compare as equal, which keeps the ordering consistent, as the sort requires.
      if (!a.p95_duration_ms || !b.p95_duration_ms) return a.p95_duration_ms.has_value() && !b.p95_duration_ms;
      return *a.p95_duration_ms > *b.p95_duration_ms;
    });
  } else if (key == "underused") {
    std::stable_sort(tools.begin(), tools.end(),
                     [](const ToolSummary& a, const ToolSummary& b) { return a.call_count < b.call_count; });
  } else {
    std::stable_sort(tools.begin(), tools.end(),
                     [](const ToolSummary& a, const ToolSummary& b) { return a.call_count > b.call_count; });
  }
}

// Joins cannot count a call twice: turns is unique by thread and turn, sessions by thread, so each
// call meets at most one row of either.
std::vector<ToolSummary> AnalyticsStore::tool_summaries(const StatsFilter& filter) {
  std::lock_guard lock(impl_->mutex);
  return sqlite_call([&] {
    SqlCondition where = tool_call_filter(filter);
    SQLite::Statement s(*impl_->db,
                        "SELECT COALESCE(tc.tool_name, '(unknown)') AS name, tc.duration_ms, tc.is_error\n"
                        "FROM tool_calls tc\n"
                        "LEFT JOIN turns tu ON tu.thread_id = tc.thread_id AND tu.turn_id = tc.turn_id\n"
                        "LEFT JOIN sessions s ON s.thread_id = tc.thread_id\n"
                        "WHERE " +
                            where.clause);
    bind_values(s, where.parameters);
    // Ordered by name, which later decides the order of tools with equal call counts.
    std::map<std::string, ToolGroup> groups;
    while (s.executeStep()) {
      ToolGroup& group = groups[s.getColumn(0).getString()];
      group.calls += 1;
      if (s.getColumn(2).getInt64() != 0) group.errors += 1;
      // A call still running or without a recorded duration counts as a call but adds no duration.
      if (auto duration = opt_int(s.getColumn(1))) group.durations.push_back(*duration);
    }
    const std::uint64_t min_calls = filter.min_calls.value_or(0);
    std::vector<ToolSummary> tools;
    for (auto& [name, group] : groups) {
      if (group.calls < min_calls) continue;
      tools.push_back(aggregate(name, group));
    }
    // Stable, so ties keep the map's name order: "edit" with 4 calls comes before "grep" with 4.
    std::stable_sort(tools.begin(), tools.end(),
                     [](const ToolSummary& a, const ToolSummary& b) { return a.call_count > b.call_count; });
    // The cap comes after the min_calls test and the sort, so it keeps the most called of the
    // tools that qualify.
    const std::uint64_t n = row_limit(filter);
    if (tools.size() > n) tools.resize(n);
    return tools;
  });
}

// The SQL is put together before the mutex is taken; only running it and reading the rows need the
// connection.
std::vector<TokenSummaryRow> AnalyticsStore::token_summaries(TokenGroup group, const StatsFilter& filter) {
  // Day is the default grouping. The stored milliseconds are divided by 1000 because 'unixepoch'
  // takes seconds, and the days are UTC days.
  const char* expression = "strftime('%Y-%m-%d', token_usage.recorded_at_ms / 1000, 'unixepoch')";
  switch (group) {
    case TokenGroup::Day:
      break;
    case TokenGroup::Session:
      expression = "token_usage.thread_id";
      break;
    case TokenGroup::Provider:
      expression = "COALESCE(tu.provider, '(unknown)')";
      break;
    case TokenGroup::Model:
      expression = "COALESCE(tu.model, '(unknown)')";
      break;
    case TokenGroup::Workspace:
      // Groups by label and not by key, so workspaces that share a label share a row.
      expression = "COALESCE(s.workspace_label, '(unknown)')";
      break;
  }
  // The provider and model conditions test the turn's columns, the same ones that the provider and
  // model groupings use.
  Conditions c;
  c.add(filter.since_ms, "token_usage.recorded_at_ms >= ?");
  c.add(filter.until_ms, "token_usage.recorded_at_ms < ?");
  c.add(filter.thread_id, "token_usage.thread_id = ?");
  c.add(filter.provider, "tu.provider = ?");
  c.add(filter.model, "tu.model = ?");
  c.add(filter.workspace_key, "s.workspace_key = ?");
  SqlCondition where = c.take();
  // The expression is one of the fixed texts above and the limit a number, so both can be pasted
  // in. The limit applies after the ordering and keeps the groups with the most tokens.
  const std::string sql = std::string("SELECT ") + expression +
                          " AS grp,\n"
                          "SUM(token_usage.prompt_tokens),\n"
                          "SUM(token_usage.completion_tokens),\n"
                          "SUM(token_usage.total_tokens),\n"
                          "SUM(token_usage.cached_prompt_tokens),\n"
                          "COUNT(*)\n"
                          "FROM token_usage\n"
                          "LEFT JOIN turns tu ON tu.thread_id = token_usage.thread_id\n"
                          "AND tu.turn_id = token_usage.turn_id\n"
                          "LEFT JOIN sessions s ON s.thread_id = token_usage.thread_id\n"
                          "WHERE " +
                          where.clause +
                          "\n"
                          "GROUP BY grp\n"
                          "ORDER BY SUM(token_usage.total_tokens) DESC\n"
                          "LIMIT " +
                          std::to_string(row_limit(filter));
  std::lock_guard lock(impl_->mutex);
  return sqlite_call([&] {
    SQLite::Statement s(*impl_->db, sql);
    bind_values(s, where.parameters);
    std::vector<TokenSummaryRow> rows;
    while (s.executeStep()) {
      TokenSummaryRow row;
      row.group = s.getColumn(0).getString();
      // A group exists only if it has a row and the token columns are NOT NULL, so these sums are
      // never NULL.
      row.prompt_tokens = static_cast<std::uint64_t>(s.getColumn(1).getInt64());
      row.completion_tokens = static_cast<std::uint64_t>(s.getColumn(2).getInt64());
      row.total_tokens = static_cast<std::uint64_t>(s.getColumn(3).getInt64());
      row.cached_prompt_tokens = static_cast<std::uint64_t>(s.getColumn(4).getInt64());
      // token_usage holds one row per thread and turn, so counting rows counts turns.
      row.turn_count = static_cast<std::uint64_t>(s.getColumn(5).getInt64());
      rows.push_back(std::move(row));
    }
    return rows;
  });
}

std::vector<SessionSummary> AnalyticsStore::session_summaries(const StatsFilter& filter) {
  Conditions c;
  c.add(filter.thread_id, "s.thread_id = ?");
  c.add(filter.workspace_key, "s.workspace_key = ?");
  // These two conditions select sessions whose lifetime overlaps the range, not only those inside
  // it. A session created at 100 and last updated at 500 matches since 300 and until 400, and its
  // figures still cover the whole session.
  c.add(filter.since_ms, "s.updated_at_ms >= ?");
  c.add(filter.until_ms, "s.created_at_ms < ?");
  SqlCondition where = c.take();
  // Each figure has its own subquery, because joining turns and tool calls together would multiply
  // rows: 3 turns and 4 calls would count as 12. "ORDER BY 8" means the eighth column, the token
  // total, so a column added before it shifts both that number and the getColumn indexes below.
  const std::string sql =
      "SELECT s.thread_id, s.workspace_label, s.provider, s.model,\n"
      "(SELECT COUNT(*) FROM turns t WHERE t.thread_id = s.thread_id),\n"
      "(SELECT COUNT(*) FROM tool_calls tc WHERE tc.thread_id = s.thread_id),\n"
      "(SELECT COUNT(*) FROM tool_calls tc\n"
      "WHERE tc.thread_id = s.thread_id AND tc.is_error = 1),\n"
      "(SELECT COALESCE(SUM(u.total_tokens), 0) FROM token_usage u\n"
      "WHERE u.thread_id = s.thread_id),\n"
      "(SELECT COALESCE(SUM(tc.duration_ms), 0) FROM tool_calls tc\n"
      "WHERE tc.thread_id = s.thread_id),\n"
      "(SELECT MIN(t.started_at_ms) FROM turns t WHERE t.thread_id = s.thread_id),\n"
      "(SELECT MAX(t.completed_at_ms) FROM turns t WHERE t.thread_id = s.thread_id)\n"
      "FROM sessions s\n"
      "WHERE " +
      where.clause +
      "\n"
      "ORDER BY 8 DESC\n"
      "LIMIT " +
      std::to_string(row_limit(filter));
  std::lock_guard lock(impl_->mutex);
  return sqlite_call([&] {
    SQLite::Statement s(*impl_->db, sql);
    bind_values(s, where.parameters);
    std::vector<SessionSummary> rows;
    while (s.executeStep()) {
      SessionSummary row;
      row.thread_id = s.getColumn(0).getString();
      row.workspace_label = opt_text(s.getColumn(1));
      row.provider = opt_text(s.getColumn(2));
      row.model = opt_text(s.getColumn(3));
      row.turn_count = static_cast<std::uint64_t>(s.getColumn(4).getInt64());
      row.tool_call_count = static_cast<std::uint64_t>(s.getColumn(5).getInt64());
      row.tool_error_count = static_cast<std::uint64_t>(s.getColumn(6).getInt64());
      row.total_tokens = static_cast<std::uint64_t>(s.getColumn(7).getInt64());
      row.total_tool_duration_ms = s.getColumn(8).getInt64();
      // MIN and MAX over no turns are NULL, so a session without turns has no activity times.
      row.first_activity_ms = opt_int(s.getColumn(9));
      row.last_activity_ms = opt_int(s.getColumn(10));
      rows.push_back(std::move(row));
    }
    return rows;
  });
}

UsageSummary AnalyticsStore::usage_summary(const StatsFilter& filter) {
  // The totals are added up from the per-tool rows, so the caller's min_calls and limit must not
  // remove any of them; 1000 is the highest limit that row_limit lets through.
  StatsFilter tool_filter = filter;
  tool_filter.min_calls.reset();
  tool_filter.limit = 1000;
  std::vector<ToolSummary> tools = tool_summaries(tool_filter);
  UsageSummary summary;
  for (const ToolSummary& tool : tools) {
    summary.tool_call_count += tool.call_count;
    summary.tool_error_count += tool.error_count;
  }
  // tool_summaries returns the most called tool first.
  if (!tools.empty()) summary.most_called_tool = tools.front().tool_name;

  // The statements below read one table each, so their columns carry no alias, unlike those of
  // tool_call_filter.
  Conditions turns;
  turns.add(filter.since_ms, "COALESCE(started_at_ms, completed_at_ms) >= ?");
  turns.add(filter.until_ms, "COALESCE(started_at_ms, completed_at_ms) < ?");
  turns.add(filter.thread_id, "thread_id = ?");
  SqlCondition turn_where = turns.take();
  Conditions usage;
  usage.add(filter.since_ms, "recorded_at_ms >= ?");
  usage.add(filter.until_ms, "recorded_at_ms < ?");
  usage.add(filter.thread_id, "thread_id = ?");
  SqlCondition usage_where = usage.take();

  // Taken only now, because tool_summaries above locks the same mutex itself.
  std::lock_guard lock(impl_->mutex);
  sqlite_call([&] {
    SQLite::Statement t(*impl_->db,
                        "SELECT COUNT(*),\n"
                        "SUM(CASE WHEN status = 'completed' THEN 1 ELSE 0 END),\n"
                        "SUM(CASE WHEN status = 'failed' THEN 1 ELSE 0 END)\n"
                        "FROM turns WHERE " +
                            turn_where.clause);
    bind_values(t, turn_where.parameters);
    if (t.executeStep()) {
      summary.turn_count = static_cast<std::uint64_t>(t.getColumn(0).getInt64());
      // SUM over no rows is NULL, unlike COUNT, and is read as 0 here. Running and interrupted
      // turns are in turn_count but in neither of these sums.
      summary.completed_turn_count = static_cast<std::uint64_t>(opt_int(t.getColumn(1)).value_or(0));
      summary.failed_turn_count = static_cast<std::uint64_t>(opt_int(t.getColumn(2)).value_or(0));
    }
    SQLite::Statement u(*impl_->db,
                        "SELECT COALESCE(SUM(prompt_tokens), 0), COALESCE(SUM(completion_tokens), 0),\n"
                        "COALESCE(SUM(total_tokens), 0), COALESCE(SUM(cached_prompt_tokens), 0)\n"
                        "FROM token_usage WHERE " +
                            usage_where.clause);
    bind_values(u, usage_where.parameters);
    if (u.executeStep()) {
      summary.prompt_tokens = static_cast<std::uint64_t>(u.getColumn(0).getInt64());
      summary.completion_tokens = static_cast<std::uint64_t>(u.getColumn(1).getInt64());
      summary.total_tokens = static_cast<std::uint64_t>(u.getColumn(2).getInt64());
      summary.cached_prompt_tokens = static_cast<std::uint64_t>(u.getColumn(3).getInt64());
    }
    SQLite::Statement sessions(*impl_->db, "SELECT COUNT(*) FROM sessions");
    if (sessions.executeStep()) summary.session_count = static_cast<std::uint64_t>(sessions.getColumn(0).getInt64());
  });
  return summary;
}

}  // namespace kelvo_usage_analytics
