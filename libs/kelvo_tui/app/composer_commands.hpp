// The composer's operations, which the terminal's keys and a surface's
// named commands both call, and those commands (Session::send,
// complete_command and answer_workflow_suggestion): Send, the command
// menu's completion and the answer to the workflow suggestion. Each command does
// what its key does over the composer, and only while the part it names
// still owns that key (key_layer.hpp), so that one sent from a view the
// session has moved past since changes nothing.
//
//   co_await composer::send(app);  // Return over the composer area
//   co_await session.send();      // the desktop's Send
#pragma once

#include "kelvo_base/async/task.hpp"
#include "kelvo_tui/app/surface.hpp"

namespace kelvo_tui::app {

class Session;

class TuiApp;

namespace composer {

// Return over the composer area, taken by the part that owns it now
// (composer_key_owner): the mention or inline completion selected is
// accepted, the workflow suggestion planned, the focused timeline item
// opened, the queued prompt open for editing saved, the draft queued behind
// the turn; else the draft is submitted (a slash command runs, a `!` command
// runs in the project, the prompt steers the running turn or starts one).
kelvo_base::Task<void> send(Session& app);

// Any key that reaches the draft ends the timeline's navigation.
void end_timeline_navigation(Session& app);

}  // namespace composer

}  // namespace kelvo_tui::app
