// What the timeline tests share.
#pragma once

#include "kelvo_tui/app/theme.hpp"

namespace kelvo_tui::testing {

// The built-in palette on a dark background without 24-bit colour.
inline const app::Theme kTheme = app::Theme::builtin(true, false);

}  // namespace kelvo_tui::testing
