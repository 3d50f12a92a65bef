/*
 * Turns an anchor point, a corner and a layer size into window bounds. The corner is split into a
 * left and a top flag, so each axis can be flipped on its own before the two are joined again.
 * Both fit modes end in the same clamp.
 */
#include "kelvo_ui/anchored.hpp"

#include <algorithm>

namespace kelvo_ui {

namespace {

Point origin_for(Corner corner, Point anchor, Size s) {
  switch (corner) {
    case Corner::TopLeft: return anchor;
    case Corner::TopRight: return {anchor.x - s.width, anchor.y};
    case Corner::BottomLeft: return {anchor.x, anchor.y - s.height};
    case Corner::BottomRight: return {anchor.x - s.width, anchor.y - s.height};
  }
  return anchor;
}

bool is_left(Corner c) { return c == Corner::TopLeft || c == Corner::BottomLeft; }
bool is_top(Corner c) { return c == Corner::TopLeft || c == Corner::TopRight; }
Corner make(bool left, bool top) {
  if (top) return left ? Corner::TopLeft : Corner::TopRight;
  return left ? Corner::BottomLeft : Corner::BottomRight;
}

}  // namespace

Bounds place_anchored(const AnchoredPlacement& p, Size layer, Bounds window) {
  Corner corner = p.corner;
  Point o = origin_for(corner, p.position, layer);
  if (p.fit == FitMode::SwitchAnchor) {
    // With a window from 0 to 100, an anchor at x 90 and a width of 30, a left corner would end at
    // 120 while the flipped layer starts at 60, so it flips. When neither side has room, the
    // corner stays and the clamp moves the layer.
    bool left = is_left(corner);
    bool top = is_top(corner);
    // Flip an axis only when the flipped side fits better.
    if (left && o.x + layer.width > window.right() && p.position.x - layer.width >= window.left()) left = false;
    else if (!left && o.x < window.left() && p.position.x + layer.width <= window.right()) left = true;
    if (top && o.y + layer.height > window.bottom() && p.position.y - layer.height >= window.top()) top = false;
    else if (!top && o.y < window.top() && p.position.y + layer.height <= window.bottom()) top = true;
    corner = make(left, top);
    o = origin_for(corner, p.position, layer);
  }
  // Whatever still sticks out is pushed inside.
  const float m = p.fit == FitMode::SnapToWindow ? p.margin : 0.0f;
  o.x = std::min(o.x, window.right() - m - layer.width);
  o.y = std::min(o.y, window.bottom() - m - layer.height);
  // The left and top limits are applied last so that they win for an oversized layer: with no
  // margin, a width of 120 in a window from 0 to 100 first gives x = -20, then 0 here.
  o.x = std::max(o.x, window.left() + m);
  o.y = std::max(o.y, window.top() + m);
  return {o, layer};
}

}  // namespace kelvo_ui
