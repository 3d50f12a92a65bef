/*
 * Turns Markdown text into styled terminal lines and wraps them to a width. append_markdown_from
 * walks the source lines and deals with fences, then tables, then all the rest, where line_of
 * splits off the marker, inline_spans_with_depth styles the text and push_wrapped breaks it into
 * rows through wrap_styled. Links are tagged in the caller's LinkTargets along the way, so the
 * output lines and that table grow together. The settled points handed back let a later call start
 * in the middle of a text that has only grown at its end. wrap_line uses the same wrapping for
 * plain strings.
 */
#include "kelvo_tui/app/timeline/markdown.hpp"

#include <array>
#include <span>
#include <string>

#include "kelvo_base/text.hpp"
#include "kelvo_tui/app/tool_timeline/markdown/tables.hpp"
#include "kelvo_tui/transcript/links.hpp"

namespace kelvo_tui::app::timeline::markdown {
namespace {

using kelvo_term::Color;
using kelvo_term::Line;
using kelvo_term::Modifier;
using kelvo_term::Span;
using kelvo_term::Style;
namespace links_scan = kelvo_tui::transcript::links;

// As the largest size_t, it also sorts after every real position, so the search for the nearest
// delimiter can compare with a plain `<`.
constexpr std::size_t kNone = std::string_view::npos;

struct Delimiter {
  std::string_view text;
  Modifier modifier;
};
// In order of precedence at one position.
constexpr std::array<Delimiter, 5> kDelimiters = {{
    {"**", Modifier::Bold},
    {"__", Modifier::Bold},
    {"`", Modifier::Bold},
    {"*", Modifier::Italic},
    {"_", Modifier::Italic},
}};

// Every byte of a multi-byte UTF-8 character is 0x80 or more, so accented and CJK letters count as
// word characters. The cast matters: where char is signed, those bytes would be negative and fail
// the last test.
bool is_word_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u >= 0x80;
}

// Whether the underscore run holding text[p] has word characters on both
// sides: "snake_case_name" and "a__b" are identifiers, and treating their
// underscores as emphasis would swallow them.
bool is_inside_word(std::string_view text, std::size_t p) {
  // Widens p to the whole run, so both underscores of "a__b" get the same answer. A run that
  // touches either end of the text is not inside a word.
  std::size_t b = p;
  while (b > 0 && text[b - 1] == '_') --b;
  std::size_t e = p;
  while (e < text.size() && text[e] == '_') ++e;
  return b > 0 && e < text.size() && is_word_byte(text[b - 1]) && is_word_byte(text[e]);
}

// Only underscores get the word test; a star or backtick counts wherever it stands. In "snake_case
// _x_" the underscore at 5 is passed over and 11 is returned.
std::size_t find_delimiter(std::string_view text, std::string_view d, std::size_t from) {
  for (std::size_t p = text.find(d, from); p != kNone; p = text.find(d, p + 1)) {
    if (d[0] != '_' || !is_inside_word(text, p)) return p;
  }
  return kNone;
}

bool same_color(const std::optional<Color>& a, const std::optional<Color>& b) {
  // Two unset colours are equal; an unset one never equals a set one, not even Reset.
  if (!a || !b) return a.has_value() == b.has_value();
  if (a->kind != b->kind) return false;
  switch (a->kind) {
    case Color::Kind::Reset:
      return true;
    case Color::Kind::Indexed:
      return a->index == b->index;
    case Color::Kind::Rgb:
      return a->r == b->r && a->g == b->g && a->b == b->b;
  }
  return false;
}

void append_inline(std::vector<Span>& spans, std::string_view text, const Style& base, const Theme& theme,
                   LinkTargets& links) {
  for (Span& s : inline_spans_with_depth(text, base, theme.accent, links, 0)) spans.push_back(std::move(s));
}

// The digits of a numbered item ("12. step"), or nothing.
std::optional<std::string_view> item_number(std::string_view s) {
  const std::size_t dot = s.find('.');
  // The dot must be followed by a space, which keeps "3.14" a paragraph; a dot in first place has
  // no digits before it.
  if (dot == kNone || dot == 0 || dot + 1 >= s.size() || s[dot + 1] != ' ') return std::nullopt;
  for (std::size_t i = 0; i < dot; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  }
  return s.substr(0, dot);
}

// Number of "#" of a heading ("## Title"), or 0.
std::size_t heading_level(std::string_view s) {
  const std::size_t n = s.find_first_not_of('#');
  // One to six "#" and then a space: "#tag", "####### x" and a line of nothing but "#" all give 0
  // and are not headings.
  if (n == 0 || n == kNone || n > 6 || s[n] != ' ') return 0;
  return n;
}

// A line's marker (list mark, quote bar; empty for a paragraph) and the
// text after it: wrapped rows repeat a quote's bar and hang under a list
// item's text.
struct MarkedLine {
  std::vector<Span> marker;
  std::vector<Span> body;
  bool quote = false;
};

// `s` must not be empty, since its front is read; the caller also strips the indentation, so
// nested list items come out flush left. The tests run in order and the first match wins. A line
// starting "**bold**" is no list item, because its second character is not a space.
MarkedLine line_of(std::string_view s, const Style& base, const Theme& theme, LinkTargets& links) {
  const Style subtle = Style{}.with_fg(theme.subtle);
  MarkedLine out;
  if (std::size_t level = heading_level(s)) {
    append_inline(out.body, kelvo_base::trim(s.substr(level + 1)), base.add(Modifier::Bold), theme, links);
  } else if (s.front() == '>') {
    out.marker.emplace_back("> ", subtle);
    out.quote = true;
    append_inline(out.body, kelvo_base::trim_start(s.substr(1)), base.add(Modifier::Italic), theme, links);
  } else if (s.size() > 1 && (s[0] == '-' || s[0] == '*' || s[0] == '+') && s[1] == ' ') {
    // All three list marks are shown as a dash.
    out.marker.emplace_back("- ", subtle);
    append_inline(out.body, kelvo_base::trim_start(s.substr(2)), base, theme, links);
  } else if (std::optional<std::string_view> digits = item_number(s)) {
    out.marker.emplace_back(std::string(*digits) + ". ", subtle);
    // Skips the digits, the dot and the space: 2 + 2 = 4 characters for "12. step".
    append_inline(out.body, kelvo_base::trim_start(s.substr(digits->size() + 2)), base, theme, links);
  } else {
    append_inline(out.body, s, base, theme, links);
  }
  return out;
}

// The pieces a row may break between: runs of text, each single space, and
// each wide character (CJK text has no spaces to break at).
std::vector<Span> wrap_pieces(const std::vector<Span>& spans) {
  // "ab  cd" gives "ab", " ", " ", "cd". Each space must be a piece of its own because wrap_styled
  // recognises a break by content equal to one space.
  std::vector<Span> pieces;
  std::vector<kelvo_term::detail::GraphemeInfo> graphemes;
  for (const Span& span : spans) {
    const std::string_view text = span.content;
    graphemes.clear();
    kelvo_term::detail::collect_graphemes(text, 0, graphemes);
    std::size_t word = kNone;
    // Closes the run of text begun at `word`, if there is one, just before `end`.
    const auto flush = [&](std::size_t end) {
      if (word != kNone && end > word) pieces.emplace_back(text.substr(word, end - word), span.style);
      word = kNone;
    };
    for (const auto& g : graphemes) {
      const std::string_view piece = text.substr(g.begin, g.end - g.begin);
      if (piece == " " || g.breakable) {
        flush(g.begin);
        pieces.emplace_back(piece, span.style);
      } else if (word == kNone) {
        word = g.begin;
      }
    }
    // A run never crosses spans, as a piece has one style: a word that is half bold becomes two
    // pieces.
    flush(text.size());
  }
  return pieces;
}

// `piece` cut between graphemes into parts of at most `width` cells (a
// grapheme wider than that is a part of its own), appended to `out`.
void push_cut_to_width(const Span& piece, std::size_t width, std::vector<Span>& out) {
  const std::string_view text = piece.content;
  std::vector<kelvo_term::detail::GraphemeInfo> graphemes;
  kelvo_term::detail::collect_graphemes(text, 0, graphemes);
  std::size_t begin = 0;
  std::size_t used = 0;
  for (const auto& g : graphemes) {
    // A part is closed only once it has some width, so a grapheme wider than `width` still goes
    // out and the loop moves on. With width 4, "abcdefghij" becomes "abcd", "efgh", "ij".
    if (used != 0 && used + g.width > width) {
      out.emplace_back(text.substr(begin, g.begin - begin), piece.style);
      begin = g.begin;
      used = 0;
    }
    used += g.width;
  }
  if (begin < text.size()) out.emplace_back(text.substr(begin), piece.style);
}

// The line wrapped at word boundaries into rows of at most `width` cells
// (a word wider than a row keeps a row of its own): the marker leads the
// first row, a quote's bar every row, spaces of its width the others.
void push_wrapped(std::vector<Line>& out, MarkedLine line, std::size_t width) {
  std::size_t marker_width = 0;
  for (const Span& span : line.marker) marker_width += span.width();
  // With one cell or less left beside the marker, wrapping is given up and the line stays one long
  // row; a width of 0 asks for the same. This also keeps the subtraction below from wrapping
  // around.
  if (width == 0 || width <= marker_width + 1) {
    for (Span& span : line.body) line.marker.push_back(std::move(span));
    out.emplace_back(std::move(line.marker));
    return;
  }
  std::size_t body_width = 0;
  for (const Span& span : line.body) body_width += span.width();
  if (body_width + marker_width <= width) {
    for (Span& span : line.body) line.marker.push_back(std::move(span));
    out.emplace_back(std::move(line.marker));
    return;
  }
  const auto rows = wrap_styled(wrap_pieces(line.body), width - marker_width);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    std::vector<Span> spans;
    if (r == 0 || line.quote) {
      // Copied, not moved, since a quote needs its bar again on the next row.
      spans = line.marker;
    } else if (marker_width != 0) {
      // With the marker "12. " the later rows start with 4 spaces and line up under the text.
      spans.emplace_back(std::string(marker_width, ' '));
    }
    for (Span& span : chars_to_spans(rows[r])) spans.push_back(std::move(span));
    out.emplace_back(std::move(spans));
  }
}

}  // namespace

