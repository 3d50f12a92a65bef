// The thread peek while the sidebar is hidden: the invisible strip along the
// window's left edge and the "Preview threads" handle, whose hover (or the
// handle's click) slides the project's threads in as a floating pane.
#include "kelvo_desktop/model/geometry.hpp"
#include "kelvo_desktop/views/chrome.hpp"
#include "kelvo_desktop/views/workspace_view.hpp"

namespace kelvo_desktop::views {

using kelvo_ui::Element;
using kelvo_ui::px;

// Hands the hover change to the workspace, which answers with a delay when the pane should react
// later. The state change itself is shown at once by the last finish, and a delayed one by the
// finish inside the timer callback.
void WorkspaceView::peek_hover(model::PeekZone zone, bool hovered, kelvo_ui::Window& window) {
  const std::optional<model::PeekDelay> delay = ws_.peek_hover(zone, hovered);
  if (delay) {
    const std::uint64_t timer = delay->timer;
    // The timer id is copied because delay is a local that is gone when the callback runs. Passing
    // it back tells the workspace which request has run out. peek_task_ holds a single task, so a
    // later delay takes the place of the earlier one.
    peek_task_ = window.executor().post_after(std::chrono::duration_cast<kelvo_ui::Duration>(delay->delay),
                                              [this, timer, &window] {
                                                ws_.peek_timer_fired(timer);
                                                finish(window);
                                              });
  }
  finish(window);
}

void WorkspaceView::add_peek(Element& body, kelvo_ui::Window& window, const model::Project& project) {
  const model::ChromeColors& c = colors_;
  const float p = ws_.peek.progress(window.now());
  // Frames are requested strictly between the two ends, so a fully hidden or fully shown pane
  // causes no redraw loop.
  if (p > 0 && p < 1) window.request_animation_frame();
  const model::PeekFrame frame = model::peek_frame(p);
  // The strip is added even at progress 0, since its hover is one of the ways to start the slide.
  body.child(kelvo_ui::div()
                 .id("thread-peek-edge")
                 .absolute()
                 .left(px(0))
                 .top(px(0))
                 .bottom(px(0))
                 .w(px(8))
                 .on_hover([this](bool on, kelvo_ui::EventContext& cx) {
                   peek_hover(model::PeekZone::Edge, on, cx.window());
                 }));
  // The handle spans 6 to 30 px from the left, so it overlaps the 8 px strip by 2 px. Its own zone
  // lets the workspace tell the two hovers apart while the pointer crosses from one to the other.
  Element handle = kelvo_ui::div();
  handle.id("thread-peek-handle")
      .role(kelvo_ui::Role::Button)
      .aria_label("Preview threads")
      .aria_description("Hover to preview project threads")
      .absolute()
      .top(px(8))
      .left(px(6))
      .size(px(24))
      .items_center()
      .justify_center()
      .rounded(7)
      .bg(ui_color(c.background))
      .border(1)
      .border_color(ui_color(c.border))
      .cursor(kelvo_ui::Cursor::PointingHand)
      .opacity(frame.handle_opacity)
      .hover(kelvo_ui::StyleRefinement{ui_color(model::over(c.text, 0.08F, c.background)), {}, {}, {}})
      .on_hover([this](bool on, kelvo_ui::EventContext& cx) { peek_hover(model::PeekZone::Handle, on, cx.window()); })
      .on_click([this](const kelvo_ui::ClickEvent&, kelvo_ui::EventContext& cx) {
        // Keeps the click from also reaching the elements that contain the handle.
        cx.stop_propagation();
        ws_.peek_handle_clicked();
        finish(cx.window());
      })
      .child(chrome::icon(model::Icon::SidebarOpen, c.text, 17));
  // From the keys it shows the pane as its click does (Escape slides it out).
  keyboard_button(handle, "thread-peek-handle", [this](kelvo_ui::Window&) { ws_.peek_handle_clicked(); });
  body.child(std::move(handle));
  // This return must stay below the strip and the handle: at progress 0 they are still needed,
  // while the pane and its thread rows are not built.
  if (p <= 0) return;
  const std::size_t rows = ws_.rows(project).size();
  // The height follows the row count and whether a history error is set. max_h then caps it to the
  // wrapper below, which is inset by 8 px at both ends: 584 px in a body 600 px tall.
  const float height = model::floating_pane_height(rows, project.history_error.has_value());
  Element pane = kelvo_ui::div();
  pane.id("floating-thread-pane")
      .role(kelvo_ui::Role::Group)
      .aria_label("Floating project threads")
      .w(px(300))
      .max_w(kelvo_ui::full())
      .h(px(height))
      .max_h(kelvo_ui::full())
      .rounded(16)
      .overflow_hidden()
      .border(1)
      .border_color(ui_color(c.border))
      .shadow(kelvo_ui::Shadow::Large)
      .occlude()
      .on_hover([this](bool on, kelvo_ui::EventContext& cx) { peek_hover(model::PeekZone::Pane, on, cx.window()); })
      .child(thread_pane(window, project, 300, true).h(kelvo_ui::full()));
  // Records where the pane was last painted. The callback captures the pointer itself, so it does
  // not go through this view.
  pane.on_paint([bounds = peek_bounds_](kelvo_ui::Bounds b, kelvo_ui::Scene&, kelvo_ui::Window&) { *bounds = b; });
  // The slide and the fade are applied to this wrapper, not to the pane. Aligning to the start
  // keeps the pane at its own 300 px instead of stretching it.
  body.child(kelvo_ui::div()
                 .absolute()
                 .top(px(8))
                 .bottom(px(8))
                 .left(px(frame.left))
                 .right(px(frame.right))
                 .flex_col()
                 .items(kelvo_ui::Align::Start)
                 .opacity(frame.opacity)
                 .child(std::move(pane)));
}

}  // namespace kelvo_desktop::views
