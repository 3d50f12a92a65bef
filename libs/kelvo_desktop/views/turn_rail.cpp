// The turn rail along the transcript's left edge.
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

namespace {

// A thread's turn rail between frames: the hover and where the strip was
// painted.
struct TurnRail {
  // Holds a turn index together with the turn_shift it was taken at; readers pass both through
  // valid_hover with the present shift and count before using the index.
  conv::rail::Hover hover;
  // Written by the strip's on_bounds callback and read by the pointer handlers and the preview
  // card; it stays default until the strip has first reported its bounds.
  kelvo_ui::Bounds bounds;
};

// Moves the transcript to a turn's first row, the rail's jump.
void jump_to_turn(TranscriptState& st, std::size_t turn, kelvo_ui::Window& w) {
  // When no row comes back the list stays where it is, though the window is still redrawn.
  const conv::history::Move move = conv::history::jump_to_turn(st.history, turn, st.history.rows.size());
  if (move.row) st.list->scroll_to({*move.row, 0});
  w.refresh();
}

}  // namespace

// The turn rail along the transcript's left edge (from two turns on): a
// tick per turn, the current one and the hovered one marked; hovering
// previews a turn in a card beside it, the wheel moves the preview from
// turn to turn, a click or the slider's steps jump there.
void add_turn_rail(Element& viewport, const std::shared_ptr<TranscriptState>& st, const model::TabView& v,
                   const model::ChromeColors& c, kelvo_ui::Window& window, float top) {
  namespace rl = conv::rail;
  // The shared pointer keeps this frame's list alive while the elements are built. Handlers that
  // run later read turn_starts again instead of using this copy.
  const std::shared_ptr<const std::vector<std::size_t>> starts = st->history.turn_starts;
  const std::size_t turns = starts->size();
  // Past this point there are at least two turns, so indexing starts and computing a current turn
  // need no empty check.
  if (turns < 2) return;
  // Keyed by thread id, so each thread keeps its own hover and bounds while the elements
  // themselves are rebuilt.
  auto state = window.use_keyed_state<TurnRail>(
      kelvo_ui::GlobalElementId{{kelvo_ui::ElementId("turn-rail-" + v.thread_id)}}, [] { return TurnRail{}; });
  const std::size_t current =
      rl::current_turn(*starts, st->history.pending_jump, st->list->follow_tail(), st->list->position().item);
  const std::uint64_t shift = st->history.turn_shift;
  const std::optional<std::size_t> hovered = rl::valid_hover(state->hover, shift, turns);
  // The previewed turn wins over the current one, for the status text and the slider's value
  // alike.
  const std::size_t shown = hovered.value_or(current);
  const std::string status = rl::status_text(shown, turns, v.has_older_history);
  // Handlers hold the transcript weakly, so the elements don't keep it alive; each one locks it
  // and copes with it being gone.
  const std::weak_ptr<TranscriptState> weak = st;
  // The slider's steps: one turn on or back from the one shown.
  auto step = [state, weak](int delta) {
    return [state, weak, delta](kelvo_ui::Window& w) {
      auto s = weak.lock();
      if (!s) return;
      // Anchors, shift and current turn are read when the step is taken, since the history may
      // have changed after the strip was built.
      const auto& anchors = *s->history.turn_starts;
      if (anchors.empty()) return;
      const std::uint64_t now = s->history.turn_shift;
      const std::size_t cur =
          rl::current_turn(anchors, s->history.pending_jump, s->list->follow_tail(), s->list->position().item);
      const long long from = static_cast<long long>(rl::displayed_turn(state->hover, now, anchors.size(), cur));
      // Signed arithmetic lets a step back from turn 0 become -1 and clamp to 0, where an unsigned
      // index would wrap. With 5 turns, a step on from index 4 gives 5 and clamps to 4.
      const long long to = std::clamp<long long>(from + delta, 0, static_cast<long long>(anchors.size()) - 1);
      // The hover is dropped so that the rail shows the turn jumped to, not the preview the step
      // started from.
      state->hover.hovered.reset();
      state->hover.shift = now;
      jump_to_turn(*s, static_cast<std::size_t>(to), w);
    };
  };
  Element strip = kelvo_ui::div();
  strip.id("turn-rail")
      .absolute()
      .left(px(rl::kStripLeft))
      .top(px(top))
      .bottom(px(0))
      .w(px(rl::kStripWidth))
      .cursor(kelvo_ui::Cursor::PointingHand)
      .role(kelvo_ui::Role::Slider)
      .aria_label("Jump to turn")
      .aria_description("Hover to preview, scroll to move by turn, click to jump")
      .aria_value(status, static_cast<float>(shown + 1), 1, static_cast<float>(turns), 1)
      .on_increment(step(1))
      .on_decrement(step(-1))
      .on_bounds([state](kelvo_ui::Bounds b) { state->bounds = b; });
  const model::Rgba ink = c.text;
  // The count, current turn and shift are this frame's, while the hover is read through the shared
  // state at paint time.
  strip.on_paint([state, turns, current, shift, ink](kelvo_ui::Bounds b, kelvo_ui::Scene& scene, kelvo_ui::Window&) {
    const rl::Geometry g = rl::geometry(b.size.height, turns);
    // Turns and ticks are counted apart, so a turn index must go through tick_of before it is
    // compared with a tick index.
    const std::size_t r = rl::tick_of(g, current);
    const std::optional<std::size_t> h = rl::valid_hover(state->hover, shift, turns);
    // Without a valid hover both marks fall on the current turn's tick.
    const std::size_t t = h ? rl::tick_of(g, *h) : r;
    for (std::size_t i = 0; i < g.ticks; ++i) {
      const rl::TickLook look = rl::tick_look(i, r, t);
      kelvo_ui::QuadPrimitive q;
      // Rounding puts the 2 px bar on whole pixels and the -1 centres it: a tick_y of 40.4 rounds
      // to 40, and the bar covers 39 to 41 below the strip's top.
      q.bounds = {{b.origin.x, b.origin.y + std::round(rl::tick_y(g, i)) - 1}, {look.width, 2}};
      q.radius = kelvo_ui::Corners::all(1);
      q.background = ui_color(model::Rgba{ink.r, ink.g, ink.b, ink.a * look.opacity});
      scene.push(q);
    }
  });
  auto turn_under = [state](std::size_t n, float y) {
    // The pointer's y is in window coordinates but the geometry starts at the strip's top: with
    // the strip at 100, a pointer at 150 is looked up at 50.
    return rl::turn_at(rl::geometry(state->bounds.size.height, n), y - state->bounds.origin.y);
  };
  strip.on_mouse_move([state, weak, turn_under](const kelvo_ui::MouseMoveEvent& e, kelvo_ui::DispatchPhase phase,
                                                kelvo_ui::EventContext& cx) {
    auto s = weak.lock();
    if (phase != kelvo_ui::DispatchPhase::Bubble || !s) return;
    const std::size_t turn = turn_under(s->history.turn_starts->size(), e.position.y);
    // Compared before the hover is overwritten, so moving within one turn causes no redraw.
    const bool changed = state->hover.hovered != turn || state->hover.shift != s->history.turn_shift;
    // Replaces the whole hover, setting its third field back to 0; the other handlers assign only
    // the turn and the shift.
    state->hover = rl::Hover{turn, s->history.turn_shift, 0};
    if (changed) cx.window().refresh();
  });
  strip.on_hover([state, weak](bool on, kelvo_ui::EventContext& cx) {
    // Entering needs nothing, since the mouse move handler sets the turn.
    if (on) return;
    auto s = weak.lock();
    const std::uint64_t now = s ? s->history.turn_shift : state->hover.shift;
    // Must be worked out before the reset below, after which no hover would be left to find.
    // Leaving redraws only if a preview was showing.
    const bool showing = s && rl::valid_hover(state->hover, now, s->history.turn_starts->size()).has_value();
    state->hover.hovered.reset();
    state->hover.shift = now;
    if (showing) cx.window().refresh();
  });
  strip.on_scroll_wheel([state, weak, turn_under](const kelvo_ui::ScrollWheelEvent& e, kelvo_ui::DispatchPhase phase,
                                                  kelvo_ui::EventContext& cx) {
    auto s = weak.lock();
    if (phase != kelvo_ui::DispatchPhase::Bubble || !s) return;
    // The wheel moves the preview, not the transcript.
    cx.stop_propagation();
    const std::size_t n = s->history.turn_starts->size();
    const std::uint64_t now = s->history.turn_shift;
    // Starts from the turn already previewed, so successive wheel events add up though the pointer
    // stays still; without a valid preview it starts from the turn under the pointer.
    const std::size_t base = rl::valid_hover(state->hover, now, n).value_or(turn_under(n, e.position.y));
    // Taken before the new turn is stored. An empty value differs from any turn, so the first
    // preview also redraws, while a wheel event that leaves the turn unchanged does not.
    const std::optional<std::size_t> before = rl::valid_hover(state->hover, now, n);
    const std::size_t next = rl::wheel(state->hover, e.delta.y, base, n);
    state->hover.hovered = next;
    state->hover.shift = now;
    if (before != next) cx.window().refresh();
  });
  strip.on_mouse_down(kelvo_ui::MouseButton::Left, [state, weak, turn_under](const kelvo_ui::MouseDownEvent& e,
                                                                              kelvo_ui::DispatchPhase phase,
                                                                              kelvo_ui::EventContext& cx) {
    auto s = weak.lock();
    if (phase != kelvo_ui::DispatchPhase::Bubble || !s) return;
    cx.stop_propagation();
    const std::size_t n = s->history.turn_starts->size();
    const std::uint64_t now = s->history.turn_shift;
    // The previewed turn takes precedence over the pointer's: if the pointer is on turn 3 and the
    // wheel has moved the preview to 5, the click jumps to 5.
    const std::size_t turn = rl::valid_hover(state->hover, now, n).value_or(turn_under(n, e.position.y));
    // Clearing the hover takes the preview card away once the jump is made.
    state->hover.hovered.reset();
    state->hover.shift = now;
    jump_to_turn(*s, turn, cx.window());
  });
  viewport.child(std::move(strip));
  if (!hovered) return;
  // The preview card beside the hovered tick.
  const auto& rows = st->history.rows;
  // Row keys serve as message indices here. With turns starting at keys 0, 4 and 9 and 12 messages
  // in all, turn 1 gets 4 to 9, and the last turn, having no successor, gets 9 to 12.
  const std::size_t start = conv::history::row_key(rows[(*starts)[*hovered]]);
  const std::size_t end =
      *hovered + 1 < turns ? conv::history::row_key(rows[(*starts)[*hovered + 1]]) : v.messages.size();
  const rl::Preview p = rl::preview(v.messages, start, end);
  // The height is worked out from whether there is a reply, because card_top needs it before the
  // card has been laid out.
  const float card_h = rl::card_height(p.reply.has_value());
  // Uses the strip height last reported through on_bounds, with the same geometry as the painting,
  // so the card lines up with its tick.
  const rl::Geometry g = rl::geometry(state->bounds.size.height, turns);
  const float y = rl::tick_y(g, rl::tick_of(g, *hovered));
  Element card = kelvo_ui::div();
  card.id("turn-preview")
      .absolute()
      .left(px(28))
      .right(px(20))
      .max_w(px(280))
      .max_h(kelvo_ui::full())
      .overflow_hidden()
      .top(px(top + rl::card_top(y, card_h, g.height)))
      .flex_col()
      .gap(3)
      .px_pad(10)
      .py_pad(8)
      .rounded(10)
      .border(1)
      .border_color(ui_color(c.border))
      .shadow(kelvo_ui::Shadow::Large)
      .bg(ui_color(model::over(c.text, 0.04F, c.background)))
      .text_size(12)
      .line_height(16)
      .text_color(ui_color(c.text))
      .child(kelvo_ui::div().text_size(11).text_color(ui_color(c.muted)).child(kelvo_ui::text(status)))
      .child(kelvo_ui::div().min_w(px(0)).truncate().font_weight(kelvo_ui::FontWeight::Medium).child(
          kelvo_ui::text(p.prompt)));
  // A turn may have no reply, and then the card ends with the prompt. The 32 px limit leaves room
  // for two lines at the card's line height of 16.
  if (p.reply) {
    card.child(kelvo_ui::div().text_color(ui_color(c.muted)).max_h(px(32)).overflow_hidden().child(
        kelvo_ui::text(*p.reply)));
  }
  viewport.child(std::move(card));
}

}  // namespace kelvo_desktop::views
