/*
 * Turns rows of a drawn buffer, or plain text, into selectable lines, and uses them to copy or
 * highlight what a mouse selection marks. A line keeps its text plus the byte offset where each
 * cell ends, so cell columns map to byte ranges. Copying and highlighting share the same ordering
 * and cell-marking helpers, which keeps the copied cells and the coloured cells in step. Selection
 * columns count from the line's left edge, not the screen's.
 */
#include "kelvo_tui/app/selection.hpp"

#include <algorithm>
#include <utility>

#include "kelvo_base/text.hpp"

namespace kelvo_tui::app::mouse_interaction {

namespace {

bool is_blank(std::string_view text) { return kelvo_base::trim(text).empty(); }

// The cursor lies before the anchor when the drag went up or left; row decides first, then column.
std::pair<SelectionPoint, SelectionPoint> ordered(const MouseSelection& selection) {
  const SelectionPoint& a = selection.anchor;
  const SelectionPoint& c = selection.cursor;
  if (c.row < a.row || (c.row == a.row && c.column < a.column)) return {c, a};
  return {a, c};
}

std::uint32_t cell_start(const SelectableLine& line, std::size_t cell) {
  return cell == 0 ? 0 : line.cell_ends[cell - 1];
}

// The right half of a wide character: a cell with no symbol of its own.
bool is_covered(const SelectableLine& line, std::size_t cell) {
  // A cell that adds no bytes ends where it starts: symbols of 1, 3 and 0 bytes give ends 1, 4, 4,
  // so cell 2 is covered.
  return cell < line.cells() && line.cell_ends[cell] == cell_start(line, cell);
}

// The marked cells [from, to) of `line`, widened to whole wide characters.
std::pair<std::size_t, std::size_t> marked_cells(const SelectableLine& line, SelectionPoint start, SelectionPoint end) {
  const std::size_t n = line.cells();
  std::size_t from = line.row == start.row ? std::min<std::size_t>(start.column, n) : 0;
  std::size_t to = n;
  // The end column is inclusive, hence the + 1: columns 2 to 4 give [2, 5). Rows before the last
  // one run to their end.
  if (line.row == end.row && std::size_t{end.column} + 1 < n) to = std::size_t{end.column} + 1;
  while (from > 0 && is_covered(line, from)) --from;
  while (to < n && is_covered(line, to)) ++to;
  return {from, to};
}

SelectableLine buffer_row(const kelvo_term::Buffer& buf, kelvo_term::Rect area, std::uint16_t y) {
  SelectableLine line;
  line.row = y;
  line.x = area.x;
  for (std::uint16_t x = area.x; x < area.right(); ++x) {
    line.text += buf.at(x, y).symbol;
    line.cell_ends.push_back(static_cast<std::uint32_t>(line.text.size()));
  }
  // Trailing blank cells are padding, not text.
  while (!line.cell_ends.empty()) {
    const std::size_t last = line.cells() - 1;
    // An empty symbol also stops the loop, so the right half of a trailing wide character stays
    // with its left half.
    if (std::string_view(line.text).substr(cell_start(line, last)) != " ") break;
    line.text.resize(cell_start(line, last));
    line.cell_ends.pop_back();
  }
  return line;
}

}  // namespace

SelectableLine SelectableLine::from_text(std::string text, std::uint16_t row, std::uint16_t x) {
  SelectableLine line;
  line.row = row;
  line.x = x;
  for (std::size_t i = 0; i < text.size();) {
    // Each decoded code point becomes one cell; advancing by at least 1 byte guarantees the loop
    // ends.
    i += std::max<std::size_t>(kelvo_base::decode_utf8(text, i).length, 1);
    line.cell_ends.push_back(static_cast<std::uint32_t>(std::min(i, text.size())));
  }
  line.text = std::move(text);
  return line;
}

std::vector<SelectableLine> selectable_lines_from_buffer(const kelvo_term::Buffer& buf, kelvo_term::Rect area) {
  std::vector<SelectableLine> lines;
  area = area.intersection(buf.area());
  if (area.empty()) return lines;
  for (std::uint16_t y = area.y; y < area.bottom(); ++y) {
    SelectableLine line = buffer_row(buf, area, y);
    if (!is_blank(line.text)) lines.push_back(std::move(line));
  }
  return lines;
}

const SelectableLine* line_at(const std::vector<SelectableLine>& lines, std::uint16_t row) {
  for (const SelectableLine& line : lines) {
    if (line.row == row) return &line;
  }
  return nullptr;
}

std::uint16_t clamped_column(const SelectableLine& line, std::uint16_t column) {
  const std::size_t position = column > line.x ? column - line.x : 0;
  // The result may equal the cell count, one past the last cell: with x 4 and 3 cells, column 10
  // gives 3 and column 2 gives 0.
  return static_cast<std::uint16_t>(std::min<std::size_t>({position, line.cells(), 65535}));
}

std::optional<std::string> selected_text(const std::vector<SelectableLine>& lines, const MouseSelection& selection) {
  const auto [start, end] = ordered(selection);
  std::string out;
  bool first = true;
  for (const SelectableLine& line : lines) {
    if (line.row < start.row || line.row > end.row) continue;
    const auto [from, to] = marked_cells(line, start, end);
    // A selection that starts past the line's text marks nothing here, and skipping it also keeps
    // to - 1 below from underflowing.
    if (from >= to) continue;
    const std::uint32_t begin = cell_start(line, from);
    if (!first) out += '\n';
    first = false;
    out += kelvo_base::trim_end(std::string_view(line.text).substr(begin, line.cell_ends[to - 1] - begin));
  }
  if (is_blank(out)) return std::nullopt;
  return out;
}

void highlight_selection(kelvo_term::Buffer& buf, kelvo_term::Rect area, const MouseSelection& selection,
                         const Theme& theme) {
  area = area.intersection(buf.area());
  const auto [start, end] = ordered(selection);
  for (std::uint16_t y = area.y; y < area.bottom(); ++y) {
    if (y < start.row || y > end.row) continue;
    // Rebuilt from the buffer with padding stripped, so trailing blanks stay uncoloured.
    const SelectableLine line = buffer_row(buf, area, y);
    const auto [from, to] = marked_cells(line, start, end);
    for (std::size_t cell = from; cell < to; ++cell) {
      kelvo_term::Cell& c = buf.at(static_cast<std::uint16_t>(area.x + cell), y);
      c.fg = theme.selection_fg;
      c.bg = theme.selection_bg;
    }
  }
}

}  // namespace kelvo_tui::app::mouse_interaction
