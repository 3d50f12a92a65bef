// The markdown of assistant messages, drawn line by line without a document
// tree: fenced code, headings, block quotes, bullet and numbered items,
// pipe tables and paragraphs, and inside each line bold, italic, inline code
// and links. Every link's spans are underlined in the link colour and carry
// its target's number (LinkTargets) in their underline colour, so that the
// frame can turn them into hyperlinks and click areas.
//
// Also here: wrapping and merging of styled pieces, which the table
// renderer lays out its cells with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_term/style.hpp"
#include "kelvo_term/text.hpp"
#include "kelvo_tui/app/theme.hpp"
#include "kelvo_tui/app/timeline/hyperlinks.hpp"

namespace kelvo_tui::app::timeline::markdown {

// Link labels hold inline markdown of their own; it is parsed down to this
// depth and shown as plain text below it.
inline constexpr std::uint8_t kMaxLinkDepth = 3;

// The styled lines of a message, laid out in `width` cells (0: no limit):
// paragraphs, headings, quotes and list items wrap at word boundaries,
// tables fit; code lines are left whole (the layout cuts them).
// Links take the theme's `accent`, markers (code indent, quote bar, list
// marks) its `subtle`. A final line feed gives a final empty line; a fence
// left open turns the rest of the text into code.
std::vector<kelvo_term::Line> markdown_with_links(std::string_view text, const kelvo_term::Style& base,
                                                  const Theme& theme, std::size_t width, LinkTargets& links);

// A place where a message's layout can go on from: the text before `bytes`
// (0, or just after a line feed) gave the first `lines` lines and brought
// `links` to `links` targets, and no text after it can change those lines.
// That holds after a whole line in a code fence (or a fence's own line), and
// after a whole line outside one that holds no "|" (so that no table can
// take it, or the lines before it, as a row).
struct SettledPoint {
  std::size_t bytes = 0;
  std::size_t lines = 0;
  std::size_t links = 0;
  bool in_fence = false;
  friend bool operator==(const SettledPoint&, const SettledPoint&) = default;
};

// The lines markdown_with_links gives for `text` after the first
// `from.lines`, appended to `out`, laying out only the text from
// `from.bytes` on (`from` is a point an earlier layout of a text that began
// the same way reported). Each point passed on the way is appended to
// `settled` when given.
void append_markdown_from(std::string_view text, const SettledPoint& from, const kelvo_term::Style& base,
                          const Theme& theme, std::size_t width, LinkTargets& links, std::vector<kelvo_term::Line>& out,
                          std::vector<SettledPoint>* settled);

// The spans of one line of inline markdown. "**" "__" and "`" make bold,
// "*" and "_" italic (the earliest delimiter wins, "**" before "*" at one
// place); an unmatched delimiter shows as written. An underscore run inside
// a word ("snake_case") is text, not a delimiter. A markdown link shows its
// label (or its target when the label is empty) underlined, in
// `link_colour` when given; its target is registered when it qualifies.
// Callers pass depth 0.
std::vector<kelvo_term::Span> inline_spans_with_depth(std::string_view text, const kelvo_term::Style& base,
                                                      std::optional<kelvo_term::Color> link_colour,
                                                      LinkTargets& links, std::uint8_t depth);

// Rows of at most `width` cells where the pieces allow: a row breaks after
// its last single-space piece, dropping that space and the spaces that
// would start the next row, else before the piece that overflows; a lone
// piece wider than `width` keeps its row. No pieces or width 0 give one row
// of everything.
std::vector<std::vector<kelvo_term::Span>> wrap_styled(const std::vector<kelvo_term::Span>& items,
                                                       std::size_t width);

// One line of plain text in rows of at most `width` cells, broken where a
// paragraph breaks (at single spaces, around wide characters); a word wider
// than a row is cut between graphemes, so every row fits unless one
// grapheme alone is wider. The spaces at a break are dropped. An empty line
// is one empty row; width 0 leaves the line whole.
//
// A word wider than a row that `keep_whole` accepts is not cut: it goes on
// the row of the words before it (after its spaces, when they leave a cell
// for it), else on a row of its own, and that row is wider than `width`;
// the words after it start a new row. Whoever draws the row lets it run on
// at the left edge, so that a copy of the rows has no indent inside it.
std::vector<std::string> wrap_line(std::string_view line, std::size_t width,
                                   bool (*keep_whole)(std::string_view word) = nullptr);

// Adjacent spans of equal style merged into one; an empty last run dropped.
std::vector<kelvo_term::Span> chars_to_spans(const std::vector<kelvo_term::Span>& items);

// Whether two styles draw the same (colours compared by what they mean).
bool same_style(const kelvo_term::Style& a, const kelvo_term::Style& b);

}  // namespace kelvo_tui::app::timeline::markdown
