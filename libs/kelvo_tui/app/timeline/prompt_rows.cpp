/*
 * Lays a prompt out as a shaded block by moving a cursor through its text one wrapped row at a
 * time. The constructor walks the whole text once to count the rows and keep every 32nd cursor;
 * append_rows copies the nearest kept cursor, steps it silently to the wanted row and draws from
 * there. Both go through step, so counted and drawn rows agree as long as the same text is passed
 * again, since the object keeps its length but not its characters.
 */
#include "kelvo_tui/app/timeline/prompt_rows.hpp"

#include <algorithm>
#include <string>

#include "kelvo_base/text.hpp"
#include "kelvo_tui/app/frame/fg.hpp"
#include "kelvo_tui/app/timeline/render.hpp"
#include "kelvo_tui/app/timeline/text.hpp"

namespace kelvo_tui::app::timeline::render {

namespace {

using kelvo_term::Line;
using kelvo_term::Modifier;
using kelvo_term::Span;
using kelvo_term::Style;

constexpr std::string_view kFirstMarker = " ❯ ";
constexpr std::string_view kMarker = "   ";

// The next word (a run of characters that are not white space, as
// wrap_text splits them) of `text` from `i` on: false when none is left.
// `i` ends after the word.
bool next_word(std::string_view text, std::size_t& i, std::string_view& word) {
  // Sets `length` for any character, space or not, so both loops can advance by it. An invalid
  // byte counts as part of a word.
  const auto space_at = [&](std::size_t at, std::size_t& length) {
    const kelvo_base::Utf8Char c = kelvo_base::decode_utf8(text, at);
    length = c.length;
    return c.valid && kelvo_base::is_whitespace(c.value);
  };
  std::size_t length = 0;
  while (i < text.size() && space_at(i, length)) i += length;
  if (i >= text.size()) return false;
  const std::size_t begin = i;
  while (i < text.size() && !space_at(i, length)) i += length;
  word = text.substr(begin, i - begin);
  return true;
}

}  // namespace

PromptStyles prompt_styles(bool selected, const Theme& theme) {
  if (selected) {
    const Style selection =
        Style{}.with_fg(theme.selection_fg).with_bg(theme.selection_bg).add(Modifier::Bold);
    return {selection, selection};
  }
  return {fg(theme.text).with_bg(theme.user_message_bg),
          fg(theme.accent).with_bg(theme.user_message_bg).add(Modifier::Bold)};
}

PromptRows::PromptRows(std::string_view text, PromptStyles styles, std::uint16_t width)
    : styles_(styles), width_(width), text_bytes_(text.size()) {
  // The bar and the three-cell marker take four columns: a width of 80 leaves 76.
  const std::size_t columns = width < 4 ? 0 : width - 4u;
  wrap_ = columns == 0 ? 1 : columns;
  Cursor at;
  // The cursor starts out not done, so an empty text still gets one body row.
  while (!at.done) {
    if (body_rows_ % kStride == 0) starts_.push_back(at);
    step(text, at, nullptr);
    ++body_rows_;
  }
  starts_.shrink_to_fit();
}

void PromptRows::step(std::string_view text, Cursor& at, std::string* row) const {
  const auto next_piece = [&] {
    if (at.piece_end >= text.size()) {
      at.done = true;
      return;
    }
    // Steps over the line feed. A text that ends in one gets a last blank row: `pos` becomes the
    // text's size and the next step finds an empty piece.
    at.pos = at.piece_end + 1;
    at.piece_start = true;
    at.first_piece = false;
  };
  std::string_view marker = kMarker;
  if (at.piece_start) {
    at.piece_end = std::min(text.find('\n', at.pos), text.size());
    if (at.first_piece) marker = kFirstMarker;
  }
  // Words never run past the piece: it is decoded on its own, as wrap_text
  // decodes it.
  const std::string_view piece = text.substr(0, at.piece_end);
  std::size_t i = at.pos;
  std::string_view word;
  const bool blank = at.piece_start && kelvo_base::trim(piece.substr(std::min(at.pos, piece.size()))).empty();
  if (blank || !next_word(piece, i, word)) {
    // A blank piece is one row of its marker alone.
    if (row != nullptr) row->assign(marker);
    next_piece();
    return;
  }
  std::size_t cells = cell_len(word);
  if (row != nullptr) {
    row->assign(marker);
    row->append(word);
  }
  for (;;) {
    std::size_t after = i;
    if (!next_word(piece, after, word)) {
      next_piece();
      return;
    }
    const std::size_t n = cell_len(word);
    // The 1 is the joining space: with wrap_ at 10, words of 4 and 5 cells share a row, words of 4
    // and 6 do not. A first word wider than wrap_ has its row to itself.
    if (cells + 1 + n > wrap_) {
      // `word` is a view into `text`, so the pointer difference is its byte offset.
      at.pos = static_cast<std::size_t>(word.data() - text.data());
      at.piece_start = false;
      return;
    }
    if (row != nullptr) {
      row->push_back(' ');
      row->append(word);
    }
    cells += 1 + n;
    i = after;
  }
}

void PromptRows::push_edge(std::vector<Line>& out) const {
  blocks::push_timeline_block_row(out, {}, styles_.fill, styles_.bar, width_);
}

void PromptRows::append_rows(std::string_view text, std::size_t first, std::size_t last,
                             std::vector<Line>& out) const {
  last = std::min(last, rows());
  if (first >= last) return;
  std::size_t r = first;
  // Row 0 is the top edge, rows 1 to body_rows_ are text and the one after is the bottom edge.
  if (r == 0) {
    push_edge(out);
    ++r;
  }
  if (r < last && r <= body_rows_) {
    const std::size_t body = r - 1;
    Cursor at = starts_[body / kStride];
    // Row 71 is body row 70: the cursor kept for body row 64 is stepped 6 times.
    for (std::size_t k = body - body % kStride; k < body && !at.done; ++k) step(text, at, nullptr);
    const std::size_t cut = width_ == 0 ? 0 : width_ - 1u;
    std::string row;
    for (; r < last && r <= body_rows_; ++r) {
      // Done early only for another text of the same length: its rows are
      // blank rather than read past its end.
      if (at.done) {
        row.assign(kMarker);
      } else {
        step(text, at, &row);
      }
      blocks::push_timeline_block_row(out, {Span(blocks::truncate_end(row, cut), styles_.fill)}, styles_.fill,
                                      styles_.bar, width_);
    }
  }
  if (r < last) push_edge(out);
}

}  // namespace kelvo_tui::app::timeline::render
