// The transcript's history scrollbar and the small thumb of little scroll
// containers.
#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_set>

#include "kelvo_desktop/composer/composer.hpp"
#include "kelvo_desktop/conversation/progress.hpp"
#include "kelvo_desktop/conversation/mentions.hpp"
#include "kelvo_desktop/conversation/queue.hpp"
#include "kelvo_desktop/conversation/activity.hpp"
#include "kelvo_desktop/conversation/history.hpp"
#include "kelvo_desktop/conversation/rail.hpp"
#include "kelvo_desktop/conversation/rows.hpp"
#include "kelvo_desktop/conversation/scrollbar.hpp"
#include "kelvo_desktop/images/gallery.hpp"
#include "kelvo_desktop/images/thumbnails.hpp"
#include "kelvo_desktop/markdown/markdown.hpp"
#include "kelvo_desktop/markdown/parts.hpp"
#include "kelvo_desktop/markdown/selection.hpp"
#include "kelvo_desktop/tool_rows/details.hpp"
#include "kelvo_desktop/tool_rows/patch.hpp"
#include "kelvo_desktop/tool_rows/summary.hpp"
#include "kelvo_desktop/views/chrome.hpp"
#include "kelvo_desktop/views/panels.hpp"
#include "kelvo_desktop/views/pictures.hpp"
#include "kelvo_desktop/views/conversation_parts.hpp"
#include "kelvo_desktop/views/workspace_view.hpp"

