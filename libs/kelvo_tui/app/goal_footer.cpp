#include "kelvo_tui/app/goal_footer.hpp"

#include "kelvo_base/json.hpp"
#include "kelvo_tui/app/frame/text.hpp"

namespace kelvo_tui::app {

std::string goal_footer_label(const kelvo_api::goals::ThreadGoal& goal) {
  return kelvo_base::to_json(goal.status).get_string() + ":" + frame::truncate(frame::display_safe(goal.objective), 28);
}

}  // namespace kelvo_tui::app
