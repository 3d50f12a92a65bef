// The open palette's operations, which its keys and a surface's named
// commands both call.
//
//   palette::move_selection(app, 1);           // Down
//   co_await palette::accept_selection(app);  // Return
#pragma once

#include <cstdint>

#include "kelvo_base/async/task.hpp"

namespace kelvo_tui::app {

class Session;

class TuiApp;

namespace palette {

// Down (positive) or Up by `delta` rows, wrapping at both ends; where the
// surface previews themes, a highlighted theme shows at once.
void move_selection(Session& app, std::int64_t delta);

// Return: the highlighted entry is carried out (a model with several
// efforts opens its efforts' page first, where the palette groups models).
// With no entry highlighted the palette closes, but a models or efforts
// page stays open for the list still to come.
kelvo_base::Task<void> accept_selection(Session& app);

}  // namespace palette

}  // namespace kelvo_tui::app
