// The command palette over the frame: a centred box of at most 86 x 18
// with the ranked matches, a title naming the filter and the query, and
// the selected row highlighted.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_term/buffer.hpp"
#include "kelvo_term/widgets/list.hpp"
#include "kelvo_tui/app/palette/entries.hpp"
#include "kelvo_tui/app/theme.hpp"

namespace kelvo_tui::app::frame {

inline constexpr std::size_t kPaletteRows = 12;

// For the largest size (width, height): as much of it as fits, centred in
// the area (halves rounded down).
kelvo_term::Rect centred_rect(kelvo_term::Rect area, std::uint16_t width, std::uint16_t height);

// " Command palette ", with "[filter] " and "/query " when set.
std::string palette_title(const std::string& query, const std::optional<std::string>& filter);

// The first match shown so that the selected one is among the 12 rows.
std::size_t palette_window_start(std::size_t matches, std::optional<std::size_t> selected);

// Clears the palette's box and draws the matches into it. `state` must be
// clamped to the matches; its offset becomes the first match shown.
void render_palette(kelvo_term::Buffer& buf, kelvo_term::Rect area, const std::vector<palette::PaletteMatch>& matches,
                    const std::string& query, const std::optional<std::string>& filter,
                    kelvo_term::ListState& state, const Theme& theme);

}  // namespace kelvo_tui::app::frame
