// A prompt's shaded block laid out on demand. The block's rows are what
// render::blocks::push_user_block_lines draws, but only a row count and
// where every 32nd row starts are kept: a pasted prompt of ten thousand
// lines is held once, as its item's text, and each frame lays out just the
// rows it shows from the nearest kept start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "kelvo_term/style.hpp"
#include "kelvo_term/text.hpp"
#include "kelvo_tui/app/theme.hpp"

namespace kelvo_tui::app::timeline::render {

// The fill and bar styles of a prompt's block.
struct PromptStyles {
  kelvo_term::Style fill;
  kelvo_term::Style bar;
};
PromptStyles prompt_styles(bool selected, const Theme& theme);

class PromptRows {
 public:
  // Every kStride-th body row's start is kept.
  static constexpr std::size_t kStride = 32;

  // The block of `text` (not a "Likely entry points:" text, which is drawn
  // as a table) at `width` columns.
  PromptRows(std::string_view text, PromptStyles styles, std::uint16_t width);

  // The block's rows, its edge rows above and below the text included.
  std::size_t rows() const { return body_rows_ + 2; }
  // Whether `text` may be the one laid out (its length is): another text
  // must be laid out afresh.
  bool fits(std::string_view text) const { return text.size() == text_bytes_; }
  // The same block laid out afresh for another text.
  PromptRows relaid(std::string_view text) const { return PromptRows(text, styles_, width_); }
  // Appends rows [first, last) (cut to rows()) of the block of `text`, the
  // text it was laid out from, one line each.
  void append_rows(std::string_view text, std::size_t first, std::size_t last,
                   std::vector<kelvo_term::Line>& out) const;
  // The row starts kept: about rows() / kStride.
  std::size_t kept_starts() const { return starts_.size(); }

 private:
  // Where a body row starts: at a piece (the text between line feeds), or
  // at a word inside one after a wrap.
  struct Cursor {
    std::size_t pos = 0;
    std::size_t piece_end = 0;  // the line feed that ends the piece, or the text's end
    bool piece_start = true;
    bool first_piece = true;
    bool done = false;
  };
  // Lays out the row at `at` into `row` (when given, the marker and the
  // text as drawn before cutting) and moves `at` to the next row.
  void step(std::string_view text, Cursor& at, std::string* row) const;
  void push_edge(std::vector<kelvo_term::Line>& out) const;

  PromptStyles styles_;
  std::uint16_t width_ = 0;
  std::size_t wrap_ = 1;  // the text's columns
  std::size_t text_bytes_ = 0;
  std::size_t body_rows_ = 0;
  std::vector<Cursor> starts_;  // body rows 0, kStride, 2 * kStride, …
};

}  // namespace kelvo_tui::app::timeline::render
