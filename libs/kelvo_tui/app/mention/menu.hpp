// The mention popup as the terminal draws it: a title line with the key
// hint, then one line per row (the first 12 only; the list does not scroll).
#pragma once

#include <cstddef>
#include <vector>

#include "kelvo_term/text.hpp"
#include "kelvo_tui/app/mention/model.hpp"
#include "kelvo_tui/app/theme.hpp"

namespace kelvo_tui::app {

// Empty without rows.
std::vector<kelvo_term::Line> mention_menu(bool skill, const std::vector<mention::MentionMatch>& rows,
                                           std::size_t selected, const Theme& theme);

}  // namespace kelvo_tui::app
