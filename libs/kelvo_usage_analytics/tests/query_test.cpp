/*
 * Fills a temporary store with sessions, turns, tool calls and token usage, then checks the
 * summaries, filters, groupings and daily rollups computed from them. Expected values are worked
 * out by hand around the fixed time kT. Several rows deliberately lack a name, a time, a duration
 * or a turn, to show where such rows are counted and where they drop out.
 */
#include "kelvo_usage_analytics/query.hpp"

#include <gtest/gtest.h>

#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_usage_analytics/store.hpp"
#include "sql_rows.hpp"

namespace kelvo_usage_analytics {
namespace {

namespace fs = std::filesystem;
using testing::kDay;
using testing::sql_rows;
using Rows = std::vector<std::string>;

constexpr std::int64_t kT = 1'700'000'000'000;  // 2023-11-14T22:13:20Z

class QueryTest : public ::testing::Test {
 protected:
  // Stores one finished call. The end time is set only when both start and duration are known;
  // otherwise it stays empty, as a missing duration must not look like zero.
  void call(const std::string& thread, const std::string& turn, const std::string& id,
            std::optional<std::string> name, std::optional<std::int64_t> start, std::optional<std::int64_t> duration,
            bool error = false) {
    std::optional<std::int64_t> end;
    if (start && duration) end = *start + *duration;
    store_->upsert_tool_call({thread, turn, id, std::move(name), start, end, duration, error ? "error" : "success",
                              error});
  }

