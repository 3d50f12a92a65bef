#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kelvo_ui/color.hpp"
#include "kelvo_ui/geometry.hpp"
#include "kelvo_ui/image.hpp"
#include "kelvo_ui/style.hpp"
#include "kelvo_ui/text.hpp"

namespace kelvo_ui {

// One frame's drawing, in paint order; the Qt side turns it into
// scene-graph nodes.
struct QuadPrimitive {
  Bounds bounds;
  Rgba background = kTransparent;
  Rgba border_color = kTransparent;
  Edges border;
  Corners radius;
  Shadow shadow = Shadow::None;
  // With a second colour the fill runs from `background` at the top to it
  // at the bottom.
  std::optional<Rgba> background_bottom;
  // With this colour the fill runs from `background` at the left to it at
  // the right instead (no rounded corners needed by its users).
  std::optional<Rgba> background_right;
};
struct TextPrimitive {
  Bounds bounds;  // content box of the text element
  std::shared_ptr<const ShapedText> text;
  Rgba color;
};
struct SvgPrimitive {
  Bounds bounds;
  std::shared_ptr<const std::string> svg;  // SVG document text
  Rgba color;                              // tint of every painted pixel
};
// A decoded picture scaled into its bounds, keeping its aspect ratio and
// never enlarged; centred where it is smaller than the box.
struct ImagePrimitive {
  Bounds bounds;
  std::shared_ptr<const RasterImage> image;
};
struct PushClip {
  Bounds bounds;
  Corners radius;
};
struct PopClip {};
struct PushOpacity {
  float opacity = 1;
};
struct PopOpacity {};

using Primitive =
    std::variant<QuadPrimitive, TextPrimitive, SvgPrimitive, PushClip, PopClip, PushOpacity, PopOpacity, ImagePrimitive>;

struct Scene {
  std::vector<Primitive> primitives;
  void clear() { primitives.clear(); }
  template <typename P>
  void push(P p) {
    primitives.emplace_back(std::move(p));
  }
};

}  // namespace kelvo_ui
