// Text selection over the timeline as the frame shows it. Each drawn frame
// leaves the text of its visible timeline rows (wrapped rows included);
// dragging with the left button marks screen cells over those rows, the
// marked cells are drawn in the selection colours, and releasing the button
// copies the marked text.
//
// Positions within a row are cells, counted from the timeline's left edge:
// a wide character takes two, and a selection end on its right half takes
// the whole character.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_term/buffer.hpp"
#include "kelvo_tui/app/theme.hpp"

namespace kelvo_tui::app::mouse_interaction {

// One visible, non-blank timeline row of the last frame.
struct SelectableLine {
  std::string text;       // the row's cells, trailing blank cells dropped
  std::uint16_t row = 0;  // screen row
  std::uint16_t x = 0;    // screen column of the row's first cell
  // Where each cell's symbol ends in `text`; a cell covered by the wide
  // character to its left ends where that character does.
  std::vector<std::uint32_t> cell_ends;

  std::size_t cells() const { return cell_ends.size(); }
  // A line whose every character takes one cell.
  static SelectableLine from_text(std::string text, std::uint16_t row, std::uint16_t x = 0);
};

struct SelectionPoint {
  std::uint16_t row = 0;     // screen row
  std::uint16_t column = 0;  // cell position within the row's line
  friend bool operator==(const SelectionPoint&, const SelectionPoint&) = default;
};

struct MouseSelection {
  SelectionPoint anchor;
  SelectionPoint cursor;
  bool dragged = false;
  friend bool operator==(const MouseSelection&, const MouseSelection&) = default;
};

// The rows of `area` in a drawn buffer that hold text.
std::vector<SelectableLine> selectable_lines_from_buffer(const kelvo_term::Buffer& buf, kelvo_term::Rect area);

// The first line on screen row `row`, or null.
const SelectableLine* line_at(const std::vector<SelectableLine>& lines, std::uint16_t row);
// The position of screen column `column` on `line`, at most its cell count.
std::uint16_t clamped_column(const SelectableLine& line, std::uint16_t column);

// The marked text: one piece per line in the range (trailing blanks
// dropped), joined with "\n"; none when that is blank.
std::optional<std::string> selected_text(const std::vector<SelectableLine>& lines, const MouseSelection& selection);

// Restyles the marked cells of `area` with the theme's selection colours.
void highlight_selection(kelvo_term::Buffer& buf, kelvo_term::Rect area, const MouseSelection& selection,
                         const Theme& theme);

}  // namespace kelvo_tui::app::mouse_interaction
