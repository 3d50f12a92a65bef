// The thread sidebar: the project's header and its rows (section headers,
// open tabs, history threads and pinned threads), 30 px each, drawn only
// for the visible range.
#include <any>
#include <chrono>

#include "kelvo_desktop/model/colors.hpp"
#include "kelvo_desktop/model/geometry.hpp"
#include "kelvo_desktop/model/color_labels.hpp"
#include "kelvo_desktop/views/chrome.hpp"
#include "kelvo_desktop/views/workspace_view.hpp"

namespace kelvo_desktop::views {

using kelvo_ui::Element;
using kelvo_ui::px;

namespace {

// The payload of a sidebar row being dragged: its project and thread.
struct ThreadMoving {
  // The drop target compares this with its own project, so a thread can't be dropped among another
  // project's rows.
  std::uint64_t project = 0;
  // Names the thread to move. The drop handler pairs it with the key of the row under the pointer.
  model::ThreadKey key;
  std::string title;
};

// A colour label's 9 px dot, drawn against the surface behind it.
Element label_marker(model::Label label, const model::Rgba& surface) {
  // The marker colours depend on the surface, so a caller must pass what is really painted behind
  // the dot: the selection colour on a selected row, the pane's background otherwise.
  const model::MarkerColors m = model::marker_colors(label, surface);
  Element dot = kelvo_ui::div();
  dot.size(px(9)).flex_none().rounded(9999).border(1).border_color(ui_color(m.border));
  // 4.5 is half the 9 px side, so the two numbers have to change together.
  chrome::vertical_fill(dot, {m.top, m.bottom}, 4.5F);
  return dot;
}

// Whole seconds since the Unix epoch, with the fraction cut off: 1.9 s gives 1. Age texts are
// worked out from this at the moment a row is built, so they move on only when the row is drawn
// again.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Builds one row from the model's row and the state of this frame. A header returns early as plain
// text with no handlers. Other rows are resolved through row_info, and what that finds decides the
// behaviour: a key brings the menu, bookmark and drag, a tab brings close and open, and a history
// thread brings open alone. The handlers capture ids and copies, not the row or the project
// reference, because they run after this call has returned.
Element WorkspaceView::thread_row(const model::Project& project, std::size_t index, const model::Row& row,
                                  kelvo_ui::Window& window, bool keyboard_mark) {
  const model::ChromeColors& c = colors_;
  if (const auto* header = std::get_if<model::row::Header>(&row)) {
    Element h = kelvo_ui::div();
    h.h(px(model::kRowHeight))
        .px_pad(8)
        .flex_row()
        .items_center()
        .text_size(11)
        .font_weight(kelvo_ui::FontWeight::Medium)
        .text_color(ui_color(c.muted))
        .child(kelvo_ui::text(std::string(header->label)));
    // The line separates a section from the rows above it. The first row has none above, so it
    // goes without.
    if (index > 0) {
      h.mutable_style().border.top = 1;
      h.border_color(ui_color(c.border));
    }
    return h;
  }
  const std::optional<model::RowInfo> info = ws_.row_info(project, row);
  // The placeholder keeps the full row height because the list places rows by multiplication: at
  // 30 px, row 4 starts at 120 px whether or not row 3 still has something to show.
  if (!info) return kelvo_ui::div().h(px(model::kRowHeight));  // its tab went meanwhile

  // Hover is looked up by the full element path, once for a pane inside the dock and once for a
  // pane directly in the body. The tail is made of ids set in this file ("thread-pane",
  // "project-threads" and "thread" with its index), so renaming one of them, or nesting the pane
  // differently, stops the hover-only parts of a row from appearing.
  const bool hovered = window.is_hovered("workspace/body/thread-dock/thread-pane/project-threads/thread#" +
                                         std::to_string(index)) ||
                       window.is_hovered("workspace/body/thread-pane/project-threads/thread#" + std::to_string(index));
  // One ink for the title, the keyboard ring and the working dot, so all three stay readable when
  // the selection colour fills the row.
  const model::Rgba ink = info->selected ? c.selection_text : c.text;
  Element r = kelvo_ui::div();
  r.id(kelvo_ui::ElementId("thread", index))
      .role(kelvo_ui::Role::Button)
      .aria_label(info->title)
      .aria_description(info->description())
      .aria_selected(info->selected)
      .aria_active(keyboard_mark)
      .h(px(model::kRowHeight))
      .w(kelvo_ui::full())
      .px_pad(7)
      .gap(4)
      .flex_row()
      .items_center()
      .text_size(12)
      .rounded(8)
      .cursor(kelvo_ui::Cursor::PointingHand)
      .text_color(ui_color(ink));
  // The keyboard's row: a ring in the row's ink.
  if (keyboard_mark) r.border(1).border_color(ui_color(ink));
  if (info->selected) {
    r.bg(ui_color(c.selection)).font_weight(kelvo_ui::FontWeight::Semibold);
  } else {
    // Only unselected rows get a hover fill. On the selected row this paler version would replace
    // the full selection colour under the pointer.
    r.hover(kelvo_ui::StyleRefinement{ui_color(c.selection).scaled_alpha(0.55F), {}, {}, {}});
  }
  if (info->label) r.child(label_marker(*info->label, info->selected ? c.selection : c.background));
  // The zero minimum width lets a long title shrink and be cut off. Without it the text would keep
  // its natural width and push the marks and buttons after it out of the row.
  r.child(kelvo_ui::div().flex_1().min_w(px(0)).truncate().child(kelvo_ui::text(info->title)));
  if (info->shows_working_dot()) {
    r.child(kelvo_ui::div().size(px(6)).flex_none().rounded(9999).bg(ui_color(ink)));
  }
  // The draft, age, badge and action tests are all given the hover state, so the right end of the
  // row can change as the pointer enters and leaves.
  if (info->shows_draft(hovered)) {
    r.child(kelvo_ui::div().text_size(11).text_color(ui_color(c.muted)).child(kelvo_ui::text("Draft")));
  }
  if (info->shows_age(hovered)) {
    r.child(kelvo_ui::div().text_size(11).text_color(ui_color(c.muted)).child(
        kelvo_ui::text(model::elapsed_text(info->updated, unix_now()))));
  }
  // The badge's label dereferences the attention value, so shows_badge may be true only when that
  // value is set.
  if (info->shows_badge(hovered)) {
    r.child(kelvo_ui::div()
                .role(kelvo_ui::Role::Alert)
                .aria_label(std::string(model::alert_text(*info->attention)))
                .size(px(8))
                .flex_none()
                .rounded(9999)
                .bg(ui_color(model::rgb_hex(0xE5A00D))));
  }
  const std::uint64_t pid = project.id;
  // A row without a key skips this whole block: it has no menu, bookmark or drag, though it can
  // still be opened or closed through its tab below.
  if (info->key) {
    const model::Bookmark thread{*info->key, info->title};
    // The row's actions: its menu and its bookmark (a bookmarked thread
    // always shows its filled mark).
    if (info->shows_actions(hovered)) {
      // The button's own callback is empty because it receives just the window. The menu needs the
      // pointer's position, which comes with the click event handled next.
      Element more = icon_button(kelvo_ui::ElementId("thread-actions", index), model::Icon::More, "More thread actions",
                                 "Thread actions (\u21E7F10)", [](kelvo_ui::Window&) {}, std::nullopt);
      more.size(px(21)).on_click([this, pid, thread](const kelvo_ui::ClickEvent& e, kelvo_ui::EventContext& cx) {
        // The button lies inside the row, and without this the same click would go on to the row's
        // handler and open the thread as well. The menu is offset from the release point: a
        // release at (100, 50) opens it at (112, 38).
        cx.stop_propagation();
        open_thread_menu(pid, thread, {e.up.position.x + 12, e.up.position.y - 12}, cx.window());
      });
      r.child(std::move(more));
    }
    if (info->shows_actions(hovered) || info->bookmarked) {
      const std::string name = info->bookmarked ? "Remove thread bookmark" : "Bookmark thread";
      Element mark = icon_button(kelvo_ui::ElementId("bookmark-thread", index),
                                 info->bookmarked ? model::Icon::BookmarkFilled : model::Icon::Bookmark, name,
                                 info->selected ? name + " (Ctrl+Alt+B)" : name, [this, pid, thread](kelvo_ui::Window& w) {
                                   ws_.toggle_thread_bookmark(pid, thread);
                                   finish(w);
                                 },
                                 std::nullopt);
      mark.size(px(21));
      if (info->selected) mark.aria_shortcut("Control+Alt+B");
      r.child(std::move(mark));
    }
    r.aria_shortcut("Shift+F10");
    // Dragged onto another row, the thread takes that row's place.
    const model::Rgba fill = c.selection;
    const model::Rgba fill_ink = c.selection_text;
    const std::string title = info->title;
    // The payload and the preview both own copies of what they show, since the row that started
    // the drag may be rebuilt or scrolled away before the drop.
    r.cursor(kelvo_ui::Cursor::OpenHand)
        .on_drag(std::any(ThreadMoving{pid, *info->key, title}), [fill, fill_ink, title] {
          Element pill = kelvo_ui::div();
          pill.id("thread-drag-preview")
              .h(px(model::kRowHeight))
              .w(px(200))
              .px_pad(8)
              .flex_row()
              .items_center()
              .rounded(8)
              .shadow(kelvo_ui::Shadow::Medium)
              .bg(ui_color(fill))
              .text_size(12)
              .text_color(ui_color(fill_ink))
              .child(kelvo_ui::div().min_w(px(0)).truncate().child(kelvo_ui::text(title)));
          return pill;
        })
        .on_drop(
            [pid](const std::any& payload) {
              // The pointer form of any_cast gives null for a payload of another type instead of
              // throwing, so drags that did not start on a thread row are simply refused.
              const auto* moving = std::any_cast<ThreadMoving>(&payload);
              return moving && moving->project == pid;
            },
            [this, pid, onto = *info->key](const std::any& payload, kelvo_ui::EventContext& cx) {
              // The payload is cast again because this handler receives it as an untyped value
              // too. The key of the row dropped on was captured when the row was built, so a list
              // that changes during the drag doesn't redirect the move to another index.
              const auto* moving = std::any_cast<ThreadMoving>(&payload);
              if (!moving) return;
              ws_.move_thread(pid, moving->key, onto);
              finish(cx.window());
            });
    r.on_mouse_down(kelvo_ui::MouseButton::Right,
                    [this, pid, thread](const kelvo_ui::MouseDownEvent& e, kelvo_ui::DispatchPhase phase,
                                        kelvo_ui::EventContext& cx) {
                      // Mouse handlers are called with a phase. Acting on the bubble phase alone
                      // keeps one right press from being handled again in another phase.
                      if (phase != kelvo_ui::DispatchPhase::Bubble) return;
                      cx.stop_propagation();
                      cx.prevent_default();
                      open_thread_menu(pid, thread, e.position, cx.window());
                    });
  }
  // An open tab takes precedence: a row that has both a tab and a history thread switches to the
  // tab, and the history branch is not reached.
  if (info->tab) {
    const std::uint64_t tab = *info->tab;
    if (info->shows_actions(hovered)) {
      // Identified by the tab's id where the other row buttons use the index, so the button keeps
      // its identity when rows above it come or go.
      r.child(icon_button(kelvo_ui::ElementId("close-thread", tab), model::Icon::Close, "Close thread",
                          info->selected ? "Close thread (Ctrl+W)" : "Close thread",
                          [this, tab](kelvo_ui::Window& w) {
                            ws_.remove(tab);
                            focus_.focus(w);
                          },
                          std::nullopt));
    }
    r.on_click([this, tab](const kelvo_ui::ClickEvent&, kelvo_ui::EventContext& cx) {
      ws_.open_thread_row(tab);
      finish(cx.window());
    });
  } else if (info->thread) {
    // Copied out of the row info, which is a local of this call and is gone by the time the click
    // arrives.
    const model::HistoryThread thread = *info->thread;
    r.on_click([this, pid, thread](const kelvo_ui::ClickEvent&, kelvo_ui::EventContext& cx) {
      ws_.open_history_thread(pid, thread);
      finish(cx.window());
    });
  }
  return r;
}

// Carries out what the model decided for a key press in the list. The reveal comes first because
// the menu branch returns early, and a result asking for both would otherwise leave its row out of
// view. That early return also skips the focus changes and finish, leaving the menu just opened as
// the last thing done.
void WorkspaceView::thread_list_key(const model::Workspace::ThreadListKey& out, kelvo_ui::Window& window) {
  if (out.reveal) rows_state_->scroll_to_item(*out.reveal);
  if (out.menu) {
    // Just below the row, kept within the list however it is scrolled.
    const kelvo_ui::Bounds& list = *thread_list_at_;
    // The offset is negated to turn the list's scroll position into a distance scrolled down. The
    // origin and height are those last recorded by the docked list, so a list that has not been
    // laid out yet has no useful position to give.
    const float y = model::thread_menu_y(list.origin.y, -rows_state_->offset(), out.menu->row, list.size.height);
    open_thread_menu(out.menu->project, out.menu->thread, {list.origin.x, y}, window);
    return;
  }
  if (out.focus_main) focus_.focus(window);
  // Only the sign of the step counts: any positive value moves one stop forward, any negative
  // value one stop back, and zero leaves the focus alone.
  if (out.focus_step > 0) window.focus_next();
  if (out.focus_step < 0) window.focus_prev();
  finish(window);
}

// Builds the pane in two forms. The docked form owns the keyboard: it tracks the focus, marks the
// cursor's row and records the list's bounds. The floating form does none of these, so showing it
// can't disturb the docked list's state. The rows are read once here, and that one vector serves
// the cursor, the row count and the drawing closure, which keeps indices consistent between them.
Element WorkspaceView::thread_pane(kelvo_ui::Window& window, const model::Project& project, float width, bool floating) {
  const model::ChromeColors& c = colors_;
  const std::vector<model::Row> rows = ws_.rows(project);
  const std::uint64_t pid = project.id;
  if (!floating) list_cursor_ = sidebar_focus_.is_focused(window) ? ws_.keyboard_row(rows) : std::nullopt;

  // The header: "Threads", then refresh, new thread and collapse. Their
  // stops come after the list's: F6 from the composer reaches the list.
  stop_order_ = kThreadsHeaderOrder;
  Element refresh = icon_button("refresh-history", model::Icon::Refresh, "Refresh threads", "Refresh project threads",
                                [this](kelvo_ui::Window& w) {
                                  ws_.refresh_history();
                                  finish(w);
                                });
  // Loading only dims the button. It is not disabled, so a press during loading still asks for a
  // refresh.
  refresh.size(px(26)).opacity(project.history_loading ? 0.4F : 0.7F);
  Element add = icon_button(floating ? "peek-new-thread" : "new-tab", model::Icon::Plus, "New thread", "New thread (Ctrl+T)",
                            [this](kelvo_ui::Window& w) {
                              // With no active tab no thread is created, but the compact sidebar
                              // is still hidden and the frame finished. The switcher is closed
                              // before the new tab is made.
                              if (ws_.tab(ws_.active_tab)) {
                                close_switcher();
                                ws_.new_tab();
                              }
                              ws_.hide_compact_sidebar();
                              finish(w);
                            });
  add.size(px(30));
  const std::string dock_name = floating ? "Dock threads" : "Collapse threads";
  Element dock = icon_button("dock-threads", model::Icon::Sidebar, dock_name, dock_name + " (Ctrl+B)",
                             [this](kelvo_ui::Window& w) {
                               ws_.toggle_sidebar();
                               finish(w);
                             });
  dock.size(px(26)).aria_shortcut("Control+B");
  // Put back once the three header buttons exist and before retry and browse are built, so that
  // those two don't take the header's place in the stop order.
  stop_order_ = kPaneOrder;
  const std::string title = floating ? model::target_label(project.target) : std::string("Threads");
  Element header = kelvo_ui::div();
  header.flex_row()
      .flex_none()
      .items_center()
      .h(px(46))
      .padding(kelvo_ui::Edges{0, 4, 0, 8})
      .child(kelvo_ui::div()
                 .id("threads-title")
                 .role(kelvo_ui::Role::StaticText)
                 .aria_label(title)
                 .flex_1()
                 .min_w(px(0))
                 .truncate()
                 .text_size(12)
                 .font_weight(kelvo_ui::FontWeight::Semibold)
                 .child(kelvo_ui::text(title)))
      .child(std::move(refresh))
      .child(std::move(add))
      .child(std::move(dock));

  Element pane = kelvo_ui::div();
  pane.id("thread-pane")
      .role(kelvo_ui::Role::Group)
      .aria_label("Project threads")
      .aria_description("Arrow keys move between threads. Shift F10 opens thread actions.")
      .flex_col()
      .w(px(width))
      .h(kelvo_ui::full())
      .padding(kelvo_ui::Edges{0, 8, 8, 8})
      .bg(ui_color(c.background))
      .text_color(ui_color(c.text))
      .border_color(ui_color(c.border))
      .occlude()
      .child(std::move(header));
  pane.mutable_style().border.right = 1;
  pane.child(kelvo_ui::div()
                 .flex_col()
                 .flex_1()
                 .min_h(px(0))
                 .child(kelvo_ui::uniform_list(
                     "project-threads", rows_state_, rows.size(), model::kRowHeight,
                     [this, pid, rows, floating, &window](kelvo_ui::Range range) {
                       std::vector<Element> out;
                       // The project is looked up again by id, as the closure runs later than this
                       // function's body. If it has gone, the list draws nothing.
                       const model::Project* p = ws_.project(pid);
                       if (!p) return out;
                       // Worked out inside the closure so that the mark follows the focus at
                       // drawing time. An empty mark compares unequal to every index, so no row
                       // gets the ring.
                       const std::optional<std::size_t> mark =
                           !floating && sidebar_focus_.is_focused(window) ? ws_.keyboard_row(rows) : std::nullopt;
                       // The range is also held to the rows captured here: with 10 rows and a
                       // range of 8 to 12, only rows 8 and 9 are built.
                       for (std::size_t i = range.start; i < range.end && i < rows.size(); ++i) {
                         out.push_back(thread_row(*p, i, rows[i], window, mark == i));
                       }
                       return out;
                     }).flex_1().min_h(px(0)).on_bounds([at = thread_list_at_, floating](kelvo_ui::Bounds b) {
                       // Keyboard menus are placed from these bounds, so the floating list must
                       // not overwrite them with its own.
                       if (!floating) *at = b;
                     })));
  if (!floating) {
    // The docked (and compact) list's keys, while it has the focus. A press
    // with the pointer leaves the focus where it was: a click on a row opens
    // it and the composer keeps the keys.
    pane.track_focus(sidebar_focus_)
        .on_mouse_down(kelvo_ui::MouseButton::Left,
                       [](const kelvo_ui::MouseDownEvent&, kelvo_ui::DispatchPhase, kelvo_ui::EventContext& cx) {
                         cx.prevent_default();
                       })
        .on_key_down([this](const kelvo_ui::KeyDownEvent& ev, kelvo_ui::DispatchPhase phase,
                            kelvo_ui::EventContext& cx) {
          // While an overlay takes the keys the list ignores them, even though it may still hold
          // the focus.
          if (phase != kelvo_ui::DispatchPhase::Bubble || overlay_takes_keys()) return;
          const model::Workspace::ThreadListKey out = ws_.sidebar_key_down(key_press(ev.keystroke));
          // Keys the list has no use for are left to propagate, so handlers further out still
          // receive them.
          if (!out.consumed) return;
          thread_list_key(out, cx.window());
          cx.stop_propagation();
        });
  }
  if (project.history_error) {
    // Copied because the tooltip is built later, when the project may already hold another error
    // or none.
    const std::string error = *project.history_error;
    Element retry = kelvo_ui::div();
    retry.id("retry-history")
        .role(kelvo_ui::Role::Button)
        .aria_label("Retry loading threads")
        .flex_row()
        .flex_none()
        .items_center()
        .h(px(26))
        .px_pad(8)
        .margin({px(4), px(0), px(4), px(0)})
        .rounded(6)
        .border(1)
        .border_color(ui_color(c.border))
        .text_size(12)
        .cursor(kelvo_ui::Cursor::PointingHand)
        .hover(kelvo_ui::StyleRefinement{ui_color(model::over(c.text, 0.08F, c.background)), {}, {}, {}})
        .tooltip([error, c] { return chrome::tooltip(error, c); })
        .on_click([this](const kelvo_ui::ClickEvent&, kelvo_ui::EventContext& cx) {
          ws_.refresh_history();
          finish(cx.window());
        })
        .child(kelvo_ui::text("Retry loading threads"));
    keyboard_button(retry, floating ? "peek-retry-history" : "retry-history", [this](kelvo_ui::Window&) {
      ws_.refresh_history();
    });
    pane.child(std::move(retry));
  }
  // "Browse threads": the session's own list of every thread.
  auto browse = [this](kelvo_ui::Window&) {
    ws_.hide_compact_sidebar();
    if (ws_.tab(ws_.active_tab)) ws_.send(model::tab_input::BrowseThreads{});
  };
  Element browse_button = kelvo_ui::div();
  browse_button.rounded(6);  // before the ring takes its corners
  keyboard_button(browse_button, floating ? "peek-browse-history" : "browse-history", browse, false, Ring::Over);
  pane.child(std::move(browse_button)
                 .id("browse-history")
                 .role(kelvo_ui::Role::Button)
                 .aria_label("Browse threads")
                 .flex_row()
                 .flex_none()
                 .items_center()
                 .gap(8)
                 .h(px(36))
                 .px_pad(8)
                 .rounded(6)
                 .text_size(12)
                 .text_color(ui_color(c.muted))
                 .cursor(kelvo_ui::Cursor::PointingHand)
                 .hover(kelvo_ui::StyleRefinement{ui_color(c.selection).scaled_alpha(0.5F), {}, {}, ui_color(c.text)})
                 .on_click([this, browse](const kelvo_ui::ClickEvent&, kelvo_ui::EventContext& cx) {
                   browse(cx.window());
                   finish(cx.window());
                 })
                 .child(chrome::icon(model::Icon::History, c.muted, 16))
                 .child(kelvo_ui::text("Browse threads")));
  return pane;
}

}  // namespace kelvo_desktop::views