bool same_style(const Style& a, const Style& b) {
  return a.add_modifier == b.add_modifier && a.sub_modifier == b.sub_modifier && same_color(a.fg, b.fg) &&
         same_color(a.bg, b.bg) && same_color(a.underline_color, b.underline_color);
}

std::vector<Line> markdown_with_links(std::string_view text, const Style& base, const Theme& theme,
                                      std::size_t width, LinkTargets& links) {
  std::vector<Line> out;
  // Starts at byte 0, outside a fence, and records no points.
  append_markdown_from(text, SettledPoint{0, 0, links.size(), false}, base, theme, width, links, out, nullptr);
  return out;
}

// `from.bytes` must be the start of a source line, as settle records it. Lines are only appended:
// neither `out` nor `links` is cut back here, so whatever they hold past the point must be gone
// before the call.
void append_markdown_from(std::string_view text, const SettledPoint& from, const Style& base, const Theme& theme,
                          std::size_t width, LinkTargets& links, std::vector<Line>& out,
                          std::vector<SettledPoint>* settled) {
  const std::size_t out_start = out.size();
  const std::vector<std::string_view> lines = kelvo_base::split_lines(text.substr(from.bytes));
  const Style subtle = Style{}.with_fg(theme.subtle);
  bool in_fence = from.in_fence;
  // After line j: the point past its line feed when `whole` says its lines
  // are final (a line with no feed yet may still grow).
  const auto settle = [&](std::size_t j, bool whole) {
    if (settled == nullptr || !whole) return;
    // The lines are views into `text`, so the pointer difference is an offset from the start of
    // the whole text, not from `from`. For "a\nb" the first line ends at 1 and its point is byte
    // 2; "b" has no feed and gets no point.
    std::size_t end = static_cast<std::size_t>(lines[j].data() - text.data()) + lines[j].size();
    if (end < text.size() && text[end] == '\r') ++end;  // split_lines drops it before a feed
    if (end >= text.size() || text[end] != '\n') return;
    settled->push_back(SettledPoint{end + 1, from.lines + (out.size() - out_start), links.size(), in_fence});
  };
  for (std::size_t j = 0; j < lines.size(); ++j) {
    const std::string_view t = kelvo_base::trim_end(lines[j]);
    const std::string_view s = kelvo_base::trim_start(t);
    if (s.starts_with("```") || s.starts_with("~~~")) {
      // Either kind of mark toggles the fence, and the line itself, with any language name, is not
      // shown. The toggle comes before settle so that the point holds the state the next line
      // starts in.
      in_fence = !in_fence;
      settle(j, true);
      continue;
    }
    if (in_fence) {
      // Code keeps its own indentation, is not searched for delimiters or links and is not
      // wrapped.
      out.emplace_back(std::vector<Span>{Span("    ", subtle), Span(t, base.add(Modifier::Bold))});
      settle(j, true);
      continue;
    }
    auto table = tool_timeline::markdown::take_markdown_table(std::span(lines).subspan(j), base, theme, width,
                                                              links);
    if (table) {
      for (Line& l : table->lines) out.push_back(std::move(l));
      // The loop's own increment adds the last one. No point is recorded after a table, because
      // the next line to arrive may be another of its rows.
      j += table->consumed - 1;
      continue;
    }
    if (s.empty()) {
      out.emplace_back();
    } else {
      push_wrapped(out, line_of(s, base, theme, links), width);
    }
    // A line with a pipe may still turn out to open a table once the line after it arrives, so it
    // is not final yet.
    settle(j, lines[j].find('|') == std::string_view::npos);
  }
  // Looks at the whole text, so a call with nothing left after `from` adds the blank line too. The
  // points were taken earlier and do not count it.
  if (text.ends_with('\n')) out.emplace_back();
}

