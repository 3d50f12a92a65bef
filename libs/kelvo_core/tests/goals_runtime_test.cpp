/*
 * Takes one thread's goal through absence, creation, blocking and clearing, using the runtime and
 * the controller it hands out, so each check relies on the state the steps before it left.
 */
#include <gtest/gtest.h>

#include "kelvo_core/goals/controller.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_core/tests/threads_fixtures.hpp"

namespace kelvo_core::goals {
namespace {

TEST(GoalRuntime, ClearAndContinueOnAnIdleThread) {
  kelvo_base::Runtime executor;
  auto runtime = testing::make_threads_runtime(testing::RuntimeParts{std::make_shared<testing::FlakyThreadStore>(), {}, {}});
  auto controller = runtime->goal_controller();
  ASSERT_NE(controller, nullptr);
  EXPECT_EQ(controller, runtime->goal_controller()) << "one controller for every caller";
  EXPECT_FALSE(executor.block_on(runtime->thread_goal_clear("t1")));
  // No goal exists yet, so this empty result covers a different case from the later one, where a
  // goal exists but is blocked.
  EXPECT_EQ(executor.block_on(runtime->continue_active_goal_if_idle("t1")), std::nullopt);
  executor.block_on(controller->create_thread_goal("t1", "g", std::nullopt));
  executor.block_on(controller->set_thread_goal("t1", kelvo_api::goals::ThreadGoalSetRequest{
                                                          std::nullopt, kelvo_api::goals::ThreadGoalStatus::Blocked, {}}));
  EXPECT_EQ(executor.block_on(runtime->continue_active_goal_if_idle("t1")), std::nullopt) << "a blocked goal waits";
  // The same call gave false before the goal was created; true means there was one to remove, even
  // though it was blocked.
  EXPECT_TRUE(executor.block_on(runtime->thread_goal_clear("t1")));
  EXPECT_EQ(executor.block_on(controller->get_thread_goal("t1")), std::nullopt);
}

}  // namespace
}  // namespace kelvo_core::goals
