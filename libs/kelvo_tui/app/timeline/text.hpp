// Pure text functions that timeline items are drawn with: folding long
// message bodies, word wrap, padding and ellipsis cuts, and the short forms
// of durations and token counts.
//
// Two cuts into lines are used. "Lines" cut at each line feed, drop a
// carriage return before it, and make no empty line after a final line feed
// (an empty text has none). "Pieces" cut at line feeds only: carriage
// returns stay, an empty text is one empty piece and a final line feed gives
// a last empty piece. Widths count either characters (scalar values) or
// terminal cells, as each function says.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo_tui::app::timeline::render {

struct FoldedBody {
  std::string body;
  std::size_t hidden_lines = 0;
  friend bool operator==(const FoldedBody&, const FoldedBody&) = default;
};

// Lines shown of a folded message body.
inline constexpr std::size_t kFoldedLines = 8;

// With `show_all`, or at most kFoldedLines lines, the text unchanged and no
// hidden lines; otherwise its first kFoldedLines lines joined by "\n" (no
// final line feed) and how many lines were left out.
FoldedBody fold_message_body(std::string_view text, bool show_all);

// The line feeds counted in a text that only grows, starting `from` bytes
// into the item's text: the first `bytes` bytes of it are counted.
struct LineTally {
  std::size_t from = 0;
  std::size_t bytes = 0;
  std::size_t feeds = 0;
};

// fold_message_body(text, false) for a text that starts `from` bytes into
// an item's text that only grows: the line feeds `tally` counted in calls
// before are not counted again. It starts afresh when `from` moved or the
// text is shorter than what it counted; between those, the text is the one
// counted before with more appended.
FoldedBody fold_growing_body(std::string_view text, std::size_t from, LineTally& tally);

// The last `count` lines of the text (all of them when there are fewer),
// as views into it.
std::vector<std::string_view> tail_lines(std::string_view text, std::size_t count);

// Greedy word wrap of each piece at `width` cells (at least 1). Words
// are split at white space and always joined by one space; an empty piece is
// one empty row, a piece of white space only gives no row, and a word
// longer than the width stands alone on a row of its own, unbroken.
std::vector<std::string> wrap_text(std::string_view text, std::size_t width);

// The text followed by spaces up to `width` cells; never shortened.
std::string pad_to_width(std::string_view text, std::uint16_t width);

// Cells a text takes on the terminal, as the functions above count them:
// rows are laid out and wrapped by cells, so a wide character counts two.
std::size_t cell_len(std::string_view text);
// Bytes of the longest prefix of whole graphemes at most `max_cells` wide.
std::size_t cell_prefix_bytes(std::string_view text, std::size_t max_cells);
// Where the longest suffix of whole graphemes at most `max_cells` wide
// starts (text.size() when none fits).
std::size_t cell_suffix_start(std::string_view text, std::size_t max_cells);

// Durations of the turn summary: "850ms", "2.5 sec", "42 sec",
// "5 min 3 sec", "2 hr 5 min". A negative duration counts as zero.
std::string format_duration(std::chrono::nanoseconds duration);

// Token counts: "999", "1.0K", "12K", "1.5M", "2B". Below ten units one
// decimal (the nearest tenth, halves up) unless the count is a whole unit;
// from ten units on, the remainder is cut off.
std::string format_compact_count(std::uint64_t count);

namespace blocks {

// At most `max_cells` cells: a longer text keeps the whole graphemes that
// fit in max_cells - 3 cells and "..."; below 4 only the dots that fit.
std::string truncate_end(std::string_view text, std::size_t max_cells);

}  // namespace blocks

namespace tools {

// At most `max_width` cells: a wider text is cut between graphemes where the
// kept part still fits in max_width - 3 cells, and "..." follows; below a
// width of 4 there is no room for anything, so the result is empty.
std::string truncate_argument(std::string text, std::size_t max_width);

// Elapsed time of a tool call: "3.4s" below ten seconds (tenths cut off),
// "42s" below a minute, then "2m" or "2m 5s". Negative counts as zero.
std::string format_tool_elapsed(std::chrono::nanoseconds elapsed);

}  // namespace tools

}  // namespace kelvo_tui::app::timeline::render
