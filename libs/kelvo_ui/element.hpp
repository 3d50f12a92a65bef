#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_ui/accessibility.hpp"
#include "kelvo_ui/anchored.hpp"
#include "kelvo_ui/element_id.hpp"
#include "kelvo_ui/events.hpp"
#include "kelvo_ui/executor.hpp"
#include "kelvo_ui/list.hpp"
#include "kelvo_ui/scene.hpp"
#include "kelvo_ui/style.hpp"
#include "kelvo_ui/text.hpp"

namespace kelvo_ui {

class Window;
class FocusHandle;

// What a listener may do with the event it is handling.
class EventContext {
 public:
  explicit EventContext(Window& window) : window_(window) {}
  Window& window() { return window_; }
  void stop_propagation() { propagate_ = false; }
  bool propagating() const { return propagate_; }
  // For a mouse press: keeps the focus where it is.
  void prevent_default() { default_prevented_ = true; }
  bool default_prevented() const { return default_prevented_; }

 private:
  Window& window_;
  bool propagate_ = true;
  bool default_prevented_ = false;
};

// Files dropped from outside the window.
struct ExternalPaths {
  std::vector<std::string> paths;
};

// What a drag offers other applications once the pointer carries it out of
// the window: files, and a picture shown under the pointer (fitted into
// `preview_size`, never enlarged).
struct ExternalDrag {
  std::vector<std::string> paths;
  std::shared_ptr<const RasterImage> preview;
  Size preview_size{96, 72};
};

struct Animation {
  Duration duration{};
  bool repeat = false;
  std::function<float(float)> easing;  // linear when empty
  // Frames a second at most while it runs (0: every frame the display
  // draws); a slow sweep need not wake the window at 60 fps.
  float max_fps = 0;

  static Animation once(Duration d, std::function<float(float)> easing = {}) { return {d, false, std::move(easing), 0}; }
  static Animation repeating(Duration d, float max_fps = 0) { return {d, true, {}, max_fps}; }
};

// Scroll offset of an overflow-scroll element, kept by its owner across
// frames; the window updates the maximum after each layout.
struct ScrollHandle {
  Point offset;
  Point max_offset;
  void scroll_by(Point delta);
};

template <typename E>
using Listener = std::function<void(const E&, DispatchPhase, EventContext&)>;

class Element {
 public:
  Element() = default;

// Each builder works on lvalues and on temporaries, so that elements can be
// built in one expression or step by step.
#define KELVO_UI_BUILD(name, params, body) \
  Element& name params& {                  \
    body;                                  \
    return *this;                          \
  }                                        \
  Element&& name params&& {                \
    body;                                  \
    return std::move(*this);               \
  }

  KELVO_UI_BUILD(id, (ElementId v), id_ = std::move(v))
  KELVO_UI_BUILD(child, (Element c), children_.push_back(std::move(c)))
  KELVO_UI_BUILD(children, (std::vector<Element> cs), for (auto& c : cs) children_.push_back(std::move(c)))
  KELVO_UI_BUILD(style, (std::function<void(Style&)> f), f(style_))

