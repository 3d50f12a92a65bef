// The palette's desktop side: the palette as a desktop tab's view state
// shows it. The commands that open, filter and choose from it are the
// session's (Session::show_palette, filter_palette, choose_palette_entry,
// move_palette_choice, accept_palette_choice, in palette/native.cpp).
#pragma once

#include <optional>

#include "kelvo_base/async/task.hpp"
#include "kelvo_tui/app/state.hpp"
#include "kelvo_tui/app/surface.hpp"

namespace kelvo_tui::app {

// None while the palette is closed.
std::optional<NativePalette> native_palette_view(const Session& app);

}  // namespace kelvo_tui::app
