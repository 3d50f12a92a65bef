// The queued follow-ups over the composer: rows, their menu and their drag.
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

// The payload of a queued row being dragged: the tab and thread whose list
// it left, and the row.
struct QueueMoving {
  // The drop test and the landing line both compare tab and thread, so a row dragged from another
  // tab, or from a thread this tab no longer shows, is refused.
  std::uint64_t tab = 0;
  std::string thread;
  // An id rather than an index, so the drag still means the same row if the queue changes before
  // the release.
  std::uint64_t row = 0;
};

// Keeps the queue's order, which drop() and menu_entries() need: they get only these ids and the
// row in question, and work out the neighbours from them.
std::vector<std::uint64_t> queue_ids(const model::TabView& v) {
  std::vector<std::uint64_t> ids;
  ids.reserve(v.queue.size());
  for (const model::QueuedRow& row : v.queue) ids.push_back(row.id);
  return ids;
}

}  // namespace

// Builds the list from the current view and changes nothing in the queue itself: clicks, buttons
// and drops send a QueueAction to the tab, and the rows change once a later view is drawn. State
// that must outlast one draw (scroll position, list bounds, open menu) lives in the transcript
// state and in queue_menu_.
Element WorkspaceView::queue_stack(const model::Tab& tab, const model::TabView& v, float height) {
  const model::ChromeColors& c = colors_;
  // Copied out because the handlers below run after this call has returned, when the `tab`
  // reference may no longer hold.
  const std::uint64_t id = tab.id;
  // A row's buttons are keyboard stops of this tab's.
  auto stop_key = [id](std::string_view name, std::uint64_t row) {
    // Row 7 of tab 3 gives "steer-queued#7@3", so the same button in another row or another tab is
    // a different stop.
    return std::string(name) + "#" + std::to_string(row) + "@" + std::to_string(id);
  };
  namespace queue = conv::queue;
  const std::string hint = queue::hint(v.queue.size());
  const bool narrow = ws_.window_width < 430;
  // A single row has nowhere to move, so it gets neither a drag source nor a drop target, and its
  // cursor is the pointing hand.
  const bool draggable = v.queue.size() >= 2;
  auto send = [this, id](std::uint64_t row, model::tab_input::QueueAction::Kind kind) {
    // The 0 and false fill the target and side, which Edit, Steer and Delete have no use for; a
    // Move is built with real values where it is sent. The action goes to the tab this list was
    // drawn for, whichever tab is active by then.
    ws_.send_to(id, model::tab_input::QueueAction{row, kind, 0, false});
  };
  // A menu of a pane that is no longer the active one closes.
  if (queue_menu_ && queue_menu_->tab == id && id != ws_.active_tab) queue_menu_.reset();
  // Looking up a tab for the first time inserts an empty pointer, which the next line fills before
  // it is used.
  auto& state = transcripts_[id];
  if (!state) state = std::make_shared<TranscriptState>();
  // Both pointers are shared with the paint and drag callbacks, which therefore see the present
  // scroll and bounds and not those at the time of building.
  const std::shared_ptr<kelvo_ui::ScrollHandle> scroll = state->queue_scroll;
  const std::shared_ptr<kelvo_ui::Bounds> list_bounds = state->queue_bounds;
  Element list = kelvo_ui::div();
  // The height is a whole number of rows and the rest scrolls. Painting records where the list
  // landed; the drag preview reads that for its width and for scrolling near the edges.
  list.id("follow-ups")
      .flex_col()
      .w(kelvo_ui::full())
      .h(px(queue::kRowHeight * static_cast<float>(queue::visible_rows(height, v.queue.size()))))
      .overflow_y_scroll(scroll)
      .on_paint([list_bounds](kelvo_ui::Bounds b, kelvo_ui::Scene&, kelvo_ui::Window&) { *list_bounds = b; });
  for (const model::QueuedRow& row : v.queue) {
    const std::uint64_t rid = row.id;
    // One open row changes the form of all of them. With rows 4, 5 and 6 and queue_edit at 5, row
    // 5 is semibold with a pencil, and 4 and 6 are plain muted text.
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
      // A flex child does not shrink below its content by default; the minimum width of 0 lets a
      // long prompt be cut off instead of pushing the row wider.
      r.child(label(kelvo_ui::ElementId("queued-prompt", rid), queue::compact(row.text, false))
                  .min_w(px(0))
                  .truncate());
      list.child(std::move(r));
      // Skips everything below, so no click, drag, drop or button exists on any row until the edit
      // ends.
      continue;
    }
    const std::string shown = queue::compact(row.text, row.image.has_value());
    // The condition covers the image and the length together: either one puts the longer text and
    // a blank line before the hint, otherwise the tooltip is the hint alone. The length is in
    // bytes, so 20 characters of three bytes each count as 60 and pass the limit of 49.
    const std::string tip =
        row.image || shown.size() >= 49 ? queue::compact(row.text, false) + "\n\n" + hint : hint;
    // The prompt fills the row beside the buttons and is both the click target for editing and the
    // handle for dragging. Its label for assistive technology carries the whole text, not the
    // shortened one on screen.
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
      // The payload holds its own copies of the ids, so it stays valid when the list is rebuilt
      // during the drag. The second callback builds the preview that goes with the pointer.
      prompt.on_drag(std::any(QueueMoving{id, thread, rid}), [shown, c, scroll, list_bounds] {
        Element pill = kelvo_ui::div();
        // Each frame of the drag: resting in the list's top or bottom 15 px
        // scrolls it on towards that end.
        pill.on_paint([scroll, list_bounds](kelvo_ui::Bounds, kelvo_ui::Scene&, kelvo_ui::Window& w) {
          const kelvo_ui::Bounds lb = *list_bounds;
          const kelvo_ui::Point at = w.mouse_position();
          // Only the horizontal test is made here; the pointer's height goes to autoscroll() with
          // the list's top and height. The left edge counts as inside, the right edge does not.
          const bool inside = at.x >= lb.origin.x && at.x < lb.origin.x + lb.size.width;
          // The element layer counts its offset down from the top as positive.
          const float next = -conv::queue::autoscroll(-scroll->offset.y, scroll->max_offset.y, at.y, lb.origin.y,
                                                      lb.size.height, inside);
          // The offset is negated on the way in and out: -40 goes in as 40, and if 46 comes back,
          // -46 is stored. That change asks for another frame, which paints the preview again and
          // scrolls further even with the pointer at rest. Once the offset stops changing, no more
          // frames are requested.
          if (std::abs(next - scroll->offset.y) > 0.001F) {
            scroll->offset.y = next;
            w.refresh();
          }
        });
        // The width is worked out from the list as last painted, and the text is the same
        // shortened prompt the row shows.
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
    // The height is fixed and may not shrink, because the list's own height is counted in
    // multiples of kRowHeight.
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
      // The pointer form of any_cast gives null for another type, so a dragged picture, whose
      // payload is a DraggedPicture, is turned down without an exception.
      auto same_list = [id, thread](const std::any& payload) {
        const auto* moving = std::any_cast<QueueMoving>(&payload);
        return moving && moving->tab == id && moving->thread == thread;
      };
      r.on_drop(same_list, [this, id, thread, rid](const std::any& payload, kelvo_ui::EventContext& cx) {
        const auto* moving = std::any_cast<QueueMoving>(&payload);
        // The state is checked again at the release, since the tab, its panel or the switcher may
        // have changed after this row was built. The list's tab must still be the active one, with
        // a view and with nothing open over it.
        const model::Tab* t = ws_.tab(ws_.active_tab);
        if (!moving || ws_.switcher_open || !t || t->id != id || !t->view || t->view->panel || t->view->picker_open) {
          return;
        }
        // Works on the queue as it is now, not on the ids captured for painting. No result means
        // the drop changes nothing and no action is sent; finish() below runs either way.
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
      r.on_paint([id, thread, rid, ids, line](kelvo_ui::Bounds b, kelvo_ui::Scene& scene, kelvo_ui::Window& w) {
        if (!w.has_active_drag()) return;
        const std::any* payload = w.active_drag_payload();
        const auto* moving = payload ? std::any_cast<QueueMoving>(payload) : nullptr;
        if (!moving || moving->tab != id || moving->thread != thread) return;
        const kelvo_ui::Point at = w.mouse_position();
        // The bottom edge is left out, so neighbouring rows never both claim the pointer: for a
        // row at 100 with a height of 38, y = 137 is inside and y = 138 belongs to the next one.
        if (at.x < b.origin.x || at.x >= b.origin.x + b.size.width || at.y < b.origin.y ||
            at.y >= b.origin.y + b.size.height) {
          return;
        }
        // The same call as in the drop handler, so the line marks the place the row would take
        // while the queue stays as drawn. Without a move, as when there is nowhere new to land, no
        // line is painted.
        const auto move = conv::queue::drop(ids, moving->row, rid);
        if (!move) return;
        kelvo_ui::QuadPrimitive q;
        // The line is 2 px thick and lies within the row. For a row at 100 with a height of 38 it
        // starts at 136 when the landing place is after it, and at 100 when it is before.
        q.bounds = kelvo_ui::Bounds{{b.origin.x, move->after ? b.origin.y + b.size.height - 2 : b.origin.y},
                                    {b.size.width, 2}};
        q.background = ui_color(line);
        scene.push(q);
        // The highlight follows the pointer.
        w.refresh();
      });
    }
    // There is a turn to steer only while one is active; otherwise the row has just the delete and
    // menu buttons.
    if (v.active_turn) {
      Element steer = icon_button(kelvo_ui::ElementId("steer-queued", rid), model::Icon::Steer, "Steer",
                                  narrow ? "Steer" : "Send this message into the current turn",
                                  [this, send, rid](kelvo_ui::Window& w) {
                                    send(rid, model::tab_input::QueueAction::Kind::Steer);
                                    finish(w);
                                  },
                                  stop_key("steer-queued", rid));
      // The description stays the full sentence at any width, although the narrow layout cuts the
      // tooltip down to "Steer".
      steer.aria_description("Send this message into the current turn").h(px(28)).rounded(7).text_size(12).text_color(
          ui_color(c.muted));
      // Below 430 px the button is a 28 px square with its icon alone; from there on it grows with
      // its padding and the word.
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
                                 },
                                 stop_key("delete-queued", rid));
    remove.size(px(28)).rounded(7).text_color(ui_color(c.muted));
    r.child(std::move(remove));
    // "More actions": opens the row's menu 12 px right of and 16 px above
    // the click; pressing it keeps the focus in the composer.
    const bool open = queue_menu_ && queue_menu_->tab == id && queue_menu_->row == rid;
    const std::string thread = v.thread_id;
    Element more = icon_button(kelvo_ui::ElementId("queued-more", rid), model::Icon::More, "More actions",
                               "More actions", [this, id, thread, rid](kelvo_ui::Window& w) {
                                 // Only ids, the pointer position and the first entry as the
                                 // selection are stored. queue_menu_overlay() looks the row up
                                 // again when it draws, and the copied thread lets it notice that
                                 // the tab has moved on to another one.
                                 queue_menu_ = QueueMenu{id, thread, rid, w.mouse_position(), 0};
                               },
                               stop_key("queued-more", rid));
    more.size(px(28)).rounded(7).text_color(ui_color(c.muted));
    if (open) more.bg(ui_color(faded_by(c.text, 0.07F)));
    r.child(std::move(more));
    list.child(std::move(r));
  }
  Element box = kelvo_ui::div();
  const float side = narrow ? 6 : 14;
  // Clipping keeps the rows within the rounded corners. The scrollbar is a sibling of the list and
  // not its child, so it stays put while the rows scroll, and it is given the same height
  // expression as the list so that the thumb matches what is visible.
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

// Drawing is also where a stale menu ends: if its row can no longer be acted on, the stored menu
// is dropped, so it does not come back when the conditions hold again.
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
  // The entries can become fewer while the menu is open: with the selection at 2 and two entries
  // left it becomes 1. This relies on at least one entry, as the size is unsigned.
  queue_menu_->selected = std::min(queue_menu_->selected, entries->size() - 1);
  // 4 px of padding above and below plus 30 px for each entry, so three entries make 98. It is
  // needed before layout to place the menu, and has to change along with p(4) and h(px(30)) below.
  const float menu_height = 8 + 30 * static_cast<float>(entries->size());
  const kelvo_ui::Size size = window.size();
  const auto [x, y] =
      conv::queue::menu_origin(queue_menu_->click.x, queue_menu_->click.y, menu_height, size.width, size.height);
  // Dismissing drops the menu without sending an action.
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
    // Any kind other than Edit and MoveUp gets the down arrow.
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
          // Pointer and arrow keys share one selection. The menu may have closed since this entry
          // was drawn, hence the check, and an unchanged selection asks for no new frame.
          if (on && queue_menu_ && queue_menu_->selected != i) {
            queue_menu_->selected = i;
            cx.window().refresh();
          }
        })
        .on_click([this, i](const kelvo_ui::ClickEvent&, kelvo_ui::EventContext& cx) {
          // A click selects its entry and then goes through the Enter path, so both act alike. The
          // selection has to be set first, because that is what the key handler reads.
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

// Returns true when the menu has used the key up, and false when the caller should carry on with
// it, as it does with no menu open.
bool WorkspaceView::queue_menu_key(const kelvo_ui::Keystroke& key, kelvo_ui::Window& window) {
  if (!queue_menu_) return false;
  const model::Tab* tab = ws_.tab(queue_menu_->tab);
  std::optional<std::vector<conv::queue::MenuEntry>> entries;
  // The entries are worked out again from the present queue, so a move is aimed at the neighbours
  // as they are now and not as they were when the menu was drawn.
  if (tab && tab->view && tab->view->thread_id == queue_menu_->thread) {
    entries = conv::queue::menu_entries(queue_ids(*tab->view), queue_menu_->row);
  }
  if (!entries) {
    queue_menu_.reset();
    return false;
  }
  const std::string& name = key.key;
  if (name == "up" || name == "down" || name == "tab") {
    // Up and Shift+Tab step back, Down and plain Tab step forward.
    const int delta = name == "up" || (name == "tab" && key.modifiers.shift) ? -1 : 1;
    queue_menu_->selected = conv::queue::menu_step(queue_menu_->selected, delta, entries->size());
    window.refresh();
    return true;
  }
  if (name == "enter" || name == "space") {
    const conv::queue::MenuEntry entry = (*entries)[std::min(queue_menu_->selected, entries->size() - 1)];
    // Row and tab are copied out before the reset, which destroys the menu they are stored in.
    const std::uint64_t row = queue_menu_->row;
    const std::uint64_t tab_id = queue_menu_->tab;
    queue_menu_.reset();
    using Kind = model::tab_input::QueueAction::Kind;
    if (entry.kind == conv::queue::MenuEntry::Kind::Edit) {
      ws_.send_to(tab_id, model::tab_input::QueueAction{row, Kind::Edit, 0, false});
    } else {
      // Moving up and moving down are the same action; the entry's target and side make the
      // difference.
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

}  // namespace kelvo_desktop::views