// Repeatedly takes whichever comes first at or after `pos`, a delimiter or a link, and emits the
// plain text before it. In "a **b** c" the opening mark is at 2 and the closing one at 5, so "b"
// is bold and the scan goes on at 7. Text between delimiters is taken as it stands; only link
// labels are parsed again.
std::vector<Span> inline_spans_with_depth(std::string_view text, const Style& base, std::optional<Color> link_colour,
                                          LinkTargets& links, std::uint8_t depth) {
  std::vector<Span> out;
  // The next place of each delimiter and of the next link, at or after
  // `pos`; searched again only once `pos` has passed them, so a long line
  // is scanned a bounded number of times whatever it holds.
  std::array<std::size_t, kDelimiters.size()> next{};
  for (std::size_t i = 0; i < kDelimiters.size(); ++i) next[i] = find_delimiter(text, kDelimiters[i].text, 0);
  std::optional<std::size_t> next_link;
  bool link_searched = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t best = kNone;
    std::size_t which = 0;
    for (std::size_t i = 0; i < kDelimiters.size(); ++i) {
      if (next[i] != kNone && next[i] < pos) next[i] = find_delimiter(text, kDelimiters[i].text, pos);
      // The strict comparison leaves a tie to the earlier entry, so "**" is read as bold and not
      // as two single stars.
      if (next[i] < best) {
        best = next[i];
        which = i;
      }
    }
    // Once a search finds no link, next_link stays empty and the rest of the text is not searched
    // again.
    if (!link_searched || (next_link && *next_link < pos)) {
      std::optional<std::size_t> found = links_scan::find_link_start(text.substr(pos));
      next_link = found ? std::optional<std::size_t>(pos + *found) : std::nullopt;
      link_searched = true;
    }
    const bool at_link = next_link && *next_link < best;
    if (!at_link && best == kNone) {
      out.emplace_back(text.substr(pos), base);
      break;
    }
    const std::size_t at = at_link ? *next_link : best;
    if (at > pos) out.emplace_back(text.substr(pos, at - pos), base);

    if (at_link) {
      std::optional<links_scan::MarkdownLink> link = links_scan::parse_leading_markdown_link(text.substr(at));
      if (!link) {  // cannot happen: the finder only reports links the parser takes
        out.emplace_back(text.substr(at, 1), base);
        pos = at + 1;
        continue;
      }
      std::vector<Span> label;
      // The depth limit bounds the recursion on nested labels; past it the label is shown as plain
      // text. An empty label shows the destination instead.
      if (depth <= kMaxLinkDepth && !link->label.empty()) {
        label = inline_spans_with_depth(link->label, base, link_colour, links, static_cast<std::uint8_t>(depth + 1));
      } else {
        label.emplace_back(link->label.empty() ? link->destination : link->label, base);
      }
      // The link's tag travels in the underline colour. That is why same_style compares that
      // colour: without it, two touching links with different tags could be merged into one span.
      // A link nested in the label takes on the outer tag here.
      const std::optional<Color> tag = links.tag_url(link->destination, Style{}).underline_color;
      for (Span& s : label) {
        if (link_colour) s.style.fg = link_colour;
        if (tag) s.style.underline_color = tag;
        s.style = s.style.add(Modifier::Underlined);
        out.push_back(std::move(s));
      }
      pos = at + link->consumed;
      continue;
    }

    const Delimiter& d = kDelimiters[which];
    const std::size_t open_end = at + d.text.size();
    const std::size_t close = find_delimiter(text, d.text, open_end);
    // A delimiter that is never closed is ordinary text, and the scan goes on right after it.
    if (close == kNone) {
      out.emplace_back(d.text, base);
      pos = open_end;
      continue;
    }
    out.emplace_back(text.substr(open_end, close - open_end), base.add(d.modifier));
    pos = close + d.text.size();
  }
  return out;
}

