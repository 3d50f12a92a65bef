// The composer's mention popup: its list height, what a row shows and how
// far the list scrolls to keep the selected candidate in view.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvo_desktop::conversation::mentions {

inline constexpr float kRowHeight = 54;

// Rows of 54 px, at most 0.36 of the conversation's height (54 to 270 px).
float list_height(float conversation_height, std::size_t rows);

enum class Kind : std::uint8_t { Skill, File, Other };
struct Row {
  std::string title;
  std::string detail;
  Kind kind = Kind::Other;
};
// `display` is the title, then after a line feed the detail; a label
// starting with "$" is a skill, a detail starting with "File · " a file.
Row row(std::string_view label, std::string_view display);

// The offset (0 at the top, growing downwards) that shows row `index` with
// the least movement from `offset`.
float scroll_to(float offset, float viewport, std::size_t index);

}  // namespace kelvo_desktop::conversation::mentions
