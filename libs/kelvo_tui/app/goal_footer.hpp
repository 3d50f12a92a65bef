// The goal's short form for the footer: "active:Ship the parser".
#pragma once

#include <string>

#include "kelvo_api/goals.hpp"

namespace kelvo_tui::app {

// The status name, ":" and the objective cut to 28 characters ("..." when
// longer), without controls.
std::string goal_footer_label(const kelvo_api::goals::ThreadGoal& goal);

// The timeline's line when the runtime stopped the goal itself: "Goal
// paused: " and its reason, then how to go on.
std::string goal_stop_notice(const kelvo_api::goals::ThreadGoal& goal);

}  // namespace kelvo_tui::app
