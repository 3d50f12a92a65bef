// The palette's desktop side: the commands a desktop tab sends to open,
// filter and choose from the palette, and the palette as its view state
// shows it.
#pragma once

#include <optional>

#include "kelvo_base/async/task.hpp"
#include "kelvo_tui/app/state.hpp"
#include "kelvo_tui/app/surface.hpp"

namespace kelvo_tui::app {

// OpenPalette, SetPaletteSource, ChoosePaletteEntry, and Up, Down and Return
// over the palette as MovePaletteSelection and AcceptPaletteSelection.
bool is_native_palette_command(const NativeInput& input);
// Ignored while a confirm or question dialog or the tool detail is open, and
// when the source, entry or page it names no longer matches the palette.
kelvo_base::Task<void> handle_native_palette_command(Session& app, NativeInput input);
// None while the palette is closed.
std::optional<NativePalette> native_palette_view(const Session& app);

}  // namespace kelvo_tui::app