  // Layout.
  KELVO_UI_BUILD(flex_row, (), style_.direction = FlexDirection::Row)
  KELVO_UI_BUILD(flex_col, (), style_.direction = FlexDirection::Column)
  KELVO_UI_BUILD(hidden, (), style_.display = Display::None)
  KELVO_UI_BUILD(absolute, (), style_.position = Position::Absolute)
  KELVO_UI_BUILD(inset, (Length v), style_.inset = EdgesOf<Length>::all(v))
  KELVO_UI_BUILD(top, (Length v), style_.inset.top = v)
  KELVO_UI_BUILD(left, (Length v), style_.inset.left = v)
  KELVO_UI_BUILD(right, (Length v), style_.inset.right = v)
  KELVO_UI_BUILD(bottom, (Length v), style_.inset.bottom = v)
  KELVO_UI_BUILD(w, (Length v), style_.width = v)
  KELVO_UI_BUILD(h, (Length v), style_.height = v)
  KELVO_UI_BUILD(size, (Length v), style_.width = v; style_.height = v)
  KELVO_UI_BUILD(size_full, (), style_.width = full(); style_.height = full())
  KELVO_UI_BUILD(min_w, (Length v), style_.min_width = v)
  KELVO_UI_BUILD(min_h, (Length v), style_.min_height = v)
  KELVO_UI_BUILD(max_w, (Length v), style_.max_width = v)
  KELVO_UI_BUILD(max_h, (Length v), style_.max_height = v)
  KELVO_UI_BUILD(grow, (float v = 1), style_.grow = v)
  KELVO_UI_BUILD(shrink, (float v = 1), style_.shrink = v)
  KELVO_UI_BUILD(flex_none, (), style_.grow = 0; style_.shrink = 0)
  KELVO_UI_BUILD(flex_1, (), style_.grow = 1; style_.shrink = 1; style_.basis = px(0))
  KELVO_UI_BUILD(basis, (Length v), style_.basis = v)
  KELVO_UI_BUILD(items, (Align v), style_.align_items = v)
  KELVO_UI_BUILD(items_center, (), style_.align_items = Align::Center)
  KELVO_UI_BUILD(self_align, (Align v), style_.align_self = v)
  KELVO_UI_BUILD(justify, (Justify v), style_.justify = v)
  KELVO_UI_BUILD(justify_center, (), style_.justify = Justify::Center)
  KELVO_UI_BUILD(gap, (float v), style_.gap_x = v; style_.gap_y = v)
  KELVO_UI_BUILD(padding, (Edges v), style_.padding = v)
  KELVO_UI_BUILD(p, (float v), style_.padding = Edges::all(v))
  KELVO_UI_BUILD(px_pad, (float v), style_.padding.left = v; style_.padding.right = v)
  KELVO_UI_BUILD(py_pad, (float v), style_.padding.top = v; style_.padding.bottom = v)
  KELVO_UI_BUILD(margin, (EdgesOf<Length> v), style_.margin = v)
  KELVO_UI_BUILD(border, (float v), style_.border = Edges::all(v))
  KELVO_UI_BUILD(overflow_hidden, (), style_.overflow_x = Overflow::Hidden; style_.overflow_y = Overflow::Hidden)
  KELVO_UI_BUILD(overflow_y_scroll, (std::shared_ptr<ScrollHandle> handle),
                 style_.overflow_y = Overflow::Scroll;
                 scroll_ = std::move(handle))
  // Sideways only: a wheel turned up or down passes on to what holds it
  // (Shift turns it sideways here).
  KELVO_UI_BUILD(overflow_x_scroll, (std::shared_ptr<ScrollHandle> handle),
                 style_.overflow_x = Overflow::Scroll;
                 style_.overflow_y = Overflow::Hidden;
                 scroll_ = std::move(handle))

  // Paint.
  KELVO_UI_BUILD(bg, (Rgba v), style_.background = v)
  KELVO_UI_BUILD(border_color, (Rgba v), style_.border_color = v)
  KELVO_UI_BUILD(rounded, (float v), style_.radius = Corners::all(v))
  KELVO_UI_BUILD(shadow, (Shadow v), style_.shadow = v)
  KELVO_UI_BUILD(opacity, (float v), style_.opacity = v)
  KELVO_UI_BUILD(cursor, (Cursor v), style_.cursor = v)
  KELVO_UI_BUILD(text_color, (Rgba v), style_.text.color = v)
  KELVO_UI_BUILD(text_size, (float v), style_.text.font_size = v)
  KELVO_UI_BUILD(line_height, (float v), style_.text.line_height = v)
  KELVO_UI_BUILD(font_weight, (FontWeight v), style_.text.weight = v)
  KELVO_UI_BUILD(truncate, (), style_.text.truncate = true; style_.text.white_space = WhiteSpace::NoWrap)
  KELVO_UI_BUILD(whitespace_nowrap, (), style_.text.white_space = WhiteSpace::NoWrap)
  // A text leaf's caret: a 1.5 px bar a line tall before the byte index (at
  // the end of what shows when the index is cut off by an ellipsis).
  KELVO_UI_BUILD(caret, (std::size_t index, Rgba color), caret_ = std::make_pair(index, color))
  // A text leaf's selected bytes, painted behind its glyphs.
  KELVO_UI_BUILD(text_selection, (TextSelection selection), selection_ = selection)
  KELVO_UI_BUILD(hover, (StyleRefinement r), hover_ = r)
  KELVO_UI_BUILD(active, (StyleRefinement r), active_ = r)
  KELVO_UI_BUILD(focus_visible, (StyleRefinement r), focus_visible_ = r)
  KELVO_UI_BUILD(drag_over, (StyleRefinement r), drag_over_ = r)
  // The element takes the mouse: nothing below it is hovered or hit.
  KELVO_UI_BUILD(occlude, (), occlude_ = true)

