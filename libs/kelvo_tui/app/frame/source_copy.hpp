// The source copy overlay: a centred box over the frame with the target
// counter, the selected target's label, a preview of exactly the text a
// copy takes, a status line and the keys. The preview wraps long lines for
// display only; the copy takes the unwrapped source.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kelvo_term/buffer.hpp"
#include "kelvo_tui/app/source_copy.hpp"
#include "kelvo_tui/app/theme.hpp"

namespace kelvo_tui::app::source_copy {

// The box in `area`: 4 cells narrower and lower than it, at most 120 x 32,
// centred; empty when nothing fits.
kelvo_term::Rect overlay_rect(kelvo_term::Rect area);

// The preview rows of `text` for a preview `width` cells wide: each line
// made printable and broken between grapheme clusters.
std::vector<std::string> preview_rows(std::string_view text, std::uint16_t width);

void render_source_copy_mode(kelvo_term::Buffer& buf, kelvo_term::Rect area, const SourceCopyMode& mode,
                             const Theme& theme);

}  // namespace kelvo_tui::app::source_copy
