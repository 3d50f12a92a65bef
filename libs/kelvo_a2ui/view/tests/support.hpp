// A surface view in a headless window: fixed-width text, a fake clock, an
// in-memory clipboard, and helpers that find drawn elements by id and press
// them through the window's own input dispatch.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_a2ui/view/surface_view.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_ui/window.hpp"

namespace kelvo_a2ui::view_test {

using kelvo_base::Json;
using kelvo_base::parse_json;
using kelvo_ui::Element;
using kelvo_ui::ElementId;

// The payload is pasted in unescaped, so it must already be valid JSON: op("x", "{}") gives
// {"version":"1.0","x":{}}.
inline std::string op(const std::string& name, const std::string& payload) {
  return R"({"version":"1.0",")" + name + R"(":)" + payload + "}";
}
// `extra` lands inside the object right after the surface id, so it must start with a comma when
// it is not empty.
inline std::string create(const std::string& id, const std::string& extra = "") {
  return op("createSurface", R"({"surfaceId":")" + id + "\"" + extra + "}");
}
inline std::string components(const std::string& id, const std::string& list) {
  return op("updateComponents", R"({"surfaceId":")" + id + R"(","components":)" + list + "}");
}
// `value` is JSON text, not a plain string: "false" sends a boolean, and a string needs its own
// quotes.
inline std::string data(const std::string& id, const std::string& path, const std::string& value) {
  return op("updateDataModel", R"({"surfaceId":")" + id + R"(","path":")" + path + R"(","value":)" + value + "}");
}

// A found element and the global id the window knows it by.
struct Found {
  // Points into the searched tree and does not own the element. With Harness::tree, the next draw
  // replaces that tree, so look the element up again after a frame.
  const Element* element = nullptr;
  std::string global;
  explicit operator bool() const { return element != nullptr; }
  const Element* operator->() const { return element; }
};

// Walks parents before children with `path` as a stack of the ids on the way down. An element's
// own id is pushed before the match, so its global id includes itself, and popped after its
// children, so siblings don't inherit it. Elements without an id add nothing to the path.
inline void collect(const Element& e, std::vector<ElementId>& path, const std::function<bool(const Element&)>& match,
                    std::vector<Found>& out) {
  bool pushed = false;
  if (e.element_id()) {
    path.push_back(*e.element_id());
    pushed = true;
  }
  if (match(e)) out.push_back({&e, kelvo_ui::GlobalElementId{path}.to_string()});
  for (const Element& c : e.get_children()) collect(c, path, match, out);
  if (pushed) path.pop_back();
}

inline std::vector<Found> find_all(const Element& root, const std::function<bool(const Element&)>& match) {
  std::vector<Found> out;
  std::vector<ElementId> path;
  collect(root, path, match, out);
  return out;
}

// Compares the element's own id only, so the same id under different parents gives several
// results, in tree order.
inline std::vector<Found> with_id(const Element& root, const ElementId& id) {
  return find_all(root, [&](const Element& e) { return e.element_id() && *e.element_id() == id; });
}

// All text leaves below the element, joined by "|".
inline std::string texts(const Element& e) {
  std::string out;
  // The lambda calls itself, which is why it is held in a std::function.
  std::function<void(const Element&)> walk = [&](const Element& x) {
    if (x.text_content()) {
      if (!out.empty()) out += "|";
      out += *x.text_content();
    }
    for (const Element& c : x.get_children()) walk(c);
  };
  walk(e);
  return out;
}

// Owns everything a test needs and draws once in the constructor, so the tree and bounds are ready
// for use. The callbacks capture `this`, so a Harness must stay at the address where it was built.
struct Harness {
  std::shared_ptr<kelvo_ui::FakeClock> clock = std::make_shared<kelvo_ui::FakeClock>();
  std::shared_ptr<kelvo_ui::UiExecutor> executor = std::make_shared<kelvo_ui::UiExecutor>(clock);
  kelvo_ui::Window window{std::make_shared<kelvo_ui::MonospaceTextSystem>(), executor};
  std::shared_ptr<kelvo_ui::MemoryClipboard> clipboard = std::make_shared<kelvo_ui::MemoryClipboard>();
  std::shared_ptr<render::SurfaceView> view;
  std::vector<document::Action> actions;
  std::vector<std::string> opened;
  Element tree;  // the last frame's element tree, for inspection

  explicit Harness(const std::string& text, kelvo_ui::Size size = {800, 600}) {
    document::Document doc;
    doc.append_json(text, false);
    view = render::SurfaceView::create(std::move(doc), render::SurfaceTheme{});
    view->subscribe([this](const document::Action& a) { actions.push_back(a); });
    view->set_url_opener([this](const std::string& url) { opened.push_back(url); });
    window.set_clipboard(clipboard);
    window.set_size(size);
    window.set_render([this](kelvo_ui::Window& w) {
      // Rendered twice because the window takes over the root it is given; the second result is
      // kept for inspection. `tree` therefore matches the drawn tree but is a separate object, and
      // positions have to come from the window by global id.
      Element root = view->render(w);
      tree = view->render(w);
      return root;
    });
    window.draw();
  }
  // A one-surface document "s" with these components, then `more` (data
  // operations).
  static std::string surface(const std::string& list, const std::string& more = "", const std::string& extra = "") {
    // The order matters: the surface must exist before components and data can refer to it.
    return create("s", extra) + components("s", list) + more;
  }

  // Runs queued work first, since it may ask for a redraw. Without a need to draw, `tree` stays
  // the one from the previous frame.
  void frame() {
    executor->run_ready();
    if (window.needs_draw()) window.draw();
  }
  // `nth` counts from 0 in tree order. Too few matches record a test failure and return an empty
  // Found, which tests false, so the test itself goes on.
  Found one(const ElementId& id, std::size_t nth = 0) {
    auto all = with_id(tree, id);
    EXPECT_GT(all.size(), nth) << id.to_string();
    return all.size() > nth ? all[nth] : Found{};
  }
  // `tree` holds no positions, so they are asked of the window. An unknown id records a failure
  // and gives the point 0, 0.
  kelvo_ui::Point center(const Found& f) {
    auto b = window.bounds_of(f.global);
    EXPECT_TRUE(b) << f.global;
    return b ? kelvo_ui::Point{b->origin.x + b->size.width / 2, b->origin.y + b->size.height / 2} : kelvo_ui::Point{};
  }
  // `count` is the click count sent with both events, so 2 stands for the second press of a double
  // click.
  void click_at(kelvo_ui::Point p, int count = 1) {
    window.dispatch_mouse_down({kelvo_ui::MouseButton::Left, p, {}, count});
    window.dispatch_mouse_up({kelvo_ui::MouseButton::Left, p, {}, count});
    frame();
  }
  void click(const ElementId& id, std::size_t nth = 0) { click_at(center(one(id, nth))); }
  // `name` is the key and `key_char` the text it types; leave the latter empty for keys that type
  // nothing.
  void key(std::string name, std::string key_char = {}, kelvo_ui::Modifiers m = {}) {
    window.dispatch_key_down({{std::move(name), m, std::move(key_char)}, false});
    frame();
  }
  // Sends one key press per byte, with a frame after each, so the text must be ASCII.
  void type(const std::string& text) {
    for (char c : text) key(std::string(1, c), std::string(1, c));
  }
  // Requires a surface named "s" in the document, as surface() and create("s") provide.
  document::Surface& surface_s() { return *view->document().find("s"); }
  const Json& model() { return surface_s().model.data; }
  std::string shown() { return texts(tree); }
};

}  // namespace kelvo_a2ui::view_test