  // Accessibility.
  KELVO_UI_BUILD(role, (Role v), a11y_.role = v)
  KELVO_UI_BUILD(aria_label, (std::string v), a11y_.name = std::move(v))
  KELVO_UI_BUILD(aria_description, (std::string v), a11y_.description = std::move(v))
  KELVO_UI_BUILD(aria_shortcut, (std::string v), a11y_.shortcut = std::move(v))
  KELVO_UI_BUILD(aria_selected, (bool v), a11y_.selected = v)
  KELVO_UI_BUILD(aria_active, (bool v), a11y_.active = v)
  // A position control's value: its text and its number in [min, max].
  KELVO_UI_BUILD(aria_value, (std::string text, float now, float min, float max, float step),
                 set_value_impl(std::move(text), now, min, max, step))
  // A table's size and a cell's place in it (with the roles Table, Cell or
  // ColumnHeader).
  KELVO_UI_BUILD(aria_grid, (std::size_t rows, std::size_t columns), a11y_.grid = GridSpot(rows, columns))
  KELVO_UI_BUILD(aria_cell, (std::size_t row, std::size_t column), a11y_.cell = GridSpot(row, column))
  // What assistive technology's increment and decrement actions do.
  KELVO_UI_BUILD(on_increment, (std::function<void(Window&)> f), increment_ = std::move(f))
  KELVO_UI_BUILD(on_decrement, (std::function<void(Window&)> f), decrement_ = std::move(f))

  // Focus: the element is where the handle's focus lives.
  KELVO_UI_BUILD(track_focus, (const FocusHandle& handle), track_focus_impl(handle))

  // Listeners.
  KELVO_UI_BUILD(on_mouse_down, (MouseButton b, Listener<MouseDownEvent> f), mouse_down_.push_back({b, std::move(f)}))
  KELVO_UI_BUILD(on_mouse_up, (MouseButton b, Listener<MouseUpEvent> f), mouse_up_.push_back({b, std::move(f)}))
  KELVO_UI_BUILD(on_mouse_move, (Listener<MouseMoveEvent> f), mouse_move_.push_back(std::move(f)))
  KELVO_UI_BUILD(on_scroll_wheel, (Listener<ScrollWheelEvent> f), wheel_.push_back(std::move(f)))
  KELVO_UI_BUILD(on_key_down, (Listener<KeyDownEvent> f), key_down_.push_back(std::move(f)))
  KELVO_UI_BUILD(on_key_up, (Listener<KeyUpEvent> f), key_up_.push_back(std::move(f)))
  KELVO_UI_BUILD(on_modifiers_changed, (Listener<ModifiersChangedEvent> f), modifiers_.push_back(std::move(f)))
  // A left press and release on the element.
  KELVO_UI_BUILD(on_click, (std::function<void(const ClickEvent&, EventContext&)> f), click_.push_back(std::move(f)))
  KELVO_UI_BUILD(on_hover, (std::function<void(bool, EventContext&)> f), hover_listeners_.push_back(std::move(f)))
  KELVO_UI_BUILD(tooltip, (std::function<Element()> f), tooltip_ = std::move(f))
  KELVO_UI_BUILD(on_drop_paths, (std::function<void(const ExternalPaths&, EventContext&)> f), drop_paths_ = std::move(f))
  // A drag source: a press and a move of a few pixels start dragging the
  // payload, drawn by the preview under the pointer.
  KELVO_UI_BUILD(on_drag, (std::any payload, std::function<Element()> preview),
                 drag_payload_ = std::move(payload);
                 drag_preview_ = std::move(preview))
  KELVO_UI_BUILD(on_drop, (std::function<bool(const std::any&)> accepts, std::function<void(const std::any&, EventContext&)> f),
                 drop_accepts_ = std::move(accepts);
                 drop_ = std::move(f))
  // For a drag source: a drag carried out of the window stops being the
  // window's and becomes the system's, offering what `f` gives then
  // (Window::take_external_drag).
  KELVO_UI_BUILD(drag_out, (std::function<ExternalDrag()> f), drag_out_ = std::move(f))

  // Animation: apply(element, eased progress) runs on every frame the
  // animation runs; it starts when the element is first drawn under that
  // animation id and restarts only after the element has left the screen.
  KELVO_UI_BUILD(with_animation, (std::string animation_id, Animation a, std::function<void(Element&, float)> apply),
                 animations_.push_back({std::move(animation_id), std::move(a), std::move(apply)}))
  // Painted and hit after every element that is not deferred, in priority order.
  KELVO_UI_BUILD(deferred, (int priority = 0), deferred_ = priority)
  // A layer laid out at its own size and placed by the anchor (deferred).
  KELVO_UI_BUILD(anchored, (AnchoredPlacement placement), anchored_ = placement; if (!deferred_) deferred_ = 1)
  // Runs after layout with the element's bounds (anchors that others read).
  KELVO_UI_BUILD(on_bounds, (std::function<void(Bounds)> f), on_bounds_ = std::move(f))
  // Runs while the frame is painted: draws into the scene and may install
  // the window's text-input handler.
  KELVO_UI_BUILD(on_paint, (std::function<void(Bounds, Scene&, Window&)> f), paint_ = std::move(f))
#undef KELVO_UI_BUILD

