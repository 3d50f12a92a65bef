// How the runtime reacts to goal changes made outside a turn, and the
// automatic continuation of an idle thread's active goal.
#include "kelvo_base/json_record.hpp"
#include "kelvo_core/goals/controller.hpp"
#include "kelvo_core/goals/prompts.hpp"
#include "kelvo_core/runtime/instructions.hpp"
#include "kelvo_core/runtime/runtime.hpp"

namespace kelvo_core::runtime {

namespace {

using kelvo_api::goals::ThreadGoal;
using kelvo_api::goals::ThreadGoalStatus;

}  // namespace

// Starts the next goal turn from the request remembered for the thread, or from a default one, and
// hands back what start_goal_turn_if_idle returns. Returns nothing when a turn is running, the
// thread has no goal or its goal is not Active.
kelvo_base::Task<std::optional<std::string>> Runtime::continue_active_goal_if_idle(std::string thread_id) {
  if (has_active_turn_for_thread(thread_id)) co_return std::nullopt;
  auto controller = goal_controller();
  auto get = controller->get_thread_goal(thread_id);
  const std::optional<ThreadGoal> goal = co_await std::move(get);
  if (!goal || goal->status != ThreadGoalStatus::Active) co_return std::nullopt;
  auto remembered = controller->continuation_request(thread_id);
  std::optional<StartTurnRequest> copied = co_await std::move(remembered);
  // Without a remembered request, the workspace and the default instructions must be filled in
  // below; a remembered one keeps its own.
  StartTurnRequest request = copied ? std::move(*copied) : StartTurnRequest::for_prompt(thread_id, "", "");
  if (!copied) {
    auto workspace_lookup = workspace_for_thread(thread_id);
    request.workspace = co_await std::move(workspace_lookup);
    request.instructions = instructions::default_instructions();
  }
  // Set in both cases: the prompt is rendered from the goal just read, so a remembered request
  // cannot bring back an old objective.
  request.prompt = goals::prompts::continuation_prompt(*goal);
  auto start = start_goal_turn_if_idle(std::move(request));
  co_return co_await std::move(start);
}

// Picks at most one reaction: a message to the running turn, or an attempt to continue. With an
// unchanged objective, Active to Active attempts to continue, while another status to Active
// steers a running turn with the resume text or continues an idle thread.
kelvo_base::Task<void> Runtime::apply_external_goal_set_effects(std::string thread_id,
                                                                std::optional<ThreadGoal> before,
                                                                std::optional<ThreadGoal> after) {
  if (!after) co_return;
  const std::optional<std::string> running = active_turn_for_thread(thread_id);
  std::optional<std::string> steer;
  bool continue_if_idle = false;
  if (after->status != ThreadGoalStatus::Active) {
    if (after->status == ThreadGoalStatus::BudgetLimited) {
      steer = goals::prompts::budget_limit_prompt(*after);
    } else {
      // The status goes through its JSON form, so the message carries the serialized name.
      steer = "The user set the goal status to " + kelvo_base::to_json(after->status).get_string() +
              ". Stop autonomous goal work and report this status.";
    }
  } else {
    // A goal that did not exist before counts as a changed objective.
    const bool objective_changed = !before || before->objective != after->objective;
    const bool was_active = before && before->status == ThreadGoalStatus::Active;
    if (!objective_changed && was_active) {
      // While a turn is running this has no effect, as continue_active_goal_if_idle returns at
      // once.
      continue_if_idle = true;
    } else if (running) {
      steer = objective_changed ? goals::prompts::objective_updated_prompt(*after)
                                : "The user resumed the goal. The earlier pause request is revoked. Start a fresh "
                                  "blocked audit and continue pursuing the full objective.\n\n" +
                                      goals::prompts::continuation_prompt(*after);
    } else {
      continue_if_idle = true;
    }
  }
  // On an idle thread the message is dropped, since there is no turn to stop or redirect.
  if (steer && running) {
    try {
      auto queue = steer_turn(thread_id, *running, std::move(*steer), {});
      co_await std::move(queue);
    } catch (const std::exception&) {
      // The turn may have ended meanwhile; the goal change itself stands.
    }
  }
  // Unlike a steering failure, an exception from here reaches the caller.
  if (continue_if_idle) {
    auto next = continue_active_goal_if_idle(thread_id);
    co_await std::move(next);
  }
}

kelvo_base::Task<bool> Runtime::thread_goal_clear(std::string thread_id) {
  auto clear = goal_controller()->clear_thread_goal(thread_id);
  const bool existed = co_await std::move(clear);
  if (existed) {
    // Looked up after the clear has finished, so the message goes to the turn running at that
    // point.
    if (const std::optional<std::string> running = active_turn_for_thread(thread_id)) {
      try {
        auto queue = steer_turn(thread_id, *running,
                                "The user cleared the thread goal. Stop autonomous goal work; respond to any "
                                "remaining explicit user instructions.",
                                {});
        co_await std::move(queue);
      } catch (const std::exception&) {
        // the turn may have ended meanwhile; clearing the goal itself stands
      }
    }
  }
  co_return existed;
}

}  // namespace kelvo_core::runtime
