/*
 * Turns the plain values of the chrome model (button looks, edge placements, gradient stops) into
 * elements and connects their presses to the platform window. facts() comes first: its result
 * decides, in resize_edges() and drag_area(), what gets wired at all. The event handlers capture
 * plain values and look the platform window up when pressed, so none of them holds a pointer to it
 * between frames. Mouse-down handlers act in the bubble phase, and those of window buttons and
 * resize edges stop the press there, which keeps it from a drag area around them.
 */
#include "kelvo_desktop/views/chrome.hpp"

#include <array>
#include <memory>
#include <utility>

#include "kelvo_desktop/views/workspace_view.hpp"

namespace kelvo_desktop::views::chrome {

namespace mc = model::chrome;
using kelvo_ui::Element;
using kelvo_ui::px;

namespace {

// One shared document per icon: the painter caches its tinted images by it.
const std::shared_ptr<const std::string>& icon_document(model::Icon icon) {
  // Built whole on the first call and kept for the program's life, so the returned references stay
  // valid and an icon has the same pointer each time, which is what the painter's cache goes by.
  static const auto documents = [] {
    std::array<std::shared_ptr<const std::string>, model::kIconCount> out;
    for (std::size_t i = 0; i < out.size(); ++i) {
      // Index and enumerator are cast into each other, so the Icon values must run from 0 to
      // kIconCount - 1 without gaps.
      out[i] = std::make_shared<const std::string>(model::icon_svg(static_cast<model::Icon>(i)));
    }
    return out;
  }();
  return documents[static_cast<std::size_t>(icon)];
}

kelvo_ui::Cursor edge_cursor(mc::EdgeCursor c) {
  switch (c) {
    case mc::EdgeCursor::UpDown: return kelvo_ui::Cursor::ResizeUpDown;
    case mc::EdgeCursor::LeftRight: return kelvo_ui::Cursor::ResizeLeftRight;
    case mc::EdgeCursor::UpLeftDownRight: return kelvo_ui::Cursor::ResizeUpLeftDownRight;
    case mc::EdgeCursor::UpRightDownLeft: return kelvo_ui::Cursor::ResizeUpRightDownLeft;
  }
  // Reached only by a value that matches no case. The switch has no default, so a compiler's enum
  // warnings can point out an enumerator left unhandled.
  return kelvo_ui::Cursor::Default;
}

kelvo_ui::ResizeEdge platform_edge(mc::Edge e) {
  switch (e) {
    case mc::Edge::Top: return kelvo_ui::ResizeEdge::Top;
    case mc::Edge::Bottom: return kelvo_ui::ResizeEdge::Bottom;
    case mc::Edge::Left: return kelvo_ui::ResizeEdge::Left;
    case mc::Edge::Right: return kelvo_ui::ResizeEdge::Right;
    case mc::Edge::TopLeft: return kelvo_ui::ResizeEdge::TopLeft;
    case mc::Edge::TopRight: return kelvo_ui::ResizeEdge::TopRight;
    case mc::Edge::BottomLeft: return kelvo_ui::ResizeEdge::BottomLeft;
    case mc::Edge::BottomRight: return kelvo_ui::ResizeEdge::BottomRight;
  }
  return kelvo_ui::ResizeEdge::Top;
}

// The one action behind both ways of pressing a window button: the click handler in
// window_button() and the keyboard press that button_group() hands out.
void press_window_button(mc::Button kind, kelvo_ui::Window& window) {
  kelvo_ui::PlatformWindow* p = window.platform();
  if (!p) return;
  switch (kind) {
    case mc::Button::Minimize: p->minimize(); break;
    case mc::Button::Maximize: p->toggle_maximize(); break;
    case mc::Button::Close: p->close(); break;
  }
  // The new frame can show the changed state, since a button's look depends on whether the window
  // is maximized.
  window.refresh();
}

Element window_button(mc::Button kind, bool maximized, const model::ChromeColors& palette) {
  const mc::ButtonLook look = mc::button_look(kind, maximized, palette);
  // The model gives the icon by name; a name that matches no icon shows the Close glyph instead of
  // failing.
  const model::Icon glyph = model::icon_named(look.icon).value_or(model::Icon::Close);
  // An owned string, because the tooltip callback copies it and runs after `look` is gone.
  const std::string label(look.label);
  Element b = kelvo_ui::div();
  b.id(kelvo_ui::ElementId("window-" + std::string(look.id)))
      .role(kelvo_ui::Role::Button)
      .aria_label(label)
      .size(px(32))
      .flex_none()
      .flex_row()
      .items_center()
      .justify_center()
      .rounded(9999)
      .cursor(kelvo_ui::Cursor::PointingHand)
      .hover(kelvo_ui::StyleRefinement{ui_color(look.hover), {}, {}, {}})
      .tooltip([label, palette] { return chrome_tip(label, palette); })
      // The press stays with the button: it must not start a window move.
      .on_mouse_down(kelvo_ui::MouseButton::Left,
                     [](const kelvo_ui::MouseDownEvent&, kelvo_ui::DispatchPhase phase, kelvo_ui::EventContext& cx) {
                       if (phase != kelvo_ui::DispatchPhase::Bubble) return;
                       cx.stop_propagation();
                       cx.prevent_default();
                     })
      .on_click([kind](const kelvo_ui::ClickEvent&, kelvo_ui::EventContext& cx) {
        cx.stop_propagation();
        press_window_button(kind, cx.window());
      })
      .child(icon(glyph, palette.text));
  return b;
}

}  // namespace

Element icon(model::Icon which, const model::Rgba& color) { return icon(which, color, model::icon_size(which)); }

Element icon(model::Icon which, const model::Rgba& color, float size) {
  return kelvo_ui::svg(icon_document(which), ui_color(color), size);
}

// Fields not set here keep the defaults of WindowFacts. Without a platform window
// client_decorations is turned off, and drag_area() then returns its element unwired.
mc::WindowFacts facts(const kelvo_ui::Window& window, const std::optional<mc::ButtonLayout>& layout) {
  mc::WindowFacts f;
  f.layout = layout;
  if (const kelvo_ui::PlatformWindow* p = window.platform()) {
    f.maximized = p->is_maximized();
    f.fullscreen = p->is_fullscreen();
  } else {
    // Headless: nothing to move or resize.
    f.client_decorations = false;
  }
  return f;
}

std::vector<Element> resize_edges(const mc::WindowFacts& f) {
  std::vector<Element> out;
  for (const mc::ResizeEdge& e : mc::resize_edges(f)) {
    Element el = kelvo_ui::div();
    el.id(kelvo_ui::ElementId("resize-" + std::string(e.name))).absolute().cursor(edge_cursor(e.cursor));
    // Only the sides and sizes the model gives are set; the rest is left to the layout.
    if (e.at_top) el.top(px(0));
    if (e.at_bottom) el.bottom(px(0));
    if (e.at_left) el.left(px(0));
    if (e.at_right) el.right(px(0));
    if (e.width) el.w(px(*e.width));
    if (e.height) el.h(px(*e.height));
    const kelvo_ui::ResizeEdge edge = platform_edge(e.edge);
    el.on_mouse_down(kelvo_ui::MouseButton::Left,
                     [edge](const kelvo_ui::MouseDownEvent&, kelvo_ui::DispatchPhase phase, kelvo_ui::EventContext& cx) {
                       if (phase != kelvo_ui::DispatchPhase::Bubble) return;
                       cx.stop_propagation();
                       cx.prevent_default();
                       // From here the platform runs the resize; no later mouse move is handled on
                       // this element.
                       if (auto* p = cx.window().platform()) p->start_resize(edge);
                     });
    out.push_back(std::move(el));
  }
  return out;
}

std::optional<Element> button_group(const std::vector<mc::Button>& buttons, bool left_side, bool maximized,
                                    const model::ChromeColors& palette, const WindowButtonKeys& keys) {
  // No element rather than an empty one, whose padding and border would still show in the title
  // bar.
  if (buttons.empty()) return std::nullopt;
  Element g = kelvo_ui::div();
  g.id(left_side ? "window-controls-left" : "window-controls-right")
      .flex_row()
      .items_center()
      .flex_none()
      .p(8)
      .border_color(ui_color(palette.border));
  // The border faces the rest of the title bar.
  g.style([left_side](kelvo_ui::Style& s) {
    if (left_side) {
      s.border.right = 1;
    } else {
      s.border.left = 1;
    }
  });
  for (mc::Button b : buttons) {
    Element button = window_button(b, maximized, palette);
    // The hook changes the button in place, so it must run before the button is moved into the
    // group.
    if (keys) keys(button, b, [b](kelvo_ui::Window& w) { press_window_button(b, w); });
    g.child(std::move(button));
  }
  return g;
}

Element drag_area(Element element, const mc::WindowFacts& f) {
  if (f.fullscreen || !f.client_decorations) return element;
  // A double press zooms only a window that can be both maximized and resized; otherwise it does
  // nothing but refresh.
  const bool can_zoom = f.can_maximize && f.resizable;
  element.on_mouse_down(kelvo_ui::MouseButton::Left, [can_zoom](const kelvo_ui::MouseDownEvent& e,
                                                                kelvo_ui::DispatchPhase phase, kelvo_ui::EventContext& cx) {
    if (phase != kelvo_ui::DispatchPhase::Bubble) return;
    kelvo_ui::PlatformWindow* p = cx.window().platform();
    if (!p) return;
    // The first press of a double press has already called start_move(); the second, with a count
    // of 2, toggles instead of starting another move.
    if (e.click_count == 2) {
      if (can_zoom) p->toggle_maximize();
      cx.window().refresh();
      return;
    }
    p->start_move();
  });
  return element;
}

Element tooltip(std::string text, const model::ChromeColors& palette) {
  return kelvo_ui::div()
      .role(kelvo_ui::Role::Tooltip)
      .px_pad(8)
      .py_pad(4)
      .rounded(6)
      .bg(ui_color(palette.background))
      .border(1)
      .border_color(ui_color(palette.border))
      .text_size(12)
      .text_color(ui_color(palette.text))
      .child(kelvo_ui::text(std::move(text)));
}

Element chrome_tip(std::string text, const model::ChromeColors& palette) {
  return kelvo_ui::div()
      .rounded(6)
      .shadow(kelvo_ui::Shadow::Medium)
      .p(8)
      .max_w(kelvo_ui::px(440))
      .bg(ui_color(palette.background))
      .text_color(ui_color(palette.text))
      .text_size(12)
      .child(kelvo_ui::text(std::move(text)));
}

Element material_group(const model::ChromeColors& palette) {
  Element g = kelvo_ui::div();
  g.flex_row().items_center().flex_none().gap(4).h(px(36)).px_pad(4).rounded(9999).shadow(kelvo_ui::Shadow::Small);
  // The fill is a quad of its own that does not follow the element's rounding, so it gets its
  // radius here: 18 is half of the 36 px height, which makes the same pill.
  vertical_fill(g, mc::group_stops(palette.background), 18);
  return g;
}

void vertical_fill(Element& element, const mc::Stops& stops, float radius, std::optional<model::Rgba> bottom_line) {
  const kelvo_ui::Rgba top = ui_color(stops.top);
  const kelvo_ui::Rgba bottom = ui_color(stops.bottom);
  std::optional<kelvo_ui::Rgba> line;
  if (bottom_line) line = ui_color(*bottom_line);
  // The colours are converted beforehand and captured by value, as the painter runs after the
  // caller's stops may be gone.
  element.on_paint([top, bottom, radius, line](kelvo_ui::Bounds b, kelvo_ui::Scene& scene, kelvo_ui::Window&) {
    kelvo_ui::QuadPrimitive q;
    q.bounds = b;
    q.radius = kelvo_ui::Corners::all(radius);
    q.background = top;
    q.background_bottom = bottom;
    scene.push(q);
    if (line) {
      kelvo_ui::QuadPrimitive l;
      // The last pixel row inside the bounds: for a box at y 10 with height 36 the line covers 45
      // to 46. It is pushed after the fill to lie over it, and has square ends whatever the
      // radius.
      l.bounds = {{b.origin.x, b.origin.y + b.size.height - 1}, {b.size.width, 1}};
      l.background = *line;
      scene.push(l);
    }
  });
}

}  // namespace kelvo_desktop::views::chrome