  // Read access for the window and for tests.
  const std::optional<ElementId>& element_id() const { return id_; }
  const Style& get_style() const { return style_; }
  Style& mutable_style() { return style_; }
  const std::vector<Element>& get_children() const { return children_; }
  const Accessibility& accessibility() const { return a11y_; }
  const std::optional<std::string>& text_content() const { return text_; }

 private:
  friend class Window;
  friend Element text(std::string);
  friend Element styled_text(std::string, std::vector<TextHighlight>);
  friend Element svg(std::shared_ptr<const std::string>, Rgba, float);
  friend Element image(std::shared_ptr<const RasterImage>);
  friend Element uniform_list(ElementId, std::shared_ptr<UniformListState>, std::size_t, float,
                              std::function<std::vector<Element>(Range)>);
  friend Element list(ElementId, std::shared_ptr<ListState>, std::function<Element(std::size_t)>);
  void track_focus_impl(const FocusHandle& handle);
  void set_value_impl(std::string text, float now, float min, float max, float step) {
    a11y_.value = std::move(text);
    a11y_.range = AccessRange{now, min, max, step};
  }

  struct Anim {
    std::string id;
    Animation animation;
    std::function<void(Element&, float)> apply;
  };
  struct UniformList {
    std::shared_ptr<UniformListState> state;
    std::size_t count = 0;
    float item_height = 0;
    std::function<std::vector<Element>(Range)> render;
  };
  struct MeasuredList {
    std::shared_ptr<ListState> state;
    std::function<Element(std::size_t)> render;
  };

  std::optional<ElementId> id_;
  Style style_;
  std::vector<Element> children_;
  std::optional<std::string> text_;
  std::vector<TextHighlight> highlights_;
  std::optional<std::pair<std::size_t, Rgba>> caret_;
  std::optional<TextSelection> selection_;
  std::optional<SvgPrimitive> svg_;
  std::shared_ptr<const RasterImage> image_;
  std::function<void(Window&)> increment_, decrement_;
  std::optional<StyleRefinement> hover_, active_, focus_visible_, drag_over_;
  bool occlude_ = false;
  Accessibility a11y_;
  std::shared_ptr<void> focus_;  // FocusHandle's state
  std::vector<std::pair<MouseButton, Listener<MouseDownEvent>>> mouse_down_;
  std::vector<std::pair<MouseButton, Listener<MouseUpEvent>>> mouse_up_;
  std::vector<Listener<MouseMoveEvent>> mouse_move_;
  std::vector<Listener<ScrollWheelEvent>> wheel_;
  std::vector<Listener<KeyDownEvent>> key_down_;
  std::vector<Listener<KeyUpEvent>> key_up_;
  std::vector<Listener<ModifiersChangedEvent>> modifiers_;
  std::vector<std::function<void(const ClickEvent&, EventContext&)>> click_;
  std::vector<std::function<void(bool, EventContext&)>> hover_listeners_;
  std::function<Element()> tooltip_;
  std::function<void(const ExternalPaths&, EventContext&)> drop_paths_;
  std::any drag_payload_;
  std::function<Element()> drag_preview_;
  std::function<ExternalDrag()> drag_out_;
  std::function<bool(const std::any&)> drop_accepts_;
  std::function<void(const std::any&, EventContext&)> drop_;
  std::vector<Anim> animations_;
  std::optional<int> deferred_;
  std::optional<AnchoredPlacement> anchored_;
  std::function<void(Bounds)> on_bounds_;
  std::function<void(Bounds, Scene&, Window&)> paint_;
  std::shared_ptr<ScrollHandle> scroll_;
  std::shared_ptr<UniformList> uniform_list_;
  std::shared_ptr<MeasuredList> list_;
};

Element div();
// A text leaf; it wraps at its width unless nowrap or truncate is set.
Element text(std::string content);
// A text leaf with styled stretches.
Element styled_text(std::string content, std::vector<TextHighlight> highlights);
// A vector image tinted with the colour, size x size pixels, neither growing
// nor shrinking.
Element svg(std::shared_ptr<const std::string> document, Rgba color, float size);
// A decoded picture drawn scaled down into the element's box (aspect kept,
// never enlarged); the box is sized by the caller. Its role is Image.
Element image(std::shared_ptr<const RasterImage> picture);
// Rows of one height (item_height, or the first row's measured height when
// 0); render gets the range of rows to draw.
Element uniform_list(ElementId id, std::shared_ptr<UniformListState> state, std::size_t count, float item_height,
                     std::function<std::vector<Element>(Range)> render);
// Rows measured one by one; render draws row i.
Element list(ElementId id, std::shared_ptr<ListState> state, std::function<Element(std::size_t)> render);

// Easing curves.
float ease_out_cubic(float t);
float ease_in_out(float t);

}  // namespace kelvo_ui