// Fills rows greedily, and on overflow goes back to the last space. With width 4, "ab", " ", "cd"
// reaches 5 cells and becomes the rows "ab" and "cd".
std::vector<std::vector<Span>> wrap_styled(const std::vector<Span>& items, std::size_t width) {
  if (items.empty() || width == 0) return {items};
  std::vector<std::vector<Span>> rows;
  std::vector<Span> row;
  std::size_t row_width = 0;
  // Index just after the row's last single-space piece. (A value and a flag:
  // g++ 12 at -O3 wrongly reports an optional here as uninitialised.)
  std::size_t brk = 0;
  bool has_brk = false;
  for (const Span& item : items) {
    row.push_back(item);
    row_width += item.width();
    if (item.content == " ") {
      brk = row.size();
      has_brk = true;
    }
    // A single piece cannot be split, so a word wider than the row stays whole and sticks out.
    if (row_width <= width || row.size() < 2) continue;
    // When brk equals the row's size, the piece that overflowed is itself the space; the other
    // branch then ends the row before it.
    if (has_brk && brk < row.size()) {
      std::vector<Span> rest(row.begin() + static_cast<std::ptrdiff_t>(brk), row.end());
      row.resize(brk - 1);  // without the space at the break
      // A row that held only a leading space is dropped: " longword" at width 5 gives just
      // "longword".
      if (!row.empty()) rows.push_back(std::move(row));
      std::size_t lead = 0;
      while (lead < rest.size() && rest[lead].content == " ") ++lead;
      rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(lead));
      row = std::move(rest);
      row_width = 0;
      has_brk = false;
      for (std::size_t i = 0; i < row.size(); ++i) {
        row_width += row[i].width();
        if (row[i].content == " ") {
          brk = i + 1;
          has_brk = true;
        }
      }
    } else {
      // With no space to go back to, the break falls before the last piece. Three wide characters
      // of 2 cells at width 4 give a row of two and a row of one.
      Span last = std::move(row.back());
      row.pop_back();
      rows.push_back(std::move(row));
      row.clear();
      row_width = 0;
      has_brk = false;
      if (last.content != " ") {
        row_width = last.width();
        row.push_back(std::move(last));
      }
    }
  }
  // The row is empty when the last piece was a space dropped at a break; it must not add a blank
  // row.
  if (!row.empty() || rows.empty()) rows.push_back(std::move(row));
  return rows;
}

