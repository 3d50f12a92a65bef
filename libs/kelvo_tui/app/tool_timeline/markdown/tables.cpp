/*
 * Recognises a pipe table at the start of a run of lines and turns it into styled terminal lines.
 * take_markdown_table checks the header and delimiter rows, gathers body rows and hands the cells
 * to render_markdown_table. There the cells become sequences of styled graphemes, which are
 * measured to choose between a grid, a grid with narrowed columns and a stacked list of label and
 * value. Widths are counted in terminal columns, not bytes, and a width of 0 means no limit. Links
 * collect in a scratch table during layout and are renumbered into the message's table at the end,
 * so the layout must be finished first.
 */
#include "kelvo_tui/app/tool_timeline/markdown/tables.hpp"

#include <algorithm>
#include <numeric>

#include "kelvo_term/buffer.hpp"
#include "kelvo_tui/app/timeline/markdown.hpp"

namespace kelvo_tui::app::tool_timeline::markdown {
namespace {

using kelvo_term::Line;
using kelvo_term::Modifier;
using kelvo_term::Span;
using kelvo_term::Style;
using timeline::LinkTargets;
using timeline::markdown::chars_to_spans;
using timeline::markdown::wrap_styled;

// Counted in columns, not bytes. It must equal what push_wrapped_grid_row puts between two cells
// and the length of the joint in the rule, or the width sums in laid_out_table go wrong.
constexpr std::size_t kSeparatorWidth = 3;  // " │ "

// Length of the Unicode White_Space character at `i`, or 0. Only the
// characters of that property are decoded; anything else is "not space".
std::size_t white_space_at(std::string_view s, std::size_t i) {
  // Reading past the end gives 0, which matches no pattern below. A cut-off sequence is therefore
  // not space, and callers may pass an index equal to the size.
  auto byte = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  unsigned b0 = byte(0);
  if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) return 1;
  // These are U+0085 and U+00A0.
  if (b0 == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;
  if (b0 == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;  // U+1680
  if (b0 == 0xE2 && byte(1) == 0x80) {
    unsigned b2 = byte(2);
    // U+2000 to U+200A, U+2028, U+2029, U+202F
    if ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) return 3;
  }
  if (b0 == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;  // U+205F
  if (b0 == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Strips white space at both ends, including the multi-byte kinds. A text of white space alone
// gives an empty view, since the second loop stops at b.
std::string_view trim(std::string_view s) {
  std::size_t b = 0;
  while (std::size_t n = white_space_at(s, b)) b += n;
  std::size_t e = s.size();
  // A white-space character begins with an ASCII or lead byte, so trying
  // the three possible starts before `e` finds it without a false match.
  while (e > b) {
    std::size_t n = 0;
    for (std::size_t len = 1; len <= 3 && len <= e - b && n == 0; ++len) {
      if (white_space_at(s, e - len) == len) n = len;
    }
    if (n == 0) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

// Matches the plain space alone; a no-break space counts as part of a word in longest_word.
bool is_space(const Span& c) { return c.content == " "; }

std::size_t grapheme_columns(const Span& c) {
  return static_cast<std::size_t>(kelvo_term::grapheme_width(c.content));
}

Style border_style(const Theme& theme) { return Style{}.with_fg(theme.border); }

Style subtle_style(const Theme& theme) { return Style{}.with_fg(theme.subtle); }

// Cells are rendered, measured and often rendered again (the stacked form's
// labels) before the lines are final, so their links go to a scratch table
// first; adopt_links moves the ones the lines show into the message's.
std::vector<Span> render_inline(std::string_view text, const Style& style, const Theme& theme,
                                LinkTargets& scratch) {
  return timeline::markdown::inline_spans_with_depth(text, style, theme.accent, scratch, 0);
}

StyledChars render_cell(std::string_view text, const Style& style, const Theme& theme, LinkTargets& scratch) {
  return styled_chars(render_inline(text, style, theme, scratch));
}

// Re-tags the scratch links of `lines` with numbers of `links`, registering
// each target there once, in the order the lines show them.
void adopt_links(std::vector<Line>& lines, const LinkTargets& scratch, LinkTargets& links) {
  if (scratch.empty()) return;
  // A link can appear in several spans, for instance when its text wraps over two lines. seen
  // marks targets already registered; mapped can't show this itself, since an empty entry might
  // also be the outcome of tagging.
  std::vector<std::optional<kelvo_term::Color>> mapped(scratch.size());
  std::vector<bool> seen(scratch.size(), false);
  for (Line& line : lines) {
    for (Span& span : line.spans) {
      // The underline colour of a span carries its link number, so a span without one has no link.
      if (!span.style.underline_color) continue;
      std::optional<std::size_t> n = timeline::link_number(*span.style.underline_color);
      // Link numbers count from 1: number 1 stands for scratch[0]. Colours that are no link
      // number, or one beyond the table, are left alone.
      if (!n || *n > scratch.size()) continue;
      const std::size_t i = *n - 1;
      if (!seen[i]) {
        mapped[i] = links.tag_url(*scratch[i], Style{}).underline_color;
        seen[i] = true;
      }
      span.style.underline_color = mapped[i];
    }
  }
}

void append_spaces(StyledChars& out, std::size_t n, const Style& style) {
  for (std::size_t i = 0; i < n; ++i) out.emplace_back(" ", style);
}

// `body` holds the rendered cells of each row, one per header column.
std::vector<Line> stacked_form(const std::vector<std::string>& header,
                               const std::vector<std::vector<StyledChars>>& body, const Style& base,
                               const Theme& theme, std::size_t width, LinkTargets& scratch) {
  std::vector<Line> out;
  // With no rows there are no values to pair with the labels, so the header texts go on a single
  // bold line.
  if (body.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < header.size(); ++i) {
      if (i > 0) joined += "  ";
      joined += header[i];
    }
    out.emplace_back(render_inline(joined, base.add(Modifier::Bold), theme, scratch));
    return out;
  }
  // Narrow widths give up the indent to keep two columns for the value: width 4 indents by 2,
  // width 3 by 1 and width 2 by 0.
  const std::size_t indent = width >= 4 ? 2 : (width >= 2 ? width - 2 : 0);
  const Style label_style = subtle_style(theme).add(Modifier::Bold);
  // Labels are rendered once and reused for every row, so a link in a header repeats in the
  // output; adopt_links registers its target once.
  std::vector<StyledChars> labels;
  for (const std::string& h : header) labels.push_back(render_cell(h, label_style, theme, scratch));
  for (std::size_t r = 0; r < body.size(); ++r) {
    // An empty line separates the rows, with none before the first.
    if (r > 0) out.emplace_back();
    for (std::size_t c = 0; c < labels.size(); ++c) {
      const StyledChars& label = labels[c];
      const StyledChars& value = body[r][c];
      // Label, two spaces and value share a line if they fit. A label of 5 and a value of 10 need
      // 17 columns; at width 16 the value moves below the label.
      if (styled_width(label) + 2 + styled_width(value) <= width) {
        Line line(chars_to_spans(label));
        line.spans.emplace_back("  ", base);
        for (Span& s : chars_to_spans(value)) line.spans.push_back(std::move(s));
        out.push_back(std::move(line));
      } else {
        stacked_field(out, label, value, width, indent, theme);
      }
    }
  }
  return out;
}

// Tries the grid first and falls back to stacked_form when the columns can't be narrowed without
// breaking a word.
std::vector<Line> laid_out_table(const std::vector<std::string>& header, const std::vector<ColumnAlign>& aligns,
                                 const std::vector<std::vector<std::string>>& rows, const Style& base,
                                 const Theme& theme, std::size_t width, LinkTargets& scratch) {
  const std::size_t n = header.size();
  const Style header_style = base.add(Modifier::Bold);
  std::vector<StyledChars> header_cells;
  for (const std::string& h : header) header_cells.push_back(render_cell(h, header_style, theme, scratch));
  std::vector<std::vector<StyledChars>> body;
  for (const auto& row : rows) {
    std::vector<StyledChars>& cells = body.emplace_back();
    // Brings every row to n cells: short rows get empty ones and surplus cells are dropped. The
    // loops here and in stacked_form index the cells by column and rely on this.
    for (std::size_t i = 0; i < n; ++i) {
      cells.push_back(
          render_cell(i < row.size() ? std::string_view(row[i]) : std::string_view(), base, theme, scratch));
    }
  }
  // Starting at 1 keeps a column whose cells are all empty one column wide.
  std::vector<std::size_t> natural(n, 1);
  std::vector<std::size_t> minimum(n, 1);
  for (std::size_t i = 0; i < n; ++i) {
    // The natural width shows the widest cell on one line; the minimum is the longest word, below
    // which wrapping would have to split it.
    auto measure = [&](const StyledChars& cell) {
      natural[i] = std::max(natural[i], styled_width(cell));
      minimum[i] = std::max(minimum[i], longest_word(cell));
    };
    measure(header_cells[i]);
    for (const auto& cells : body) measure(cells[i]);
  }
  std::vector<std::size_t> widths = natural;
  if (width != 0) {
    // Three columns at width 40 spend 6 on separators, which leaves 34 for the cells.
    const std::size_t separators = kSeparatorWidth * (n == 0 ? 0 : n - 1);
    const std::size_t available = width > separators ? width - separators : 0;
    const std::size_t min_sum = std::accumulate(minimum.begin(), minimum.end(), std::size_t{0});
    const std::size_t natural_sum = std::accumulate(natural.begin(), natural.end(), std::size_t{0});
    if (min_sum > available) return stacked_form(header, body, base, theme, width, scratch);
    // Narrowing is needed only here; otherwise the natural widths stand and the table may be
    // narrower than width.
    if (natural_sum > available) {
      auto fitted = fit_column_widths(natural, minimum, available);
      if (!fitted) return stacked_form(header, body, base, theme, width, scratch);
      widths = std::move(*fitted);
    }
  }
  std::vector<Line> out;
  push_wrapped_grid_row(out, header_cells, aligns, widths, base, theme);
  // The joint is as wide as the separator between cells, so the crossings line up with the bars
  // above and below.
  std::string rule;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) rule += "─┼─";
    for (std::size_t k = 0; k < widths[i]; ++k) rule += "─";
  }
  out.emplace_back(std::move(rule), border_style(theme));
  for (const auto& cells : body) push_wrapped_grid_row(out, cells, aligns, widths, base, theme);
  return out;
}

}  // namespace

// Breaks runs into one span per grapheme, each with the style of its run. Measuring, wrapping and
// padding can then work on whole visible characters without losing style.
StyledChars styled_chars(const std::vector<Span>& runs) {
  StyledChars out;
  std::string g;
  for (const Span& run : runs) {
    kelvo_term::GraphemeCursor cursor(run.content);
    while (cursor.next(g)) out.emplace_back(g, run.style);
  }
  return out;
}

std::size_t styled_width(const StyledChars& chars) {
  std::size_t w = 0;
  for (const Span& c : chars) w += grapheme_columns(c);
  return w;
}

// Splits a row at pipes outside code spans. For example, | a | b\|c | yields an empty piece, a,
// b|c and another empty piece; dropping the outer two leaves a and b|c. A line without a pipe is
// no row.
std::optional<std::vector<std::string>> split_table_cells(std::string_view line) {
  if (line.find('|') == std::string_view::npos) return std::nullopt;
  std::vector<std::string> cells;
  std::string buf;
  bool in_code = false;
  auto end_cell = [&] {
    cells.emplace_back(trim(buf));
    buf.clear();
  };
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    // The backtick stays in the cell because the inline rendering later needs it to style the
    // code.
    if (c == '`') {
      in_code = !in_code;
      buf.push_back(c);
    } else if (c == '|' && !in_code) {
      end_cell();
    } else if (c == '\\' && !in_code) {
      // A backslash at the very end has nothing to escape and is kept; the test also guards the
      // look at the next character.
      if (i + 1 == line.size()) {
        buf.push_back(c);
      } else if (line[i + 1] == '|') {
        // The backslash is dropped here, so the cell shows a bare pipe.
        buf.push_back('|');
        ++i;
      } else {
        // The escaped character is kept as written and loses any meaning
        // (an escaped backtick opens no code span).
        buf.push_back(c);
        buf.push_back(line[++i]);
      }
    } else {
      buf.push_back(c);
    }
  }
  // The text after the last pipe is a cell too, so at least one exists when front is read below.
  end_cell();
  // Removes at most one empty cell at each edge, the ones that outer pipes produce. Further empty
  // cells are real: || a | keeps an empty first cell before a. A lone pipe ends up with no cells
  // and is no row.
  if (cells.front().empty()) cells.erase(cells.begin());
  if (!cells.empty() && cells.back().empty()) cells.pop_back();
  if (cells.empty()) return std::nullopt;
  return cells;
}

// Accepts a row whose cells are all dashes with optional colons at the ends; one other cell makes
// it no delimiter. :-: centres, -: aligns right, and both :- and - align left. A single dash is
// enough.
std::optional<std::vector<ColumnAlign>> separator_alignments(const std::vector<std::string>& cells) {
  std::vector<ColumnAlign> out;
  out.reserve(cells.size());
  for (const std::string& cell : cells) {
    std::string_view t = trim(cell);
    if (t.empty()) return std::nullopt;
    const bool starts = t.front() == ':';
    const bool ends = t.back() == ':';
    std::size_t b = t.find_first_not_of(':');
    // A cell of colons alone has no dashes and does not qualify.
    if (b == std::string_view::npos) return std::nullopt;
    std::size_t e = t.find_last_not_of(':');
    std::string_view dashes = t.substr(b, e - b + 1);
    if (dashes.find_first_not_of('-') != std::string_view::npos) return std::nullopt;
    out.push_back(starts && ends ? ColumnAlign::Center : ends ? ColumnAlign::Right : ColumnAlign::Left);
  }
  return out;
}

// Gives nothing unless the first two lines are a header and a delimiter with the same number of
// cells. Body rows may have any number, since the layout evens them out.
std::optional<TakenTable> take_markdown_table(std::span<const std::string_view> lines, const Style& base,
                                              const Theme& theme, std::size_t width, LinkTargets& links) {
  if (lines.size() < 2) return std::nullopt;
  auto header = split_table_cells(trim(lines[0]));
  if (!header) return std::nullopt;
  auto delimiter = split_table_cells(trim(lines[1]));
  if (!delimiter) return std::nullopt;
  auto aligns = separator_alignments(*delimiter);
  if (!aligns || aligns->size() != header->size()) return std::nullopt;
  std::vector<std::vector<std::string>> rows;
  for (std::size_t i = 2; i < lines.size(); ++i) {
    std::string_view line = trim(lines[i]);
    // A blank line or the start of a code fence ends the table, even if the fence line holds a
    // pipe.
    if (line.empty() || line.starts_with("```") || line.starts_with("~~~")) break;
    auto cells = split_table_cells(line);
    // A second delimiter-like row starts something else, never a body row.
    if (!cells || separator_alignments(*cells)) break;
    rows.push_back(std::move(*cells));
  }
  TakenTable out;
  // Counts the header, the delimiter and the rows taken, so three rows give 5. The line that ended
  // the table is not counted and remains for the caller.
  out.consumed = 2 + rows.size();
  out.lines = render_markdown_table(*header, *aligns, rows, base, theme, width, links);
  return out;
}

// links receives the targets that the final lines show, in that order; the extra rendering done
// for the stacked form does not add duplicates to it.
std::vector<Line> render_markdown_table(const std::vector<std::string>& header, const std::vector<ColumnAlign>& aligns,
                                        const std::vector<std::vector<std::string>>& rows, const Style& base,
                                        const Theme& theme, std::size_t width, LinkTargets& links) {
  LinkTargets scratch;
  std::vector<Line> out = laid_out_table(header, aligns, rows, base, theme, width, scratch);
  adopt_links(out, scratch, links);
  return out;
}

// Takes the excess from the columns in even shares, round by round, down to their minimums.
// Natural 20 and 10 with minimums 5 and 8 and 20 available have an excess of 10: the first round
// cuts 5 and 2, the second takes the last 3 from the first column, giving 12 and 8.
std::optional<std::vector<std::size_t>> fit_column_widths(const std::vector<std::size_t>& natural,
                                                          const std::vector<std::size_t>& minimum,
                                                          std::size_t available) {
  std::vector<std::size_t> widths = natural;
  const std::size_t total = std::accumulate(widths.begin(), widths.end(), std::size_t{0});
  if (total <= available) return widths;
  std::size_t excess = total - available;
  // A column without an entry in minimum may shrink to 0.
  auto min_of = [&](std::size_t i) { return i < minimum.size() ? minimum[i] : 0; };
  for (;;) {
    std::vector<std::size_t> shrinkable;
    for (std::size_t i = 0; i < widths.size(); ++i) {
      if (widths[i] > min_of(i)) shrinkable.push_back(i);
    }
    // All columns are at their minimum and there is still excess, so no fit exists.
    if (shrinkable.empty()) return std::nullopt;
    // The share is at least 1, so a round makes progress even when the excess is smaller than the
    // number of columns; the leftmost ones then give way first.
    const std::size_t step = std::max<std::size_t>(1, excess / shrinkable.size());
    bool cut_any = false;
    for (std::size_t i : shrinkable) {
      const std::size_t cut = std::min({step, widths[i] - min_of(i), excess});
      if (cut == 0) continue;
      widths[i] -= cut;
      excess -= cut;
      cut_any = true;
      if (excess == 0) return widths;
    }
    if (!cut_any) return std::nullopt;
  }
}

// Width of the longest stretch without a plain space, or 0 for an empty cell.
std::size_t longest_word(const StyledChars& chars) {
  std::size_t best = 0;
  std::size_t cur = 0;
  for (const Span& c : chars) {
    if (is_space(c)) {
      cur = 0;
    } else {
      cur += grapheme_columns(c);
      best = std::max(best, cur);
    }
  }
  return best;
}

void push_wrapped_grid_row(std::vector<Line>& out, const std::vector<StyledChars>& cells,
                           const std::vector<ColumnAlign>& aligns, const std::vector<std::size_t>& widths,
                           const Style& cell_style, const Theme& theme) {
  std::vector<std::vector<StyledChars>> wrapped;
  // Starts at 1 so that a row of empty cells still takes up a line.
  std::size_t height = 1;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    // A cell beyond the given widths keeps its own width, and the padding below uses the same
    // rule.
    const std::size_t w = i < widths.size() ? widths[i] : styled_width(cells[i]);
    wrapped.push_back(wrap_styled(cells[i], w));
    height = std::max(height, wrapped.back().size());
  }
  const Style bar = border_style(theme);
  for (std::size_t row = 0; row < height; ++row) {
    StyledChars line;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (i > 0) {
        line.emplace_back(" ", cell_style);
        line.emplace_back("│", bar);
        line.emplace_back(" ", cell_style);
      }
      static const StyledChars kEmpty;
      // Cells with fewer wrapped lines than the tallest one are filled with blanks, so the bars
      // run through the full height of the row.
      const StyledChars& part = row < wrapped[i].size() ? wrapped[i][row] : kEmpty;
      const std::size_t w = i < widths.size() ? widths[i] : styled_width(cells[i]);
      const std::size_t used = styled_width(part);
      const std::size_t pad = w > used ? w - used : 0;
      const ColumnAlign align = i < aligns.size() ? aligns[i] : ColumnAlign::Left;
      // When centring, an odd spare column goes to the right: 5 spare columns become 2 on the left
      // and 3 on the right.
      const std::size_t left = align == ColumnAlign::Right ? pad : align == ColumnAlign::Center ? pad / 2 : 0;
      append_spaces(line, left, cell_style);
      line.insert(line.end(), part.begin(), part.end());
      append_spaces(line, pad - left, cell_style);
    }
    out.emplace_back(chars_to_spans(line));
  }
}

// Puts the label on its own lines at full width and the value below it, indented; both wrap.
void stacked_field(std::vector<Line>& out, const StyledChars& label, const StyledChars& value, std::size_t width,
                   std::size_t indent, const Theme& theme) {
  for (const StyledChars& part : wrap_styled(label, width)) out.emplace_back(chars_to_spans(part));
  // At least one column is left for the value, even when the width is 0 or no larger than the
  // indent.
  const std::size_t value_width = std::max<std::size_t>(1, width > indent ? width - indent : 0);
  const Style indent_style = subtle_style(theme);
  for (const StyledChars& part : wrap_styled(value, value_width)) {
    Line line(std::vector<Span>{});
    if (indent > 0) line.spans.emplace_back(std::string(indent, ' '), indent_style);
    for (Span& s : chars_to_spans(part)) line.spans.push_back(std::move(s));
    out.push_back(std::move(line));
  }
}

}  // namespace kelvo_tui::app::tool_timeline::markdown
