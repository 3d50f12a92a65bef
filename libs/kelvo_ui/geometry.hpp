/*
 * Plain value types for positions, sizes, rectangles and per-side or per-corner values, shared by
 * layout and input events. Bounds stores an origin and a size and derives its right and bottom
 * edges from them, with y growing downwards.
 */
#pragma once

#include <algorithm>

namespace kelvo_ui {

// Logical pixels throughout; the window never changes the rem size.
inline constexpr float kRem = 16.0f;

struct Point {
  float x = 0;
  float y = 0;
  friend bool operator==(const Point&, const Point&) = default;
  Point operator+(Point o) const { return {x + o.x, y + o.y}; }
  Point operator-(Point o) const { return {x - o.x, y - o.y}; }
};

struct Size {
  float width = 0;
  float height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Bounds {
  Point origin;
  Size size;
  friend bool operator==(const Bounds&, const Bounds&) = default;

  float left() const { return origin.x; }
  float top() const { return origin.y; }
  float right() const { return origin.x + size.width; }
  float bottom() const { return origin.y + size.height; }
  // Half-open, so that two abutting elements never both contain a point.
  bool contains(Point p) const { return p.x >= left() && p.x < right() && p.y >= top() && p.y < bottom(); }
  Bounds intersect(const Bounds& o) const {
    // Boxes that don't meet give a zero size, not a negative one: x ranges 0..10 and 20..30 give l
    // = 20, r = 10 and width 0.
    float l = std::max(left(), o.left());
    float t = std::max(top(), o.top());
    float r = std::min(right(), o.right());
    float b = std::min(bottom(), o.bottom());
    return {{l, t}, {std::max(0.0f, r - l), std::max(0.0f, b - t)}};
  }
  bool empty() const { return size.width <= 0 || size.height <= 0; }
  // Edges may touch, so a box encloses itself.
  bool encloses(const Bounds& o) const {
    return o.left() >= left() && o.top() >= top() && o.right() <= right() && o.bottom() <= bottom();
  }
  Bounds offset(Point d) const { return {origin + d, size}; }
};

// Brace initialisation follows the field order, clockwise from the top: {1, 2, 3, 4} sets left to
// 4.
template <typename T>
struct EdgesOf {
  T top{};
  T right{};
  T bottom{};
  T left{};
  friend bool operator==(const EdgesOf&, const EdgesOf&) = default;
  static EdgesOf all(T v) { return {v, v, v, v}; }
};
using Edges = EdgesOf<float>;

// Also clockwise, starting at the top left.
struct Corners {
  float top_left = 0;
  float top_right = 0;
  float bottom_right = 0;
  float bottom_left = 0;
  friend bool operator==(const Corners&, const Corners&) = default;
  static Corners all(float v) { return {v, v, v, v}; }
};

}  // namespace kelvo_ui
