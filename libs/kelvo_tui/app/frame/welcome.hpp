// The welcome screen of a thread with nothing to show yet: a star logo,
// 11 cells by 5 rows, centred over the timeline, that builds itself up over
// the first animation ticks and then settles into a quiet colour.
#pragma once

#include <cstdint>
#include <optional>

#include "kelvo_term/buffer.hpp"
#include "kelvo_tui/app/parts.hpp"
#include "kelvo_tui/app/theme.hpp"

namespace kelvo_tui::app::frame {

inline constexpr std::uint16_t kWelcomeWidth = 11;
inline constexpr std::uint16_t kWelcomeHeight = 5;

// Draws the logo at animation tick `tick`. The first call that has room
// starts the animation (stamps `welcome.first_frame`); an area too small for
// the logo draws nothing and starts nothing.
void render_welcome(Welcome& welcome, kelvo_term::Buffer& buf, kelvo_term::Rect area, const Theme& theme,
                    std::uint64_t tick);

// The rows of `area` below the logo and one blank row, where start-up
// notices that came before the first prompt are drawn; none when the logo does not fit or
// leaves no row below it.
std::optional<kelvo_term::Rect> rows_below_welcome(kelvo_term::Rect area);

}  // namespace kelvo_tui::app::frame
