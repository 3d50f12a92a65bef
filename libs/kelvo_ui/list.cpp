/*
 * Works out which rows of a scrolling list fall inside a viewport, in two forms. When rows share
 * one height, everything is arithmetic on a pixel offset that is clamped each time it is set. When
 * heights differ, the position is an item plus an offset into it: relative and by-item scroll
 * requests are only recorded, and layout() applies them once a measuring callback is at hand,
 * caching the heights it obtains. Between layouts, queries count unmeasured rows at an estimate,
 * so totals can shift as rows get measured.
 */
#include "kelvo_ui/list.hpp"

#include <algorithm>
#include <cmath>

namespace kelvo_ui {

// ---- UniformListState ------------------------------------------------------

void UniformListState::set_metrics(std::size_t item_count, float item_height, float viewport_height) {
  count_ = item_count;
  item_height_ = std::max(0.0f, item_height);
  viewport_ = std::max(0.0f, viewport_height);
  // Must follow the three assignments above, because the target offset is computed and clamped
  // from them.
  apply_pending();
  set_offset(offset_);  // the list may have shrunk under the offset
}

float UniformListState::max_offset() const {
  return std::max(0.0f, static_cast<float>(count_) * item_height_ - viewport_);
}

void UniformListState::set_offset(float offset) { offset_ = std::clamp(offset, 0.0f, max_offset()); }

void UniformListState::scroll_by(float delta) { set_offset(offset_ + delta); }

// A later request replaces an earlier one. If the list is still empty, the request stays pending
// until set_metrics() brings rows.
void UniformListState::scroll_to_item(std::size_t index, ScrollStrategy strategy) {
  pending_ = {index, strategy};
  if (item_height_ > 0 && viewport_ > 0) apply_pending();
}

void UniformListState::apply_pending() {
  if (!pending_ || item_height_ <= 0 || count_ == 0) return;
  auto [index, strategy] = *pending_;
  pending_.reset();
  // An index past the end lands on the last row; count_ is nonzero here, so the subtraction cannot
  // wrap.
  index = std::min(index, count_ - 1);
  float top = static_cast<float>(index) * item_height_;
  float bottom = top + item_height_;
  switch (strategy) {
    case ScrollStrategy::Top: set_offset(top); break;
    case ScrollStrategy::Bottom: set_offset(bottom - viewport_); break;
    // With rows of 20 and a viewport of 100, row 10 has top 200 and the offset becomes 200 - 40 =
    // 160, leaving 40 pixels on either side of the row.
    case ScrollStrategy::Center: set_offset(top - (viewport_ - item_height_) / 2); break;
    // Moves as little as possible: a row already shown whole leaves the offset alone.
    case ScrollStrategy::Nearest:
      if (top < offset_) {
        set_offset(top);
      } else if (bottom > offset_ + viewport_) {
        set_offset(bottom - viewport_);
      }
      break;
  }
}

Range UniformListState::visible_range() const {
  if (count_ == 0 || item_height_ <= 0) return {};
  // The range excludes its end. With rows of 20, offset 30 and viewport 50, first is floor(1.5) =
  // 1 and last is ceil(4.0) = 4, so rows 1 to 3 are drawn.
  auto first = static_cast<std::size_t>(std::floor(offset_ / item_height_));
  auto last = static_cast<std::size_t>(std::ceil((offset_ + viewport_) / item_height_));
  // Capping first at count_ also keeps the bounds of the clamp below in order, which std::clamp
  // requires.
  first = std::min(first, count_);
  last = std::clamp(last, first, count_);
  return {first, last};
}

float UniformListState::item_top(std::size_t index) const {
  return static_cast<float>(index) * item_height_ - offset_;
}

// ---- ListState -------------------------------------------------------------

ListState::ListState(std::size_t item_count, float estimated_height)
    : heights_(item_count), estimate_(estimated_height) {}

void ListState::splice(std::size_t start, std::size_t old_count, std::size_t new_count) {
  start = std::min(start, heights_.size());
  old_count = std::min(old_count, heights_.size() - start);
  auto first = heights_.begin() + static_cast<std::ptrdiff_t>(start);
  heights_.erase(first, first + static_cast<std::ptrdiff_t>(old_count));
  heights_.insert(heights_.begin() + static_cast<std::ptrdiff_t>(start), new_count, std::nullopt);
  // Keep the row at the top of the viewport where it was.
  if (position_.item >= start + old_count) {
    // With the position at item 10, replacing 3 rows at index 2 by 5 gives 10 - 3 + 5 = 12, the
    // same row under its new index.
    position_.item = position_.item - old_count + new_count;
  } else if (position_.item >= start) {
    // The top row itself was replaced, so its pixel offset means nothing any more; start at the
    // first new row.
    position_ = {start, 0};
  }
  if (heights_.empty()) {
    position_ = {};
  } else if (position_.item >= heights_.size()) {
    position_ = {heights_.size() - 1, 0};
  }
}

void ListState::reset(std::size_t item_count) {
  heights_.assign(item_count, std::nullopt);
  position_ = {};
  pending_.reset();
  pending_delta_.reset();
}

void ListState::remeasure(std::size_t index) {
  if (index < heights_.size()) heights_[index].reset();
}

void ListState::remeasure_all() { std::fill(heights_.begin(), heights_.end(), std::nullopt); }

void ListState::scroll_to(Position p) {
  pending_.reset();
  pending_delta_.reset();
  // Stored without a bounds check; layout() moves an item past the end to the last row.
  position_ = p;
  follow_tail_ = false;
}

void ListState::scroll_to_item(std::size_t index, ScrollStrategy strategy) {
  pending_ = {index, strategy};
  pending_delta_.reset();
  follow_tail_ = false;
}

// Deltas add up until the next layout(), which applies them after any pending item request. Only
// upward movement stops following the tail.
void ListState::scroll_by(float delta) {
  pending_delta_ = pending_delta_.value_or(0.0f) + delta;
  if (delta < 0) follow_tail_ = false;
}

float ListState::scroll_top() const {
  float top = position_.offset;
  for (std::size_t i = 0; i < position_.item && i < heights_.size(); ++i) top += height_of(i);
  return top;
}

float ListState::content_height() const {
  float h = 0;
  for (std::size_t i = 0; i < heights_.size(); ++i) h += height_of(i);
  return h;
}

float ListState::max_scroll() const { return std::max(0.0f, content_height() - viewport_); }

void ListState::scroll_to_offset(float top) {
  top = std::clamp(top, 0.0f, max_scroll());
  Position p;
  // With rows of 30, a top of 70 becomes item 2, offset 10. The loop stops at the last row, which
  // keeps whatever remains.
  while (p.item + 1 < heights_.size() && top >= height_of(p.item)) {
    top -= height_of(p.item);
    ++p.item;
  }
  p.offset = top;
  scroll_to(p);
}

bool ListState::at_tail() const {
  if (heights_.empty()) return true;
  float below = -position_.offset;
  for (std::size_t i = position_.item; i < heights_.size(); ++i) {
    below += height_of(i);
    if (below > viewport_ + 0.5f) return false;
  }
  return true;
}

std::vector<ListState::Visible> ListState::layout(float viewport_height, const MeasureRow& measure) {
  viewport_ = std::max(0.0f, viewport_height);
  const std::size_t n = heights_.size();
  std::vector<Visible> out;
  if (n == 0) {
    position_ = {};
    return out;
  }
  auto h = [&](std::size_t i) {
    // Each row is measured once and then served from the cache until its height is reset.
    if (!heights_[i]) heights_[i] = std::max(0.0f, measure(i));
    return *heights_[i];
  };
  // Moves the position by delta pixels, measuring the rows it crosses.
  auto move = [&](float delta) {
    position_.offset += delta;
    // Moving up adds the height of each row entered: from item 5, offset 10, a delta of -50 over
    // rows of 30 gives -40, then -10 at item 4, then 20 at item 3.
    while (position_.offset < 0 && position_.item > 0) {
      --position_.item;
      position_.offset += h(position_.item);
    }
    if (position_.offset < 0) position_.offset = 0;
    while (position_.item + 1 < n && position_.offset >= h(position_.item)) {
      position_.offset -= h(position_.item);
      ++position_.item;
    }
  };
  // Height from the position to the end, measured until it covers `limit`.
  auto below = [&](float limit) {
    float s = -position_.offset;
    for (std::size_t i = position_.item; i < n && s < limit; ++i) s += h(i);
    return s;
  };

  if (position_.item >= n) position_ = {n - 1, 0};
  if (follow_tail_) {
    // Starts at the bottom edge of the last row and backs up one viewport, so only the rows near
    // the end get measured.
    position_ = {n - 1, h(n - 1)};
    move(-viewport_);
  } else if (pending_) {
    auto [index, strategy] = *pending_;
    pending_.reset();
    index = std::min(index, n - 1);
    float row = h(index);
    if (strategy == ScrollStrategy::Nearest) {
      // Keep the position when the row is shown whole already.
      if (index < position_.item || (index == position_.item && position_.offset > 0)) {
        strategy = ScrollStrategy::Top;
      } else {
        float top = -position_.offset;
        // Stops as soon as the running top passes the viewport, so a distant target does not force
        // measuring every row in between.
        for (std::size_t i = position_.item; i < index && top <= viewport_; ++i) top += h(i);
        if (top + row > viewport_) strategy = ScrollStrategy::Bottom;
      }
    }
    if (strategy != ScrollStrategy::Nearest) position_ = {index, 0};
    if (strategy == ScrollStrategy::Bottom) {
      // With a row of 30 and a viewport of 100 this moves up 70, so the row spans 70 to 100.
      move(row - viewport_);
    } else if (strategy == ScrollStrategy::Center) {
      move((row - viewport_) / 2);
    }
  }
  if (pending_delta_) {
    move(*pending_delta_);
    pending_delta_.reset();
  }
  // Never leave empty space below the last row while there is content above.
  float covered = below(viewport_);
  // Moves up by the size of the gap. Content shorter than the viewport stops at the top of row 0,
  // and the gap stays below it.
  if (covered < viewport_) move(covered - viewport_);

  float top = -position_.offset;
  for (std::size_t i = position_.item; i < n && top < viewport_; ++i) {
    float hi = h(i);
    out.push_back({i, top, hi});
    top += hi;
  }
  return out;
}


}  // namespace kelvo_ui
