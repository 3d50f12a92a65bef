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

// line_count(text) > n, looking no further than the start of line n + 1:
// whether a message folds is asked of a streaming one at every frame.
inline bool has_more_lines_than(std::string_view text, std::size_t n) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t feed = text.find('\n', start);
    if (feed == std::string_view::npos) return false;
    start = feed + 1;
  }
  return start < text.size();
}

}  // namespace kelvo_tui::app::timeline
