// The welcome page of a thread with nothing to show yet: the project's icon,
// name, location and branch, and up to five recent threads to resume, with
// "View all" to browse every thread.
#include <chrono>

#include "kelvo_desktop/model/colors.hpp"
#include "kelvo_desktop/model/welcome.hpp"
#include "kelvo_desktop/views/chrome.hpp"
#include "kelvo_desktop/views/conversation_parts.hpp"
#include "kelvo_desktop/views/workspace_view.hpp"

namespace kelvo_desktop::views {

using kelvo_ui::Element;
using kelvo_ui::px;
namespace wl = model::welcome;

namespace {

// Pixels to one rem on this page: 0.5F * kRem is 8 px, 0.25F * kRem is 4 px.
constexpr float kRem = 16;

// Whole seconds since 1970, the fraction dropped by the cast. It is wall-clock time, so it can
// jump when the system clock is set.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Element label_text(kelvo_ui::ElementId id, std::string text) {
  Element e = kelvo_ui::div();
  // The order in this chain matters: aria_label reads the text before the last call moves it away.
  e.id(std::move(id)).role(kelvo_ui::Role::StaticText).aria_label(text).child(kelvo_ui::text(std::move(text)));
  return e;
}

// A bordered text button of the transcript: rounded, lit under the pointer.
Element transcript_button(kelvo_ui::ElementId id, std::string name, float height, const model::ChromeColors& c) {
  Element b = kelvo_ui::div();
  // The name is only the accessible label. Callers add the visible text and icon as children, so
  // the two can differ: "Browse threads" is drawn as "View all".
  b.id(std::move(id))
      .role(kelvo_ui::Role::Button)
      .aria_label(std::move(name))
      .flex_row()
      .flex_none()
      .items_center()
      .gap(6)
      .h(px(height))
      .px_pad(10)
      .rounded(8)
      .border(1)
      .border_color(ui_color(c.border))
      .text_color(ui_color(c.text))
      .cursor(kelvo_ui::Cursor::PointingHand)
      .hover(kelvo_ui::StyleRefinement{ui_color(model::over(c.text, 0.065F, c.background)), {}, {}, {}})
      .active(kelvo_ui::StyleRefinement{ui_color(model::over(c.text, 0.11F, c.background)), {}, {}, {}});
  return b;
}

}  // namespace

