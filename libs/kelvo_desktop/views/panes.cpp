// The pane area: the active project's pane tree laid out in the room under
// the tab bar, each pane holding its tab's conversation: the transcript as
// one virtual list that follows its end, the activity line and the composer
// with the session's draft, caret and any pending composition.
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
#include "kelvo_desktop/views/workspace_view.hpp"

namespace kelvo_desktop::views {

using kelvo_ui::Element;
using kelvo_ui::px;
namespace conv = kelvo_desktop::conversation;
namespace md = kelvo_desktop::markdown;

// A message's parse as the transcript draws it: its blocks, their parts
// (several rows for a long reply) and each part's version.
struct ParsedMessage {
  // Also the map key's owner: `parsed` is keyed by the bare address, and as long as this pointer
  // is held no other message can be allocated at that address.
  conv::SharedMessage record;  // held, so that a reused address never shows a stale parse
  std::shared_ptr<const std::vector<md::Block>> blocks;
  // Ranges into `blocks`, each with the number of its first text segment; `transcript_row` draws
  // one of them per row.
  std::vector<md::parts::Part> parts;
  // Parallel to `parts`, one number each. `with_parts` copies the number into the part's row, so a
  // part that changed yields a row that differs from the one before, while an untouched part
  // yields an equal number.
  std::vector<std::uint64_t> versions;
};

// What one tab's transcript keeps between frames. `WorkspaceView` holds it by tab id in a shared
// pointer; `conversation` creates it on first use and lets `sync` bring it in step with the
// snapshot before anything is drawn from it. `thread`, `messages`, `history` and `older_loaded`
// describe the snapshot last taken, so they have to change together, as they do in `sync`.
struct TranscriptState {
  std::shared_ptr<kelvo_ui::ListState> list = std::make_shared<kelvo_ui::ListState>(0, conv::kEstimatedRowHeight);
  std::string thread;
  std::vector<conv::SharedMessage> messages;  // as the list last took them
  // The list's items (`history.rows`), the turns, jumps and older pages.
  conv::history::History history;
  std::uint64_t older_loaded = 0;  // the snapshot's count when the rows were taken
  // Parsed markdown by message record.
  std::map<const conv::Message*, ParsedMessage> parsed;
  // Starts at 1 and goes on counting when the thread changes, although the parses are dropped
  // then, so a number once given to a part is not given to a different one later.
  std::uint64_t next_version = 1;
  // One set for several kinds of key: tool groups, single calls, the raw text of a section and the
  // full patch. The patch keys carry a prefix of their own to keep them apart. It is emptied when
  // the tab shows another thread.
  std::set<std::string> open;  // open disclosures
  // The details of open tool calls by call id, with the call they were made
  // from: a big output is parsed once, not every frame.
  std::map<std::string, std::pair<conv::ToolCall, std::shared_ptr<const std::vector<tool_rows::details::Section>>>>
      details;
  // Set by the wheel handler and by the page keys, and acted on in the next `conversation` call:
  // if the list stands at its tail by then, following is switched on again and the flag is
  // cleared.
  bool resume_follow = false;  // the reader scrolled down since following stopped
  std::shared_ptr<kelvo_ui::ScrollHandle> draft_scroll = std::make_shared<kelvo_ui::ScrollHandle>();
  std::shared_ptr<kelvo_ui::ScrollHandle> queue_scroll = std::make_shared<kelvo_ui::ScrollHandle>();
  std::shared_ptr<kelvo_ui::ScrollHandle> attachment_scroll = std::make_shared<kelvo_ui::ScrollHandle>();
  // The queued rows' list in the window, as last painted (the drag's
  // scrolling and its pill read it).
  std::shared_ptr<kelvo_ui::Bounds> queue_bounds = std::make_shared<kelvo_ui::Bounds>();
  // The mention popup's list, and what it was last scrolled to show
  // (thread, caret, selection): unchanged, the reader's scrolling stays.
  std::shared_ptr<kelvo_ui::ScrollHandle> mention_scroll = std::make_shared<kelvo_ui::ScrollHandle>();
  // Cleared whenever the popup is not drawn, so a popup that opens again scrolls to its selection
  // even if nothing else changed in between.
  std::optional<std::tuple<std::string, std::uint64_t, std::uint64_t, std::size_t>> mention_memo;
  // The session's option panel: where its clicks go, its scroll and the
  // focus of its text box.
  std::shared_ptr<views::panels::PanelActions> panel_actions;
  std::shared_ptr<kelvo_ui::ScrollHandle> panel_scroll = std::make_shared<kelvo_ui::ScrollHandle>();
  kelvo_ui::FocusHandle panel_focus;
};

namespace {

constexpr model::Rgba kBodyText{0xE2 / 255.0F, 0xE3 / 255.0F, 0xE7 / 255.0F, 1};
// Shared by failed tool calls, messages with the role "Error" and the removed lines of a patch
// preview.
constexpr model::Rgba kFailure{0xD9 / 255.0F, 0x6C / 255.0F, 0x78 / 255.0F, 1};

// Edges are given in the order top, right, bottom, left. Automatic left and right margins share
// the spare width evenly, which centres a column that has reached its maximum width.
kelvo_ui::EdgesOf<kelvo_ui::Length> centred() {
  return {px(0), kelvo_ui::auto_length(), px(0), kelvo_ui::auto_length()};
}

Element label(kelvo_ui::ElementId id, std::string text) {
  Element e = kelvo_ui::div();
  // The accessible name has to be taken before the text is moved into the child. Chained calls are
  // evaluated from left to right, so `aria_label` still sees the whole string; swapping the two
  // calls would leave the name empty or unspecified.
  e.id(std::move(id)).role(kelvo_ui::Role::StaticText).aria_label(text).child(kelvo_ui::text(std::move(text)));
  return e;
}

// The working status: bright while work runs, muted otherwise; cut to one
// line, the whole text in a tooltip when it is long.
Element status_label(kelvo_ui::ElementId id, const std::string& status, bool animated, const model::ChromeColors& c) {
  Element e = label(std::move(id), status);
  // A minimum width of zero lets the label shrink below the width of its text inside a flex row;
  // without it the row would keep the text's full width and the cut would not take effect.
  e.min_w(px(0)).max_w(kelvo_ui::full()).truncate().text_size(13).line_height(19).text_color(
      ui_color(animated ? c.text : c.muted));
  // The length is counted in bytes, not characters: 33 Latin letters reach the limit, and so do 11
  // characters of three bytes each.
  if (status.size() >= 33) {
    // The text and colours are captured by value because the tooltip is built later, when the
    // arguments of this call are gone.
    e.tooltip([status, c] {
      return kelvo_ui::div().px_pad(8).py_pad(4).rounded(6).bg(ui_color(c.background)).text_color(ui_color(c.text)).child(
          kelvo_ui::text(status));
    });
  }
  return e;
}

// The moving sheen over a working status: a layer over the label, drawn
// at most 30 times a second; its animation restarts when the colour does.
Element status_sheen(const model::Rgba& colour) {
  namespace act = conv::activity;
  const std::uint32_t key = act::packed(colour.r, colour.g, colour.b, colour.a);
  Element sheen = kelvo_ui::div();
  // Taken out of the flow and stretched to the label's edges, so the layer adds nothing to the
  // label's size.
  sheen.absolute().inset(px(0)).with_animation(
      "status-sheen-" + std::to_string(key),
      kelvo_ui::Animation::repeating(std::chrono::duration_cast<kelvo_ui::Duration>(
                                         std::chrono::duration<double>(act::kCycleSeconds)),
                                     act::kFramesPerSecond),
      [colour](Element& e, float progress) {
        // Each stretch becomes one quad whose colour runs from the left alpha to the right one.
        // The caller passes the background colour, so a stretch partly covers the text beneath it
        // and the text appears to dim there; the label itself is not repainted in another colour.
        e.on_paint([colour, progress](kelvo_ui::Bounds b, kelvo_ui::Scene& scene, kelvo_ui::Window&) {
          for (const act::Stretch& st : act::stretches(b.size.width, progress)) {
            kelvo_ui::QuadPrimitive q;
            q.bounds = {{b.origin.x + st.x0, b.origin.y}, {st.x1 - st.x0, b.size.height}};
            q.background = ui_color(model::Rgba{colour.r, colour.g, colour.b, colour.a * st.a0});
            q.background_right = ui_color(model::Rgba{colour.r, colour.g, colour.b, colour.a * st.a1});
            scene.push(q);
          }
        });
      });
  return sheen;
}

// A thread's history scrollbar between frames: where it was painted, the
// drag under way (where the thumb was taken, the position it reached) and
// the hover.
struct HistoryScrollbar {
  // In window coordinates, as of the last layout. Event positions are window coordinates too, so
  // the handlers subtract `origin.y` before they ask for a place on the track.
  kelvo_ui::Bounds bounds;
  struct Drag {
    float grab = 0.5F;
    // While a drag runs, the thumb is drawn from this value rather than from the list's own scroll
    // offset.
    float position = 0;
  };
  std::optional<Drag> drag;
  bool hovered = false;
};

// Moves the transcript to a position of its scrollbar (1 follows the end).
void scroll_list_to(kelvo_ui::ListState& list, float position) {
  // The end is a state and not an offset: following keeps the view at the bottom as rows are
  // added, which a fixed offset would not.
  if (position >= 1) {
    list.set_follow_tail(true);
    return;
  }
  // A position is the fraction of the scrollable distance: 0.25 with a `max_scroll` of 2000 px
  // goes to offset 500.
  list.scroll_to_offset(list.max_scroll() * position);
}

// The transcript's scrollbar on the conversation's right edge: a thin
// thumb, wider with a percentage badge while hovered or dragged; a press
// on the track jumps there, a drag scrolls; assistive technology reads and
// steps the position.
std::shared_ptr<HistoryScrollbar> scrollbar_state(kelvo_ui::Window& window, const std::string& thread) {
  // Keyed by thread, so a tab that switches to another thread does not inherit a hover or a drag.
  // `conversation` reads the same state to hold back the transcript's upkeep during a drag, so
  // both have to go through this function.
  return window.use_keyed_state<HistoryScrollbar>(
      kelvo_ui::GlobalElementId{{kelvo_ui::ElementId("history-scrollbar-" + thread)}}, [] { return HistoryScrollbar{}; });
}

Element history_scrollbar(const std::shared_ptr<TranscriptState>& st, const std::string& thread,
                          const model::ChromeColors& c, kelvo_ui::Window& window) {
  namespace sb = conv::scrollbar;
  const std::shared_ptr<kelvo_ui::ListState>& list = st->list;
  auto state = scrollbar_state(window, thread);
  // The height comes from the previous layout, since this frame's is not known yet; `on_bounds`
  // below asks for another frame when that makes a difference. Without a track the strip still
  // takes hovers and presses, but it has no slider role, badge or thumb.
  const auto track = sb::read(state->bounds.size.height, list->viewport_height(), list->max_scroll());
  const auto dragging = state->drag ? std::optional<float>(state->drag->position) : std::nullopt;
  const float position = sb::position(track, dragging, list->follow_tail(), list->scroll_top());
  const bool active = state->hovered || state->drag.has_value();
  Element bar = kelvo_ui::div();
  bar.id("history-scrollbar").absolute().top(px(0)).bottom(px(0)).right(px(0)).w(px(14)).cursor(kelvo_ui::Cursor::OpenHand);
  const bool had_track = track.has_value();
  bar.on_bounds([state, &window, had_track, list](kelvo_ui::Bounds b) {
    // Only the height enters the track's geometry, so a strip that merely moved needs no further
    // frame on this account.
    const bool moved = b.size.height != state->bounds.size.height;
    state->bounds = b;
    // A track that appears or goes shows from the next frame on.
    if (moved && sb::read(b.size.height, list->viewport_height(), list->max_scroll()).has_value() != had_track) {
      window.refresh();
    }
  });
  bar.on_hover([state](bool on, kelvo_ui::EventContext& cx) {
    state->hovered = on;
    // The width of the thumb and the badge depend on the hover, so entering and leaving both need
    // a new frame.
    cx.window().refresh();
  });
  if (track) {
    const int pct = sb::percent(position);
    // Builds the handler for one direction. It reads the track and the position again when it is
    // called, because the list may have been scrolled or laid out anew since the bar was built.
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
    bar.on_paint([track = *track, position, active, text](kelvo_ui::Bounds b, kelvo_ui::Scene& scene, kelvo_ui::Window&) {
      const float w = active ? 7 : 5;
      kelvo_ui::QuadPrimitive q;
      // The thumb is centred in the 14 px strip: idle it is 5 px wide and starts 4.5 px in, active
      // it is 7 px wide and starts 3.5 px in. The press area stays the whole strip either way.
      q.bounds = {{b.origin.x + (b.size.width - w) / 2, b.origin.y + sb::thumb_top(track, position)}, {w, track.thumb}};
      q.radius = kelvo_ui::Corners::all(w / 2);
      q.background = ui_color(model::Rgba{text.r, text.g, text.b, text.a * (active ? 0.72F : 0.46F)});
      scene.push(q);
    });
  }
  bar.on_mouse_down(kelvo_ui::MouseButton::Left, [state, list, weak = std::weak_ptr<TranscriptState>(st)](
                                                     const kelvo_ui::MouseDownEvent& e, kelvo_ui::DispatchPhase phase,
                                                     kelvo_ui::EventContext& cx) {
    // The handler is called with the dispatch phase and acts in the bubble phase alone, so that
    // one press is not handled more than once.
    if (phase != kelvo_ui::DispatchPhase::Bubble) return;
    cx.stop_propagation();
    cx.prevent_default();
    // The reader takes over: no jump waits any more.
    if (auto owner = weak.lock()) conv::history::scrolled(owner->history);
    // Cleared before the track is looked up, so a press that finds no track cannot leave an
    // earlier drag in place.
    state->drag.reset();
    const auto t = sb::read(state->bounds.size.height, list->viewport_height(), list->max_scroll());
    if (!t) return;
    const float p = sb::position(t, std::nullopt, list->follow_tail(), list->scroll_top());
    const sb::Press press = sb::press(*t, e.position.y - state->bounds.origin.y, p);
    // A press on the thumb brings no jump: the drag starts at the present position and the list
    // stays still. A press elsewhere on the track brings one, which becomes the drag's starting
    // position and is applied on the next line, so the same press can go on as a drag.
    state->drag = HistoryScrollbar::Drag{press.grab, press.jump.value_or(p)};
    if (press.jump) scroll_list_to(*list, *press.jump);
    // The drag follows the pointer anywhere in the window until release.
    cx.window().capture_pointer(
        [state, list](const kelvo_ui::MouseMoveEvent& m, kelvo_ui::Window& w) {
          if (!state->drag) return;
          // A move without the left button down means that the release was not seen here. The drag
          // ends and the capture is given back; otherwise the transcript would go on following a
          // pointer that holds nothing.
          if (m.pressed_button != kelvo_ui::MouseButton::Left) {
            state->drag.reset();
            w.release_pointer();
            w.refresh();
            return;
          }
          const auto now = sb::read(state->bounds.size.height, list->viewport_height(), list->max_scroll());
          // The content may have shrunk until there is no track. The drag is kept but moves
          // nothing until a track is there again.
          if (!now) return;
          // The grab keeps the thumb under the pointer at the place where it was taken, rather
          // than letting it leap to the pointer.
          state->drag->position = sb::drag(*now, m.position.y - state->bounds.origin.y, state->drag->grab);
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

// Gathers what the history module needs to know about older pages, so that asking, noting a
// request, settling an error and choosing the notice all judge by the same four values.
conv::history::Paging paging_of(const model::TabView& v) {
  return conv::history::Paging{v.has_older_history, v.loading_older, v.history_error, v.history_cursor};
}

// Brings the list in step with new rows: rows of older messages go in at
// the top, only the changed stretch is measured again, the changed tail is
// replaced, and the row the reader looks at stays put.
void update_rows(TranscriptState& st, std::vector<conv::progress::Row> rows,
                 const std::vector<conv::SharedMessage>& messages, std::size_t prepended) {
  namespace hi = conv::history;
  // Read before any splice: the plan is made from the row the reader saw in the old numbering, and
  // the splices below shift it.
  const kelvo_ui::ListState::Position at = st.list->position();
  // `st.messages` and `st.history.rows` must still be those of the previous snapshot here. `sync`
  // therefore stores the new messages only after this function returns, and the rows are replaced
  // in the last step.
  const hi::Plan plan = hi::plan_update(st.history.rows, rows, prepended, st.messages, messages,
                                        {at.item, at.offset, st.list->follow_tail()});
  // The steps apply to the list as the step before left it: the rows at the top go in first, so
  // the indexes that follow already count them, and the changed stretch is measured before the
  // tail is replaced. Reordering them would address the wrong rows.
  if (plan.front > 0) st.list->splice(0, 0, plan.front);
  if (plan.remeasure) {
    // Both ends are included: a range of 4 to 6 measures three rows again.
    for (std::size_t i = plan.remeasure->first; i <= plan.remeasure->second; ++i) st.list->remeasure(i);
  }
  if (plan.splice) st.list->splice(plan.splice->start, plan.splice->old_count, plan.splice->new_count);
  if (plan.estimate) st.list->set_estimated_height(conv::kEstimatedRowHeight);
  // Last of the list's changes, since the target row is meant in the final numbering.
  if (plan.scroll) st.list->scroll_to({plan.scroll->row, plan.scroll->offset});
  // With the list at its end and messages added or gone, a jump still waiting would pull the
  // reader away from what just arrived. Folding a turn passes the same messages again, so the
  // count is equal and a waiting jump survives it.
  if (st.list->follow_tail() && messages.size() != st.messages.size()) st.history.pending_jump.reset();
  // The rows are moved away here, so nothing after this may use `rows`; the plan above needed both
  // the old rows and the new.
  hi::set_rows(st.history, std::move(rows), messages, prepended);
}

// Long replies are parsed when their rows are made, since their rows are
// their parts; the others when first drawn.
bool drawn_in_parts(const conv::Message& m) {
  // The size is in bytes. Both `with_parts` and `transcript_row` depend on the outcome: a message
  // for which this is false keeps the single row that the projection made.
  return conv::row_look(m).body == conv::Body::Markdown && m.text.size() >= md::parts::kSplitWeight;
}

// The message's parse, made now if the cache lacks this record. A part that
// draws as the same part of the message's previous record (`before`) keeps
// that part's version.
const ParsedMessage& parsed_of(TranscriptState& st, const conv::SharedMessage& m, const model::Rgba& accent,
                               const conv::SharedMessage* before = nullptr) {
  // Looking up with brackets makes an empty slot for a new record. References into a `std::map`
  // stay valid when others are added, so `slot` and the previous record's entry can be held side
  // by side.
  ParsedMessage& slot = st.parsed[m.get()];
  if (slot.record == m && slot.blocks) return slot;
  slot.record = m;
  slot.blocks = std::make_shared<const std::vector<md::Block>>(md::parse(m->text, accent));
  slot.parts = md::parts::split(*slot.blocks);
  slot.versions.assign(slot.parts.size(), 0);
  const ParsedMessage* old = nullptr;
  // The previous record can lend its versions only if it is a different one and its parse is still
  // cached. A reply that was too short to be split and was never drawn has no parse, so all of its
  // parts are numbered anew.
  if (before && *before && before->get() != m.get()) {
    const auto found = st.parsed.find(before->get());
    if (found != st.parsed.end() && found->second.record == *before && found->second.blocks) old = &found->second;
  }
  for (std::size_t k = 0; k < slot.parts.size(); ++k) {
    // Parts are compared at the same index. If a streamed reply had versions 5, 6 and 7 and only
    // its third part grew, the first two keep 5 and 6 and the third takes the next free number; a
    // fourth part would take the one after.
    const bool kept = old && k < old->parts.size() &&
                      md::parts::same_part(*old->blocks, old->parts[k], *slot.blocks, slot.parts[k]);
    slot.versions[k] = kept ? old->versions[k] : st.next_version++;
  }
  return slot;
}

// The rows of a projection with each long reply's row split into its parts.
// `old_messages` and `prepended` find a message's previous record.
std::vector<conv::progress::Row> with_parts(TranscriptState& st, std::vector<conv::progress::Row> rows,
                                            const std::vector<conv::SharedMessage>& messages,
                                            const std::vector<conv::SharedMessage>& old_messages,
                                            std::size_t prepended, const model::Rgba& accent) {
  std::vector<conv::progress::Row> out;
  out.reserve(rows.size());
  for (conv::progress::Row& row : rows) {
    const auto* mr = std::get_if<conv::progress::MessageRow>(&row);
    // Rows that are not messages, rows whose index or record is missing, and messages drawn whole
    // pass through unchanged. This comes before the parse, so short replies cost nothing here.
    if (!mr || mr->message >= messages.size() || !messages[mr->message] || !drawn_in_parts(*messages[mr->message])) {
      out.push_back(std::move(row));
      continue;
    }
    const std::size_t ix = mr->message;
    // Older messages shift the indexes: with 50 prepended, message 53 was message 3 before, while
    // message 20 is new and has no previous record. The first test also keeps the unsigned
    // subtraction from wrapping.
    const conv::SharedMessage* before =
        ix >= prepended && ix - prepended < old_messages.size() ? &old_messages[ix - prepended] : nullptr;
    const ParsedMessage& p = parsed_of(st, messages[ix], accent, before);
    for (std::size_t k = 0; k < p.parts.size(); ++k) {
      // A reply of three parts becomes three rows with the same message index, the parts 0, 1 and
      // 2, a part count of 3 and each part's own version.
      out.push_back(conv::progress::MessageRow{ix, k, p.parts.size(), p.versions[k]});
    }
  }
  return out;
}

bool same_messages(const std::vector<conv::SharedMessage>& a, const std::vector<conv::SharedMessage>& b) {
  // Records are compared by address, not by content. A changed message therefore has to arrive as
  // a new record; one altered in place would look the same and its row would not be updated.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Keeps the list in step with the snapshot: a new thread starts afresh at
// its end; otherwise the rows are patched (`update_rows`), so a streamed
// reply re-measures only itself and an older page leaves the reader where
// they were. Whether anything changed.
bool sync(TranscriptState& st, const model::TabView& v, const model::Rgba& accent) {
  namespace hi = conv::history;
  bool replaced = false;
  // The snapshot counts older messages from the start of the session's loading, so the difference
  // is what was added at the top since the last call: 40 before and 90 now gives 50. A count that
  // went down gives 0 instead of wrapping.
  const std::size_t prepended = v.older_loaded > st.older_loaded ? v.older_loaded - st.older_loaded : 0;
  // Everything that refers to the old thread goes at once: parses, open disclosures, details and
  // the waiting jump. None of it would match the new messages, since most of it is keyed by
  // message index, record or call id.
  if (v.thread_id != st.thread) {
    replaced = true;
    st.thread = v.thread_id;
    st.messages.clear();
    st.parsed.clear();
    st.open.clear();
    st.details.clear();
    st.history = hi::History{};
    // Projected without previous rows, so no folding is carried over from the other thread, and
    // split without old messages, so each part gets a new version.
    auto rows = with_parts(st, conv::progress::project(v.messages, {}), v.messages, {}, 0, accent);
    st.list->reset(rows.size());
    st.list->set_estimated_height(conv::kEstimatedRowHeight);
    st.list->set_follow_tail(true);
    hi::set_rows(st.history, std::move(rows), v.messages, 0);
  } else if (!same_messages(st.messages, v.messages)) {
    // The arguments are built before `update_rows` runs, so the projection and the split still see
    // the previous rows and messages. The projection is given the old rows and the prepended
    // count, the split the old messages for their versions.
    update_rows(st,
                with_parts(st, conv::progress::project(v.messages, st.history.rows, prepended), v.messages,
                           st.messages, prepended, accent),
                v.messages, prepended);
    replaced = true;
  }
  // Stored even when no message changed; otherwise the next difference would count the same page
  // twice.
  st.older_loaded = v.older_loaded;
  // Done before the early return, because a page can fail without any message changing.
  hi::settle_error(st.history, paging_of(v));
  if (!replaced) return false;
  // Parses of messages no longer shown go. A streamed delta replaces one
  // record or two: those alone are looked for, unless many changed.
  std::vector<const conv::Message*> replaced_records;
  // Stops once nine are found: more than eight means that the full sweep below is taken, and a
  // longer list would be of no use. For a new thread `st.messages` is already empty, so the loop
  // does nothing.
  for (std::size_t i = 0; i < st.messages.size() && replaced_records.size() <= 8; ++i) {
    const std::size_t j = i + prepended;
    // An old message counts as replaced when its shifted place holds another record or lies past
    // the end.
    if (j >= v.messages.size() || v.messages[j] != st.messages[i]) replaced_records.push_back(st.messages[i].get());
  }
  // From here on the collected pointers are only compared and used as keys, not followed, since
  // this assignment may release the last hold on their records.
  st.messages = v.messages;
  if (replaced_records.size() <= 8) {
    for (const conv::Message* gone : replaced_records) {
      const bool shown = std::any_of(v.messages.begin(), v.messages.end(),
                                     [gone](const conv::SharedMessage& m) { return m.get() == gone; });
      // A record that merely moved to another index was collected too; it is still shown, so its
      // parse stays.
      if (!shown) st.parsed.erase(gone);
    }
    return replaced;
  }
  std::unordered_set<const conv::Message*> live;
  live.reserve(v.messages.size());
  for (const conv::SharedMessage& m : v.messages) live.insert(m.get());
  // The full sweep keeps exactly the parses whose record is in the snapshot. It costs a pass over
  // the whole cache, which is why one or two replaced records do not take this way.
  std::erase_if(st.parsed, [&](const auto& entry) { return !live.contains(entry.first); });
  return replaced;
}

// Asks the tab's session for the next older page when that is allowed.
void request_older(model::Workspace& ws, std::uint64_t tab, TranscriptState& st, const model::TabView& v, bool force) {
  // `force` tells a reader's own request, such as a jump or a retry, from the routine loading near
  // the top; `may_request_older` weighs it.
  const conv::history::Paging p = paging_of(v);
  if (!conv::history::may_request_older(st.history, p, force)) return;
  ws.send_to(tab, model::tab_input::LoadOlder{v.thread_id});
  // Noted right after sending. `conversation` comes by here with every build, and the history's
  // note of what was asked for, and under which paging, is what the next check has to go by.
  conv::history::requested(st.history, p);
}

// The list's state as the history module takes it, read afresh at each call. The viewport's height
// and the row count go along, so that module needs no access to the list.
conv::history::Position position_of(const TranscriptState& st) {
  const kelvo_ui::ListState::Position at = st.list->position();
  return {at.item, at.offset, st.list->follow_tail(), st.list->viewport_height(), st.history.rows.size()};
}

// Carries out a move of the transcript.
void apply_move(model::Workspace& ws, std::uint64_t tab, TranscriptState& st, const model::TabView& v,
                const conv::history::Move& move) {
  // The fields are independent and a move may carry several; one that carries none leaves the
  // transcript as it is. Following the end comes after the row, so it prevails if both are set.
  if (move.row) st.list->scroll_to({*move.row, 0});
  if (move.follow_end) st.list->set_follow_tail(true);
  if (move.scroll_by) st.list->scroll_by(*move.scroll_by);
  // Moves of this kind come from a reader's key or click, hence the forced request.
  if (move.request_older) request_older(ws, tab, st, v, true);
}

// The small thumb over a little scroll container (the queued messages,
// the mention results): a 4 px canvas along its right edge, painted from
// the container's scroll at paint time; nothing while all of it fits.
Element small_scrollbar(kelvo_ui::ElementId id, std::shared_ptr<kelvo_ui::ScrollHandle> scroll,
                        const model::Rgba& colour, float viewport) {
  Element canvas = kelvo_ui::div();
  canvas.id(std::move(id)).absolute().top(px(12)).right(px(4)).bottom(px(12)).w(px(4));
  canvas.on_paint([scroll, colour, viewport](kelvo_ui::Bounds b, kelvo_ui::Scene& scene, kelvo_ui::Window&) {
    // The canvas is inset by 12 px above and below, so its own height is not that of the
    // container; the container's height comes in as `viewport`. The scroll handle is shared and
    // read here, so the thumb shows the offset of this very frame.
    const auto thumb = conv::scrollbar::small_thumb(b.size.height, viewport, scroll->max_offset.y, scroll->offset.y);
    if (!thumb) return;
    kelvo_ui::QuadPrimitive q;
    q.bounds = {{b.origin.x, b.origin.y + thumb->top}, {b.size.width, thumb->height}};
    q.radius = kelvo_ui::Corners::all(2);
    q.background = ui_color(model::Rgba{colour.r, colour.g, colour.b, colour.a * 0.62F});
    scene.push(q);
  });
  return canvas;
}

// A thread's turn rail between frames: the hover and where the strip was
// painted.
struct TurnRail {
  conv::rail::Hover hover;
  kelvo_ui::Bounds bounds;
};

// Moves the transcript to a turn's first row, the rail's jump.
void jump_to_turn(TranscriptState& st, std::size_t turn, kelvo_ui::Window& w) {
  // The row count bounds the jump. Of the move only the row is used, since a turn on the rail is
  // already loaded.
  const conv::history::Move move = conv::history::jump_to_turn(st.history, turn, st.history.rows.size());
  if (move.row) st.list->scroll_to({*move.row, 0});
  w.refresh();
}

// The turn rail along the transcript's left edge (from two turns on): a
// tick per turn, the current one and the hovered one marked; hovering
// previews a turn in a card beside it, the wheel moves the preview from
// turn to turn, a click or the slider's steps jump there.
void add_turn_rail(Element& viewport, const std::shared_ptr<TranscriptState>& st, const model::TabView& v,
                   const model::ChromeColors& c, kelvo_ui::Window& window, float top) {
  namespace rl = conv::rail;
  // The row index at which each turn begins, in rising order of turns. The shared pointer is
  // copied, so the vector stays the same throughout this function.
  const std::shared_ptr<const std::vector<std::size_t>> starts = st->history.turn_starts;
  const std::size_t turns = starts->size();
  if (turns < 2) return;
  auto state = window.use_keyed_state<TurnRail>(
      kelvo_ui::GlobalElementId{{kelvo_ui::ElementId("turn-rail-" + v.thread_id)}}, [] { return TurnRail{}; });
  // Not decided by the top row alone: a jump still waiting and a list that follows its end are
  // taken into account as well.
  const std::size_t current =
      rl::current_turn(*starts, st->history.pending_jump, st->list->follow_tail(), st->list->position().item);
  // Each hover is stored together with the shift in force when it was made. `valid_hover` gets
  // both that one and the present one, so a hover from before the turns were renumbered is not
  // taken for another turn.
  const std::uint64_t shift = st->history.turn_shift;
  const std::optional<std::size_t> hovered = rl::valid_hover(state->hover, shift, turns);
  // The slider's value and the status text describe the previewed turn while there is one,
  // otherwise the current turn.
  const std::size_t shown = hovered.value_or(current);
  const std::string status = rl::status_text(shown, turns, v.has_older_history);
  const std::weak_ptr<TranscriptState> weak = st;
  // The slider's steps: one turn on or back from the one shown.
  auto step = [state, weak](int delta) {
    // Everything is looked up again when a step is taken, since the turns may have changed since
    // the rail was built. The transcript is held weakly, and a step after it is gone does nothing.
    return [state, weak, delta](kelvo_ui::Window& w) {
      auto s = weak.lock();
      if (!s) return;
      const auto& anchors = *s->history.turn_starts;
      if (anchors.empty()) return;
      const std::uint64_t now = s->history.turn_shift;
      const std::size_t cur =
          rl::current_turn(anchors, s->history.pending_jump, s->list->follow_tail(), s->list->position().item);
      const long long from = static_cast<long long>(rl::displayed_turn(state->hover, now, anchors.size(), cur));
      // Signed arithmetic, so that a step back from the first turn gives -1 and is clamped to 0
      // instead of wrapping. With five turns a step on from the last gives 5 and is clamped to 4.
      const long long to = std::clamp<long long>(from + delta, 0, static_cast<long long>(anchors.size()) - 1);
      // The preview is dropped, or the rail would go on showing the hovered turn instead of the
      // one jumped to.
      state->hover.hovered.reset();
      state->hover.shift = now;
      jump_to_turn(*s, static_cast<std::size_t>(to), w);
    };
  };
  Element strip = kelvo_ui::div();
  // The strip is absolute, so it takes no width from the transcript. Turn indexes start at 0 but
  // the slider's value counts from 1: the first of five turns reads as 1 in a range of 1 to 5.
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
  strip.on_paint([state, turns, current, shift, ink](kelvo_ui::Bounds b, kelvo_ui::Scene& scene, kelvo_ui::Window&) {
    // Laid out from the height being painted, not from the stored bounds. Ticks are addressed
    // through `tick_of` and not by the turn's number, here as well as for the card.
    const rl::Geometry g = rl::geometry(b.size.height, turns);
    const std::size_t r = rl::tick_of(g, current);
    const std::optional<std::size_t> h = rl::valid_hover(state->hover, shift, turns);
    // Without a hover both marks fall on the current turn's tick.
    const std::size_t t = h ? rl::tick_of(g, *h) : r;
    for (std::size_t i = 0; i < g.ticks; ++i) {
      const rl::TickLook look = rl::tick_look(i, r, t);
      kelvo_ui::QuadPrimitive q;
      // Rounding puts the tick on whole pixels and the 1 px taken off centres its 2 px height: a
      // centre at 40.4 is drawn from 39 to 41.
      q.bounds = {{b.origin.x, b.origin.y + std::round(rl::tick_y(g, i)) - 1}, {look.width, 2}};
      q.radius = kelvo_ui::Corners::all(1);
      q.background = ui_color(model::Rgba{ink.r, ink.g, ink.b, ink.a * look.opacity});
      scene.push(q);
    }
  });
  auto turn_under = [state](std::size_t n, float y) {
    // Turns a window coordinate into a turn, with the strip's bounds from the last layout and the
    // number of turns at the time of the event.
    return rl::turn_at(rl::geometry(state->bounds.size.height, n), y - state->bounds.origin.y);
  };
  strip.on_mouse_move([state, weak, turn_under](const kelvo_ui::MouseMoveEvent& e, kelvo_ui::DispatchPhase phase,
                                                kelvo_ui::EventContext& cx) {
    auto s = weak.lock();
    if (phase != kelvo_ui::DispatchPhase::Bubble || !s) return;
    const std::size_t turn = turn_under(s->history.turn_starts->size(), e.position.y);
    // The pointer reports many moves over the same tick; only another turn or another numbering is
    // worth a frame.
    const bool changed = state->hover.hovered != turn || state->hover.shift != s->history.turn_shift;
    state->hover = rl::Hover{turn, s->history.turn_shift, 0};
    if (changed) cx.window().refresh();
  });
  strip.on_hover([state, weak](bool on, kelvo_ui::EventContext& cx) {
    // Entering needs nothing here, since the move handler sets the hover. Leaving clears it.
    if (on) return;
    auto s = weak.lock();
    const std::uint64_t now = s ? s->history.turn_shift : state->hover.shift;
    // Asked before the hover is reset; afterwards the answer would be no in every case and the
    // card would stay on screen until something else caused a frame.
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
    // The wheel goes on from the previewed turn, which may be far from the pointer by then; only
    // without a valid preview does it start from the turn under the pointer.
    const std::size_t base = rl::valid_hover(state->hover, now, n).value_or(turn_under(n, e.position.y));
    // Kept apart from `base`, which falls back to the pointer's turn: if nothing was previewed,
    // the first wheel step must refresh even when it ends on that same turn.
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
    // A click goes to the turn in the card. If the wheel moved the preview to turn 7 while the
    // pointer rests over turn 3, the click jumps to turn 7.
    const std::size_t turn = rl::valid_hover(state->hover, now, n).value_or(turn_under(n, e.position.y));
    state->hover.hovered.reset();
    state->hover.shift = now;
    jump_to_turn(*s, turn, cx.window());
  });
  viewport.child(std::move(strip));
  if (!hovered) return;
  // The preview card beside the hovered tick.
  const auto& rows = st->history.rows;
  // The card covers the messages from this turn's first row up to the next turn's, or to the end
  // of the transcript for the last turn. The rows and `v.messages` must belong to the same
  // snapshot, which holds because `conversation` calls `sync` first.
  const std::size_t start = conv::history::row_key(rows[(*starts)[*hovered]]);
  const std::size_t end =
      *hovered + 1 < turns ? conv::history::row_key(rows[(*starts)[*hovered + 1]]) : v.messages.size();
  const rl::Preview p = rl::preview(v.messages, start, end);
  const float card_h = rl::card_height(p.reply.has_value());
  const rl::Geometry g = rl::geometry(state->bounds.size.height, turns);
  // Uses the same geometry and tick as the strip's painting, so the card sits beside the tick that
  // is marked.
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
  if (p.reply) {
    // The card's lines are 16 px high, so 32 px leaves room for two lines of the reply.
    card.child(kelvo_ui::div().text_color(ui_color(c.muted)).max_h(px(32)).overflow_hidden().child(
        kelvo_ui::text(*p.reply)));
  }
  viewport.child(std::move(card));
}

// A small text button of a tool call's details ("Copy output", "Show full
// patch", …).
Element small_control(kelvo_ui::ElementId id, std::string text, const model::ChromeColors& c) {
  Element e = kelvo_ui::div();
  // The name is taken from `text` before the last call of the chain moves the string into the
  // child.
  e.id(std::move(id))
      .role(kelvo_ui::Role::Button)
      .aria_label(text)
      .px_pad(6)
      .rounded(6)
      .cursor(kelvo_ui::Cursor::PointingHand)
      .hover(kelvo_ui::StyleRefinement{ui_color(model::over(c.text, 0.065F, c.background)), ui_color(c.text), {}, {}})
      .child(kelvo_ui::text(std::move(text)));
  return e;
}

// An open edit's patch: the session's preview lines, or on request the
// full patch rebuilt from the call's arguments; either way "Copy patch"
// copies the full one.
Element patch_block(const conv::ToolCall& call, const std::shared_ptr<TranscriptState>& st,
                    const model::ChromeColors& c) {
  const std::string key = "full-patch/" + call.id;
  // The choice lives in the transcript's set of open disclosures, so it survives new frames and is
  // forgotten with the thread.
  const bool full = st->open.contains(key);
  auto control = [&c](kelvo_ui::ElementId id, std::string text) {
    return small_control(std::move(id), std::move(text), c);
  };
  Element col = kelvo_ui::div();
  col.flex_col().gap(2);
  Element controls = kelvo_ui::div();
  controls.flex_row().items_center().gap(8);
  controls.child(control(kelvo_ui::ElementId(key), full ? "Show preview" : "Show full patch")
                     .on_click([st, key, full](const kelvo_ui::ClickEvent&, kelvo_ui::EventContext& cx) {
                       // The handler undoes what was on screen when it was built. Both operations
                       // on the set may be repeated without harm, so a second click before the
                       // next frame changes nothing more.
                       if (full) {
                         st->open.erase(key);
                       } else {
                         st->open.insert(key);
                       }
                       // The list keeps the heights it has measured. A row that grows or shrinks
                       // by a click would keep its old height, and the rows after it their old
                       // places, without this.
                       st->list->remeasure_all();
                       cx.window().refresh();
                     }));
  controls.child(control(kelvo_ui::ElementId("copy-patch/" + call.id), "Copy patch")
                     .on_click([input = call.input](const kelvo_ui::ClickEvent&, kelvo_ui::EventContext& cx) {
                       // There may be no clipboard; the click then does nothing. The patch is
                       // rebuilt at the click and not for each frame that shows the button.
                       if (auto* clip = cx.window().clipboard()) {
                         clip->write(kelvo_ui::ClipboardItem::from_text(tool_rows::patch::full_patch(input)));
                       }
                     }));
  col.child(std::move(controls));
  auto mono = [](std::string text) {
    // One highlight from 0 to the text's length makes all of it monospace; its length is read
    // before the text is moved.
    kelvo_ui::TextHighlight h;
    h.end = text.size();
    h.monospace = true;
    return kelvo_ui::styled_text(std::move(text), {h});
  };
  if (full) {
    col.child(kelvo_ui::div().id(kelvo_ui::ElementId("patch/" + call.id)).text_color(ui_color(c.text)).child(
        mono(tool_rows::patch::full_patch(call.input))));
    return col;
  }
  // The preview's lines come without their terminal colours: added and
  // removed lines are told by their marks.
  constexpr model::Rgba kLine{0xB3 / 255.0F, 0xBA / 255.0F, 0xC5 / 255.0F, 1};
  constexpr model::Rgba kAdded{0x7F / 255.0F, 0xC8 / 255.0F, 0x8A / 255.0F, 1};
  for (std::size_t n = 0; n < call.preview_lines.size(); ++n) {
    const std::string& line = call.preview_lines[n];
    // Added lines start with a plain plus, removed ones with the minus sign U+2212 and not the
    // ASCII hyphen. A line that starts with a hyphen is thus drawn in the neutral colour.
    const model::Rgba ink = line.starts_with('+') ? kAdded : line.starts_with("\u2212") ? kFailure : kLine;
    col.child(kelvo_ui::div().id(kelvo_ui::ElementId("diff-line", n)).text_color(ui_color(ink)).child(mono(line)));
  }
  return col;
}

std::shared_ptr<const std::vector<tool_rows::details::Section>> details_of(TranscriptState& st,
                                                                            const conv::ToolCall& call) {
  auto& slot = st.details[call.id];
  // The call's text is compared, not just its id, because a running call keeps its id while its
  // output grows. Of the preview lines only their presence counts here; `patch_block` draws them
  // straight from the call.
  if (!slot.second || slot.first.input != call.input || slot.first.output != call.output ||
      slot.first.preview_lines.empty() != call.preview_lines.empty()) {
    slot = {call, std::make_shared<const std::vector<tool_rows::details::Section>>(tool_rows::details::sections(call))};
  }
  return slot.second;
}

// Turns a block's style runs into what the text element takes, with the fonts and links that the
// parse keeps in separate lists. Offsets are bytes into the text that the runs were made for.
std::vector<kelvo_ui::TextHighlight> highlights(const md::Block& b, const std::vector<md::StyleRun>& runs,
                                               const model::Rgba& accent) {
  std::vector<kelvo_ui::TextHighlight> out;
  for (const md::StyleRun& r : runs) {
    kelvo_ui::TextHighlight h;
    h.start = r.start;
    h.end = r.end;
    // Two weights are told apart: 700 and more is bold, any other weight that is set becomes
    // semibold.
    if (r.style.weight) h.weight = *r.style.weight >= 700 ? kelvo_ui::FontWeight::Bold : kelvo_ui::FontWeight::Semibold;
    if (r.style.background) h.background = ui_color(*r.style.background);
    h.italic = r.style.italic.value_or(false);
    h.strikethrough = r.style.strikethrough.has_value();
    // A font or a link counts only if it covers the whole run: a font over bytes 4 to 9 makes the
    // run 4 to 9 monospace, but not a run from 2 to 9. Runs thus have to end where fonts and links
    // do.
    for (const md::FontRun& f : b.fonts) h.monospace = h.monospace || (f.start <= r.start && r.end <= f.end);
    for (const md::Link& l : b.links) {
      if (l.start <= r.start && r.end <= l.end) {
        h.color = ui_color(accent);
        h.underline = true;
      }
    }
    // Runs that change nothing are left out; the text falls back to the element's own style there.
    if (h.weight || h.background || h.italic || h.strikethrough || h.monospace || h.color) out.push_back(h);
  }
  return out;
}

// Draws one numbered segment of a message's text, styled by the block's
// runs, fonts and links (all of it monospace for code), selectable.
using SegmentText = std::function<Element(std::size_t segment, const md::Block& styles, std::string text,
                                          const kelvo_ui::TextStyle::Resolved& style, bool monospace)>;

// Builds one block and advances `segment` by one for each piece of text that it hands to
// `make_text`. A selection names its ends by these numbers, and `transcript_row` skips a surface's
// numbers with `md::selection::segments`, so the count and order here have to agree with that
// function.
Element block_element(const md::Block& b, std::size_t message, std::size_t index, const model::ChromeColors& c,
                      std::size_t& segment, const SegmentText& make_text) {
  Element body;
  kelvo_ui::TextStyle::Resolved style;
  style.font_size = 13.5F;
  style.line_height = 19;
  // Segments in drawing order: the marker, then the block's text.
  const bool has_text = !std::holds_alternative<md::kind::Table>(b.kind) && !std::holds_alternative<md::kind::Rule>(b.kind);
  // A flag and a number, not an optional: GCC 12 at -O2 reports the optional
  // as maybe uninitialized.
  const bool marker_has_segment = has_text && b.marker.has_value();
  // The marker takes its number before the block's text, though its element is made at the very
  // end. Tables and rules give their marker no number, and the 0 is not read then.
  const std::size_t marker_segment = marker_has_segment ? segment++ : 0;
  if (const auto* table = std::get_if<md::kind::Table>(&b.kind)) {
    body = kelvo_ui::div();
    body.id(kelvo_ui::ElementId("table-" + std::to_string(message), index))
        .flex_col()
        .w(kelvo_ui::full())
        .border(1)
        .border_color(ui_color(c.border))
        .rounded(6)
        .overflow_hidden();
    // The widest count is asked of the selection module, so that both sides number the cells of a
    // table alike.
    const std::size_t columns = md::selection::table_columns(*table);
    for (std::size_t r = 0; r < table->rows.size(); ++r) {
      Element row = kelvo_ui::div();
      row.flex_row().w(kelvo_ui::full());
      kelvo_ui::TextStyle::Resolved cell_style = style;
      if (r == 0) {
        row.font_weight(kelvo_ui::FontWeight::Semibold).bg(ui_color(model::over(c.text, 0.05F, c.background)));
        // The weight is set twice on purpose: on the row for drawing, and in the resolved style
        // for `selectable_segment`, which shapes the text again to find the character under the
        // pointer. If they differed, a click in the header would land beside the letter.
        cell_style.weight = kelvo_ui::FontWeight::Semibold;
      }
      // Short rows are padded with empty cells, each a segment of its own.
      for (std::size_t col = 0; col < columns; ++col) {
        // Static, because the cell is taken by reference below. In a table of three columns, a row
        // of two cells draws this as its third and still uses up a number.
        static const md::Block kEmptyCell;
        const md::Block& cell = col < table->rows[r].size() ? table->rows[r][col] : kEmptyCell;
        row.child(kelvo_ui::div().flex_1().min_w(px(0)).px_pad(8).py_pad(4).child(
            make_text(segment++, cell, cell.text, cell_style, false)));
      }
      body.child(std::move(row));
    }
  } else if (std::holds_alternative<md::kind::Rule>(b.kind)) {
    body = kelvo_ui::div();
    body.w(kelvo_ui::full()).h(px(1)).bg(ui_color(c.border));
  } else if (std::holds_alternative<md::kind::Code>(b.kind)) {
    // The text the copy takes: one final line break less.
    std::string code = b.text;
    if (code.ends_with('\n')) code.pop_back();
    kelvo_ui::TextStyle::Resolved code_style = style;
    // Repeats the size and line height given to the element below; hit tests measure with this
    // copy, so the two must be changed together.
    code_style.font_size = 12.5F;
    code_style.line_height = 18;
    body = kelvo_ui::div();
    body.id(kelvo_ui::ElementId("code-" + std::to_string(message), index))
        .w(kelvo_ui::full())
        .rounded(8)
        .px_pad(12)
        .py_pad(8)
        .text_size(12.5F)
        .line_height(18)
        .bg(ui_color(model::over(c.text, 0.065F, c.background)));
    // The block goes along as the styles, but with the monospace flag set its runs are not used.
    body.child(make_text(segment++, b, std::move(code), code_style, true));
  } else {
    // Full width in the markdown column; beside a marker or a quote bar it
    // takes the rest of the row (below).
    body = kelvo_ui::div();
    body.min_w(px(0)).w(kelvo_ui::full());
    kelvo_ui::TextStyle::Resolved text_style = style;
    if (const auto* heading = std::get_if<md::kind::Heading>(&b.kind)) {
      body.font_weight(kelvo_ui::FontWeight::Semibold).text_size(heading->level <= 1 ? 18 : heading->level == 2 ? 16 : 14);
      text_style.weight = kelvo_ui::FontWeight::Semibold;
      // The same sizes as on the element above: 18 for level 1, 16 for level 2 and 14 for deeper
      // levels. This copy serves the hit tests.
      text_style.font_size = heading->level <= 1 ? 18 : heading->level == 2 ? 16 : 14;
    }
    if (has_text) body.child(make_text(segment++, b, b.text, text_style, false));
  }
  // Most of the framing is needed only beside a marker or a quote bar; without either the body is
  // the whole block.
  if (b.marker_width <= 0 && b.quote_depth == 0) return body;
  Element framed = kelvo_ui::div();
  framed.flex_row().w(kelvo_ui::full()).min_w(px(0));
  if (b.quote_depth > 0) {
    // Each level of quoting adds 10 px on the left, so depth 2 is set in by 20 px. The bar is a
    // single border of 2 px whatever the depth.
    framed.padding({0, 0, 0, 10.0F * static_cast<float>(b.quote_depth)})
        .border_color(ui_color(c.border))
        .style([](kelvo_ui::Style& s) { s.border.left = 2; })
        .text_color(ui_color(c.muted));
  }
  if (b.marker_width > 0) {
    framed.child(kelvo_ui::div().w(px(b.indent)).flex_none());
    Element marker = kelvo_ui::div();
    marker.w(px(b.marker_width)).flex_none().text_color(ui_color(c.muted));
    if (marker_has_segment) {
      static const md::Block kMarkerBlock;
      marker.child(make_text(marker_segment, kMarkerBlock, *b.marker, style, false));
    } else {
      // Reached by blocks with a marker column but no numbered marker. A block without a marker of
      // its own gets an empty column of the same width, which keeps it in line with the text
      // beside the marker above.
      marker.child(kelvo_ui::text(b.marker.value_or("")));
    }
    framed.child(std::move(marker));
  }
  // Replaces the full width set earlier: beside the spacer and the marker the body takes what is
  // left of the row.
  body.flex_1();
  framed.child(std::move(body));
  return framed;
}

}  // namespace

// Called by the list for a row that it wants to draw or measure. `view` is the snapshot the list
// element was built from, while the rows in `st` may have been changed by a click since, hence the
// range checks here and on the message index.
Element WorkspaceView::transcript_row(const model::Tab& tab, const model::SharedTabView& view,
                                      const std::shared_ptr<TranscriptState>& st, std::size_t row) {
  if (row >= st->history.rows.size()) return kelvo_ui::div();
  const model::ChromeColors& colors = colors_;
  if (const auto* group = std::get_if<conv::progress::ProgressRow>(&st->history.rows[row])) {
    // The index of the group's last message: it holds the turn's completion, if there is one, and
    // it is what the click passes to the projection to fold or unfold this group.
    const std::size_t key = group->last;
    const bool expanded = group->expanded;
    std::optional<std::uint64_t> secs;
    if (key < view->messages.size() && view->messages[key]->completion) secs = view->messages[key]->completion->elapsed_secs;
    const std::string action = conv::progress::action_text(expanded);
    Element button = kelvo_ui::div();
    button.id(kelvo_ui::ElementId("turn-progress", key))
        .role(kelvo_ui::Role::Button)
        .aria_label(action)
        .aria_description(conv::progress::label(secs, expanded))
        .flex_row()
        .items_center()
        .rounded(8)
        .margin({px(0), px(0), px(0), px(6)})
        .px_pad(5)
        .h(px(26))
        .gap(4)
        .text_size(13)
        .text_color(ui_color(colors.muted))
        .cursor(kelvo_ui::Cursor::PointingHand)
        .hover(kelvo_ui::StyleRefinement{ui_color(model::over(colors.text, 0.065F, colors.background)), {}, {}, {}})
        .tooltip([action, colors] {
          return kelvo_ui::div().px_pad(8).py_pad(4).rounded(6).bg(ui_color(colors.background)).child(kelvo_ui::text(action));
        })
        .on_click([this, st, key](const kelvo_ui::ClickEvent&, kelvo_ui::EventContext& cx) {
          // Must come before `update_rows`, which reads it into the plan: a list still following
          // its end would go to the bottom instead of leaving the opened turn in view.
          st->list->set_follow_tail(false);
          // Folding adds and removes rows, so a selection over them may name text that is no
          // longer on screen.
          selection_.clear();
          // The same messages are projected again with this group toggled. Old and new records are
          // identical, so the long replies come from the cache with their versions and are not
          // parsed again.
          update_rows(*st,
                      with_parts(*st, conv::progress::project(st->messages, st->history.rows, 0, key), st->messages,
                                 st->messages, 0, colors_.text),
                      st->messages, 0);
          cx.window().refresh();
        })
        .child(kelvo_ui::text(conv::progress::label(secs, expanded)))
        .child(kelvo_ui::div().text_size(11).child(kelvo_ui::text(expanded ? "▾" : "▸")));
    Element inner = kelvo_ui::div();
    inner.w(kelvo_ui::full()).max_w(px(conv::kReadingWidth)).margin(centred()).flex_row().child(std::move(button));
    return kelvo_ui::div().w(kelvo_ui::full()).padding({3, 30, 3, 30}).child(std::move(inner));
  }
  // `std::get` throws for any other alternative, so a new kind of row needs a branch of its own
  // above. The row is copied, because the list of rows may be replaced while its handlers live.
  const conv::progress::MessageRow mrow = std::get<conv::progress::MessageRow>(st->history.rows[row]);
  const std::size_t ix = mrow.message;
  if (ix >= view->messages.size()) return kelvo_ui::div();
  // A part of a long reply: the first draws the header, the last the
  // pictures and detail; between parts the blocks' gap.
  const bool first_part = mrow.part == 0;
  const bool last_part = mrow.last_part();
  const conv::SharedMessage& shared = view->messages[ix];
  const conv::Message& m = *shared;
  const model::ChromeColors& c = colors_;
  const model::Rgba accent = c.text;
  const conv::RowLook look = conv::row_look(m);
  Element content = kelvo_ui::div();
  if (look.body == conv::Body::Tools) {
    content.w(kelvo_ui::full()).flex_col().min_w(px(0)).text_size(13).py_pad(1);
    const bool group = m.tool_calls.size() > 1;
    // Worked out for a single call as well, but only a message of two or more calls uses it.
    const std::string group_key = tool_rows::group_key(m.tool_calls);
    const bool group_open = group && st->open.contains(group_key);
    // Draws the clickable line for a group as well as for a single call. It borrows the colours
    // for the length of this call; the click handler copies what it needs.
    auto trigger = [this, st, &c](const std::string& key, const std::string& text, bool open,
                                  const std::vector<conv::ToolCall>& calls) {
      const auto suffix = tool_rows::suffix(calls);
      Element row = kelvo_ui::div();
      row.id(kelvo_ui::ElementId(key))
          .role(kelvo_ui::Role::Button)
          .aria_label(tool_rows::trigger_label(text, suffix))
          .w(kelvo_ui::full())
          .min_w(px(0))
          .h(px(24))
          .flex_row()
          .items_center()
          .gap(6)
          .rounded(6)
          .text_color(ui_color(c.muted))
          .cursor(kelvo_ui::Cursor::PointingHand)
          .hover(kelvo_ui::StyleRefinement{ui_color(model::over(c.selection, 0.4F, c.background)), ui_color(c.text), {}, {}})
          .on_click([this, st, key, open](const kelvo_ui::ClickEvent&, kelvo_ui::EventContext& cx) {
            // Toggles against the state that was drawn, and has the list measure again because the
            // row's height changes with its disclosure.
            if (open) {
              st->open.erase(key);
            } else {
              st->open.insert(key);
            }
            st->list->remeasure_all();
            cx.window().refresh();
          })
          // One line: the brackets wrapped into a column in 15 px.
          .child(kelvo_ui::div().w(px(15)).flex_none().whitespace_nowrap().text_size(open ? 13 : 9).child(
              kelvo_ui::text(open ? "\u25BE" : "</>")))
          .child(kelvo_ui::div().flex_1().min_w(px(0)).truncate().child(kelvo_ui::text(text)));
      if (suffix) {
        row.child(kelvo_ui::div().flex_none().text_size(11).text_color(ui_color(suffix->failed ? kFailure : c.muted)).child(
            kelvo_ui::text(suffix->text)));
      }
      return row;
    };
    auto call_row = [&](const conv::ToolCall& call) {
      // Stored under the call's own key, so a call inside a group keeps its state while the group
      // is closed and shows it again on reopening.
      const std::string key = tool_rows::call_key(call);
      const bool open = st->open.contains(key);
      Element col = kelvo_ui::div();
      col.w(kelvo_ui::full()).min_w(px(0)).flex_col();
      col.child(trigger(key, tool_rows::summary::single(call, group), open, {call}));
      if (open) {
        Element panel = kelvo_ui::div();
        panel.id(kelvo_ui::ElementId("output/" + call.id))
            .margin({px(0), px(0), px(0), px(8)})
            .padding({4, 0, 4, 16})
            .style([](kelvo_ui::Style& s) { s.border.left = 1; })
            .border_color(ui_color(c.border))
            .max_h(px(240))
            .overflow_hidden()
            .text_size(12)
            .line_height(18)
            .text_color(ui_color(c.muted));
        panel.flex_col().gap(4);
        auto mono_text = [](std::string text) {
          kelvo_ui::TextHighlight mono;
          mono.end = text.size();
          mono.monospace = true;
          return kelvo_ui::styled_text(std::move(text), {mono});
        };
        // The pictures the call's message carries: caption, size once
        // known, and a control that opens each.
        for (std::size_t i = 0; i < m.images.size(); ++i) {
          const std::string& path = m.images[i];
          const std::string caption = images::caption(path, i);
          Element line = kelvo_ui::div();
          line.flex_row().items_center().gap(8).child(
              kelvo_ui::div().flex_1().min_w(px(0)).truncate().text_color(ui_color(c.text)).child(kelvo_ui::text(caption)));
          if (window_ && pictures_ && images::raster(path)) {
            const auto shown = pictures_->thumbnail(path, *window_);
            if (shown.image) {
              line.child(label(kelvo_ui::ElementId("result-size", i),
                               std::to_string(shown.full.width) + " \u00D7 " + std::to_string(shown.full.height))
                             .flex_none());
            }
          }
          line.child(small_control(kelvo_ui::ElementId("open-result", i), "Open \u2197", c)
                         .aria_label("Open " + caption)
                         .on_click([this, path](const kelvo_ui::ClickEvent&, kelvo_ui::EventContext& cx) {
                           // Checked again at the click, which may come long after this row was
                           // built.
                           if (pictures_) pictures::open(pictures_, path, cx.window());
                         }));
          panel.child(std::move(line));
        }
        if (!call.preview_lines.empty()) panel.child(patch_block(call, st, c));
        // The loop runs over the sections held by the cache slot; the returned pointer is only a
        // temporary. The body must therefore not replace or erase this call's entry in
        // `st->details`.
        for (const tool_rows::details::Section& section : *details_of(*st, call)) {
          const std::string raw_key = tool_rows::details::raw_key(section.name, call.id);
          const bool raw_open = st->open.contains(raw_key);
          // The pictures stand for a picture call's output: no field list.
          const bool pictured = section.name == "output" && !m.images.empty();
          // A structured section shows its fields first and its raw text on request. One without
          // structure has no toggle and always shows the raw text. A picture call's output shows
          // neither until its raw text is asked for.
          if (section.structured && !raw_open && !pictured) {
            Element fields = kelvo_ui::div();
            fields.flex_col().gap(4);
            for (const auto& [key, value] : section.fields) {
              fields.child(kelvo_ui::div()
                               .flex_row()
                               .gap(12)
                               .child(kelvo_ui::div().flex_none().max_w(kelvo_ui::relative(0.35F)).truncate().child(
                                   kelvo_ui::text(key)))
                               .child(kelvo_ui::div().flex_1().min_w(px(0)).truncate().text_color(ui_color(c.text)).child(
                                   kelvo_ui::text(value))));
            }
            if (section.more) fields.child(kelvo_ui::text(*section.more));
            if (section.array_line) fields.child(kelvo_ui::div().text_color(ui_color(c.text)).child(kelvo_ui::text(*section.array_line)));
            panel.child(std::move(fields));
          }
          auto control = [&c](kelvo_ui::ElementId id, std::string text) {
            return small_control(std::move(id), std::move(text), c);
          };
          Element controls = kelvo_ui::div();
          controls.flex_row().items_center().gap(8);
          if (section.structured) {
            // A picture call's output toggle always reads "Show": its open
            // state shows the raw text in place of the pictures' fields.
            const char* verb = raw_open && !pictured ? "Hide raw " : "Show raw ";
            controls.child(control(kelvo_ui::ElementId(raw_key), verb + section.name)
                               .on_click([st, raw_key, raw_open](const kelvo_ui::ClickEvent&, kelvo_ui::EventContext& cx) {
                                 if (raw_open) {
                                   st->open.erase(raw_key);
                                 } else {
                                   st->open.insert(raw_key);
                                 }
                                 st->list->remeasure_all();
                                 cx.window().refresh();
                               }));
          }
          // Copies the section's own text and not what is drawn, so neither the cut at the panel's
          // height nor the field list affects it.
          controls.child(control(kelvo_ui::ElementId("copy-" + section.name + "/" + call.id), "Copy " + section.name)
                             .on_click([text = section.text](const kelvo_ui::ClickEvent&, kelvo_ui::EventContext& cx) {
                               if (auto* clip = cx.window().clipboard()) clip->write(kelvo_ui::ClipboardItem::from_text(text));
                             }));
          panel.child(std::move(controls));
          if (!section.structured || raw_open) {
            // Its text leaf is what assistive technology reads: no copy of a
            // long output in an accessible name.
            Element raw = kelvo_ui::div();
            raw.id(kelvo_ui::ElementId(section.name + "/" + call.id))
                .text_color(ui_color(section.name == "input" ? c.text : c.muted))
                .child(mono_text(section.raw));
            panel.child(std::move(raw));
            if (section.cut_line) panel.child(kelvo_ui::text(*section.cut_line));
          }
        }
        if (call.is_command) {
          // The session's own view of a command: its whole output, live.
          const std::uint64_t tab_id = tab.id;
          panel.child(small_control(kelvo_ui::ElementId("inspect/" + call.id), "Inspect command \u2197", c)
                          .aria_label("Inspect command")
                          .self_align(kelvo_ui::Align::Start)
                          .on_click([this, tab_id, id = call.id](const kelvo_ui::ClickEvent&, kelvo_ui::EventContext& cx) {
                            // The tab's id is captured, so the request reaches the session whose
                            // row was clicked even if another pane is active.
                            ws_.send_to(tab_id, model::tab_input::OpenToolDetail{id});
                            finish(cx.window());
                          }));
        } else if (call.input.empty() && call.output.empty() && call.preview_lines.empty() && m.images.empty()) {
          // Said only when the panel would otherwise be empty: not for commands, which have their
          // own control, nor when there is input, output, a preview or a picture.
          panel.child(kelvo_ui::text("No output"));
        }
        col.child(std::move(panel));
      }
      return col;
    };
    if (!group) {
      // A message drawn as tools must have at least one call, since `front` on an empty vector is
      // undefined.
      content.child(call_row(m.tool_calls.front()));
    } else {
      // The group's header is a line like any other, and its calls are built only while it is
      // open.
      content.child(trigger(group_key, tool_rows::summary::group(m.tool_calls), group_open, m.tool_calls));
      if (group_open) {
        Element list = kelvo_ui::div();
        list.id(kelvo_ui::ElementId("activity-list", ix))
            .flex_col()
            .max_h(px(300))
            .overflow_hidden()
            .padding({0, 0, 0, 16})
            .style([](kelvo_ui::Style& s) { s.border.left = 1; })
            .border_color(ui_color(c.border));
        for (const conv::ToolCall& call : m.tool_calls) list.child(call_row(call));
        content.child(std::move(list));
      }
    }
  } else {
    content.flex_none()
        .flex_col()
        .gap(3)
        .text_size(13.5F)
        .line_height(19)
        .text_color(ui_color(m.role == "Error" ? kFailure : kBodyText))
        .rounded(8)
        .min_w(px(0));
    if (look.user) {
      content.px_pad(16).py_pad(10).rounded(14).bg(ui_color(c.selection)).text_color(ui_color(c.selection_text)).max_w(
          kelvo_ui::relative(0.85F));
    } else {
      // Parts of one reply must read as one text. The first has 3 px above and none below, a
      // middle one 8 px above and none below, the last 8 px above and 3 px below; the 8 px equal
      // the gap between blocks within a part.
      content.w(kelvo_ui::full()).padding({first_part ? 3.0F : 8.0F, 12, last_part ? 3.0F : 0.0F, 12});
    }
    if (look.header && first_part) {
      content.child(kelvo_ui::div().text_size(11).line_height(16).font_weight(kelvo_ui::FontWeight::Semibold).text_color(
          ui_color(c.muted)).child(kelvo_ui::text(m.role)));
    }
    if (look.body == conv::Body::Markdown) {
      // For a long reply this finds the parse that `with_parts` made; a short one is parsed here
      // when it is first drawn.
      const ParsedMessage& parsed = parsed_of(*st, shared, accent);
      // A hold of its own on the blocks, independent of the cache entry.
      const auto blocks = parsed.blocks;
      // The row's blocks: all of them, or its part's.
      md::parts::Part range{0, blocks->size(), 0};
      // If the row was made for a different division of the message, its part number means
      // nothing, and the whole message is drawn instead.
      if (mrow.parts == parsed.parts.size() && mrow.part < parsed.parts.size()) range = parsed.parts[mrow.part];
      Element md_col = kelvo_ui::div();
      // The parts of a message need different ids, because several of their rows can be on screen
      // together.
      md_col.id(first_part ? kelvo_ui::ElementId("markdown", ix)
                           : kelvo_ui::ElementId("markdown-" + std::to_string(ix), mrow.part))
          .flex_col()
          .gap(8)
          .w(kelvo_ui::full())
          .min_w(px(0));
      const std::uint64_t tab_id = tab.id;
      const SegmentText make_text = [this, tab_id, ix, accent](std::size_t segment, const md::Block& styles,
                                                               std::string text,
                                                               const kelvo_ui::TextStyle::Resolved& style,
                                                               bool monospace) {
        // As wide as its block, so that a drag past the end of a line still
        // lands in the text.
        Element e = selectable_segment(tab_id, ix, segment, styles, std::move(text), style, monospace, accent);
        e.w(kelvo_ui::full());
        return e;
      };
      // The numbering goes on through the whole message: if the first part used segments 0 to 11,
      // the second starts at 12. A selection can so run across parts, and copying can work on the
      // message as one.
      std::size_t segment = range.first_segment;
      for (std::size_t b = range.first_block; b < range.end_block; ++b) {
        // An "a2ui" block of the assistant is a live surface; its row is
        // measured again when the surface changes.
        auto remeasure = [weak = std::weak_ptr<TranscriptState>(st), ix] {
          auto s = weak.lock();
          if (!s) return;
          // Searched by message and not by row, since row numbers shift as turns unfold and pages
          // arrive. All parts of the message are measured again, as a surface may sit in any of
          // them.
          for (std::size_t r = 0; r < s->history.rows.size(); ++r) {
            const auto* mr = std::get_if<conv::progress::MessageRow>(&s->history.rows[r]);
            if (mr && mr->message == ix) s->list->remeasure(r);
          }
        };
        if (auto surface = surfaces::code_block(*surfaces_, tab.id, *view, ix, b, (*blocks)[b], c, remeasure)) {
          // Drawn as a surface, the block still takes its segment numbers,
          // so a selection after it copies what it shows.
          segment += md::selection::segments((*blocks)[b]);
          md_col.child(std::move(*surface));
          continue;
        }
        md_col.child(block_element((*blocks)[b], ix, b, c, segment, make_text));
      }
      content.child(std::move(md_col));
    } else {
      kelvo_ui::TextStyle::Resolved plain;
      plain.font_size = 13.5F;
      plain.line_height = 19;
      static const md::Block kPlainBlock;
      // Not Markdown, so the whole text is segment 0, and the empty block lends it no runs.
      content.child(kelvo_ui::div().id(kelvo_ui::ElementId("message", ix)).child(
          selectable_segment(tab.id, ix, 0, kPlainBlock, m.text, plain, false, accent)));
    }
    if (m.detail && last_part) {
      kelvo_ui::TextHighlight mono;
      mono.end = m.detail->size();
      mono.monospace = true;
      content.child(kelvo_ui::div()
                        .id(kelvo_ui::ElementId("detail", ix))
                        .role(kelvo_ui::Role::StaticText)
                        .aria_label(*m.detail)
                        .text_size(12)
                        .line_height(18)
                        .child(kelvo_ui::styled_text(*m.detail, {mono})));
    }
  }
  // The message's pictures (pasted, attached or made by a tool) as a grid.
  if (!m.images.empty() && window_ && pictures_ && last_part) {
    const float room = std::min(conv::kReadingWidth, ws_.window_width) - 84;
    // A tile that takes the focus scrolls into the transcript's viewport.
    auto reveal = [weak = std::weak_ptr<TranscriptState>(st), tab_id = tab.id](kelvo_ui::Bounds b, kelvo_ui::Window& w) {
      auto s = weak.lock();
      // The id has to be the one that `conversation` gives to the list. When the list is not in
      // the window there is nothing to scroll.
      const auto viewport = w.bounds_of_id(kelvo_ui::ElementId("transcript-list", tab_id));
      if (!s || !viewport) return;
      const float top = viewport->origin.y;
      const float bottom = top + viewport->size.height;
      float delta = 0;
      if (b.origin.y < top) {
        delta = b.origin.y - top;
      } else if (b.origin.y + b.size.height > bottom) {
        // Scrolls down just far enough to show the lower edge, but not past the tile's top. In a
        // viewport from 100 to 500, a tile from 480 to 560 moves by 60; one from 450 to 950 does
        // not fit and moves by 350, which puts its top at the viewport's.
        delta = std::min(b.origin.y + b.size.height - bottom, b.origin.y - top);
      }
      if (delta == 0) return;
      s->list->scroll_by(delta);
      w.refresh();
    };
    // The room is clamped at zero because a very narrow window makes the difference above
    // negative.
    content.child(pictures::gallery(pictures_, m.images, tab.id, ix, c, focus_, *window_, std::max(0.0F, room), reveal)
                      .max_w(kelvo_ui::full()));
  }
  Element inner = kelvo_ui::div();
  inner.w(kelvo_ui::full()).max_w(px(conv::kReadingWidth)).margin(centred()).flex_row().min_w(px(0));
  if (look.user) inner.justify(kelvo_ui::Justify::End);
  inner.child(std::move(content));
  Element outer = kelvo_ui::div();
  outer.w(kelvo_ui::full()).px_pad(30);
  // With older history still above, the first row is not the start: no gap.
  const conv::RowPadding pad = conv::row_padding(look.user, row, view->has_older_history);
  outer.padding({pad.top, 30, pad.bottom, 30});
  (void)tab;
  outer.child(std::move(inner));
  return outer;
}

// One piece of selectable text. It draws the marks of the selection and turns presses and drags
// into positions made of message, segment and byte. The selection belongs to the view and not to
// the element, so it outlives the frame and can span many of these.
Element WorkspaceView::selectable_segment(std::uint64_t tab, std::size_t message, std::size_t segment,
                                          const md::Block& styles, std::string text,
                                          const kelvo_ui::TextStyle::Resolved& style, bool monospace,
                                          const model::Rgba& accent) {
  const model::Rgba highlight{accent.r, accent.g, accent.b, accent.a * 0.35F};
  static const md::selection::Selection kNone;
  // There is one selection for the whole view, held by one tab. Other tabs, and its own while not
  // active, are drawn against an empty one. That one is static because it is bound by reference.
  const md::selection::Selection& selection =
      tab == selection_tab_ && tab == ws_.active_tab ? selection_ : kNone;
  std::vector<md::StyleRun> base;
  if (monospace) {
    // A single run without style over all of the text gives the selection's background something
    // to divide.
    base.push_back(md::StyleRun{0, text.size(), {}});
  } else if (text == styles.text) {
    // The runs' offsets fit the block's own text alone. A marker is passed with an empty block, so
    // it fails this test and gets no runs.
    base = styles.runs;
  }
  const std::vector<md::StyleRun> runs = md::selection::highlights(selection, message, segment, text, base, highlight);
  std::vector<kelvo_ui::TextHighlight> marks;
  if (monospace) {
    // The runs are read for the background only: code takes neither weights nor link colours, and
    // each piece must name the monospace font again.
    for (const md::StyleRun& r : runs) {
      kelvo_ui::TextHighlight h;
      h.start = r.start;
      h.end = r.end;
      h.monospace = true;
      if (r.style.background) h.background = ui_color(*r.style.background);
      marks.push_back(h);
    }
  } else {
    marks = highlights(styles, runs, accent);
  }
  // Hit tests shape the text again as it was laid out: at the bounds it got.
  auto where = std::make_shared<kelvo_ui::Bounds>();
  // Captures copies of the text and the marks. It has to stand before the element is made, since
  // both are moved into it there.
  auto index_at = [where, text, style, marks](kelvo_ui::Window& w, kelvo_ui::Point p) {
    // Shaped with the width, style and marks of the drawn text, so that the lines break at the
    // same places; with a different width a point on the second line could fall on another word.
    const auto shaped = w.text_system().shape(text, style, where->size.width, marks);
    const kelvo_ui::Point local{p.x - where->origin.x, p.y - where->origin.y};
    return std::min(shaped->closest_index_for_point(local), text.size());
  };
  Element e = kelvo_ui::styled_text(std::move(text), std::move(marks));
  e.cursor(kelvo_ui::Cursor::IBeam)
      .on_bounds([where](kelvo_ui::Bounds b) { *where = b; })
      .on_mouse_down(kelvo_ui::MouseButton::Left,
                     [this, tab, message, segment, index_at](const kelvo_ui::MouseDownEvent& ev,
                                                             kelvo_ui::DispatchPhase phase, kelvo_ui::EventContext& cx) {
                       if (phase != kelvo_ui::DispatchPhase::Bubble) return;
                       // Worked out before the owner is overwritten on the next line; afterwards
                       // the comparison would always hold, and Shift in another tab would extend a
                       // selection from a different transcript.
                       const bool extend = ev.modifiers.shift && selection_tab_ == tab;
                       selection_tab_ = tab;
                       selection_.press({message, segment, index_at(cx.window(), ev.position)}, extend);
                       cx.window().refresh();
                     })
      .on_mouse_move([this, tab, message, segment, index_at](const kelvo_ui::MouseMoveEvent& ev,
                                                             kelvo_ui::DispatchPhase phase, kelvo_ui::EventContext& cx) {
        if (phase != kelvo_ui::DispatchPhase::Bubble || ev.pressed_button != kelvo_ui::MouseButton::Left) return;
        // A drag that began in another tab's transcript does not reach into this one.
        if (selection_tab_ != tab) return;
        // `drag` reports whether the selection changed, which keeps small moves within one
        // character from causing frames.
        if (selection_.drag({message, segment, index_at(cx.window(), ev.position)})) cx.window().refresh();
      });
  return e;
}

std::optional<std::string> WorkspaceView::copy_selection() const {
  // Only the active tab's selection is copied, the same rule by which `selectable_segment` draws
  // it.
  if (selection_.empty() || selection_tab_ != ws_.active_tab) return std::nullopt;
  const model::Tab* tab = ws_.tab(ws_.active_tab);
  const auto found = transcripts_.find(ws_.active_tab);
  if (!tab || !tab->view || found == transcripts_.end() || !found->second) return std::nullopt;
  const TranscriptState& st = *found->second;
  // The messages that have a row at present. Those folded into a closed turn have none and are
  // left out of the copy. A set, because the parts of a long reply give several rows for one
  // message.
  std::set<std::size_t> shown;
  for (const auto& row : st.history.rows) {
    if (const auto* m = std::get_if<conv::progress::MessageRow>(&row)) shown.insert(m->message);
  }
  return md::selection::copy(selection_, tab->view->messages, [&](std::size_t i) { return shown.contains(i); },
                             colors_.text);
}

namespace {

// The payload of a queued row being dragged: the tab and thread whose list
// it left, and the row.
struct QueueMoving {
  std::uint64_t tab = 0;
  std::string thread;
  std::uint64_t row = 0;
};

// The ids in the order of the queue, as the drop and the row's menu need them to work out where a
// message goes.
std::vector<std::uint64_t> queue_ids(const model::TabView& v) {
  std::vector<std::uint64_t> ids;
  ids.reserve(v.queue.size());
  for (const model::QueuedRow& row : v.queue) ids.push_back(row.id);
  return ids;
}

model::Rgba faded_by(const model::Rgba& c, float factor) { return {c.r, c.g, c.b, c.a * factor}; }

}  // namespace

Element WorkspaceView::queue_stack(const model::Tab& tab, const model::TabView& v, float height) {
  const model::ChromeColors& c = colors_;
  const std::uint64_t id = tab.id;
  namespace queue = conv::queue;
  const std::string hint = queue::hint(v.queue.size());
  const bool narrow = ws_.window_width < 430;
  // With a single message there is no other place to move it to.
  const bool draggable = v.queue.size() >= 2;
  // Serves the actions that concern one row alone; the target and the side that follow are meant
  // for a move, so they get fixed values.
  auto send = [this, id](std::uint64_t row, model::tab_input::QueueAction::Kind kind) {
    ws_.send_to(id, model::tab_input::QueueAction{row, kind, 0, false});
  };
  // A menu of a pane that is no longer the active one closes.
  if (queue_menu_ && queue_menu_->tab == id && id != ws_.active_tab) queue_menu_.reset();
  auto& state = transcripts_[id];
  if (!state) state = std::make_shared<TranscriptState>();
  const std::shared_ptr<kelvo_ui::ScrollHandle> scroll = state->queue_scroll;
  const std::shared_ptr<kelvo_ui::Bounds> list_bounds = state->queue_bounds;
  Element list = kelvo_ui::div();
  // The height is a whole number of rows, so none is cut in half at rest. The small scrollbar
  // below is given the same product as its viewport; the two must stay equal.
  list.id("follow-ups")
      .flex_col()
      .w(kelvo_ui::full())
      .h(px(queue::kRowHeight * static_cast<float>(queue::visible_rows(height, v.queue.size()))))
      .overflow_y_scroll(scroll)
      .on_paint([list_bounds](kelvo_ui::Bounds b, kelvo_ui::Scene&, kelvo_ui::Window&) { *list_bounds = b; });
  for (const model::QueuedRow& row : v.queue) {
    const std::uint64_t rid = row.id;
    // While a queued message is being edited, the rows are built without drag, buttons or menu,
    // and the loop goes on to the next one.
    if (v.queue_edit) {
      // Read-only while one of them is open in the composer.
      const bool edited = *v.queue_edit == rid;
      Element r = kelvo_ui::div();
      r.id(kelvo_ui::ElementId("queued-row", rid))
          .flex_row()
          .items_center()
          .w(kelvo_ui::full())
          .h(px(queue::kRowHeight))
          .flex_none()
          .px_pad(12)
          .gap(8)
          .text_size(12)
          .text_color(ui_color(edited ? c.text : c.muted));
      if (edited) {
        r.font_weight(kelvo_ui::FontWeight::Semibold).child(chrome::icon(model::Icon::Pencil, c.text, 14));
      }
      r.child(label(kelvo_ui::ElementId("queued-prompt", rid), queue::compact(row.text, false))
                  .min_w(px(0))
                  .truncate());
      list.child(std::move(r));
      continue;
    }
    const std::string shown = queue::compact(row.text, row.image.has_value());
    // The row's text is repeated in the tooltip only where the line may not show it all: when it
    // has a picture, or from 49 bytes on. Otherwise the hint stands alone.
    const std::string tip =
        row.image || shown.size() >= 49 ? queue::compact(row.text, false) + "\n\n" + hint : hint;
    Element prompt = kelvo_ui::div();
    prompt.id(kelvo_ui::ElementId("queued-prompt", rid))
        .role(kelvo_ui::Role::StaticText)
        .aria_label("Queued \u00B7 " + row.text)
        .aria_description(hint)
        .flex_1()
        .min_w(px(0))
        .h(kelvo_ui::full())
        .flex_row()
        .items_center()
        .text_size(13)
        .line_height(19)
        .text_color(ui_color(c.text))
        .cursor(draggable ? kelvo_ui::Cursor::OpenHand : kelvo_ui::Cursor::PointingHand)
        .tooltip([tip, c] { return chrome::tooltip(tip, c); })
        .on_click([send, rid](const kelvo_ui::ClickEvent&, kelvo_ui::EventContext&) {
          send(rid, model::tab_input::QueueAction::Kind::Edit);
        })
        .child(kelvo_ui::div().w(px(32)).flex_none().h(kelvo_ui::full()).flex_row().items_center().justify_center().child(
            chrome::icon(model::Icon::ListArrow, faded_by(c.muted, 0.78F), 13)))
        .child(kelvo_ui::div().min_w(px(0)).truncate().child(kelvo_ui::text(shown)));
    if (draggable) {
      const std::string thread = v.thread_id;
      // The payload names the row by id and not by its place, because the queue can change while
      // the drag is under way.
      prompt.on_drag(std::any(QueueMoving{id, thread, rid}), [shown, c, scroll, list_bounds] {
        Element pill = kelvo_ui::div();
        // Each frame of the drag: resting in the list's top or bottom 15 px
        // scrolls it on towards that end.
        pill.on_paint([scroll, list_bounds](kelvo_ui::Bounds, kelvo_ui::Scene&, kelvo_ui::Window& w) {
          const kelvo_ui::Bounds lb = *list_bounds;
          const kelvo_ui::Point at = w.mouse_position();
          const bool inside = at.x >= lb.origin.x && at.x < lb.origin.x + lb.size.width;
          // The element layer counts its offset down from the top as positive.
          const float next = -conv::queue::autoscroll(-scroll->offset.y, scroll->max_offset.y, at.y, lb.origin.y,
                                                      lb.size.height, inside);
          // The refresh keeps the scrolling going while the pointer rests: each painted frame
          // moves the list and asks for the next. At the end of the list the offset no longer
          // changes and the frames stop; the small threshold ignores rounding.
          if (std::abs(next - scroll->offset.y) > 0.001F) {
            scroll->offset.y = next;
            w.refresh();
          }
        });
        pill.id("queue-drag-preview")
            .flex_row()
            .items_center()
            .h(px(29))
            .w(px(conv::queue::pill_width(list_bounds->size.width)))
            .margin({px(3), px(0), px(0), px(0)})
            .rounded(10)
            .shadow(kelvo_ui::Shadow::Medium)
            .border(1)
            .border_color(ui_color(c.border))
            .bg(ui_color(c.selection))
            .text_size(13)
            .text_color(ui_color(c.selection_text))
            .px_pad(8)
            .child(chrome::icon(model::Icon::ListArrow, c.selection_text, 13).margin({px(0), px(8), px(0), px(0)}))
            .child(kelvo_ui::div().min_w(px(0)).truncate().child(kelvo_ui::text(shown)));
        return pill;
      });
    }
    Element r = kelvo_ui::div();
    r.id(kelvo_ui::ElementId("queued-row", rid))
        .flex_row()
        .items_center()
        .w(kelvo_ui::full())
        .h(px(queue::kRowHeight))
        .flex_none()
        .padding({0, 8, 0, 0})
        .child(std::move(prompt));
    if (draggable) {
      const std::string thread = v.thread_id;
      // The pointer form of `any_cast` gives null for a payload of another type, so other drags
      // are turned away without an exception.
      auto same_list = [id, thread](const std::any& payload) {
        const auto* moving = std::any_cast<QueueMoving>(&payload);
        return moving && moving->tab == id && moving->thread == thread;
      };
      r.on_drop(same_list, [this, id, thread, rid](const std::any& payload, kelvo_ui::EventContext& cx) {
        const auto* moving = std::any_cast<QueueMoving>(&payload);
        const model::Tab* t = ws_.tab(ws_.active_tab);
        // Checked again at the drop, as the palette, a panel or a picker may have opened, or
        // another pane become active, since the row was built.
        if (!moving || ws_.switcher_open || !t || t->id != id || !t->view || t->view->panel || t->view->picker_open) {
          return;
        }
        // Worked out from the queue as it is now, not as it was when the drag began. A drop that
        // would change nothing sends nothing.
        if (auto move = conv::queue::drop(queue_ids(*t->view), moving->row, rid)) {
          ws_.send_to(id, model::tab_input::QueueAction{moving->row, model::tab_input::QueueAction::Kind::Move,
                                                        move->target, move->after});
        }
        finish(cx.window());
      });
      // Where the dragged row will land: a line under the row when it moves
      // down, over it when it moves up.
      const std::vector<std::uint64_t> ids = queue_ids(v);
      const model::Rgba line = faded_by(c.text, 0.72F);
      // Each row paints the line for itself and only while the pointer is over it. It uses the
      // same `drop` as the handler above, so the line shows what a release would do as long as the
      // queue stays as it was built.
      r.on_paint([id, thread, rid, ids, line](kelvo_ui::Bounds b, kelvo_ui::Scene& scene, kelvo_ui::Window& w) {
        if (!w.has_active_drag()) return;
        const std::any* payload = w.active_drag_payload();
        const auto* moving = payload ? std::any_cast<QueueMoving>(payload) : nullptr;
        if (!moving || moving->tab != id || moving->thread != thread) return;
        const kelvo_ui::Point at = w.mouse_position();
        // The right and lower edges are excluded, so a pointer on the border of two rows belongs
        // to one of them and two lines are not drawn.
        if (at.x < b.origin.x || at.x >= b.origin.x + b.size.width || at.y < b.origin.y ||
            at.y >= b.origin.y + b.size.height) {
          return;
        }
        const auto move = conv::queue::drop(ids, moving->row, rid);
        if (!move) return;
        kelvo_ui::QuadPrimitive q;
        // The line stays inside the row, whose neighbour would otherwise paint over it: in a row
        // from 100 to 130 it lies at 128 to 130 below, or at 100 to 102 above.
        q.bounds = kelvo_ui::Bounds{{b.origin.x, move->after ? b.origin.y + b.size.height - 2 : b.origin.y},
                                    {b.size.width, 2}};
        q.background = ui_color(line);
        scene.push(q);
        // The highlight follows the pointer.
        w.refresh();
      });
    }
    // Steering needs a turn to go into, so the button is there only while one is active. In a
    // narrow window it shrinks to its icon, and the description carries the meaning.
    if (v.active_turn) {
      Element steer = icon_button(kelvo_ui::ElementId("steer-queued", rid), model::Icon::Steer, "Steer",
                                  narrow ? "Steer" : "Send this message into the current turn",
                                  [this, send, rid](kelvo_ui::Window& w) {
                                    send(rid, model::tab_input::QueueAction::Kind::Steer);
                                    finish(w);
                                  });
      steer.aria_description("Send this message into the current turn").h(px(28)).rounded(7).text_size(12).text_color(
          ui_color(c.muted));
      if (narrow) {
        steer.w(px(28));
      } else {
        steer.w(kelvo_ui::auto_length()).px_pad(11).gap(6).child(kelvo_ui::text("Steer"));
      }
      r.child(std::move(steer));
    }
    Element remove = icon_button(kelvo_ui::ElementId("delete-queued", rid), model::Icon::Trash, "Delete",
                                 "Delete queued message", [this, send, rid](kelvo_ui::Window& w) {
                                   send(rid, model::tab_input::QueueAction::Kind::Delete);
                                   finish(w);
                                 });
    remove.size(px(28)).rounded(7).text_color(ui_color(c.muted));
    r.child(std::move(remove));
    // "More actions": opens the row's menu 12 px right of and 16 px above
    // the click; pressing it keeps the focus in the composer.
    const bool open = queue_menu_ && queue_menu_->tab == id && queue_menu_->row == rid;
    const std::string thread = v.thread_id;
    Element more = icon_button(kelvo_ui::ElementId("queued-more", rid), model::Icon::More, "More actions",
                               "More actions", [this, id, thread, rid](kelvo_ui::Window& w) {
                                 // Remembers the thread beside the tab and the row: if the tab
                                 // changes thread while the menu is open, `queue_menu_overlay`
                                 // sees the difference and closes it.
                                 queue_menu_ = QueueMenu{id, thread, rid, w.mouse_position(), 0};
                               });
    more.size(px(28)).rounded(7).text_color(ui_color(c.muted));
    if (open) more.bg(ui_color(faded_by(c.text, 0.07F)));
    r.child(std::move(more));
    list.child(std::move(r));
  }
  Element box = kelvo_ui::div();
  const float side = narrow ? 6 : 14;
  box.id("queued-followups")
      .role(kelvo_ui::Role::Group)
      .aria_label("Queued messages")
      .flex_none()
      .margin({px(0), px(side), px(0), px(side)})
      .overflow_hidden()
      .rounded(16)
      .border(1)
      .border_color(ui_color(faded_by(c.border, 0.72F)))
      .bg(ui_color(c.background))
      .padding({1, 0, 10, 0})
      .child(kelvo_ui::div()
                 .w(kelvo_ui::full())
                 .child(std::move(list))
                 .child(small_scrollbar("follow-ups-scrollbar", scroll, c.muted,
                                        queue::kRowHeight * static_cast<float>(queue::visible_rows(height, v.queue.size())))));
  return box;
}

// Builds the open menu, or nothing. It is also where a menu that lost its ground is closed, since
// the conditions are checked with each build and not when they change.
std::optional<Element> WorkspaceView::queue_menu_overlay(kelvo_ui::Window& window) {
  if (!queue_menu_) return std::nullopt;
  const model::Tab* tab = ws_.tab(queue_menu_->tab);
  // The menu closes with its row, its thread, its pane's turn, or when a
  // panel or the palette opens.
  std::optional<std::vector<conv::queue::MenuEntry>> entries;
  if (tab && tab->view && tab->id == ws_.active_tab && tab->view->thread_id == queue_menu_->thread &&
      !tab->view->panel && !tab->view->picker_open && !tab->view->queue_edit) {
    entries = conv::queue::menu_entries(queue_ids(*tab->view), queue_menu_->row);
  }
  if (!entries) {
    queue_menu_.reset();
    return std::nullopt;
  }
  const model::ChromeColors& c = colors_;
  // The queue may have changed since the last frame and left fewer entries: a selection of 2 with
  // two entries left becomes 1.
  queue_menu_->selected = std::min(queue_menu_->selected, entries->size() - 1);
  // The padding of 4 px above and below plus 30 px per entry, so three entries make 98 px. It must
  // follow the menu's padding and the items' height, as it is used to place the menu before
  // layout.
  const float menu_height = 8 + 30 * static_cast<float>(entries->size());
  const kelvo_ui::Size size = window.size();
  const auto [x, y] =
      conv::queue::menu_origin(queue_menu_->click.x, queue_menu_->click.y, menu_height, size.width, size.height);
  Element layer = menu_backdrop("queued-message-menu-dismiss", [this](kelvo_ui::Window& w) {
    queue_menu_.reset();
    w.refresh();
  });
  Element menu = kelvo_ui::div();
  menu.id("queued-message-menu")
      .role(kelvo_ui::Role::Group)
      .aria_label("Queued message actions")
      .absolute()
      .left(px(x))
      .top(px(y))
      .w(px(conv::queue::kMenuWidth))
      .flex_col()
      .p(4)
      .rounded(12)
      .border(1)
      .border_color(ui_color(c.border))
      .bg(ui_color(c.background))
      .shadow(kelvo_ui::Shadow::Large)
      .occlude()
      .deferred(kMenuLayer);
  keep_presses(menu);
  for (std::size_t i = 0; i < entries->size(); ++i) {
    const conv::queue::MenuEntry& entry = (*entries)[i];
    const bool selected = i == queue_menu_->selected;
    const model::Icon icon = entry.kind == conv::queue::MenuEntry::Kind::Edit     ? model::Icon::Pencil
                             : entry.kind == conv::queue::MenuEntry::Kind::MoveUp ? model::Icon::ArrowUp
                                                                                  : model::Icon::ArrowDown;
    Element item = kelvo_ui::div();
    item.id(kelvo_ui::ElementId("queue-action", i))
        .role(kelvo_ui::Role::Button)
        .aria_label(entry.label)
        .flex_row()
        .items_center()
        .gap(8)
        .h(px(30))
        .px_pad(8)
        .rounded(8)
        .cursor(kelvo_ui::Cursor::PointingHand)
        .text_size(12)
        .text_color(ui_color(c.text))
        .on_hover([this, i](bool on, kelvo_ui::EventContext& cx) {
          // The pointer moves the same selection as the arrow keys, so there is one highlight and
          // Enter runs what it shows. The menu may already be closed when a late hover arrives.
          if (on && queue_menu_ && queue_menu_->selected != i) {
            queue_menu_->selected = i;
            cx.window().refresh();
          }
        })
        .on_click([this, i](const kelvo_ui::ClickEvent&, kelvo_ui::EventContext& cx) {
          // A click selects its entry and then goes the way of the Enter key, so both share one
          // place that closes the menu and sends the action.
          queue_menu_->selected = i;
          kelvo_ui::Keystroke enter;
          enter.key = "enter";
          queue_menu_key(enter, cx.window());
        })
        .child(chrome::icon(icon, c.muted, 14))
        .child(kelvo_ui::text(entry.label));
    if (selected) item.bg(ui_color(faded_by(c.text, 0.08F))).font_weight(kelvo_ui::FontWeight::Medium);
    menu.child(std::move(item));
  }
  layer.child(std::move(menu));
  return layer;
}

// Offered a key while the menu is open; returns whether it was used up. With false the caller may
// pass the key on, as when the row has left the queue and the menu closes by itself.
bool WorkspaceView::queue_menu_key(const kelvo_ui::Keystroke& key, kelvo_ui::Window& window) {
  if (!queue_menu_) return false;
  const model::Tab* tab = ws_.tab(queue_menu_->tab);
  std::optional<std::vector<conv::queue::MenuEntry>> entries;
  if (tab && tab->view && tab->view->thread_id == queue_menu_->thread) {
    entries = conv::queue::menu_entries(queue_ids(*tab->view), queue_menu_->row);
  }
  if (!entries) {
    queue_menu_.reset();
    return false;
  }
  const std::string& name = key.key;
  if (name == "up" || name == "down" || name == "tab") {
    // Tab goes forward like Down, Shift+Tab back like Up.
    const int delta = name == "up" || (name == "tab" && key.modifiers.shift) ? -1 : 1;
    queue_menu_->selected = conv::queue::menu_step(queue_menu_->selected, delta, entries->size());
    window.refresh();
    return true;
  }
  if (name == "enter" || name == "space") {
    // Bounded again, because the entries were read anew here and may be fewer than when the
    // selection was made.
    const conv::queue::MenuEntry entry = (*entries)[std::min(queue_menu_->selected, entries->size() - 1)];
    // The row and tab are copied out first, as the reset below destroys the menu they are read
    // from.
    const std::uint64_t row = queue_menu_->row;
    const std::uint64_t tab_id = queue_menu_->tab;
    queue_menu_.reset();
    using Kind = model::tab_input::QueueAction::Kind;
    if (entry.kind == conv::queue::MenuEntry::Kind::Edit) {
      ws_.send_to(tab_id, model::tab_input::QueueAction{row, Kind::Edit, 0, false});
    } else {
      // The entry itself carries the target row and the side, so moving up and moving down are
      // sent alike.
      ws_.send_to(tab_id, model::tab_input::QueueAction{row, Kind::Move, entry.target, entry.after});
    }
    finish(window);
    return true;
  }
  // Escape only closes it; any other key closes it and goes on.
  queue_menu_.reset();
  window.refresh();
  return name == "escape";
}

// The composer's toolbar is toolbar.cpp.

Element WorkspaceView::mention_popup(const model::Tab& tab, const model::TabView& v, float height) {
  namespace mn = conv::mentions;
  const model::ChromeColors& c = colors_;
  auto& st = transcripts_[tab.id];
  if (!st) st = std::make_shared<TranscriptState>();
  const float list_h = mn::list_height(height, v.mentions.size());
  const auto memo = std::make_tuple(v.thread_id, v.composer_cursor.first, v.composer_cursor.second, v.mention_selected);
  if (st->mention_memo != memo) {
    // Only a new selection, caret or thread moves the list.
    st->mention_scroll->offset.y = mn::scroll_to(st->mention_scroll->offset.y, list_h, v.mention_selected);
    st->mention_memo = memo;
  }
  Element list = kelvo_ui::div();
  list.id("mention-results").flex_col().w(kelvo_ui::full()).h(px(list_h)).overflow_y_scroll(st->mention_scroll);
  const std::uint64_t id = tab.id;
  for (std::size_t i = 0; i < v.mentions.size(); ++i) {
    // The pair holds the value that is sent back when the entry is chosen and the text to display;
    // the row's title, detail and kind are derived from both.
    const auto& [label_text, display] = v.mentions[i];
    const mn::Row row = mn::row(label_text, display);
    const bool selected = i == v.mention_selected;
    const model::Icon icon = row.kind == mn::Kind::Skill  ? model::Icon::Bolt
                             : row.kind == mn::Kind::File ? model::Icon::File
                                                          : model::Icon::Mention;
    Element r = kelvo_ui::div();
    r.id(kelvo_ui::ElementId("mention", i))
        .role(kelvo_ui::Role::ListItem)
        .aria_label(row.title)
        .aria_description(row.detail)
        .aria_selected(selected)
        .flex_none()
        .h(px(mn::kRowHeight))
        .w(kelvo_ui::full())
        .flex_row()
        .items_center()
        .gap(12)
        .px_pad(12)
        .rounded(14)
        .cursor(kelvo_ui::Cursor::PointingHand)
        .text_color(ui_color(c.text))
        .on_click([this, id, value = label_text](const kelvo_ui::ClickEvent&, kelvo_ui::EventContext& cx) {
          // Sends the entry's value and not its index: if the results change between the build and
          // the click, the one that was clicked is still the one accepted.
          ws_.send_to(id, model::tab_input::AcceptMention{value});
          finish(cx.window());
        })
        .child(chrome::icon(icon, c.muted, 16))
        .child(kelvo_ui::div()
                   .flex_col()
                   .flex_1()
                   .min_w(px(0))
                   .gap(2)
                   .child(kelvo_ui::div()
                              .truncate()
                              .text_size(13)
                              .line_height(19)
                              .font_weight(selected ? kelvo_ui::FontWeight::Semibold : kelvo_ui::FontWeight::Medium)
                              .child(kelvo_ui::text(row.title)))
                   .child(kelvo_ui::div()
                              .truncate()
                              .text_size(12)
                              .line_height(17)
                              .text_color(ui_color(c.muted))
                              .child(kelvo_ui::text(row.detail))));
    if (selected) {
      r.bg(ui_color(faded_by(c.text, 0.085F)));
    } else {
      r.hover(kelvo_ui::StyleRefinement{ui_color(faded_by(c.text, 0.05F)), {}, {}, {}});
    }
    list.child(std::move(r));
  }
  Element popup = kelvo_ui::div();
  popup.id("composer-mentions")
      .role(kelvo_ui::Role::Group)
      .aria_label("Composer suggestions")
      .flex_none()
      .w(kelvo_ui::full())
      .overflow_hidden()
      .rounded(20)
      .shadow(kelvo_ui::Shadow::Large)
      .border(1)
      .border_color(ui_color(c.border))
      .bg(ui_color(c.selection))
      .p(6)
      .child(std::move(list))
      .child(small_scrollbar("mention-scrollbar", st->mention_scroll, c.muted, list_h));
  return popup;
}

Element WorkspaceView::attachment_strip(const model::Tab& tab, const model::TabView& v, float height) {
  Element strip = kelvo_ui::div();
  if (v.attachments.empty()) return strip;
  const model::ChromeColors& c = colors_;
  const std::uint64_t id = tab.id;
  // The height is capped more tightly in a low window, and the rest is reached by scrolling. The
  // scroll handle is the transcript's, so the offset lasts from frame to frame; the one made on
  // the spot lasts no longer than the element.
  strip.id("attachments")
      .flex_col()
      .max_h(px(height < conv::kCompactHeight ? 42 : 120))
      .overflow_y_scroll(transcripts_[id] ? transcripts_[id]->attachment_scroll
                                          : std::make_shared<kelvo_ui::ScrollHandle>());
  for (std::size_t i = 0; i < v.attachments.size(); ++i) {
    const model::ComposerAttachment& attachment = v.attachments[i];
    const std::string path = attachment.path.value_or("");
    Element remove = kelvo_ui::div();
    remove.id(kelvo_ui::ElementId("remove-image", i))
        .role(kelvo_ui::Role::Button)
        .aria_label("Remove " + attachment.name)
        .flex_none()
        .py_pad(4)
        .px_pad(8)
        .rounded(6)
        .text_size(12)
        .cursor(kelvo_ui::Cursor::PointingHand)
        .hover(kelvo_ui::StyleRefinement{kelvo_ui::Rgba{0x88 / 255.0F, 0x88 / 255.0F, 0x88 / 255.0F, 0x30 / 255.0F},
                                         {}, {}, {}})
        .on_click([this, id, path, i](const kelvo_ui::ClickEvent&, kelvo_ui::EventContext& cx) {
          // Both the path and the index go along, since neither alone tells apart two equal paths
          // and a list that has changed.
          ws_.send_to(id, model::tab_input::RemoveAttachment{path, i});
          finish(cx.window());
        })
        .child(kelvo_ui::text("Remove"));
    Element chip = kelvo_ui::div();
    chip.id(kelvo_ui::ElementId("attachment", i))
        .flex_row()
        .flex_none()
        .items_center()
        .gap(8)
        .text_size(12)
        .text_color(ui_color(c.selection_text));
    // A picture shows its thumbnail and, once decoded, its size.
    std::optional<std::string> size_label;
    if (images::picture_file(path) && window_ && pictures_) {
      chip.child(pictures::thumbnail(pictures_, path, kelvo_ui::ElementId("attachment-image", i), 28, *window_)
                     .rounded(4)
                     .bg(ui_color(c.background)));
      // The thumbnail is asked for again to read the full picture's dimensions. Until it has an
      // image there is no size label, and a later frame adds it.
      const auto shown = pictures_->thumbnail(path, *window_);
      if (shown.image) size_label = std::to_string(shown.full.width) + " \u00D7 " + std::to_string(shown.full.height);
    } else {
      chip.child(chrome::icon(model::Icon::File, c.muted, 14));
    }
    chip.child(label(kelvo_ui::ElementId("attachment-name", i), attachment.name).flex_1().min_w(px(0)).truncate());
    if (size_label) {
      chip.child(label(kelvo_ui::ElementId("attachment-size", i), *size_label).flex_none().text_color(ui_color(c.muted)));
    }
    chip.child(std::move(remove));
    strip.child(std::move(chip));
  }
  return strip;
}

Element WorkspaceView::composer_field(const model::Tab& tab, const model::TabView& v, float height) {
  const model::ChromeColors& c = colors_;
  // The field takes input only in the active pane and with nothing open over it. Otherwise neither
  // the pending composition nor the selection of the whole draft is drawn.
  const bool live = tab.id == ws_.active_tab && !ws_.switcher_open && !v.picker_open && !v.panel;
  const composer::Document doc =
      composer::document(v.composer, v.composer_cursor, live ? composition_ : std::optional<std::string>());
  const composer::Shown shown = composer::shown(doc, live);
  std::vector<kelvo_ui::TextHighlight> marks;
  // The range covers the text being composed, in offsets of the shown text, which already contains
  // it.
  if (shown.underline) {
    kelvo_ui::TextHighlight h;
    h.start = shown.underline->start;
    h.end = shown.underline->end;
    h.underline = true;
    marks.push_back(h);
  }
  // The whole draft selected (Ctrl+A).
  const bool all_selected = live && !shown.placeholder && composer_all_ && composer_all_->tab == tab.id &&
                            composer_all_->draft == v.composer;
  // The selection is tied to the draft that it was made on: as soon as the composer's text
  // differs, the mark goes without anyone clearing it.
  if (all_selected) {
    kelvo_ui::TextHighlight h;
    h.end = shown.text.size();
    h.background = ui_color(model::Rgba{c.text.r, c.text.g, c.text.b, c.text.a * 0.3F});
    marks.push_back(h);
  }
  const float max_h = composer::max_height(height, v.queued, v.attachments.size());
  const bool compact = height < conv::kCompactHeight;
  Element block = kelvo_ui::div();
  // The least height is one line of 19 px in a low window and two lines, 38 px, otherwise.
  block.id(kelvo_ui::ElementId("draft", tab.id))
      .text_size(13)
      .line_height(19)
      .margin({px(0), px(6), px(0), px(6)})
      .min_h(px(compact ? 19 : 38))
      .text_color(ui_color(shown.placeholder ? c.muted : c.selection_text))
      .child(kelvo_ui::styled_text(shown.text, std::move(marks)));
  if (shown.caret) {
    const std::size_t caret = *shown.caret;
    const std::string text = shown.text;
    const model::Rgba accent = c.text;
    // The caret is placed at paint time, when the block's width and so its line breaks are known.
    // The size and line height repeat those of the block; the marks are left out, as an underline
    // or a background does not move any letter.
    block.on_paint([text, caret, accent](kelvo_ui::Bounds b, kelvo_ui::Scene& scene, kelvo_ui::Window& w) {
      kelvo_ui::TextStyle::Resolved style;
      style.font_size = 13;
      style.line_height = 19;
      const auto shaped = w.text_system().shape(text, style, b.size.width);
      const auto at = shaped->position_for_index(caret);
      // An index without a position draws no caret.
      if (!at) return;
      kelvo_ui::QuadPrimitive q;
      q.bounds = kelvo_ui::Bounds{{b.origin.x + at->x, b.origin.y + at->y}, {1.5F, 19}};
      q.background = ui_color(accent);
      scene.push(q);
    });
  }
  return kelvo_ui::div().child(kelvo_ui::div().id("draft-scroll").max_h(px(max_h)).overflow_hidden().child(std::move(block)));
}

// Builds one pane from the tab's present snapshot. Besides making elements it changes the
// transcript's state, in a fixed order: resume following, sync the rows, settle waiting jumps and
// older pages, then draw. The elements made later read rows and history and depend on that order.
Element WorkspaceView::conversation(const model::Tab& tab) {
  const model::ChromeColors& c = colors_;
  Element conv = kelvo_ui::div();
  conv.id(kelvo_ui::ElementId("conversation", tab.id))
      .role(kelvo_ui::Role::Group)
      .aria_label(tab.title())
      .flex_col()
      .size_full()
      .overflow_hidden();
  // Files dropped on a pane go to that pane's tab, active or not.
  conv.on_drop_paths([this, id = tab.id](const kelvo_ui::ExternalPaths& dropped, kelvo_ui::EventContext& cx) {
    if (dropped.paths.empty()) return;
    // The paths are sent without making the pane active first.
    ws_.send_to(id, model::tab_input::AttachPaths{dropped.paths});
    finish(cx.window());
  });
  if (tab.attach_error) {
    const std::uint64_t id = tab.id;
    conv.p(16).gap(8);
    conv.child(kelvo_ui::div().text_size(15).font_weight(kelvo_ui::FontWeight::Semibold).child(
               kelvo_ui::text("Connection failed")))
        .child(kelvo_ui::div().text_color(ui_color(c.muted)).child(kelvo_ui::text(*tab.attach_error)))
        .child(kelvo_ui::div()
                   .id(kelvo_ui::ElementId("reconnect", id))
                   .role(kelvo_ui::Role::Button)
                   .aria_label("Reconnect")
                   .self_align(kelvo_ui::Align::Start)
                   .px_pad(12)
                   .py_pad(6)
                   .rounded(8)
                   .border(1)
                   .border_color(ui_color(c.border))
                   .bg(ui_color(c.selection))
                   .text_color(ui_color(c.selection_text))
                   .cursor(kelvo_ui::Cursor::PointingHand)
                   .hover(kelvo_ui::StyleRefinement{ui_color(model::over(c.text, 0.12F, c.selection)), {}, {}, {}})
                   .on_click([this, id](const kelvo_ui::ClickEvent&, kelvo_ui::EventContext& cx) {
                     // Uses the id captured at build time; the tab itself may have been replaced
                     // by the time of the click.
                     ws_.reconnect(id);
                     focus_.focus(cx.window());
                     finish(cx.window());
                   })
                   .child(kelvo_ui::text("Reconnect")));
    return conv;
  }
  if (!tab.view) {
    conv.p(16).child(kelvo_ui::div().text_color(ui_color(c.muted)).child(kelvo_ui::text("Opening thread\u2026")));
    return conv;
  }
  // A hold of its own on the snapshot: `v` refers into it, and the list's row callback keeps it
  // too, so both stay valid if the tab takes a newer one.
  const model::SharedTabView view = tab.view;
  const model::TabView& v = *view;
  auto& st = transcripts_[tab.id];
  if (!st) st = std::make_shared<TranscriptState>();
  // Scrolled back down to the end, the list follows it again (checked
  // against the last layout, which has taken the wheel by now); scrolled up,
  // new rows leave the reader where they are.
  if (st->resume_follow && !st->list->follow_tail() && st->list->at_tail()) {
    st->list->set_follow_tail(true);
    st->resume_follow = false;
  }
  // Rows rebuilt from a new snapshot move the segments a selection names.
  if (sync(*st, v, colors_.text) && tab.id == selection_tab_) selection_.clear();
  // The transcript's upkeep: a jump that waited for older history, and the
  // next older page while the reader nears the top.
  if (!v.panel && !ws_.switcher_open && !(window_ && scrollbar_state(*window_, v.thread_id)->drag)) {
    // Left out while a panel, the palette or a scrollbar drag is up, since a move from here would
    // compete with them for the transcript. It runs after `sync`, because a jump that waited for a
    // page can be carried out only once its rows are there.
    const conv::history::Upkeep up = conv::history::upkeep(st->history, position_of(*st), v.has_older_history,
                                                           v.messages.empty(), st->list->max_scroll());
    if (up.row) st->list->scroll_to({*up.row, 0});
    // Not forced: this is routine loading, which `may_request_older` can refuse.
    if (up.request_older) request_older(ws_, tab.id, *st, v, false);
  }
  const bool activity = conv::activity_wanted(v.working, v.status);

  conv.child(kelvo_ui::div()
                 .w(kelvo_ui::full())
                 .max_w(px(conv::kReadingWidth))
                 .margin(centred())
                 .px_pad(12)
                 .padding({10, 12, 2, 12})
                 .text_size(13)
                 .font_weight(kelvo_ui::FontWeight::Semibold)
                 .text_color(ui_color(c.muted))
                 .truncate()
                 .child(kelvo_ui::text(tab.title())));
  Element column = kelvo_ui::div();
  column.on_scroll_wheel([st](const kelvo_ui::ScrollWheelEvent& e, kelvo_ui::DispatchPhase phase, kelvo_ui::EventContext&) {
    // A positive delta is a scroll towards the end. Only that way prepares to follow again, and a
    // scroll up withdraws it; `conversation` decides with its next build whether the end was
    // reached.
    if (phase != kelvo_ui::DispatchPhase::Bubble || e.delta.y == 0) return;
    st->resume_follow = e.delta.y > 0;
    // The reader took over: no jump waits for older history any more.
    conv::history::scrolled(st->history);
  });
  column.id("transcript")
      .flex_col()
      .flex_1()
      .min_h(px(0))
      .w(kelvo_ui::full())
      .padding({v.messages.empty() ? 8.0F : 0.0F, 0, activity ? 8.0F : 12.0F, 0});
  // Made once and kept, as the handlers depend on nothing but the tab.
  if (!st->panel_actions) st->panel_actions = panel_actions(tab.id);
  if (v.panel && !v.panel->confirm) {
    // A menu, picker or the agent's questions take the transcript's place.
    column.child(panels::panel(*v.panel, c, st->panel_focus, st->panel_actions, st->panel_scroll));
  } else if (v.messages.empty()) {
    column.child(kelvo_ui::div().flex_1().flex_col().justify_center().items_center().text_color(ui_color(c.muted)).child(
        kelvo_ui::text(v.working ? "Starting\u2026" : "What should we work on?")));
  } else {
    const std::uint64_t id = tab.id;
    // A copy of the shared pointer for the callback; `st` itself is only a reference to the map's
    // slot.
    auto state = st;
    column.child(kelvo_ui::list(kelvo_ui::ElementId("transcript-list", id), st->list,
                                [this, id, view, state](std::size_t ix) {
                                  // Looked up by id at each call, because the tab may have been
                                  // closed while the list element still exists.
                                  const model::Tab* t = ws_.tab(id);
                                  if (!t) return kelvo_ui::div();
                                  return transcript_row(*t, view, state, ix);
                                })
                     .flex_1()
                     .min_h(px(0))
                     .w(kelvo_ui::full()));
    if (window_) {
      // Added after the list, so that the scrollbar and the rail lie over it. Both are absolute
      // and leave the list its full width.
      column.child(history_scrollbar(st, v.thread_id, c, *window_));
      add_turn_rail(column, st, v, c, *window_, 0);
    }
  }
  conv.child(std::move(column));

  const float height = ws_.window_height;
  const bool compact = height < conv::kCompactHeight;
  Element dock = kelvo_ui::div();
  dock.flex_col()
      .flex_1()
      .min_w(px(0))
      .max_w(px(conv::kReadingWidth))
      .margin(centred())
      .gap(compact ? 4 : 8);
  // An external backend's widgets, statuses and queue, as plain lines above the activity line.
  for (std::size_t i = 0; i < v.backend_lines.size(); ++i) {
    dock.child(kelvo_ui::div().id(kelvo_ui::ElementId("backend-line", i)).px_pad(12).truncate().child(
        kelvo_ui::text(v.backend_lines[i])));
  }
  // Stands between the backend's lines and the activity line, and is absent when there is nothing
  // to tell.
  if (auto notice = history_notice(tab.id, st, v)) dock.child(std::move(*notice));
  if (activity) {
    dock.child(kelvo_ui::div()
                   .id(kelvo_ui::ElementId("activity", tab.id))
                   .flex_row()
                   .items_center()
                   .gap(8)
                   .px_pad(12)
                   .text_color(ui_color(c.muted))
                   // A still dot: the host item polishes again at once for a frame
                   // asked while drawing, so a repeating animation never lets the
                   // event loop rest.
                   .child(kelvo_ui::div().w(px(6)).h(px(6)).rounded(3).bg(ui_color(c.text)))
                   .child(status_label(kelvo_ui::ElementId("status", tab.id), v.status, v.working, c)
                              .child(v.working && window_ && !window_->reduced_motion() ? status_sheen(c.background)
                                                                                        : kelvo_ui::div().hidden())));
  }
  if (v.pending == model::PendingInteraction::Approval) dock.child(label("needs-approval", "Needs approval"));
  if (v.pending == model::PendingInteraction::Question) dock.child(label("needs-answer", "Needs answer"));
  const std::uint64_t id = tab.id;
  if (!v.queue.empty()) dock.child(queue_stack(tab, v, height));
  if (tab.id == ws_.active_tab && !v.mentions.empty() && !composition_ && !ws_.switcher_open) {
    dock.child(mention_popup(tab, v, height));
  } else {
    // Forgets what the list was scrolled to, so the popup brings its selection into view when it
    // comes back.
    st->mention_memo.reset();
  }
  Element composer_box = kelvo_ui::div();
  composer_box.id("composer")
                 .role(kelvo_ui::Role::TextInput)
                 .aria_label("Message")
                 .aria_description(v.composer)
                 .aria_selected(composer_all_ && composer_all_->tab == tab.id && composer_all_->draft == v.composer)
                 .flex_none()
                 .flex_col()
                 .w(kelvo_ui::full())
                 .cursor(kelvo_ui::Cursor::IBeam)
                 .rounded(compact ? 16 : 22)
                 .border(1)
                 .border_color(ui_color(c.border))
                 .bg(ui_color(c.selection))
                 .text_color(ui_color(c.selection_text))
                 .px_pad(8)
                 .py_pad(compact ? 6 : 10)
                 .gap(compact ? 4 : 8)
                 .on_click([this, id](const kelvo_ui::ClickEvent&, kelvo_ui::EventContext& cx) {
                   composer_all_.reset();  // a click places the caret instead
                   // The pane is made active before the focus moves, so that the focus and the
                   // keys that follow belong to this tab's draft.
                   if (id != ws_.active_tab) {
                     ws_.select_thread(id);
                     ws_.persist();
                   }
                   focus_.focus(cx.window());
                   finish(cx.window());
                 });
  if (!v.attachments.empty()) composer_box.child(attachment_strip(tab, v, height));
  composer_box.child(composer_field(tab, v, height)).child(composer_toolbar(tab, v));
  dock.child(std::move(composer_box));
  // The left padding of 44 px balances the right side, where 14 px of padding and the 30 px gutter
  // add up to the same, so the composer stays centred. A change to the gutter's width has to be
  // matched here.
  conv.child(kelvo_ui::div()
                 .flex_row()
                 .flex_none()
                 .items(kelvo_ui::Align::End)
                 .w(kelvo_ui::full())
                 .padding({0, 14, compact ? 8.0F : 12.0F, 44})
                 .child(std::move(dock))
                 .child(jump_gutter(tab.id, st, v)));
  // A confirmation is a dialog over the whole conversation.
  if (v.panel && v.panel->confirm) conv.child(panels::confirmation(*v.panel, c, st->panel_actions, st->panel_scroll));
  return conv;
}

Element WorkspaceView::jump_gutter(std::uint64_t tab, const std::shared_ptr<TranscriptState>& st,
                                   const model::TabView& v) {
  // "Jump to latest" while the reader has scrolled away from the end.
  const auto wanted = [](const TranscriptState& s) {
    // All four conditions are needed: there are rows, the list does not follow its end, it can
    // scroll at all, and it is not at the end already. The same test runs at build and at paint
    // time.
    return !s.history.rows.empty() && !s.list->follow_tail() && s.list->max_scroll() > 0 && !s.list->at_tail();
  };
  const bool shown = wanted(*st);
  Element gutter = kelvo_ui::div();
  // The gutter keeps its width without the button, so the composer does not shift when the button
  // comes and goes.
  gutter.w(px(30)).flex_none().flex_row().justify_center().padding({0, 0, 14, 0});
  // The list moves during layout, after this was built: a frame more when
  // the button should have changed.
  gutter.on_paint([weak = std::weak_ptr<TranscriptState>(st), shown, wanted](kelvo_ui::Bounds, kelvo_ui::Scene&,
                                                                              kelvo_ui::Window& w) {
    auto s = weak.lock();
    // Compares the answer after layout with the one the button was built from, so a further frame
    // is asked for only when they differ and the frames come to rest.
    if (s && wanted(*s) != shown) w.refresh();
  });
  if (!shown) return gutter;
  const std::string thread = v.thread_id;
  Element button = icon_button("history-latest", model::Icon::ArrowDown, "Jump to latest", "Jump to latest  Ctrl+End",
                               [this, tab, st](kelvo_ui::Window& w) {
                                 const model::Tab* t = ws_.tab(tab);
                                 if (!t || !t->view) return;
                                 // Takes the same way as Ctrl+End in `transcript_key`, with the
                                 // snapshot and position of the moment of the click.
                                 apply_move(ws_, tab, *st, *t->view,
                                            conv::history::jump(st->history, conv::history::Jump::Latest, 0,
                                                                position_of(*st), t->view->has_older_history));
                                 w.refresh();
                               });
  button.size(px(24)).aria_shortcut("Control+End");
  gutter.child(std::move(button));
  return gutter;
}

std::optional<Element> WorkspaceView::history_notice(std::uint64_t tab, const std::shared_ptr<TranscriptState>& st,
                                                     const model::TabView& v) {
  const model::ChromeColors& c = colors_;
  switch (conv::history::notice(st->history, paging_of(v))) {
    case conv::history::Notice::Loading: {
      Element cancel = icon_button("history-cancel", model::Icon::Close, "Cancel jump", "Cancel jump  Esc",
                                   [st](kelvo_ui::Window& w) {
                                     // Withdraws the waiting jump on this side only: nothing is
                                     // sent to the session, so a page already asked for may still
                                     // arrive and is then put in as usual.
                                     st->history.loading = conv::history::Loading::Idle;
                                     w.refresh();
                                   });
      cancel.size(px(24)).aria_shortcut("Escape");
      Element row = kelvo_ui::div();
      row.flex_row()
          .items_center()
          .min_w(px(0))
          .gap(2)
          .px_pad(12)
          .text_size(11)
          .text_color(ui_color(c.muted))
          .child(std::move(cancel))
          .child(label("history-progress", "Loading earlier messages\u2026").min_w(px(0)).truncate());
      return row;
    }
    case conv::history::Notice::Retry: {
      const std::string error = v.history_error.value_or("");
      Element retry = small_control("history-retry", "Retry history", c);
      retry.self_align(kelvo_ui::Align::Start)
          .text_size(11)
          .text_color(ui_color(c.muted))
          .tooltip([error, c] { return chrome::tooltip(error, c); })
          .on_click([this, tab, st](const kelvo_ui::ClickEvent&, kelvo_ui::EventContext& cx) {
            const model::Tab* t = ws_.tab(tab);
            if (!t || !t->view) return;
            // A retry is a jump to older history made anew; through `apply_move` its request is a
            // forced one, unlike the routine loading.
            apply_move(ws_, tab, *st, *t->view,
                       conv::history::jump(st->history, conv::history::Jump::Older, 0, position_of(*st),
                                           t->view->has_older_history));
            finish(cx.window());
          });
      return retry;
    }
    case conv::history::Notice::None: break;
  }
  return std::nullopt;
}

// Handles the keys that move the transcript and returns whether the key was used. On false the key
// is free for others, so each early return here leaves typing and the panels' own keys alone.
bool WorkspaceView::transcript_key(const kelvo_ui::Keystroke& k, kelvo_ui::Window& window) {
  namespace hi = conv::history;
  const model::Tab* tab = ws_.tab(ws_.active_tab);
  if (!tab || !tab->view || tab->view->mode != 2 || tab->view->panel || tab->view->picker_open ||
      !tab->view->mentions.empty()) {
    return false;
  }
  const auto found = transcripts_.find(tab->id);
  // The state must already belong to the thread on show. After a change of thread, until the next
  // build has run `sync`, its rows are still those of the old one.
  if (found == transcripts_.end() || !found->second || found->second->thread != tab->view->thread_id) return false;
  TranscriptState& st = *found->second;
  const auto& m = k.modifiers;
  // Shift and the platform key rule the chord out, Alt does not: with Alt it selects the jumps
  // from turn to turn, without it the ones to either end.
  const bool ctrl = m.control && !m.platform && !m.shift;
  std::optional<hi::Jump> kind;
  float amount = 0;
  if (ctrl && !m.alt && k.key == "home") kind = hi::Jump::First;
  if (ctrl && !m.alt && k.key == "end") kind = hi::Jump::Latest;
  if (ctrl && m.alt && k.key == "up") kind = hi::Jump::Previous;
  if (ctrl && m.alt && k.key == "down") kind = hi::Jump::Next;
  if (!m.shift && !m.control && !m.alt && !m.platform && (k.key == "pageup" || k.key == "pagedown")) {
    kind = hi::Jump::Page;
    // The sign gives the direction, -1 for up; the history module turns it into a distance from
    // the viewport's height in `position_of`.
    amount = k.key == "pageup" ? -1 : 1;
    // Paged back down to the end, the list follows it again.
    st.resume_follow = amount > 0;
  }
  // Escape is taken only while something is loading for a jump, and only without modifiers; at
  // other times it keeps its other uses.
  if (k.key == "escape" && m == kelvo_ui::Modifiers{} && st.history.loading != hi::Loading::Idle) kind = hi::Jump::Cancel;
  if (!kind) return false;
  apply_move(ws_, tab->id, st, *tab->view,
             hi::jump(st.history, *kind, amount, position_of(st), tab->view->has_older_history));
  window.refresh();
  return true;
}

// The tab's id is captured by value in each handler, so a panel in a pane that is not active still
// answers to its own session.
std::shared_ptr<panels::PanelActions> WorkspaceView::panel_actions(std::uint64_t tab) {
  // Each click goes to the tab whose panel it was made on.
  auto actions = std::make_shared<panels::PanelActions>();
  actions->back = [this, tab] {
    model::TerminalKey key;
    key.code = model::TermCode::Esc;
    // Going back is sent as the Escape key, so the session handles it like a key press and needs
    // no input of its own for it.
    ws_.send_to(tab, model::tab_input::Key{key});
  };
  actions->step = [this, tab](const std::string& request, bool skip) {
    ws_.send_to(tab, model::tab_input::QuestionStep{request, skip});
  };
  actions->option = [this, tab](const std::string& title, const std::string& label,
                                const std::optional<std::string>& request, std::size_t index) {
    // The title, label and request go along with the index, so that the session can tell which
    // panel the option was clicked on.
    ws_.send_to(tab, model::tab_input::PanelOption{title, label, request, index});
  };
  return actions;
}

// The pane grid is pane_grid.cpp.

}  // namespace kelvo_desktop::views
