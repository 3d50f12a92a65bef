// Pipe tables in assistant markdown. The message renderer offers each line
// outside fenced code to take_markdown_table; when a table starts there it
// comes back laid out for the timeline's width: a grid with column bars and a
// rule under the header when it fits (columns narrowed down to their longest
// word if need be), else one block of "label  value" fields per row. Cell
// text keeps its inline markdown, links included: their targets join the
// message's LinkTargets in the order the rendered lines show them, once
// each, however often the stacked form repeats a label.
//
// Cells are measured and wrapped as styled graphemes: one span per grapheme
// cluster, each with its run's style.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_term/style.hpp"
#include "kelvo_term/text.hpp"
#include "kelvo_tui/app/theme.hpp"
#include "kelvo_tui/app/timeline/hyperlinks.hpp"

namespace kelvo_tui::app::tool_timeline::markdown {

// One span per grapheme cluster.
using StyledChars = std::vector<kelvo_term::Span>;

// The graphemes of the runs, each with its run's style.
StyledChars styled_chars(const std::vector<kelvo_term::Span>& runs);
// Display columns of the sequence.
std::size_t styled_width(const StyledChars& chars);

enum class ColumnAlign : std::uint8_t { Left, Right, Center };

struct TakenTable {
  // Source lines the table used, at least 2; the caller resumes after them.
  std::size_t consumed = 0;
  std::vector<kelvo_term::Line> lines;
};

// The table that starts at lines[0], or nothing when none does (the caller
// then renders the line as ordinary text). Width 0 means no width limit.
// Colours come from the theme's `border` (rule and bars), `subtle` (stacked
// labels) and `accent` (links).
std::optional<TakenTable> take_markdown_table(std::span<const std::string_view> lines,
                                              const kelvo_term::Style& base, const Theme& theme,
                                              std::size_t width, timeline::LinkTargets& links);

// The trimmed cells of a table line ("|" inside inline code or escaped as
// "\|" stays in its cell; one leading and one trailing "|" are optional), or
// nothing for a line without "|" or without cells.
std::optional<std::vector<std::string>> split_table_cells(std::string_view line);

// One alignment per cell of a delimiter row ("---", ":--", "--:", ":-:"), or
// nothing when any cell is not one.
std::optional<std::vector<ColumnAlign>> separator_alignments(const std::vector<std::string>& cells);

// Lays out a parsed table; rows may have fewer or more cells than the header.
std::vector<kelvo_term::Line> render_markdown_table(const std::vector<std::string>& header,
                                                    const std::vector<ColumnAlign>& aligns,
                                                    const std::vector<std::vector<std::string>>& rows,
                                                    const kelvo_term::Style& base, const Theme& theme,
                                                    std::size_t width, timeline::LinkTargets& links);

// Narrows columns from their natural widths until they fit in `available`
// columns, never below their minimums; nothing when they cannot.
std::optional<std::vector<std::size_t>> fit_column_widths(const std::vector<std::size_t>& natural,
                                                          const std::vector<std::size_t>& minimum,
                                                          std::size_t available);

// Display width of the widest piece between single spaces.
std::size_t longest_word(const StyledChars& chars);

// Appends the lines of one grid row: each cell wrapped to its column, padded
// by its alignment (Left when `aligns` is short), columns joined by " │ ".
void push_wrapped_grid_row(std::vector<kelvo_term::Line>& out, const std::vector<StyledChars>& cells,
                           const std::vector<ColumnAlign>& aligns, const std::vector<std::size_t>& widths,
                           const kelvo_term::Style& cell_style, const Theme& theme);

// Appends a stacked field that does not fit on one line: the label wrapped
// to `width`, then the value wrapped to `width - indent`, each value line
// indented by `indent` spaces.
void stacked_field(std::vector<kelvo_term::Line>& out, const StyledChars& label, const StyledChars& value,
                   std::size_t width, std::size_t indent, const Theme& theme);

}  // namespace kelvo_tui::app::tool_timeline::markdown