// Builds the page anew on each call: the header, one row per recent thread, then whatever
// after_rows chooses. State that must outlast a call lives elsewhere, in the scroll handle passed
// in and in the tab's entry of transcripts_.
Element WorkspaceView::welcome(const model::Tab& tab, const model::TabView& v,
                               std::shared_ptr<kelvo_ui::ScrollHandle> scroll) {
  const model::ChromeColors& c = colors_;
  const model::Project* project = ws_.project(tab.project);
  // With no project to describe, an empty element still takes up the page's space. Everything
  // below relies on the pointer being set.
  if (!project) return kelvo_ui::div().flex_1();
  // Handlers run long after this call, so they capture the id and look the project up again
  // instead of holding the pointer.
  const std::uint64_t pid = project->id;
  const bool ssh = std::holds_alternative<model::target::Ssh>(project->target);

  // The project's header: icon tile, name, location and branch.
  const model::Rgba tint =
      ssh ? model::readable_ink(c.background, model::rgb_hex(0x99E5A2), model::rgb_hex(0x166C37))
          : model::readable_ink(c.background, model::rgb_hex(0xEFBE83), model::rgb_hex(0x88501D));
  Element tile = kelvo_ui::div();
  tile.size(px(44))
      .flex_none()
      .rounded(12)
      .bg(ui_color(c.background))
      .border(1)
      .border_color(ui_color(c.border))
      .items_center()
      .justify_center()
      .child(chrome::icon(ssh ? model::Icon::Terminal : model::Icon::Folder, tint, 23));
  const std::string location = wl::location_line(project->target, tab.remote);
  Element path = label_text("welcome-path", wl::ellipsize_start(location, wl::kLocationChars));
  // The zero minimum width lets the path shrink below its text's width, so truncation can work.
  // This label replaces the shortened one from label_text, and the tooltip holds its own copies of
  // the full location and the colours.
  path.min_w(px(0)).truncate().aria_label(location).tooltip([location, c] { return chrome::tooltip(location, c); });
  Element where = kelvo_ui::div();
  where.flex_row().items_center().gap(8).text_size(12).text_color(ui_color(c.muted)).child(std::move(path));
  // Without a branch the divider and the icon are left out too, so no stray line follows the path.
  if (v.branch) {
    where.child(kelvo_ui::div().w(px(1)).h(px(12)).flex_none().bg(ui_color(c.border)))
        .child(chrome::icon(model::Icon::Branch, c.muted, 14))
        .child(label_text("welcome-branch", *v.branch).min_w(px(0)).truncate());
  }
  Element title = label_text("welcome-project", model::target_label(project->target));
  title.truncate().text_size(20).line_height(25).font_weight(kelvo_ui::FontWeight::Semibold);
  Element header = kelvo_ui::div();
  // The 8 px side padding matches that of the rows and the left padding of "Recent threads", which
  // lines up their left edges.
  header.flex_row()
      .items_center()
      .gap(13)
      .px_pad(0.5F * kRem)
      .margin({px(0), px(0), px(26), px(0)})
      .child(std::move(tile))
      .child(kelvo_ui::div().flex_1().min_w(px(0)).flex_col().gap(3).child(std::move(title)).child(std::move(where)));

  // "Recent threads" and "View all".
  Element browse = transcript_button("welcome-browse", "Browse threads", 28, c);
  browse.text_size(12)
      .child(kelvo_ui::text("View all"))
      .child(chrome::icon(model::Icon::History, c.text, 14))
      .on_click([this](const kelvo_ui::ClickEvent&, kelvo_ui::EventContext& cx) {
        focus_.focus(cx.window());
        // An active tab of 0 counts as none, and then nothing is sent.
        if (ws_.active_tab != 0) ws_.send(model::tab_input::BrowseThreads{});
        finish(cx.window());
      });
  // The session's list of threads takes the page's place: the keys go back
  // to the composer, as after a click.
  keyboard_button(browse, "welcome-browse#" + std::to_string(tab.id), [this](kelvo_ui::Window& w) {
    focus_.focus(w);
    if (ws_.active_tab != 0) ws_.send(model::tab_input::BrowseThreads{});
  }, true);
  Element recent_header = kelvo_ui::div();
  recent_header.flex_row()
      .items_center()
      .justify(kelvo_ui::Justify::SpaceBetween)
      .margin({px(0), px(0), px(0.25F * kRem), px(0)})
      .child(label_text("welcome-recent", "Recent threads")
                 .padding({0, 0, 0, 0.5F * kRem})
                 .text_color(ui_color(c.muted))
                 .font_weight(kelvo_ui::FontWeight::Medium))
      .child(std::move(browse));

  Element content = kelvo_ui::div();
  // Full width up to 560 px; beyond that the automatic side margins centre the column.
  content.w(kelvo_ui::full())
      .max_w(px(560))
      .margin({px(0), kelvo_ui::auto_length(), px(0), kelvo_ui::auto_length()})
      .py_pad(kRem)
      .flex_none()
      .flex_col()
      .child(std::move(header))
      .child(std::move(recent_header));

  const std::vector<model::HistoryThread> recent = wl::recent(project->history, v.backend, v.thread_id);
  // Indexing adds an empty entry on a tab's first visit, and since st is a reference, the new
  // state is stored in the map. Later calls find the same state, from which the rows take their
  // focus stops.
  auto& st = transcripts_[tab.id];
  if (!st) st = std::make_shared<TranscriptState>();
  // Read once before the loop, so all rows measure their age against the same moment.
  const std::int64_t now = unix_now();
  // Chooses the label colours' variant by the background: white has luminance 1 and counts as
  // light, black has 0 and counts as dark.
  const bool light = model::relative_luminance(c.background) > 0.45;
  for (const model::HistoryThread& thread : recent) {
    const wl::RowState state = wl::row_state(ws_, *project, thread, now);
    // The substitute also goes into the accessible label and the bookmark, so the thread menu is
    // given it as well.
    const std::string name = thread.title.empty() ? "Untitled thread" : thread.title;
    Element row = kelvo_ui::div();
    // The backend is part of the id because two backends could use the same thread id. The
    // transparent border already takes its pixel, so giving it a colour later does not shift the
    // row.
    row.id(kelvo_ui::ElementId("resume-" + thread.backend + "-" + thread.id))
        .role(kelvo_ui::Role::Button)
        .aria_label("Resume " + name)
        .aria_shortcut("Shift+F10")
        .cursor(kelvo_ui::Cursor::PointingHand)
        .flex_row()
        .items_center()
        .px_pad(0.5F * kRem)
        .h(px(40))
        .gap(11)
        .rounded(8)
        .border(1)
        .border_color(kelvo_ui::Rgba{0, 0, 0, 0})
        .hover(kelvo_ui::StyleRefinement{ui_color(model::over(c.text, 0.065F, c.background)), {}, {}, {}})
        .active(kelvo_ui::StyleRefinement{ui_color(model::over(c.text, 0.11F, c.background)), {}, {}, {}})
        .child(chrome::icon(model::Icon::Thread, c.muted, 16))
        .child(kelvo_ui::div().flex_1().min_w(px(0)).truncate().text_color(ui_color(c.text)).child(kelvo_ui::text(name)));
    // Independent of what follows: a row can show its label dot together with an alert or the
    // right-hand text.
    if (state.label) {
      row.child(kelvo_ui::div()
                    .aria_label(std::string(model::label_name(*state.label)) + " label")
                    .size(px(8))
                    .flex_none()
                    .rounded(9999)
                    .bg(ui_color(model::label_color(*state.label, light))));
    }
    // An alert takes the place of the right-hand text, so a row that has both shows only the dot.
    // The dot has no words, so its meaning is given in the accessible label.
    if (state.alert) {
      row.child(kelvo_ui::div()
                    .role(kelvo_ui::Role::Alert)
                    .aria_label(std::string(model::alert_text(*state.alert)))
                    .size(px(8))
                    .flex_none()
                    .rounded(9999)
                    .bg(ui_color(model::rgb_hex(0xE5A00D))));
    } else if (!state.right_text.empty()) {
      row.child(kelvo_ui::div().flex_none().text_size(12).text_color(ui_color(c.muted)).child(
          kelvo_ui::text(state.right_text)));
    }
    const model::Bookmark mark{model::ThreadKey{thread.backend, thread.id}, name};
    // The thread is captured by value, since the loop's reference points into a local vector that
    // is gone when the click comes.
    row.on_click([this, pid, thread](const kelvo_ui::ClickEvent&, kelvo_ui::EventContext& cx) {
      ws_.open_history_thread(pid, thread);
      finish(cx.window());
    });
    // A keyboard stop (F6 out of the composer, then Tab, Up and Down):
    // Enter or Space resumes the thread, Shift+F10 opens its menu at the
    // row's lower left corner, Escape gives the keys back to the workspace.
    // A press with the pointer leaves the focus where it was.
    auto laid_out = std::make_shared<kelvo_ui::Bounds>();
    // The row's place is known only after layout. on_bounds writes it into a shared cell that the
    // key handler reads later, and both closures keep the cell alive.
    row.track_focus(st->recent_stop(thread.backend, thread.id))
        .focus_visible(kelvo_ui::StyleRefinement{{}, ui_color(c.text), {}, {}})
        .on_bounds([laid_out](kelvo_ui::Bounds b) { *laid_out = b; })
        .on_mouse_down(kelvo_ui::MouseButton::Left,
                       [](const kelvo_ui::MouseDownEvent&, kelvo_ui::DispatchPhase, kelvo_ui::EventContext& cx) {
                         cx.prevent_default();
                       })
        .on_key_down([this, pid, thread, mark, laid_out](const kelvo_ui::KeyDownEvent& ev,
                                                         kelvo_ui::DispatchPhase phase, kelvo_ui::EventContext& cx) {
          // The handler is called for more than one phase; acting in this one alone keeps a single
          // press from counting twice.
          if (phase != kelvo_ui::DispatchPhase::Bubble) return;
          // An open menu, switcher or prompt takes the keys (the window's
          // handler below); the row only while nothing lies over it.
          if (overlay_takes_keys()) return;
          const kelvo_ui::Keystroke& k = ev.keystroke;
          const kelvo_ui::Modifiers& m = k.modifiers;
          // Chords with these modifiers are not stopped, so they go on to the workspace's
          // key_down, where the bindings are decided.
          if (m.control || m.alt || m.platform) return;
          if (k.key == "f10" && m.shift) {
            // The menu opens at the row's left edge and just under it: a row at x 40, y 200 and 40
            // px high gives the point 40, 240.
            open_thread_menu(pid, mark, {laid_out->origin.x, laid_out->origin.y + laid_out->size.height}, cx.window());
          } else if ((k.key == "enter" || k.key == "space") && !m.shift) {
            ws_.open_history_thread(pid, thread);
            // The keys are on this row, which belongs to the page being left, so the workspace
            // takes the focus back. The click handler needs no such step, as a press never focuses
            // the row.
            focus_.focus(cx.window());
            finish(cx.window());
          } else if (k.key == "tab" || ((k.key == "up" || k.key == "down") && !m.shift)) {
            // Shift+Tab and Up go back, Tab and Down go ahead. Shift+Up and Shift+Down do not pass
            // the condition above. The moves follow the window's focus order, so they can also
            // leave the list.
            if ((k.key == "tab" && m.shift) || k.key == "up") {
              cx.window().focus_prev();
            } else {
              cx.window().focus_next();
            }
          } else if (k.key == "escape" && !m.shift) {
            focus_.focus(cx.window());
            cx.window().refresh();
          } else {
            // Leaving without stopping the event lets other keys reach key_down: plain F10 still
            // opens the application menu, and typed letters can still go to the composer.
            return;
          }
          // Otherwise a key handled here would bubble on to key_down and act a second time, Enter
          // for instance being offered to the session.
          cx.stop_propagation();
        });
    row.on_mouse_down(kelvo_ui::MouseButton::Right,
                      [this, pid, mark](const kelvo_ui::MouseDownEvent& e, kelvo_ui::DispatchPhase phase,
                                        kelvo_ui::EventContext& cx) {
                        if (phase != kelvo_ui::DispatchPhase::Bubble) return;
                        cx.stop_propagation();
                        cx.prevent_default();
                        // Opens at the pointer, unlike Shift+F10, which uses the row's corner.
                        open_thread_menu(pid, mark, e.position, cx.window());
                      });
    content.child(std::move(row));
  }
  // Decided from the project and the number of rows just added, so this part always agrees with
  // the list above it.
  switch (wl::after_rows(*project, recent.size())) {
    case wl::After::Retry: {
      // Copied because the tooltip is built later, when the project's error may have changed.
      const std::string error = project->history_error.value_or("");
      Element retry = transcript_button("welcome-retry", "Retry loading threads", 36, c);
      retry.self_align(kelvo_ui::Align::Start)
          .tooltip([error, c] { return chrome::tooltip(error, c); })
          .child(chrome::icon(model::Icon::Refresh, c.text, 16))
          .child(kelvo_ui::text("Retry loading threads"))
          .on_click([this](const kelvo_ui::ClickEvent&, kelvo_ui::EventContext& cx) {
            ws_.refresh_history();
            finish(cx.window());
          });
      // The keyboard runs the same refresh as the click, under a key of its own for each tab.
      keyboard_button(retry, "welcome-retry#" + std::to_string(tab.id),
                      [this](kelvo_ui::Window&) { ws_.refresh_history(); }, true);
      content.child(std::move(retry));
      break;
    }
    case wl::After::Loading:
    case wl::After::Empty: {
      // Two cases share this block, so the same question is asked again to choose between their
      // texts.
      const bool loading = wl::after_rows(*project, recent.size()) == wl::After::Loading;
      content.child(label_text("welcome-state", std::string(loading ? wl::kLoadingText : wl::kEmptyText))
                        .p(0.5F * kRem)
                        .text_color(ui_color(c.muted)));
      break;
    }
    case wl::After::Nothing: break;
  }

  Element page = kelvo_ui::div();
  // The two equal spacers centre the content vertically while there is room. When it is taller
  // than the page they shrink to nothing, and the content, which does not shrink, scrolls. The
  // zero minimum height is what lets the page be shorter than its content.
  page.id(kelvo_ui::ElementId("project-welcome", pid))
      .flex_1()
      .min_h(px(0))
      .overflow_y_scroll(std::move(scroll))
      .px_pad(24)
      .flex_col()
      .text_size(13)
      .child(kelvo_ui::div().flex_1())
      .child(std::move(content))
      .child(kelvo_ui::div().flex_1());
  return page;
}

}  // namespace kelvo_desktop::views