  // Day texts depend on the time zone: kT is 22:13 in UTC, so a zone two hours ahead would put it
  // on the next day. Declared first, it is set before the store opens and restored after the store
  // is released.
  kelvo_base::testing::ScopedEnv tz_{"TZ", std::string("UTC")};
  kelvo_base::testing::TempDir dir_;
  fs::path path_ = dir_.path() / "usage.sqlite3";
  // Must stay below dir_ and path_: members are built in this order and destroyed in reverse, so
  // this reference to the store is dropped before the directory goes.
  std::shared_ptr<AnalyticsStore> store_ = AnalyticsStore::open(path_, WorkspaceLabelMode::FullPath);
};

TEST_F(QueryTest, AnEmptyStoreAnswersZeros) {
  EXPECT_EQ(store_->usage_summary({}), UsageSummary{});
  EXPECT_TRUE(store_->tool_summaries({}).empty());
  EXPECT_TRUE(store_->token_summaries(TokenGroup::Day, {}).empty());
  EXPECT_TRUE(store_->session_summaries({}).empty());
  EXPECT_EQ(store_->refresh_daily_rollups(), 0u);
}

TEST_F(QueryTest, ToolPercentilesAndOrder) {
  for (int i = 1; i <= 10; ++i) call("t", "u", "ten" + std::to_string(i), "ten", kT + i, i * 10);
  for (int i = 1; i <= 20; ++i) call("t", "u", "twenty" + std::to_string(i), "twenty", kT + i, i);
  for (int i = 0; i < 3; ++i) call("t", "u", "none" + std::to_string(i), "none", kT, std::nullopt, i == 0);
  call("t", "u", "single", "single", kT, 7);
  call("t", "u", "nameless", std::nullopt, kT, std::nullopt);
  call("t", "u", "nameless2", std::nullopt, kT, std::nullopt);
  call("t", "u", "nameless3", std::nullopt, kT, std::nullopt);

  std::vector<ToolSummary> tools = store_->tool_summaries({});
  Rows names;
  for (const auto& tool : tools) names.push_back(tool.tool_name);
  // Most calls first, and equal counts by name: "(unknown)" and "none" both have 3 calls, and "("
  // sorts before "n". Nameless calls share the one "(unknown)" entry.
  EXPECT_EQ(names, (Rows{"twenty", "ten", "(unknown)", "none", "single"}));
  // Percentiles are recorded durations picked by rank, not interpolated. Of 10, 20 ... 100 the p50
  // is the 5th, 50 (a midpoint would be 55), and p95 is rank 9.5 rounded up to the 10th, 100.
  EXPECT_EQ(tools[1], (ToolSummary{"ten", 10, 0, 0.0, 550, 55.0, 50, 100, 100}));
  EXPECT_EQ(tools[0].p50_duration_ms, 10);
  // Rank 0.95 * 20 is exactly 19, so the 19th value is taken; p99 is rank 19.8, rounded up to 20.
  EXPECT_EQ(tools[0].p95_duration_ms, 19);
  EXPECT_EQ(tools[0].p99_duration_ms, 20);
  // Calls without durations still count for calls and errors, but average and percentiles are
  // empty rather than 0.
  EXPECT_EQ(tools[3], (ToolSummary{"none", 3, 1, 1.0 / 3, 0, std::nullopt, std::nullopt, std::nullopt,
                                   std::nullopt}));
  EXPECT_EQ(tools[4], (ToolSummary{"single", 1, 0, 0.0, 7, 7.0, 7, 7, 7}));

  StatsFilter filter;
  filter.min_calls = 2;
  filter.limit = 2;
  EXPECT_EQ(store_->tool_summaries(filter).size(), 2u);
  // Zero means no rows, not no limit.
  filter.limit = 0;
  EXPECT_TRUE(store_->tool_summaries(filter).empty());

  // Largest p95 first, with tools that have none at the end.
  sort_tool_summaries(tools, "p95");
  EXPECT_EQ(tools.back().p95_duration_ms, std::nullopt);
  EXPECT_EQ(tools.front().tool_name, "ten");
  sort_tool_summaries(tools, "errors");
  EXPECT_EQ(tools.front().tool_name, "none");
  sort_tool_summaries(tools, "underused");
  EXPECT_EQ(tools.front().tool_name, "single");
  // "p99" does not sort by p99: "ten" has the highest, 100, yet "twenty" leads, as it does when
  // ordered by calls.
  sort_tool_summaries(tools, "p99");
  EXPECT_EQ(tools.front().tool_name, "twenty");
}

TEST_F(QueryTest, FiltersAndGroups) {
  store_->upsert_session({"a", "/w/a", "/w/a", "openai", "gpt", kT - kDay, kT});
  store_->upsert_session({"b", "/w/b", "/w/b", "anthropic", "claude", kT, kT + kDay});
  store_->upsert_turn({"a", "1", "openai", "gpt", {}, kT - kDay, kT - kDay + 5, "completed", {}});
  store_->upsert_turn({"a", "2", "openai", "gpt", {}, kT, kT + 5, "failed", "timeout"});
  store_->upsert_turn({"b", "1", "anthropic", "claude", {}, kT + kDay, {}, "running", {}});
  store_->upsert_token_usage({"a", "1", {}, {}, kT - kDay + 5, 10, 5, 15, 1});
  store_->upsert_token_usage({"a", "2", {}, {}, kT + 5, 1, 1, 2, 0});
  store_->upsert_token_usage({"b", "9", {}, {}, kT + kDay, 100, 50, 150, 0});  // no turn row
  call("a", "1", "c1", "grep", kT - kDay, 10);
  call("a", "2", "c2", "grep", kT, 20, true);
  call("b", "1", "c3", "read", kT + kDay, 30);

  UsageSummary all = store_->usage_summary({});
  EXPECT_EQ(all, (UsageSummary{3, 1, 1, 3, 1, 111, 56, 167, 1, 2, std::string("grep")}));
  StatsFilter window;
  // The window includes its start and excludes its end: the turn at kT counts, the one at kT +
  // kDay does not.
  window.since_ms = kT;
  window.until_ms = kT + kDay;
  UsageSummary day = store_->usage_summary(window);
  // The 2 before the tool name is the same in all three summaries, so neither the window nor the
  // thread filter narrows it.
  EXPECT_EQ(day, (UsageSummary{1, 0, 1, 1, 1, 1, 1, 2, 0, 2, std::string("grep")}));
  StatsFilter by_thread;
  by_thread.thread_id = "b";
  // This does not drop thread b's tokens, though their row names no provider and has no turn.
  // Grouping by provider puts the same 150 under "(unknown)".
  by_thread.provider = "anthropic";
  EXPECT_EQ(store_->usage_summary(by_thread), (UsageSummary{1, 0, 0, 1, 0, 100, 50, 150, 0, 2, std::string("read")}));

  auto group_rows = [&](TokenGroup group, const StatsFilter& filter = {}) {
    Rows out;
    for (const auto& row : store_->token_summaries(group, filter)) {
      out.push_back(row.group + ":" + std::to_string(row.total_tokens) + ":" + std::to_string(row.turn_count));
    }
    return out;
  };
  // Groups come by total tokens, largest first, not by date.
  EXPECT_EQ(group_rows(TokenGroup::Day), (Rows{"2023-11-15:150:1", "2023-11-13:15:1", "2023-11-14:2:1"}));
  EXPECT_EQ(group_rows(TokenGroup::Provider), (Rows{"(unknown):150:1", "openai:17:2"}));
  EXPECT_EQ(group_rows(TokenGroup::Workspace), (Rows{"/w/b:150:1", "/w/a:17:2"}));
  EXPECT_EQ(group_rows(TokenGroup::Session, window), Rows{"a:2:1"});

  std::vector<SessionSummary> sessions = store_->session_summaries({});
  ASSERT_EQ(sessions.size(), 2u);
  // The start is that of the session's turn, kT + kDay, not the session's own kT. The end is empty
  // because the turn is still running.
  EXPECT_EQ(sessions[0], (SessionSummary{"b", "/w/b", "anthropic", "claude", 1, 1, 0, 150, 30, kT + kDay,
                                         std::nullopt}));
  EXPECT_EQ(sessions[1], (SessionSummary{"a", "/w/a", "openai", "gpt", 2, 2, 1, 17, 30, kT - kDay, kT + 5}));
  StatsFilter until;
  until.until_ms = kT;  // b was created at kT: out
  // Session a began a day before this but was last active at kT, so it overlaps the window and is
  // kept.
  until.since_ms = kT - 1;
  ASSERT_EQ(store_->session_summaries(until).size(), 1u);
  EXPECT_EQ(store_->session_summaries(until)[0].thread_id, "a");
}

TEST_F(QueryTest, ToolCallFilterBindsEveryValue) {
  StatsFilter filter;
  filter.since_ms = 1;
  filter.tool_name = "x' OR 1=1 --";
  filter.workspace_key = "/w";
  SqlCondition condition = tool_call_filter(filter);
  // Each value stands as a ? and its parameters follow in the same order, so the tool name is at
  // index 1. COALESCE lets a call without a start be filtered by its completion.
  EXPECT_EQ(condition.clause,
            "1=1 AND COALESCE(tc.started_at_ms, tc.completed_at_ms) >= ? AND tc.tool_name = ? AND s.workspace_key = ?");
  ASSERT_EQ(condition.parameters.size(), 3u);
  EXPECT_EQ(std::get<std::string>(condition.parameters[1]), "x' OR 1=1 --");
  call("t", "u", "c", "grep", kT, 1);
  StatsFilter hostile;
  hostile.tool_name = "x' OR 1=1 --";
  // The quoted text is compared as a plain name and matches nothing; as part of the SQL, its OR
  // 1=1 would have matched the grep call.
  EXPECT_TRUE(store_->tool_summaries(hostile).empty());
  StatsFilter many;
  EXPECT_EQ(row_limit(many), 50u);
  many.limit = 5000;
  EXPECT_EQ(row_limit(many), 1000u);
}

TEST_F(QueryTest, DailyRollups) {
  const std::int64_t midnight = 1'700'006'400'000;  // 2023-11-15T00:00:00Z
  store_->upsert_session({"t", "/w", "/w", {}, {}, kT, kT});
  store_->upsert_turn({"t", "u", "openai", "gpt", {}, kT, kT, "completed", {}});
  // Belongs to the day it starts on, although its 100 ms run past midnight.
  call("t", "u", "late", "grep", midnight - 1, 100, true);
  // With neither start nor end it falls on no day and appears in no rollup.
  call("t", "u", "undated", "grep", std::nullopt, std::nullopt);
  // Raises the first day's grep calls to 2 but adds no duration, so the percentiles there rest on
  // the one value 100.
  store_->upsert_tool_call({"t", "u", "no-duration", "grep", midnight - 5, {}, {}, "running", false});
  call("t", "u", "early", "grep", midnight, 10);
  call("t", "u", "nameless", std::nullopt, midnight, 4);
  store_->upsert_token_usage({"t", "u", {}, {}, midnight + 1, 3, 2, 5, 1});
  // Without a turn, the provider and model are empty texts in the rollup; the workspace still
  // comes from the session.
  store_->upsert_token_usage({"t", "orphan", {}, {}, midnight + 1, 1, 1, 2, 0});

  // Three groups of calls and two of tokens make 5, but the table holds 4 rows: the nameless call
  // and the tokens of turn u share the row with an empty tool name.
  EXPECT_EQ(store_->refresh_daily_rollups(), 5u);
  const Rows expected{
      "2023-11-14|/w|openai|gpt|grep|2|1|100|100|100|100|0|0|0|0",
      "2023-11-15|/w||||0|0|0|NULL|NULL|NULL|1|1|2|0",
      "2023-11-15|/w|openai|gpt||1|0|4|4|4|4|3|2|5|1",
      "2023-11-15|/w|openai|gpt|grep|1|0|10|10|10|10|0|0|0|0",
  };
  const std::string sql = "SELECT * FROM daily_rollups ORDER BY day, provider, tool_name";
  EXPECT_EQ(sql_rows(path_, sql), expected);
  // Refreshing again replaces the rows; adding to them would double the counts.
  EXPECT_EQ(store_->refresh_daily_rollups(), 5u);
  EXPECT_EQ(sql_rows(path_, sql), expected);
}

}  // namespace
}  // namespace kelvo_usage_analytics
