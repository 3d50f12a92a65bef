// Daily rollups: a derived copy of the base tables, rebuilt whole on every
// refresh.
#include <algorithm>
#include <map>
#include <tuple>

#include "kelvo_usage_analytics/store_impl.hpp"

namespace kelvo_usage_analytics {

namespace {

using RollupKey = std::tuple<std::string, std::string, std::string, std::string, std::string>;

// Collects the calls of one rollup row. Calls without a duration raise calls but leave durations
// unchanged.
struct RollupGroup {
  std::vector<std::int64_t> durations;
  std::int64_t calls = 0;
  std::int64_t errors = 0;
};

}  // namespace

// Works in two passes: tool calls are grouped in memory and inserted with their percentiles, then
// the token sums are merged in by upsert. The result counts the writes, so a row touched by both
// passes counts twice. It begins its own transaction, which SQLite does not nest, so it must not
// run inside the body of in_transaction.
std::size_t AnalyticsStore::refresh_daily_rollups() {
  std::lock_guard lock(impl_->mutex);
  return sqlite_call([&] {
    SQLite::Database& db = *impl_->db;
    // One write transaction from the start: the token rows are read while
    // their upserts are written, and a read snapshot that another connection
    // (the live recorder) writes past cannot become a write ("database is
    // locked" at once, without the busy wait). Readers also never see the
    // table emptied and half filled.
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
    // Starting from an empty table lets the first pass use plain inserts, and drops days whose
    // base rows are gone, for instance after apply_retention.
    db.exec("DELETE FROM daily_rollups");
    std::map<RollupKey, RollupGroup> groups;
    {
      // Missing keys, models and names are replaced by text because the rollup columns are NOT
      // NULL, and because NULLs never conflict in a unique key, so the token upsert could not find
      // its row. Calls with neither time have no day and are left out.
      SQLite::Statement calls(db,
                              "SELECT strftime('%Y-%m-%d', COALESCE(tc.started_at_ms, tc.completed_at_ms) / 1000, "
                              "'unixepoch'),\n"
                              "COALESCE(s.workspace_key, ''), COALESCE(tu.provider, ''),\n"
                              "COALESCE(tu.model, ''), COALESCE(tc.tool_name, ''),\n"
                              "tc.duration_ms, tc.is_error\n"
                              "FROM tool_calls tc\n"
                              "LEFT JOIN turns tu ON tu.thread_id = tc.thread_id AND tu.turn_id = tc.turn_id\n"
                              "LEFT JOIN sessions s ON s.thread_id = tc.thread_id\n"
                              "WHERE COALESCE(tc.started_at_ms, tc.completed_at_ms) IS NOT NULL");
      while (calls.executeStep()) {
        // The key parts stand in the order of the table's primary key, so each group becomes
        // exactly one row.
        RollupGroup& group = groups[{calls.getColumn(0).getString(), calls.getColumn(1).getString(),
                                     calls.getColumn(2).getString(), calls.getColumn(3).getString(),
                                     calls.getColumn(4).getString()}];
        group.calls += 1;
        if (calls.getColumn(6).getInt64() != 0) group.errors += 1;
        if (auto duration = opt_int(calls.getColumn(5))) group.durations.push_back(*duration);
      }
    }
    std::size_t written = 0;
    // The token columns are not named here and take their default of 0 until the second pass fills
    // them.
    SQLite::Statement insert(db,
                             "INSERT INTO daily_rollups (day, workspace_key, provider, model, tool_name, call_count, "
                             "error_count, total_duration_ms, p50_duration_ms, p95_duration_ms, p99_duration_ms)\n"
                             "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
    // Taken by reference, since the durations are sorted in place for nearest_rank.
    for (auto& [key, group] : groups) {
      std::sort(group.durations.begin(), group.durations.end());
      std::int64_t total = 0;
      for (std::int64_t d : group.durations) total += d;
      // The statement is used again for each group and must be reset before new values are bound.
      // Clearing matters too: a group without durations binds no percentiles and would otherwise
      // keep those of the group before it.
      insert.reset();
      insert.clearBindings();
      insert.bind(1, std::get<0>(key));
      insert.bind(2, std::get<1>(key));
      insert.bind(3, std::get<2>(key));
      insert.bind(4, std::get<3>(key));
      insert.bind(5, std::get<4>(key));
      insert.bind(6, static_cast<std::int64_t>(group.calls));
      insert.bind(7, static_cast<std::int64_t>(group.errors));
      insert.bind(8, static_cast<std::int64_t>(total));
      // Without durations the three percentile columns stay NULL, while the total is a plain 0.
      if (!group.durations.empty()) {
        insert.bind(9, static_cast<std::int64_t>(nearest_rank(group.durations, 0.5)));
        insert.bind(10, static_cast<std::int64_t>(nearest_rank(group.durations, 0.95)));
        insert.bind(11, static_cast<std::int64_t>(nearest_rank(group.durations, 0.99)));
      }
      insert.exec();
      ++written;
    }
    // Grouped by the same day, workspace, provider and model expressions as the calls, but without
    // a tool, since tokens are recorded per turn. The reading continues while the upserts run,
    // which is fine because they write only daily_rollups, a table it does not read.
    SQLite::Statement tokens(db,
                             "SELECT strftime('%Y-%m-%d', u.recorded_at_ms / 1000, 'unixepoch'),\n"
                             "COALESCE(s.workspace_key, ''), COALESCE(tu.provider, ''),\n"
                             "COALESCE(tu.model, ''),\n"
                             "SUM(u.prompt_tokens), SUM(u.completion_tokens), SUM(u.total_tokens),\n"
                             "SUM(u.cached_prompt_tokens)\n"
                             "FROM token_usage u\n"
                             "LEFT JOIN turns tu ON tu.thread_id = u.thread_id AND tu.turn_id = u.turn_id\n"
                             "LEFT JOIN sessions s ON s.thread_id = u.thread_id\n"
                             "GROUP BY 1, 2, 3, 4");
    // Token sums go into the row without a tool name. Calls without a name may have created that
    // row in the first pass, so on conflict only the token columns are set and its call counts and
    // durations survive.
    SQLite::Statement upsert(db,
                             "INSERT INTO daily_rollups (day, workspace_key, provider, model, tool_name, prompt_tokens, "
                             "completion_tokens, total_tokens, cached_prompt_tokens)\n"
                             "VALUES (?1, ?2, ?3, ?4, '', ?5, ?6, ?7, ?8)\n"
                             "ON CONFLICT(day, workspace_key, provider, model, tool_name) DO UPDATE SET\n"
                             "prompt_tokens = excluded.prompt_tokens,\n"
                             "completion_tokens = excluded.completion_tokens,\n"
                             "total_tokens = excluded.total_tokens,\n"
                             "cached_prompt_tokens = excluded.cached_prompt_tokens");
    while (tokens.executeStep()) {
      upsert.reset();
      upsert.clearBindings();
      // The first four columns are text keys and the next four are sums; result columns count from
      // 0 and parameters from 1, hence the i + 1.
      for (int i = 0; i < 4; ++i) upsert.bind(i + 1, tokens.getColumn(i).getString());
      for (int i = 4; i < 8; ++i) upsert.bind(i + 1, static_cast<std::int64_t>(tokens.getColumn(i).getInt64()));
      upsert.exec();
      ++written;
    }
    // If anything above throws, the transaction's destructor rolls back, and the previous rollups,
    // deleted rows included, are there again.
    transaction.commit();
    return written;
  });
}

}  // namespace kelvo_usage_analytics
