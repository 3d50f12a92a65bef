#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "kelvo_ui/geometry.hpp"
#include "kelvo_ui/style.hpp"

namespace kelvo_ui {

// Our flexbox: the subset the desktop uses. One line (no wrap); grow,
// shrink and basis; min and max sizes; gaps; padding, border and margins
// (auto margins take free space); align-items/self and justify-content;
// absolute children placed by their insets against the padding box;
// fractions of the parent's content box; leaves measured by a callback.
class LayoutTree {
 public:
  using NodeId = int;
  // Given the width (when known) and the space available, returns the
  // leaf's content size.
  using Measure = std::function<Size(std::optional<float> known_width, std::optional<float> known_height, Size available)>;

  NodeId add(const Style& style, std::vector<NodeId> children, Measure measure = {});
  void clear();

  // Lays out the tree under root in the given space; root takes its own
  // size where its style gives one, else the whole space.
  void compute(NodeId root, Size available, Point origin = {});

  // Lays out root at its content size (at the given width, when known),
  // within the space available.
  Size compute_fit(NodeId root, Size available, Point origin = {}, std::optional<float> width = std::nullopt);

  // Border box in the coordinates of compute()'s origin.
  const Bounds& bounds(NodeId id) const { return nodes_[static_cast<std::size_t>(id)].bounds; }
  // The extent of the node's children past its padding box (for scrolling).
  Size content_size(NodeId id) const { return nodes_[static_cast<std::size_t>(id)].content; }
  std::size_t size() const { return nodes_.size(); }

 private:
  struct Node {
    Style style;
    std::vector<NodeId> children;
    Measure measure;
    Bounds bounds;
    Size content;
    // One-entry cache of the last measurement, which nested auto sizes repeat.
    bool cached = false;
    std::optional<float> cache_w, cache_h;
    Size cache_avail, cache_result;
  };

  Size layout(NodeId id, std::optional<float> width, std::optional<float> height, Size avail, bool write,
              std::optional<float> parent_w, std::optional<float> parent_h);
  void place(NodeId id, Point origin);

  std::vector<Node> nodes_;
};

}  // namespace kelvo_ui