namespace kelvo_desktop::views {

// Moves the transcript to a position of its scrollbar (1 follows the end).
void scroll_list_to(kelvo_ui::ListState& list, float position) {
  // The end is a mode and not an offset: following the tail keeps the view at the bottom as the
  // transcript grows, which a fixed offset would not.
  if (position >= 1) {
    list.set_follow_tail(true);
    return;
  }
  // With 2000 px to scroll, position 0.25 goes to offset 500.
  list.scroll_to_offset(list.max_scroll() * position);
}

// The transcript's scrollbar on the conversation's right edge: a thin
// thumb, wider with a percentage badge while hovered or dragged; a press
// on the track jumps there, a drag scrolls; assistive technology reads and
// steps the position.
std::shared_ptr<HistoryScrollbar> scrollbar_state(kelvo_ui::Window& window, const std::string& thread) {
  // The state is kept by the window under the thread's id, so hover, drag and bounds survive
  // redraws, and another thread starts with its own fresh state. The factory supplies the first
  // value.
  return window.use_keyed_state<HistoryScrollbar>(
      kelvo_ui::GlobalElementId{{kelvo_ui::ElementId("history-scrollbar-" + thread)}}, [] { return HistoryScrollbar{}; });
}

Element history_scrollbar(const std::shared_ptr<TranscriptState>& st, const std::string& thread,
                          const model::ChromeColors& c, kelvo_ui::Window& window) {
  namespace sb = conv::scrollbar;
  const std::shared_ptr<kelvo_ui::ListState>& list = st->list;
  auto state = scrollbar_state(window, thread);
  // Uses the bar's bounds from an earlier layout, since this frame's are not known yet. Without a
  // track the bar is still built, so that it can learn its bounds, but it has no thumb, badge or
  // slider role.
  const auto track = sb::read(state->bounds.size.height, list->viewport_height(), list->max_scroll());
  // During a drag the stored position is handed on as well, so the thumb can stay with the pointer
  // and need not wait for the list.
  const auto dragging = state->drag ? std::optional<float>(state->drag->position) : std::nullopt;
  const float position = sb::position(track, dragging, list->follow_tail(), list->scroll_top());
  // A drag keeps the wide look and the badge when the pointer leaves the 14 px strip.
  const bool active = state->hovered || state->drag.has_value();
  Element bar = kelvo_ui::div();
  bar.id("history-scrollbar").absolute().top(px(0)).bottom(px(0)).right(px(0)).w(px(14)).cursor(kelvo_ui::Cursor::OpenHand);
  const bool had_track = track.has_value();
  // Compares the new height with what this frame was built from. Another frame is requested only
  // if the track appears or goes; doing so at each layout would redraw without end.
  bar.on_bounds([state, &window, had_track, list](kelvo_ui::Bounds b) {
    const bool moved = b.size.height != state->bounds.size.height;
    state->bounds = b;
    // A track that appears or goes shows from the next frame on.
    if (moved && sb::read(b.size.height, list->viewport_height(), list->max_scroll()).has_value() != had_track) {
      window.refresh();
    }
  });
  bar.on_hover([state](bool on, kelvo_ui::EventContext& cx) {
    state->hovered = on;
    cx.window().refresh();
  });
  if (track) {
    const int pct = sb::percent(position);
    // Makes one callback for each direction. Each reads the list when it is called, not when the
    // bar was built, so repeated steps add up; a step that reaches 1 follows the tail again.
    auto adjust = [state, list](bool up) {
      return [state, list, up](kelvo_ui::Window& w) {
        const auto t = sb::read(state->bounds.size.height, list->viewport_height(), list->max_scroll());
        const float now = sb::position(t, std::nullopt, list->follow_tail(), list->scroll_top());
        scroll_list_to(*list, sb::step(now, up));
        w.refresh();
      };
    };
    bar.role(kelvo_ui::Role::Slider)
        .aria_label("Conversation position")
        .aria_description("Click to jump or drag to scroll")
        .aria_value(std::to_string(pct) + "%", static_cast<float>(pct), 0, 100, 1)
        .on_increment(adjust(true))
        .on_decrement(adjust(false));
    if (active) {
      const model::Rgba ink = model::readable_ink(c.background, model::rgb_hex(0x1E1E1E), model::rgb_hex(0xF2F2F2));
      // The strip takes up the 14 px at the right edge, so an offset of 17 leaves a gap of 3 px
      // between it and the badge.
      bar.child(kelvo_ui::div()
                    .absolute()
                    .right(px(17))
                    .top(px(sb::badge_top(*track, position, list->viewport_height())))
                    .w(px(46))
                    .h(px(sb::kBadgeHeight))
                    .flex_row()
                    .items_center()
                    .justify_center()
                    .rounded(7)
                    .shadow(kelvo_ui::Shadow::Small)
                    .border(1)
                    .border_color(ui_color(c.border))
                    .bg(ui_color(c.background))
                    .text_size(11)
                    .text_color(ui_color(ink))
                    .child(kelvo_ui::text(std::to_string(pct) + "%")));
    }
    const model::Rgba text = c.text;
    // The thumb is centred in the strip: 7 px wide in 14 leaves 3.5 px on either side, and 5 px
    // leaves 4.5. A radius of half the width rounds its ends fully. The track is captured by
    // value, as the local one is gone by the time of painting.
    bar.on_paint([track = *track, position, active, text](kelvo_ui::Bounds b, kelvo_ui::Scene& scene, kelvo_ui::Window&) {
      const float w = active ? 7 : 5;
      kelvo_ui::QuadPrimitive q;
      q.bounds = {{b.origin.x + (b.size.width - w) / 2, b.origin.y + sb::thumb_top(track, position)}, {w, track.thumb}};
      q.radius = kelvo_ui::Corners::all(w / 2);
      q.background = ui_color(model::Rgba{text.r, text.g, text.b, text.a * (active ? 0.72F : 0.46F)});
      scene.push(q);
    });
  }
  // The transcript state is held weakly, so this handler does not keep it alive; the list and the
  // scrollbar state are shared, because the drag callbacks need them.
  bar.on_mouse_down(kelvo_ui::MouseButton::Left, [state, list, weak = std::weak_ptr<TranscriptState>(st)](
                                                     const kelvo_ui::MouseDownEvent& e, kelvo_ui::DispatchPhase phase,
                                                     kelvo_ui::EventContext& cx) {
    if (phase != kelvo_ui::DispatchPhase::Bubble) return;
    cx.stop_propagation();
    cx.prevent_default();
    // The reader takes over: no jump waits any more.
    if (auto owner = weak.lock()) conv::history::scrolled(owner->history);
    // Cleared before the early return below, so that a press without a track leaves no old drag
    // behind.
    state->drag.reset();
    const auto t = sb::read(state->bounds.size.height, list->viewport_height(), list->max_scroll());
    if (!t) return;
    const float p = sb::position(t, std::nullopt, list->follow_tail(), list->scroll_top());
    // The pointer is measured from the top of the bar: at 260 in the window with the bar starting
    // at 60, the press is at 200.
    const sb::Press press = sb::press(*t, e.position.y - state->bounds.origin.y, p);
    // Keeps the point where the thumb was gripped. A press that causes no jump starts from the
    // current position, so the transcript does not move until the pointer does.
    state->drag = HistoryScrollbar::Drag{press.grab, press.jump.value_or(p)};
    if (press.jump) scroll_list_to(*list, *press.jump);
    // The drag follows the pointer anywhere in the window until release.
    cx.window().capture_pointer(
        [state, list](const kelvo_ui::MouseMoveEvent& m, kelvo_ui::Window& w) {
          if (!state->drag) return;
          // A move without the left button means the release was not seen here, so the drag ends
          // now and the pointer is let go.
          if (m.pressed_button != kelvo_ui::MouseButton::Left) {
            state->drag.reset();
            w.release_pointer();
            w.refresh();
            return;
          }
          const auto now = sb::read(state->bounds.size.height, list->viewport_height(), list->max_scroll());
          // If the track is gone for the moment, this move is ignored but the drag stays and can
          // go on with a later one.
          if (!now) return;
          state->drag->position = sb::drag(*now, m.position.y - state->bounds.origin.y, state->drag->grab);
          // Dragging to the very end gives position 1 and so follows the tail; dragging back goes
          // to an offset again.
          scroll_list_to(*list, state->drag->position);
          w.refresh();
        },
        [state](const kelvo_ui::MouseUpEvent&, kelvo_ui::Window& w) {
          state->drag.reset();
          w.refresh();
        });
    cx.window().refresh();
  });
  return bar;
}

// The small thumb over a little scroll container (the queued messages,
// the mention results): a 4 px canvas along its right edge, painted from
// the container's scroll at paint time; nothing while all of it fits.
Element small_scrollbar(kelvo_ui::ElementId id, std::shared_ptr<kelvo_ui::ScrollHandle> scroll,
                        const model::Rgba& colour, std::optional<float> viewport) {
  constexpr float kInset = 12;
  Element canvas = kelvo_ui::div();
  canvas.id(std::move(id)).absolute().top(px(kInset)).right(px(4)).bottom(px(kInset)).w(px(4));
  canvas.on_paint([scroll, colour, viewport](kelvo_ui::Bounds b, kelvo_ui::Scene& scene, kelvo_ui::Window&) {
    // Without a given viewport, the container's height is the canvas plus the two insets: a canvas
    // of 76 px stands for 100. The queue passes its height itself.
    const float shown = viewport.value_or(b.size.height + 2 * kInset);
    const auto thumb = conv::scrollbar::small_thumb(b.size.height, shown, scroll->max_offset.y, scroll->offset.y);
    if (!thumb) return;
    kelvo_ui::QuadPrimitive q;
    q.bounds = {{b.origin.x, b.origin.y + thumb->top}, {b.size.width, thumb->height}};
    q.radius = kelvo_ui::Corners::all(2);
    // Scales the colour's own alpha, so a colour that is already translucent becomes fainter
    // still.
    q.background = ui_color(model::Rgba{colour.r, colour.g, colour.b, colour.a * 0.62F});
    scene.push(q);
  });
  return canvas;
}

}  // namespace kelvo_desktop::views
