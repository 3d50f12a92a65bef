// The window from the keyboard: each button is a stop of the window's Tab
// order with a ring while the keys hold it, and Return or Space presses it
// as a click would; and what a screen reader is told has the keys.
#include <algorithm>
#include <functional>

#include "kelvo_desktop/views/workspace_view.hpp"

namespace kelvo_desktop::views {

kelvo_ui::Element& WorkspaceView::keyboard_button(kelvo_ui::Element& button, const std::string& key,
                                                  std::function<void(kelvo_ui::Window&)> press, bool arrows,
                                                  Ring ring) {
  kelvo_ui::FocusHandle& stop = button_stops_[key];
  stop.tab_stop(true).tab_index(stop_order_);
  stops_drawn_.insert(key);
  if (ring != Ring::Border) {
    // Painted while the keys hold the button: 3 px out, over the background
    // around a filled button, or over the button's own edge.
    const float out = ring == Ring::Outside ? 3 : 0;
    const kelvo_ui::Corners corners = button.mutable_style().radius;
    button.on_paint([stop, out, corners, ink = ui_color(colors_.text)](kelvo_ui::Bounds b, kelvo_ui::Scene& scene,
                                                                         kelvo_ui::Window& w) {
      if (!w.focus_visible() || !stop.is_focused(w)) return;
      kelvo_ui::QuadPrimitive q;
      q.bounds = {{b.origin.x - out, b.origin.y - out}, {b.size.width + 2 * out, b.size.height + 2 * out}};
      q.border = kelvo_ui::Edges::all(out > 0 ? 1.5F : 1.0F);
      q.border_color = ink;
      // Outside, the ring follows the button's corners, a pill round a pill.
      const float most = std::min(q.bounds.size.width, q.bounds.size.height) / 2;
      const auto round = [&](float r) { return out > 0 ? std::min(r + out, most) : r; };
      q.radius = {round(corners.top_left), round(corners.top_right), round(corners.bottom_right),
                  round(corners.bottom_left)};
      scene.push(q);
    });
  } else {
    // A button with a border of its own keeps it until the ring takes its colour.
    if (button.mutable_style().border.top <= 0) button.border(1).border_color(kelvo_ui::kTransparent);
    button.focus_visible(kelvo_ui::StyleRefinement{{}, ui_color(colors_.text), {}, {}});
  }
  button.track_focus(stop)
      .on_key_down([this, press = std::move(press), arrows](const kelvo_ui::KeyDownEvent& ev,
                                                            kelvo_ui::DispatchPhase phase, kelvo_ui::EventContext& cx) {
        // An open menu, switcher or prompt takes the keys (the window's handler).
        if (phase != kelvo_ui::DispatchPhase::Bubble || overlay_takes_keys()) return;
        const kelvo_ui::Keystroke& k = ev.keystroke;
        const kelvo_ui::Modifiers& m = k.modifiers;
        kelvo_ui::Window& w = cx.window();
        if (arrows && (k.key == "pageup" || k.key == "pagedown")) {
          focus_.focus(w);  // and the key goes on to scroll the transcript
          return;
        }
        if (m.control || m.alt || m.platform) return;
        if (k.key == "tab" || (arrows && !m.shift && (k.key == "up" || k.key == "down"))) {
          if ((k.key == "tab" && m.shift) || k.key == "up") {
            w.focus_prev();
          } else {
            w.focus_next();
          }
        } else if ((k.key == "enter" || k.key == "space") && !m.shift) {
          press(w);
          finish(w);
        } else if (k.key == "escape" && !m.shift) {
          focus_.focus(w);
          w.refresh();
        } else {
          return;
        }
        cx.stop_propagation();
        cx.prevent_default();
      });
  return button;
}

void WorkspaceView::sweep_button_stops(kelvo_ui::Window& window) {
  const std::optional<kelvo_ui::FocusId> focused = window.focused();
  for (auto it = button_stops_.begin(); it != button_stops_.end();) {
    if (stops_drawn_.count(it->first)) {
      ++it;
      continue;
    }
    // The button went (a press that closed its page): the keys go back to
    // the composer rather than to nothing.
    if (focused && *focused == it->second.id()) focus_.focus(window);
    it = button_stops_.erase(it);
  }
  stops_drawn_.clear();
}

std::optional<std::vector<int>> WorkspaceView::accessible_focus(const kelvo_ui::Window& window) const {
  // The element the keys are on, by the end of its id (and the pane it is
  // in), where the element layer's focus is on the list around it.
  std::string wanted;
  std::string within;
  if (switcher_) {
    wanted = "/switch-row#" + std::to_string(switcher_->highlight());
  } else if (strip_focus_.is_focused(window)) {
    if (const model::Project* p = ws_.active_project()) wanted = "/tabs/tab#" + std::to_string(p->id);
  } else if (sidebar_focus_.is_focused(window) && list_cursor_) {
    wanted = "/project-threads/thread#" + std::to_string(*list_cursor_);
  } else if (focus_.is_focused(window) && ws_.editor()) {
    wanted = "/composer";
    within = "/pane#" + std::to_string(ws_.active_tab) + "/";
  }
  const auto matches = [&](const kelvo_ui::AccessNode& n) {
    if (wanted.empty()) return n.focused;
    return n.id.ends_with(wanted) && (within.empty() || n.id.find(within) != std::string::npos);
  };
  std::vector<int> path;
  std::function<bool(const kelvo_ui::AccessNode&)> find = [&](const kelvo_ui::AccessNode& n) {
    for (std::size_t i = 0; i < n.children.size(); ++i) {
      path.push_back(static_cast<int>(i));
      if (matches(n.children[i]) || find(n.children[i])) return true;
      path.pop_back();
    }
    return false;
  };
  if (find(window.accessibility_tree())) return path;
  // One pane alone may name no pane: its composer is the only one.
  if (!within.empty()) {
    within.clear();
    path.clear();
    if (find(window.accessibility_tree())) return path;
  }
  return std::nullopt;
}

}  // namespace kelvo_desktop::views
