// Small text functions of the frame: lines with a gap, cut texts, and text
// from the model or the server made safe to draw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_term/buffer.hpp"
#include "kelvo_term/text.hpp"

namespace kelvo_tui::app::frame {

// `left`, at least one blank styled `gap_style`, then `right` ending at
// `width`; lengths count cells, so that wide characters on the left do not
// push `right` past the edge. What passes `width` is the drawing's to clip.
kelvo_term::Line line_with_gap(std::vector<kelvo_term::Span> left, std::vector<kelvo_term::Span> right,
                               std::uint16_t width, kelvo_term::Style gap_style);

// The whole graphemes that fit in `max_cells` cells, followed by "..." when
// anything was cut (so the result may take max_cells + 3 cells).
std::string truncate(std::string_view text, std::size_t max_cells);
// At most `max_cells` cells, "..." included when anything was cut (only dots
// below 4 cells); whole graphemes only.
std::string fit_cells(std::string_view text, std::size_t max_cells);
// The text followed by spaces up to `width` cells; never shortened.
std::string pad_cells(std::string text, std::size_t width);

// Text that a model, a tool or the server chose (tool names, reasons,
// questions, options, queued prompts) with every C0 and C1 control and DEL
// removed, so that none of it reaches the terminal as a control. Tabs and
// line breaks become one blank each, unless `keep_line_feeds` keeps "\n"
// for text that is split into rows afterwards.
std::string display_safe(std::string_view text, bool keep_line_feeds = false);

// What an approval lets run (a command, a session's input, its folder and
// files) before display_safe: each control but line feed, tab and the CR of
// a CRLF becomes U+FFFD. Dropped, a backspace in a session's input would
// show "rm -rf keep/file.bak" for what erases to "rm -rf keep". So does
// each bidirectional mark, embedding, override and isolate, with which a
// terminal or the desktop would show the text in another order than the
// shell or the file holds it.
std::string controls_shown(std::string_view text);

// Only the bidirectional marks of `text` become U+FFFD: for the change an
// approval shows, whose other characters display_safe already handles.
std::string direction_marks_shown(std::string_view text);

// Draws each line cut into rows of exactly the area's width (the row count
// the timeline's layout assumes), the first `skip` rows left out.
void draw_wrapped_rows(const std::vector<kelvo_term::Line>& lines, kelvo_term::Rect area, std::size_t skip,
                       kelvo_term::Buffer& buf);

}  // namespace kelvo_tui::app::frame
