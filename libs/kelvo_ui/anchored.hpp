#pragma once

#include <cstdint>

#include "kelvo_ui/geometry.hpp"

namespace kelvo_ui {

enum class Corner : std::uint8_t { TopLeft, TopRight, BottomLeft, BottomRight };

// How an anchored layer that would leave the window is brought back:
// flipped to the other side of its anchor, or pushed inside the edges.
enum class FitMode : std::uint8_t { SwitchAnchor, SnapToWindow };

struct AnchoredPlacement {
  Point position;                 // the anchor point, window coordinates
  Corner corner = Corner::TopLeft;  // the layer's corner that sits on it
  FitMode fit = FitMode::SwitchAnchor;
  float margin = 0;               // kept free along the window's edges when snapping
  // The position is an offset from the parent element's top-left corner.
  bool relative_to_parent = false;
};

// The layer's bounds for its size inside the window. A layer larger than the
// window keeps its top-left corner inside.
Bounds place_anchored(const AnchoredPlacement& placement, Size layer, Bounds window);

}  // namespace kelvo_ui
