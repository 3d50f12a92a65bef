// Small text tests shared by the timeline's sources.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "kelvo_base/text.hpp"
#include "kelvo_tui/app/timeline/text.hpp"

namespace kelvo_tui::app::timeline {

// Lines of a message body past which it folds.
inline constexpr std::size_t kFoldLines = render::kFoldedLines;

// Empty or white space only (Unicode white space, as kelvo_base::trim sees it).
inline bool blank(std::string_view text) { return kelvo_base::trim(text).empty(); }

// Lines as split at line feeds, a final line feed not starting a new line.
inline std::size_t line_count(std::string_view text) {
  if (text.empty()) return 0;
  std::size_t n = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  if (text.back() != '\n') ++n;
  return n;
}

}  // namespace kelvo_tui::app::timeline
