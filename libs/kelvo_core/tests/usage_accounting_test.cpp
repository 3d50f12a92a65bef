/*
 * Checks how a turn's token reports are counted and charged to goals. The first two tests work on
 * plain values: reports within a round replace one another, rounds add up, and a missing context
 * size is derived. The last one builds a goal controller over an in-memory store and drives its
 * coroutines with block_on, so every step has finished before the next expectation reads the
 * goals.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "kelvo_api/testing/in_memory_thread_store.hpp"
#include "kelvo_api/testing/thread_fixtures.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_core/goals/usage_accounting.hpp"

namespace kelvo_core::goals {
namespace {

namespace fs = std::filesystem;

TokenUsage total(std::uint32_t n) {
  TokenUsage usage;
  usage.total_tokens = n;
  return usage;
}

TEST(TurnUsage, OnlyTheLastReportOfARoundCounts) {
  TurnUsageAccounting accounting;
  EXPECT_EQ(accounting.snapshot(), std::nullopt);
  accounting.begin_inference();
  // 400 is the last report of the first round and replaces 100 and 250 instead of adding to them.
  // The snapshot then gives 400 for the closed round plus 50 for the open one, 450, while totals
  // still holds the closed round alone.
  for (std::uint32_t n : {100u, 250u, 400u}) accounting.record_report(total(n));
  accounting.begin_inference();
  accounting.record_report(total(50));
  const auto snapshot = accounting.snapshot();
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->total_tokens, 450u);
  EXPECT_EQ(accounting.totals.total_tokens, 400u) << "a snapshot changes nothing";
}

TEST(TurnUsage, ContextSizeDefaultsToTheRoundsSize) {
  TokenUsage totals;
  TokenUsage report;
  // The parts sum to 30 + 5 = 35 while total_tokens says 20, so the expected 35 cannot come from
  // total_tokens.
  report.prompt_tokens = 30;
  report.completion_tokens = 5;
  report.total_tokens = 20;
  fold_round(totals, report);
  EXPECT_EQ(totals.context_tokens, 35u);
  TokenUsage empty_totals;
  fold_round(empty_totals, TokenUsage{});
  EXPECT_EQ(empty_totals.context_tokens, std::nullopt);
}

TEST(TurnUsage, GoalSyncChargesEachThreadOnce) {
  kelvo_base::Runtime runtime;
  std::string pattern = (fs::temp_directory_path() / "kelvo-usage-XXXXXX").string();
  // mkdtemp writes the final name over the X characters in place, so the path may be read from
  // pattern only after this call.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path root = pattern;
  auto store = std::make_shared<kelvo_api::thread_store_testing::InMemoryThreadStore>(root);
  for (const char* id : {"t1", "lead"}) {
    runtime.block_on(store->create_thread(kelvo_api::thread_store_testing::thread_metadata(id, kelvo_base::DateTime())));
  }
  auto controller = std::make_shared<RuntimeGoalController>(event_bus::EventBus(16), store);
  runtime.block_on(controller->create_thread_goal("t1", "own", std::nullopt));
  runtime.block_on(controller->create_thread_goal("lead", "lead's", std::nullopt));
  runtime.block_on(controller->begin_turn("t1", "u1", false));
  // The chain is t1, then lead, then nothing: one sync for t1 has two goals to charge.
  const TeamParentLookup parent = [](const std::string& id) -> std::optional<std::string> {
    if (id == "t1") return "lead";
    return std::nullopt;
  };

  TurnUsageAccounting accounting;
  accounting.record_report(total(120));
  const auto sync = [&] {
    runtime.block_on(sync_turn_goal_usage_unshielded(accounting, controller, parent, "t1", "u1"));
  };
  sync();
  sync();  // nothing new: nothing charged
  EXPECT_EQ(runtime.block_on(controller->get_thread_goal("t1"))->tokens_used, 120);
  EXPECT_EQ(runtime.block_on(controller->get_thread_goal("lead"))->tokens_used, 120);
  // No new round has begun, so 200 replaces 120 and the next sync adds only the difference: 120 +
  // 80 = 200 on both goals. Charging the full report again would give 320.
  accounting.record_report(total(200));
  sync();
  EXPECT_EQ(runtime.block_on(controller->get_thread_goal("t1"))->tokens_used, 200);
  EXPECT_EQ(runtime.block_on(controller->get_thread_goal("lead"))->tokens_used, 200);
  fs::remove_all(root);
}

}  // namespace
}  // namespace kelvo_core::goals