// Unlike wrap_styled alone, this cuts a word wider than the row, unless `keep_whole` is given and
// accepts it. With width 4 and no `keep_whole`, "ab abcdefghij" gives "ab", "abcd", "efgh", "ij".
std::vector<std::string> wrap_line(std::string_view line, std::size_t width, bool (*keep_whole)(std::string_view)) {
  if (width == 0) return {std::string(line)};
  std::vector<std::string> rows;
  std::vector<Span> pieces;
  const auto wrap_pending = [&] {
    for (const std::vector<Span>& row : wrap_styled(pieces, width)) {
      std::string text;
      for (const Span& span : row) text += span.content;
      rows.push_back(std::move(text));
    }
    pieces.clear();
  };
  bool after_kept = false;  // the spaces after a kept word end its row
  for (const Span& piece : wrap_pieces({Span(line)})) {
    if (after_kept && piece.content == " ") continue;
    after_kept = false;
    if (piece.width() <= width) {
      pieces.push_back(piece);
    } else if (keep_whole == nullptr || !keep_whole(piece.content)) {
      push_cut_to_width(piece, width, pieces);
    } else {
      std::string gap;
      while (!pieces.empty() && pieces.back().content == " ") {
        gap += ' ';
        pieces.pop_back();
      }
      if (pieces.empty()) {
        rows.push_back(gap + piece.content);  // leading blanks stay with it
      } else {
        // The pending pieces are wrapped first, because only then is the width of the last row
        // known. The kept word joins that row if at least one cell is left after the gap, and runs
        // past the width; otherwise it gets its own row and the gap is dropped.
        wrap_pending();
        if (kelvo_term::text_width(rows.back()) + gap.size() < width) {
          rows.back() += gap + piece.content;
        } else {
          rows.push_back(piece.content);
        }
      }
      after_kept = true;
    }
  }
  // An empty line still yields one empty row.
  if (!pieces.empty() || rows.empty()) wrap_pending();
  return rows;
}

// Joins the word-sized pieces back into one span for each stretch of equal style.
std::vector<Span> chars_to_spans(const std::vector<Span>& items) {
  std::vector<Span> out;
  for (const Span& item : items) {
    if (!out.empty() && same_style(out.back().style, item.style)) {
      out.back().content += item.content;
    } else {
      out.push_back(item);
    }
  }
  if (!out.empty() && out.back().content.empty()) out.pop_back();
  return out;
}

}  // namespace kelvo_tui::app::timeline::markdown
