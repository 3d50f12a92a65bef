/*
 * Puts the goal's prompt into the developer part of a request's instructions. The goal's status
 * picks the text: an active goal gets the continuation prompt, a budget-limited one the wrap-up
 * prompt if a turn's record still matches it. In the other cases the instructions go back
 * unchanged.
 */
#include <algorithm>

#include "kelvo_core/goals/controller.hpp"
#include "kelvo_core/goals/prompts.hpp"

namespace kelvo_core::goals {

kelvo_base::Task<kelvo_api::inference_request::InstructionBundle> RuntimeGoalController::apply_goal_instructions(
    std::string thread_id, kelvo_api::inference_request::InstructionBundle instructions,
    kelvo_api::policy_mode::PolicyMode mode) {
  auto get = get_thread_goal(thread_id);
  const std::optional<ThreadGoal> goal = co_await std::move(get);
  if (!goal) co_return instructions;
  std::string prompt;
  if (goal->status == ThreadGoalStatus::Active) {
    prompt = prompts::continuation_prompt(*goal);
  } else if (goal->status == ThreadGoalStatus::BudgetLimited) {
    bool charging = false;
    {
      // The guard's scope ends before the prompt is built, so state_lock_ covers only the scan of
      // turn_progress_.
      auto lock = co_await state_lock_.lock();
      charging = std::any_of(turn_progress_.begin(), turn_progress_.end(),
                             [&](const auto& entry) { return entry.second.matches_goal(*goal); });
    }
    // Only the turns that ran the goal out of budget are told to wrap up.
    if (!charging) co_return instructions;
    prompt = prompts::budget_limit_prompt(*goal);
  } else {
    co_return instructions;
  }
  instructions.developer = prompts::with_goal_block(instructions.developer, prompt, mode);
  co_return instructions;
}

}  // namespace kelvo_core::goals
