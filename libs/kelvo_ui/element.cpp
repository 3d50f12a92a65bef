/*
 * Makes the leaf and list elements by filling private fields as friends of the class, and returns
 * them by value for the caller to go on styling with the builders. The lists store a shared state
 * and a render callback, so no row is built here. Scroll clamping, picture fitting and the easing
 * curves are plain arithmetic beside them.
 */
#include "kelvo_ui/element.hpp"

#include <algorithm>

#include "kelvo_ui/focus.hpp"

namespace kelvo_ui {

void ScrollHandle::scroll_by(Point delta) {
  // The inner max matters because std::clamp is undefined when its upper bound lies below the
  // lower one.
  offset.x = std::clamp(offset.x + delta.x, 0.0f, std::max(0.0f, max_offset.x));
  offset.y = std::clamp(offset.y + delta.y, 0.0f, std::max(0.0f, max_offset.y));
}

// Defined here because the header only forward-declares FocusHandle.
void Element::track_focus_impl(const FocusHandle& handle) { focus_ = handle.state(); }

Element div() { return Element(); }

Element text(std::string content) {
  Element e;
  e.text_ = std::move(content);
  return e;
}

Element styled_text(std::string content, std::vector<TextHighlight> highlights) {
  Element e;
  e.text_ = std::move(content);
  e.highlights_ = std::move(highlights);
  return e;
}

Element svg(std::shared_ptr<const std::string> document, Rgba color, float size) {
  Element e;
  e.svg_ = SvgPrimitive{{}, std::move(document), color};
  e.style_.width = px(size);
  e.style_.height = px(size);
  e.style_.grow = 0;
  e.style_.shrink = 0;
  return e;
}

Element image(std::shared_ptr<const RasterImage> picture) {
  Element e;
  e.image_ = std::move(picture);
  e.a11y_.role = Role::Image;
  return e;
}

Bounds fit_image(Size image, const Bounds& box) {
  // An empty picture would otherwise divide by zero below.
  if (image.width <= 0 || image.height <= 0) return {box.origin, {0, 0}};
  // A 200x100 picture in a 50x50 box gets scale 0.25, so it is drawn 50x25 and sits 12.5 below the
  // box's top.
  const float scale = std::min({1.0f, box.size.width / image.width, box.size.height / image.height});
  const Size at{std::max(0.0f, image.width * scale), std::max(0.0f, image.height * scale)};
  return {{box.origin.x + (box.size.width - at.width) / 2, box.origin.y + (box.size.height - at.height) / 2}, at};
}

Element uniform_list(ElementId id, std::shared_ptr<UniformListState> state, std::size_t count, float item_height,
                     std::function<std::vector<Element>(Range)> render) {
  Element e;
  e.id_ = std::move(id);
  e.uniform_list_ = std::make_shared<Element::UniformList>(
      Element::UniformList{std::move(state), count, item_height, std::move(render)});
  e.style_.overflow_x = Overflow::Hidden;
  e.style_.overflow_y = Overflow::Scroll;
  return e;
}

Element list(ElementId id, std::shared_ptr<ListState> state, std::function<Element(std::size_t)> render) {
  Element e;
  e.id_ = std::move(id);
  e.list_ = std::make_shared<Element::MeasuredList>(Element::MeasuredList{std::move(state), std::move(render)});
  e.style_.overflow_x = Overflow::Hidden;
  e.style_.overflow_y = Overflow::Scroll;
  return e;
}

// Fast at first, then slowing: t = 0.5 already gives 0.875.
float ease_out_cubic(float t) {
  float u = 1 - t;
  return 1 - u * u * u;
}

// Slow at both ends: 0.25 gives about 0.156 and 0.5 gives 0.5.
float ease_in_out(float t) { return t * t * (3 - 2 * t); }

}  // namespace kelvo_ui
