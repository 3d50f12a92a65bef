/*
 * Draws a list in two stages: it first settles the caller's ListState against the current items
 * and the room inside the block, then paints rows from the resulting offset. The corrected
 * selection and offset stay in the state, so the next frame starts from them.
 */
#include "kelvo_term/widgets/list.hpp"

#include <algorithm>

namespace kelvo_term {

namespace {

// An item with no lines still takes a row, so that it can be selected.
std::size_t item_height(const Text& t) { return std::max<std::size_t>(t.height(), 1); }

}  // namespace

void List::render(Rect area, Buffer& buf, ListState& state) const {
  buf.set_style(area, style_);
  Rect inner = area;
  if (block_) {
    block_->render(area, buf);
    inner = block_->inner(area);
  }
  if (items_.empty()) {
    state.selected.reset();
    state.offset = 0;
    return;
  }
  // The empty case has returned above, so size() - 1 can't wrap. With 5 items, a selection of 7
  // becomes 4.
  if (state.selected && *state.selected >= items_.size()) state.selected = items_.size() - 1;
  state.offset = std::min(state.offset, items_.size() - 1);
  if (inner.empty()) return;

  const std::size_t height = inner.height;
  if (state.selected) {
    std::size_t sel = *state.selected;
    if (sel < state.offset) state.offset = sel;
    // Drop items from the top until the selected one ends inside the area.
    std::size_t rows = 0;
    // With one-row items, height 3, offset 0 and item 5 selected, rows starts at 6 and three items
    // are dropped, leaving offset 3.
    for (std::size_t i = state.offset; i <= sel; ++i) rows += item_height(items_[i]);
    while (state.offset < sel && rows > height) rows -= item_height(items_[state.offset++]);
  }
  // Pull earlier items in while everything from them on still fits.
  std::size_t tail = 0;
  for (std::size_t i = state.offset; i < items_.size() && tail <= height; ++i) tail += item_height(items_[i]);
  // With ten one-row items, height 4 and offset 8, tail goes from 2 to 4 and the offset to 6. The
  // selected item stays in view because everything from the offset on fits.
  while (state.offset > 0 && tail + item_height(items_[state.offset - 1]) <= height) {
    tail += item_height(items_[--state.offset]);
  }

  const std::size_t indent = state.selected ? std::min<std::size_t>(text_width(highlight_symbol_), inner.width) : 0;
  const Rect text_area{static_cast<std::uint16_t>(inner.x + indent), inner.y,
                       static_cast<std::uint16_t>(inner.width - indent), 1};
  std::uint16_t y = inner.y;
  const std::uint16_t bottom = inner.bottom();
  for (std::size_t i = state.offset; i < items_.size() && y < bottom; ++i) {
    const Text& item = items_[i];
    const bool selected = state.selected && *state.selected == i;
    const std::uint16_t item_top = y;
    for (std::size_t row = 0; row < item_height(item) && y < bottom; ++row, ++y) {
      if (selected && row == 0 && indent > 0) {
        buf.set_stringn(inner.x, y, highlight_symbol_, indent, highlight_style_);
      }
      // False for an item without lines, whose single row stays blank.
      if (row < item.lines.size()) {
        Rect r = text_area;
        r.y = y;
        detail::draw_line(item.lines[row], r, Alignment::Left, buf);
      }
    }
    // Comes after the text so that the highlight covers it, and spans only the rows drawn when the
    // bottom cuts the item short.
    if (selected) {
      buf.set_style(Rect{inner.x, item_top, inner.width, static_cast<std::uint16_t>(y - item_top)}, highlight_style_);
    }
  }
}

}  // namespace kelvo_term
