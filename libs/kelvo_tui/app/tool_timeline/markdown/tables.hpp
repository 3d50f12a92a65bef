// Pipe tables in assistant markdown. The message renderer offers each line
// outside fenced code to take_markdown_table; when a table starts there it
// comes back laid out for the timeline's width: a grid with column bars and a
// rule under the header when it fits (columns narrowed down to their longest
// word if need be), else one block of "label  value" fields per row. Cell
// text keeps its inline markdown through the renderer's inline renderer.
//
// Also here: the styled-grapheme sequence the renderer measures and wraps
// text in, and its helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_term/style.hpp"
#include "kelvo_term/text.hpp"

namespace kelvo_tui::app::tool_timeline::markdown {

// One grapheme cluster with its style.
struct StyledChar {
  std::string grapheme;
  kelvo_term::Style style;
  friend bool operator==(const StyledChar&, const StyledChar&) = default;
};
using StyledChars = std::vector<StyledChar>;

// One pair per grapheme cluster of the runs, each with its run's style.
StyledChars styled_chars(const std::vector<kelvo_term::Span>& runs);
// Display columns of the sequence.
std::size_t styled_width(const StyledChars& chars);
// Lines at most `width` columns wide (a lone grapheme wider than that gets a
// line of its own). Breaks after a single space where it can, dropping that
// space and the spaces that would begin the next line, else inside a word.
// At least one line; width 0 or an empty sequence gives the whole sequence.
std::vector<StyledChars> wrap_styled(const StyledChars& chars, std::size_t width);
// One run per stretch of equal style; none for an empty sequence.
std::vector<kelvo_term::Span> chars_to_spans(const StyledChars& chars);

enum class ColumnAlign : std::uint8_t { Left, Right, Center };

// The theme's colours that tables use, by stylesheet key; an unset colour
// leaves the text's own colour in place.
struct TableColors {
  std::optional<kelvo_term::Color> border;  // "border": rule and column bars
  std::optional<kelvo_term::Color> subtle;  // "subtle": stacked field labels
  std::optional<kelvo_term::Color> accent;  // "accent": link colour of cells
};

// Renders one piece of inline markdown (emphasis, code, links) in a base
// style, showing links in the link colour (the base foreground when none).
// With `record_links` it records their destinations with the message's link
// collector, which the callable carries. A table records each cell's links
// once, in reading order, and asks for a second rendering of the same text
// (a stacked form's labels) without recording.
using InlineRenderer =
    std::function<std::vector<kelvo_term::Span>(std::string_view text, const kelvo_term::Style& base,
                                                std::optional<kelvo_term::Color> link_color, bool record_links)>;

struct TakenTable {
  // Source lines the table used, at least 2; the caller resumes after them.
  std::size_t consumed = 0;
  std::vector<kelvo_term::Line> lines;
};

// The table that starts at lines[0], or nothing when none does (the caller
// then renders the line as ordinary text). Width 0 means no width limit.
std::optional<TakenTable> take_markdown_table(std::span<const std::string_view> lines,
                                              const kelvo_term::Style& base, const TableColors& colors,
                                              std::size_t width, const InlineRenderer& render_inline);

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
                                                    const kelvo_term::Style& base, const TableColors& colors,
                                                    std::size_t width, const InlineRenderer& render_inline);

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
                           const kelvo_term::Style& cell_style, const TableColors& colors);

// Appends a stacked field that does not fit on one line: the label wrapped
// to `width`, then the value wrapped to `width - indent`, each value line
// indented by `indent` spaces.
void stacked_field(std::vector<kelvo_term::Line>& out, const StyledChars& label, const StyledChars& value,
                   std::size_t width, std::size_t indent, const TableColors& colors);

}  // namespace kelvo_tui::app::tool_timeline::markdown
