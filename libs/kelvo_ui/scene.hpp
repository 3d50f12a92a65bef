#pragma once

#include <cstddef>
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
//
// Primitives compare equal when they paint the same pixels: quads and clips
// by value, text, icons and pictures by the shaped text, document or pixels
// they point at (a new shape is a new object), their bounds and colour.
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
  friend bool operator==(const QuadPrimitive&, const QuadPrimitive&) = default;
};
struct TextPrimitive {
  Bounds bounds;  // content box of the text element
  std::shared_ptr<const ShapedText> text;
  Rgba color;
  std::optional<TextSelection> selection = std::nullopt;
  friend bool operator==(const TextPrimitive&, const TextPrimitive&) = default;
};
struct SvgPrimitive {
  Bounds bounds;
  std::shared_ptr<const std::string> svg;  // SVG document text
  Rgba color;                              // tint of every painted pixel
  friend bool operator==(const SvgPrimitive&, const SvgPrimitive&) = default;
};
// A decoded picture scaled into its bounds, keeping its aspect ratio and
// never enlarged; centred where it is smaller than the box.
struct ImagePrimitive {
  Bounds bounds;
  std::shared_ptr<const RasterImage> image;
  friend bool operator==(const ImagePrimitive&, const ImagePrimitive&) = default;
};
struct PushClip {
  Bounds bounds;
  Corners radius;
  friend bool operator==(const PushClip&, const PushClip&) = default;
};
struct PopClip {
  friend bool operator==(const PopClip&, const PopClip&) = default;
};
struct PushOpacity {
  float opacity = 1;
  friend bool operator==(const PushOpacity&, const PushOpacity&) = default;
};
struct PopOpacity {
  friend bool operator==(const PopOpacity&, const PopOpacity&) = default;
};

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

// How a quad's shadow is painted: `layers` outlines growing by one pixel
// each, moved down by `offset`.
struct ShadowLayers {
  int layers = 0;
  float offset = 0;
};
ShadowLayers shadow_layers(Shadow shadow);

// The box a primitive may touch when painted (antialiased edges included):
// a quad with its shadow, a text with what its glyphs overhang, a clip its
// rectangle; empty for pops and opacity.
Bounds visual_bounds(const Primitive& p);

// The smallest box holding both (an empty one holds nothing).
Bounds unite(const Bounds& a, const Bounds& b);

// Where two frames of one window paint differently, as one box inside
// `window`: none when they paint the same pixels. The primitives they share
// at the start and at the end are compared away; every other one counts
// with what it can touch within its clips, old and new. A scene whose
// pushes and pops do not pair up counts as the whole window.
std::optional<Bounds> scene_damage(const Scene& before, const Scene& after, const Bounds& window);

// Where painting `region` can start: the last quad outside every clip and
// opacity with an opaque fill and square corners that covers the region
// (nothing before it shows there); none when no such quad covers it, and
// the region must be cleared before it is painted.
std::optional<std::size_t> opaque_cover(const Scene& scene, const Bounds& region);

}  // namespace kelvo_ui
