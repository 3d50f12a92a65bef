/*
 * Builds two one-line texts from a goal, taking the status word from its JSON form and passing
 * free text through `display_safe`.
 */
#include "kelvo_tui/app/goal_footer.hpp"

#include "kelvo_base/json.hpp"
#include "kelvo_tui/app/frame/text.hpp"

namespace kelvo_tui::app {

std::string goal_footer_label(const kelvo_api::goals::ThreadGoal& goal) {
  // Controls go before the cut, so the limit of 28 applies to the shown text.
  return kelvo_base::to_json(goal.status).get_string() + ":" + frame::truncate(frame::display_safe(goal.objective), 28);
}

std::string goal_stop_notice(const kelvo_api::goals::ThreadGoal& goal) {
  std::string text = "Goal " + kelvo_base::to_json(goal.status).get_string() + ": ";
  text += frame::display_safe(goal.status_reason.value_or(""));
  text += ". /goal resume starts it again.";
  return text;
}

}  // namespace kelvo_tui::app
