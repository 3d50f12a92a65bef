// The named commands a surface sends for the composer's Return, Tab and
// Escape instead of the keys: Send, the command menu's completion and the
// answer to the workflow suggestion. Each does what its key does over the
// composer, and only while the part it names still owns that key
// (key_layer.hpp), so that one sent from a view the session has moved past
// since changes nothing.
//
//   if (is_composer_command(input)) co_await run_composer_command(app, std::move(input));
#pragma once

#include "kelvo_base/async/task.hpp"
#include "kelvo_tui/app/surface.hpp"

namespace kelvo_tui::app {

class TuiApp;

bool is_composer_command(const NativeInput& input);
kelvo_base::Task<void> run_composer_command(TuiApp& app, NativeInput input);

}  // namespace kelvo_tui::app
