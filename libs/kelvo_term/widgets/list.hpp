// A vertical list of items, each a Text of one or more rows, with one item
// optionally selected. The selection lives in a ListState that the caller
// keeps between frames; drawing scrolls it so that the selected item shows.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_term/buffer.hpp"
#include "kelvo_term/text.hpp"
#include "kelvo_term/widgets/block.hpp"

namespace kelvo_term {

struct ListState {
  std::optional<std::size_t> selected;
  // The first item drawn.
  std::size_t offset = 0;

  // Selects an item, or nothing (which also scrolls back to the top).
  void select(std::optional<std::size_t> index) {
    selected = index;
    if (!index) offset = 0;
  }
};

class List {
 public:
  explicit List(std::vector<Text> items) : items_(std::move(items)) {}

  List& block(Block b) {
    block_ = std::move(b);
    return *this;
  }
  // Patched onto the whole area.
  List& style(Style s) {
    style_ = s;
    return *this;
  }
  // Patched onto the rows of the selected item.
  List& highlight_style(Style s) {
    highlight_style_ = s;
    return *this;
  }
  // Drawn before the selected item's first row; while an item is selected,
  // the others are indented by as many columns.
  List& highlight_symbol(std::string symbol) {
    highlight_symbol_ = std::move(symbol);
    return *this;
  }

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

  // Draws the items from state.offset, first bringing a selection past the
  // end back to the last item and moving the offset so that the selected
  // item shows (its top rows, when it is taller than the area) and, when
  // the list ends above the area's bottom, so that earlier items fill it.
  void render(Rect area, Buffer& buf, ListState& state) const;

 private:
  std::vector<Text> items_;
  std::optional<Block> block_;
  Style style_;
  Style highlight_style_;
  std::string highlight_symbol_;
};

}  // namespace kelvo_term
