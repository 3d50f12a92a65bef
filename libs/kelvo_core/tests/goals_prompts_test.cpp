/*
 * Checks the texts that tell a model about its goal, from the plain template functions up to the
 * controller that picks one. Rendering fills a template from a goal, with_goal_block joins a
 * prompt to the developer instructions and permissions, and apply_goal_instructions chooses by the
 * goal's status and whether a turn is still running.
 */
#include <gtest/gtest.h>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_core/goals/controller.hpp"
#include "kelvo_core/goals/prompts.hpp"

namespace kelvo_core::goals {
namespace {

using kelvo_api::policy_mode::PolicyMode;

// Leaves status and timestamps at their defaults; the fixed 42 seconds show up in the rendered
// texts below.
ThreadGoal goal(std::string objective, std::optional<std::int64_t> budget, std::int64_t used) {
  ThreadGoal g;
  g.thread_id = "t1";
  g.objective = std::move(objective);
  g.token_budget = budget;
  g.tokens_used = used;
  g.time_used_seconds = 42;
  return g;
}

TEST(GoalPrompts, RenderFillsNumbersAndEscapesTheObjectiveLast) {
  const std::string text = "{{ objective }}|{{ tokens_used }}|{{ time_used_seconds }}|{{ token_budget }}|{{ remaining_tokens }}";
  // Without a budget, the two budget fields read "none" and "unbounded" instead of numbers.
  EXPECT_EQ(prompts::render(text, goal("a<b>&c", std::nullopt, 5)), "a&lt;b&gt;&amp;c|5|42|none|unbounded");
  // The objective goes in last, so a placeholder inside it stays as plain text. An existing &amp;
  // is escaped again, and 1000 minus 1500 is shown as 0, not as a negative number.
  EXPECT_EQ(prompts::render(text, goal("&amp; {{ tokens_used }}", 1000, 1500)), "&amp;amp; {{ tokens_used }}|1500|42|1000|0");
  EXPECT_EQ(prompts::render(text, goal("x", 1000, 300)), "x|300|42|1000|700");
}

// A change of wording shows up as a changed size, so these numbers must move with the texts.
TEST(GoalPrompts, FixedTextsKeepTheirSize) {
  EXPECT_EQ(prompts::budget_limit_template().size(), 725u);
  EXPECT_EQ(prompts::objective_updated_template().size(), 692u);
  EXPECT_EQ(prompts::goal_permissions(PolicyMode::Default).size(), 171u);
  EXPECT_EQ(prompts::goal_permissions(PolicyMode::AcceptAll).size(), 177u);
  EXPECT_EQ(prompts::goal_permissions(PolicyMode::Plan).size(), 164u);
  EXPECT_TRUE(prompts::goal_permissions(PolicyMode::Bypass).starts_with("Goal permissions: Full Access (bypass mode).\n"));
  for (std::string_view heading : {"Continuation behavior:", "Budget:", "Work from evidence:", "No-progress check:",
                                   "Progress visibility:", "Fidelity:", "Completion audit:", "Blocked audit:"}) {
    EXPECT_NE(prompts::continuation_template().find(std::string(heading) + "\n"), std::string_view::npos) << heading;
  }
}

// Developer instructions of blanks alone count as none, so no empty paragraph leads the result.
TEST(GoalPrompts, GoalBlockFollowsDeveloperInstructions) {
  EXPECT_EQ(prompts::with_goal_block(std::string("  "), "P", PolicyMode::Plan),
            "P\n\n" + std::string(prompts::goal_permissions(PolicyMode::Plan)));
  EXPECT_EQ(prompts::with_goal_block(std::string("dev"), "P", PolicyMode::Plan),
            "dev\n\nP\n\n" + std::string(prompts::goal_permissions(PolicyMode::Plan)));
}

TEST(GoalPrompts, InstructionsFollowTheGoalsStatus) {
  kelvo_base::Runtime runtime;
  // Without a store the controller keeps goals in memory, so no thread record is needed for "t1".
  auto controller = std::make_shared<RuntimeGoalController>(event_bus::EventBus(16), nullptr);
  const kelvo_api::inference_request::InstructionBundle base{"system", "dev", std::nullopt};
  const auto apply = [&] {
    return runtime.block_on(controller->apply_goal_instructions("t1", base, PolicyMode::Default));
  };
  EXPECT_EQ(apply(), base);
  runtime.block_on(controller->create_thread_goal("t1", "ship", 10));
  auto active = apply();
  EXPECT_EQ(active.system, "system");
  EXPECT_TRUE(active.developer->starts_with("dev\n\nContinue working toward the active thread goal."));
  // Out of budget while a turn charges it: the wrap-up prompt, then nothing once the turn ended.
  runtime.block_on(controller->begin_turn("t1", "u", false));
  // 20 tokens pass the budget of 10, but the turn is still open, so the model is told to wrap up.
  runtime.block_on(controller->record_turn_usage("t1", "u", 20));
  EXPECT_TRUE(apply().developer->starts_with("dev\n\nThe active thread goal has reached its token budget."));
  runtime.block_on(controller->finish_turn("t1", "u", 0, std::nullopt));
  EXPECT_EQ(apply(), base);
}

}  // namespace
}  // namespace kelvo_core::goals
