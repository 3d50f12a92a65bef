// A project's pane tree: each leaf shows one tab, each pair splits its
// rectangle in two at a stored fraction. Placement, drag-resize and the
// renumbering used by the saved session live here; drawing does not.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_base/json_record.hpp"

namespace kelvo_desktop::model {

// Right: side by side (first on the left); Down: stacked (first on top).
// Each also names the axis it splits (Right = width, Down = height).
enum class Split : std::uint8_t { Right, Down };

constexpr float kDividerThickness = 7.0F;
constexpr float kMinPaneWidth = 320.0F;
constexpr float kMinPaneHeight = 220.0F;

struct Rect {
  float x = 0;
  float y = 0;
  float w = 0;
  float h = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct PlacedPane {
  std::uint64_t id = 0;
  Rect rect;
};

// A divider: the path from the root to its split (false = first child).
struct PlacedDivider {
  std::vector<bool> path;
  Rect rect;
  Split direction = Split::Right;
};

class Layout {
 public:
  // A single leaf.
  explicit Layout(std::uint64_t id = 0) : id_(id) {}
  static Layout pair(Split direction, float fraction, Layout first, Layout second);

  Layout(const Layout& other);
  Layout& operator=(const Layout& other);
  Layout(Layout&&) noexcept = default;
  Layout& operator=(Layout&&) noexcept = default;

  bool is_leaf() const noexcept { return !children_; }
  std::uint64_t leaf_id() const noexcept { return id_; }
  Split direction() const noexcept { return direction_; }
  float fraction() const noexcept { return fraction_; }
  const Layout& first() const;
  const Layout& second() const;

  // Turns the leaf `target` into a pair (fraction 0.5) of it and a new leaf
  // `new_id`; nothing when `new_id` is present already or `target` is not.
  void split(std::uint64_t target, std::uint64_t new_id, Split direction);
  // Removes the leaf `id`: whether it was removed and the pane that lay next
  // to it (which should take the focus). A single leaf is never removed.
  std::pair<bool, std::optional<std::uint64_t>> remove(std::uint64_t id);
  // The leaf `old_id` becomes `new_id`; nothing when `new_id` is present
  // already or `old_id` is not.
  void replace(std::uint64_t old_id, std::uint64_t new_id);
  bool contains(std::uint64_t id) const;
  std::vector<std::uint64_t> ids() const;
  // The least length the subtree takes along the axis.
  float minimum(Split axis) const;
  void place(Rect area, std::vector<bool>& path, std::vector<PlacedPane>& panes,
             std::vector<PlacedDivider>& dividers) const;
  // Moves the divider of the split at `path` so that its centre follows the
  // pointer; positions are relative to the placed area's origin.
  void resize(const std::vector<bool>& path, float px, float py, float width, float height);
  // Renumbers leaves; a dropped leaf collapses its split, none when every
  // leaf is dropped.
  std::optional<Layout> map_leaves(const std::function<std::optional<std::uint64_t>(std::uint64_t)>& f) const;

  friend bool operator==(const Layout& a, const Layout& b);

 private:
  struct Children;
  std::uint64_t id_ = 0;
  Split direction_ = Split::Right;
  float fraction_ = 0.5F;
  std::unique_ptr<Children> children_;
};

struct Layout::Children {
  Layout first;
  Layout second;
};

inline const Layout& Layout::first() const { return children_->first; }
inline const Layout& Layout::second() const { return children_->second; }

// The first child's length for a pair of `length` along its axis (the
// shared rule of placing and resizing).
float first_length(float avail, float m1, float m2, float fraction);

// Saving: each leaf's tab id becomes its index in the saved list (`index_of`
// gives none for a tab that is not saved); a repeated index is dropped.
std::optional<Layout> renumber_for_save(const Layout& layout,
                                        const std::function<std::optional<std::uint64_t>(std::uint64_t)>& index_of);

// The neighbouring pane in "left", "right", "up" or "down" (any other name
// acts as "up").
std::optional<std::uint64_t> pane_neighbor(const std::vector<PlacedPane>& panes, std::uint64_t current,
                                           std::string_view direction);

kelvo_base::Json json_write(const Layout& layout);
Layout json_read(kelvo_base::JsonTag<Layout>, const kelvo_base::Json& json);

// Rounding of the pane arithmetic: to nearest, halves away from zero.
float round_half_away(float v);

}  // namespace kelvo_desktop::model
