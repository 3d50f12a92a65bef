#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "kelvo_ui/text_input.hpp"

namespace kelvo_ui {

enum class ScrollStrategy : std::uint8_t { Top, Center, Bottom, Nearest };

// Window of a list whose rows share one height: which rows to draw for a
// viewport and how to scroll an item into view. Kept across frames by the
// owner (a uniform-list scroll handle).
class UniformListState {
 public:
  void set_metrics(std::size_t item_count, float item_height, float viewport_height);
  std::size_t item_count() const { return count_; }
  float item_height() const { return item_height_; }
  float viewport_height() const { return viewport_; }
  float offset() const { return offset_; }
  float max_offset() const;
  // Moves by delta pixels, clamped to the content.
  void scroll_by(float delta);
  void set_offset(float offset);
  // Remembered until the metrics are known, then applied.
  void scroll_to_item(std::size_t index, ScrollStrategy strategy = ScrollStrategy::Nearest);
  // Rows that intersect the viewport (empty for an empty list).
  Range visible_range() const;
  // Top of row i relative to the viewport's top.
  float item_top(std::size_t index) const;

 private:
  void apply_pending();
  std::size_t count_ = 0;
  float item_height_ = 0;
  float viewport_ = 0;
  float offset_ = 0;
  std::optional<std::pair<std::size_t, ScrollStrategy>> pending_;
};

// Window of a list of rows measured one by one (the transcript): heights
// are measured as rows come into view and kept until the row is remeasured
// or spliced; the position is an item and an offset into it, so that rows
// measured above the viewport do not make it jump. Follows its tail when
// asked to (a growing transcript stays at its end).
class ListState {
 public:
  // Measures row i at the list's width.
  using MeasureRow = std::function<float(std::size_t index)>;

  explicit ListState(std::size_t item_count = 0, float estimated_height = 30);
  std::size_t item_count() const { return heights_.size(); }

  // Replaces old_count rows at start with new_count unmeasured rows.
  void splice(std::size_t start, std::size_t old_count, std::size_t new_count);
  void reset(std::size_t item_count);
  void remeasure(std::size_t index);
  void remeasure_all();

  void set_follow_tail(bool follow) { follow_tail_ = follow; }
  bool follow_tail() const { return follow_tail_; }
  bool at_tail() const;

  struct Position {
    std::size_t item = 0;
    float offset = 0;  // pixels into that item
    friend bool operator==(const Position&, const Position&) = default;
  };
  Position position() const { return position_; }
  void scroll_to(Position p);
  void scroll_to_item(std::size_t index, ScrollStrategy strategy = ScrollStrategy::Top);
  void scroll_by(float delta);

  // One frame: measures what the viewport needs, settles the position and
  // returns the rows to draw with their tops relative to the viewport.
  struct Visible {
    std::size_t index;
    float top;
    float height;
  };
  std::vector<Visible> layout(float viewport_height, const MeasureRow& measure);

  float scroll_top() const;     // pixels above the viewport
  float content_height() const;  // measured rows plus estimates for the rest
  float viewport_height() const { return viewport_; }
  // How far the content scrolls: its height less the viewport, at least 0.
  float max_scroll() const;
  // Scrolls so that `top` pixels of content lie above the viewport (stops
  // following the tail); rows not yet measured count at their estimate.
  void scroll_to_offset(float top);
  void set_estimated_height(float h) { estimate_ = h; }

 private:
  float height_of(std::size_t i) const { return heights_[i] ? *heights_[i] : estimate_; }

  std::vector<std::optional<float>> heights_;
  float estimate_;
  Position position_;
  float viewport_ = 0;
  bool follow_tail_ = false;
  std::optional<std::pair<std::size_t, ScrollStrategy>> pending_;
  std::optional<float> pending_delta_;
};

}  // namespace kelvo_ui
