// The style that only sets a foreground colour, which every drawing file
// of the terminal UI builds its spans with.
#pragma once

#include "kelvo_term/style.hpp"

namespace kelvo_tui::app {

inline kelvo_term::Style fg(kelvo_term::Color c) { return kelvo_term::Style{}.with_fg(c); }

}  // namespace kelvo_tui::app
