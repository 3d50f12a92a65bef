// A pane's conversation: the transcript as one virtual list that follows its
// end, the activity line and the composer with the session's draft, caret and
// any pending composition. The pane grid is pane_grid.cpp.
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

// The "Preview threads" handle's right edge (6 px in, 24 px wide) and a gap.
constexpr float kPeekHandleRoom = 36;

// The working status: bright while work runs, muted otherwise; cut to one
// line, the whole text in a tooltip when it is long.
Element status_label(kelvo_ui::ElementId id, const std::string& status, bool animated, const model::ChromeColors& c) {
  Element e = label(std::move(id), status);
  e.min_w(px(0)).max_w(kelvo_ui::full()).truncate().text_size(13).line_height(19).text_color(
      ui_color(animated ? c.text : c.muted));
  if (status.size() >= 33) {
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
  sheen.absolute().inset(px(0)).with_animation(
      "status-sheen-" + std::to_string(key),
      kelvo_ui::Animation::repeating(std::chrono::duration_cast<kelvo_ui::Duration>(
                                         std::chrono::duration<double>(act::kCycleSeconds)),
                                     act::kFramesPerSecond),
      [colour](Element& e, float progress) {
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

}  // namespace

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
  begin_parse_frame(*st);
  // Rows rebuilt from a new snapshot move the segments a selection names.
  if (sync(*st, v, colors_.text) && tab.id == selection_tab_) selection_.clear();
  // The mark comes and goes with the session's status, not with a new row
  // record: the rows it lands on or leaves are measured again.
  if (auto interrupted = conv::interrupted_prompt(v.messages, v.status, v.working); interrupted != st->interrupted) {
    for (std::size_t r = 0; r < st->history.rows.size(); ++r) {
      const auto* mr = std::get_if<conv::progress::MessageRow>(&st->history.rows[r]);
      if (mr && (mr->message == interrupted || mr->message == st->interrupted)) st->list->remeasure(r);
    }
    st->interrupted = interrupted;
  }
  // The transcript's upkeep: a jump that waited for older history, and the
  // next older page while the reader nears the top.
  if (!v.panel && !ws_.switcher_open && !(window_ && scrollbar_state(*window_, v.thread_id)->drag)) {
    const conv::history::Upkeep up = conv::history::upkeep(st->history, position_of(*st), v.has_older_history,
                                                           v.messages.empty(), st->list->max_scroll());
    if (up.row) st->list->scroll_to({*up.row, 0});
    if (up.request_older) request_older(ws_, tab.id, *st, v, false);
  }
  const bool activity = conv::activity_wanted(v.working, v.status);

  // The thread's title in a band of its own, ruled off from the transcript:
  // rows scrolled up are cut at the rule, never drawn up against the title.
  // In a narrow window it keeps clear of the "Preview threads" handle at the
  // top left; kept on both sides, so that a wide one centres it as before.
  const float handle_room = !ws_.sidebar_open && ws_.peek_allowed() ? kPeekHandleRoom : 0.0F;
  conv.child(kelvo_ui::div()
                 .id("thread-title")
                 .flex_none()
                 .w(kelvo_ui::full())
                 .px_pad(handle_room)
                 .border_color(ui_color(model::Rgba{c.border.r, c.border.g, c.border.b,
                                                    v.messages.empty() ? 0.0F : c.border.a}))
                 .style([](kelvo_ui::Style& s) { s.border.bottom = 1; })
                 .child(kelvo_ui::div()
                            .w(kelvo_ui::full())
                            .max_w(px(conv::kReadingWidth))
                            .margin(centred())
                            .padding({10, 12, 8, 12})
                            .text_size(13)
                            .font_weight(kelvo_ui::FontWeight::Semibold)
                            .text_color(ui_color(c.muted))
                            .truncate()
                            .child(kelvo_ui::text(tab.title()))));
  Element column = kelvo_ui::div();
  column.on_scroll_wheel([st](const kelvo_ui::ScrollWheelEvent& e, kelvo_ui::DispatchPhase phase, kelvo_ui::EventContext&) {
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
  if (!st->panel_actions) st->panel_actions = panel_actions(tab.id);
  // The panel's text box went with its panel: its keys go back to the
  // composer rather than to nothing.
  const bool panel_box = v.panel && v.panel->input && !v.panel->confirm;
  if (window_ && !panel_box && st->panel_focus.is_focused(*window_)) focus_.focus(*window_);
  // The model's questions (with their "Question n of m") are a card at the
  // transcript's foot, the conversation above them in view; a menu, picker
  // or view of the session takes the transcript's place.
  const bool question = v.panel && !v.panel->confirm && v.panel->progress;
  // The panel's text box takes the keys of the active tab (the composer's
  // caret is away meanwhile).
  const bool panel_live = tab.id == ws_.active_tab && !ws_.switcher_open;
  if (v.panel && !v.panel->confirm && !question) {
    column.child(panels::panel(*v.panel, c, st->panel_focus, st->panel_actions, st->panel_scroll, 0, panel_live));
  } else if (v.messages.empty()) {
    if (v.working) {
      column.child(kelvo_ui::div().flex_1().flex_col().justify_center().items_center().text_color(ui_color(c.muted)).child(
          kelvo_ui::text("Starting\u2026")));
    } else {
      column.child(welcome(tab, v, st->welcome_scroll));
    }
  } else {
    const std::uint64_t id = tab.id;
    auto state = st;
    column.child(kelvo_ui::list(kelvo_ui::ElementId("transcript-list", id), st->list,
                                [this, id, view, state](std::size_t ix) {
                                  const model::Tab* t = ws_.tab(id);
                                  if (!t) return kelvo_ui::div();
                                  return transcript_row(*t, view, state, ix);
                                })
                     .flex_1()
                     .min_h(px(0))
                     .w(kelvo_ui::full()));
    if (window_) {
      column.child(history_scrollbar(st, v.thread_id, c, *window_));
      // Clear of the "Preview threads" handle at the window's top left.
      const bool handle_shown = !ws_.sidebar_open && ws_.peek_allowed();
      add_turn_rail(column, st, v, c, *window_, handle_shown ? 8.0F : 0.0F);
    }
  }
  if (question) {
    // Over at most half the pane.
    column.child(kelvo_ui::div().flex_none().w(kelvo_ui::full()).px_pad(30).padding({8, 30, 0, 30}).child(
        panels::panel(*v.panel, c, st->panel_focus, st->panel_actions, st->panel_scroll,
                      std::max(160.0F, ws_.window_height * 0.5F), panel_live)));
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
  if (tab.id == ws_.active_tab) {
    if (auto chips = slash_chips(v, compact)) dock.child(std::move(*chips));
  }
  if (v.plan_step_count > 0) {
    const std::uint64_t plan_tab = tab.id;
    Element toggle = small_control("toggle-plan", "Plan \u00b7 " + std::to_string(v.plan_step_count) + " steps", c);
    toggle.py_pad(2)
        .border(1)
        .border_color(ui_color(c.border))
        .rounded(9999)
        .on_click([this, plan_tab](const kelvo_ui::ClickEvent&, kelvo_ui::EventContext& cx) {
          ws_.send_to(plan_tab, model::tab_input::TogglePlan{});
          finish(cx.window());
        });
    keyboard_button(toggle, "toggle-plan@" + std::to_string(plan_tab),
                    [this, plan_tab](kelvo_ui::Window&) { ws_.send_to(plan_tab, model::tab_input::TogglePlan{}); });
    dock.child(kelvo_ui::div().flex_row().child(std::move(toggle)));
  }
  if (!v.plan_steps.empty()) {
    Element plan = kelvo_ui::div();
    plan.id("plan").flex_col().px_pad(12).max_h(px(std::min(140.0F, 0.2F * height))).overflow_y_scroll(st->plan_scroll);
    for (std::size_t i = 0; i < v.plan_steps.size(); ++i) {
      plan.child(kelvo_ui::div().id(kelvo_ui::ElementId("plan-step", i)).child(kelvo_ui::text(v.plan_steps[i])));
    }
    dock.child(std::move(plan));
  }
  // An external backend's widgets, statuses and queue, as plain lines above the activity line.
  for (std::size_t i = 0; i < v.backend_lines.size(); ++i) {
    dock.child(kelvo_ui::div().id(kelvo_ui::ElementId("backend-line", i)).px_pad(12).truncate().child(
        kelvo_ui::text(v.backend_lines[i])));
  }
  // The session's event log while it is shown: its five newest lines, newest first.
  const std::size_t events = std::min<std::size_t>(v.event_log.size(), conv::kEventLogLines);
  for (std::size_t i = 0; i < events; ++i) {
    const std::string& line = v.event_log[v.event_log.size() - 1 - i];
    dock.child(kelvo_ui::div()
                   .id(kelvo_ui::ElementId("event-line", i))
                   .px_pad(12)
                   .truncate()
                   .child(kelvo_ui::text(line)));
  }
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
  if (auto advice = conv::recovery_advice(v.status, v.working)) {
    const std::string said(*advice);
    dock.child(kelvo_ui::div()
                   .id(kelvo_ui::ElementId("recovery-note", tab.id))
                   .role(kelvo_ui::Role::StaticText)
                   .aria_label(said)
                   .px_pad(12)
                   .text_size(12)
                   .text_color(ui_color(c.muted))
                   .child(kelvo_ui::text(said)));
  }
  if (v.pending == model::PendingInteraction::Approval) dock.child(label("needs-approval", "Needs approval"));
  if (v.pending == model::PendingInteraction::Question) dock.child(label("needs-answer", "Needs answer"));
  const std::uint64_t id = tab.id;
  if (!v.queue.empty()) dock.child(queue_stack(tab, v, height));
  if (tab.id == ws_.active_tab && !v.mentions.empty() && !composition_ && !ws_.switcher_open) {
    dock.child(mention_popup(tab, v, height));
  } else {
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

// The slash commands matching the draft as chips, the selected one always
// among them: six at most (two in a short pane), starting four (one) before
// the selection once it moves past them.
std::optional<Element> WorkspaceView::slash_chips(const model::TabView& v, bool compact) {
  const std::size_t n = v.slash_matches.size();
  const std::size_t s = v.selected_completion;
  const std::size_t k = compact ? 1 : 4;
  const std::size_t most = compact ? 2 : 6;
  const std::size_t first = s <= k ? 0 : s - k;
  if (first >= n) return std::nullopt;
  const model::ChromeColors& c = colors_;
  const model::Rgba accent = accent_;
  Element row = kelvo_ui::div();
  row.id("slash-commands").flex_row().gap(6).px_pad(4).min_w(px(0)).overflow_hidden();
  for (std::size_t i = first; i < n && i < first + most; ++i) {
    Element chip = small_control(kelvo_ui::ElementId("suggestion", i), "/" + v.slash_matches[i], c);
    chip.flex_none().py_pad(2).border(1).border_color(ui_color(c.border)).rounded(9999);
    if (i == s) {
      chip.border_color(ui_color(accent))
          .text_color(ui_color(model::readable_ink(c.background, accent, accent)))
          .aria_selected(true);
    }
    chip.on_click([this, name = v.slash_matches[i]](const kelvo_ui::ClickEvent&, kelvo_ui::EventContext& cx) {
      ws_.send(model::tab_input::ChooseSlashCommand{name});
      focus_.focus(cx.window());
      finish(cx.window());
    });
    row.child(std::move(chip));
  }
  return row;
}

std::shared_ptr<panels::PanelActions> WorkspaceView::panel_actions(std::uint64_t tab) {
  // Each click goes to the tab whose panel it was made on.
  auto actions = std::make_shared<panels::PanelActions>();
  actions->back = [this, tab](const std::string& title, const std::optional<std::string>& request) {
    ws_.send_to(tab, model::tab_input::ClosePanel{title, request});
  };
  actions->step = [this, tab](const std::string& request, bool skip) {
    ws_.send_to(tab, model::tab_input::QuestionStep{request, skip});
  };
  actions->option = [this, tab](const std::string& title, const std::string& label,
                                const std::optional<std::string>& request, std::size_t index) {
    ws_.send_to(tab, model::tab_input::PanelOption{title, label, request, index});
  };
  actions->stop = [this, tab](Element& control, const std::string& name, std::function<void()> press) {
    // The active tab's panel has the keys: Tab from there reaches its
    // controls first, ahead of the panes' stops.
    const int order = stop_order_;
    if (tab == ws_.active_tab) stop_order_ = kPanelOrder;
    keyboard_button(control, name + "@" + std::to_string(tab), [press = std::move(press)](kelvo_ui::Window&) { press(); },
                    false, Ring::Outside);
    stop_order_ = order;
  };
  return actions;
}

bool WorkspaceView::panel_tab_key(const model::KeyPress& press, kelvo_ui::Window& window) {
  const model::Modifiers& m = press.mods;
  if (press.key != "tab" || m.control || m.alt || m.platform || ws_.switcher_open) return false;
  const model::Tab* t = ws_.tab(ws_.active_tab);
  if (!t || !t->view || !t->view->panel) return false;
  // An open palette over a panel that is no confirmation keeps its keys.
  if (!t->view->panel->confirm && t->view->palette && t->view->palette_takes_keys) return false;
  if (m.shift) {
    window.focus_prev();
  } else {
    window.focus_next();
  }
  finish(window);
  return true;
}

}  // namespace kelvo_desktop::views
