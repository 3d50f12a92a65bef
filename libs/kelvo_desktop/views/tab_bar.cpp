// The project tab bar: the Threads button, one pill per open project in the
// strip, the window drag area and the New thread and Open Folder buttons.
#include <algorithm>

#include "kelvo_desktop/model/geometry.hpp"
#include "kelvo_desktop/views/workspace_view.hpp"

namespace kelvo_desktop::views {

using kelvo_ui::Element;
using kelvo_ui::px;

Element WorkspaceView::icon_button(kelvo_ui::ElementId id, std::string glyph, std::string label, std::string tooltip,
                                   std::function<void(kelvo_ui::Window&)> action) {
  const model::ChromeColors c = colors_;
  Element b = kelvo_ui::div();
  b.id(std::move(id))
      .role(kelvo_ui::Role::Button)
      .aria_label(std::move(label))
      .size(px(22))
      .flex_none()
      .rounded(6)
      .items_center()
      .justify_center()
      .cursor(kelvo_ui::Cursor::PointingHand)
      .hover(kelvo_ui::StyleRefinement{ui_color(model::over(c.text, 0.08F, c.background)), {}, {}, {}})
      .tooltip([c, tooltip = std::move(tooltip)] {
        return kelvo_ui::div()
            .role(kelvo_ui::Role::Tooltip)
            .px_pad(8)
            .py_pad(4)
            .rounded(6)
            .bg(ui_color(c.background))
            .border(1)
            .border_color(ui_color(c.border))
            .text_size(12)
            .text_color(ui_color(c.text))
            .child(kelvo_ui::text(tooltip));
      })
      // The press stays with the button: it neither reaches a row below
      // nor moves the focus.
      .on_mouse_down(kelvo_ui::MouseButton::Left,
                     [](const kelvo_ui::MouseDownEvent&, kelvo_ui::DispatchPhase phase, kelvo_ui::EventContext& cx) {
                       if (phase != kelvo_ui::DispatchPhase::Bubble) return;
                       cx.stop_propagation();
                       cx.prevent_default();
                     })
      .on_click([this, action = std::move(action)](const kelvo_ui::ClickEvent&, kelvo_ui::EventContext& cx) {
        cx.stop_propagation();
        action(cx.window());
        finish(cx.window());
      })
      .child(kelvo_ui::text(std::move(glyph)));
  return b;
}

Element WorkspaceView::project_tab(const model::Project& project, std::size_t index, bool active, bool secondary_held,
                                   float tab_width) {
  const model::ChromeColors& c = colors_;
  const std::optional<int> number = model::shortcut_number(index, ws_.projects.size());
  const std::optional<model::Label> label = ws_.labels.color(project.target, std::nullopt);
  const auto alert = ws_.alert_target(project.id);
  bool working = false;
  for (const model::Tab& t : ws_.tabs) {
    if (t.project == project.id && t.view && t.view->working) working = true;
  }
  std::optional<std::string_view> label_name;
  if (label) label_name = model::label_name(*label);
  std::optional<std::string_view> alert_name;
  if (alert && ws_.tab(alert->first) && ws_.tab(alert->first)->project == project.id) {
    alert_name = model::alert_text(alert->second);
  } else {
    alert_name.reset();
  }
  const std::string description = model::project_tab_description(model::target_detail(project.target), label_name,
                                                                 project.bookmarked, alert_name, working, number);
  const model::Rgba ink = model::readable_ink(c.selection, c.selection_text, c.selection_text);

  Element tab = kelvo_ui::div();
  tab.id(kelvo_ui::ElementId("tab", project.id))
      .role(kelvo_ui::Role::Tab)
      .aria_label(ws_.tab_label(project))
      .aria_description(description)
      .aria_selected(active)
      .h(px(kProjectTabHeight))
      .max_w(px(tab_width))
      .min_w(px(std::min(tab_width, 144.0F)))
      .flex_none()
      .padding(kelvo_ui::Edges{0, 5, 0, 8})
      .gap(3)
      .flex_row()
      .items_center()
      .cursor(kelvo_ui::Cursor::PointingHand)
      .rounded(9999)
      .border(1)
      .border_color(ui_color(c.muted))
      .text_color(ui_color(active ? ink : c.muted))
      .tooltip([c, description] {
        return kelvo_ui::div()
            .role(kelvo_ui::Role::Tooltip)
            .px_pad(8)
            .py_pad(4)
            .rounded(6)
            .bg(ui_color(c.background))
            .border(1)
            .border_color(ui_color(c.border))
            .text_size(12)
            .child(kelvo_ui::text(description));
      });
  if (number) tab.aria_shortcut("Control+" + std::to_string(*number));
  if (active) {
    tab.font_weight(kelvo_ui::FontWeight::Semibold).bg(ui_color(c.selection));
  } else {
    tab.hover(kelvo_ui::StyleRefinement{ui_color(model::over(c.text, 0.065F, c.background)), {}, {}, ui_color(c.text)});
  }
  // The badge: the shortcut number while Control is held, else the kind.
  const bool remote = std::holds_alternative<model::target::Ssh>(project.target);
  const std::string badge = number && secondary_held ? std::to_string(*number) : (remote ? "@" : "\u25A1");
  tab.child(kelvo_ui::div()
                .w(px(20))
                .h(px(18))
                .flex_none()
                .items_center()
                .justify_center()
                .rounded(5)
                .border(1)
                .border_color(ui_color(model::over(c.text, 0.15F, c.background)))
                .bg(ui_color(model::over(c.text, 0.08F, c.background)))
                .text_size(11)
                .margin(kelvo_ui::EdgesOf<kelvo_ui::Length>{px(0), px(2), px(0), px(0)})
                .child(kelvo_ui::text(badge)));
  tab.child(kelvo_ui::div().flex_1().min_w(px(0)).text_size(12).truncate().child(
      kelvo_ui::text(ws_.tab_label(project))));
  if (alert_name) {
    tab.child(kelvo_ui::div()
                  .role(kelvo_ui::Role::Alert)
                  .aria_label(std::string(*alert_name))
                  .size(px(8))
                  .flex_none()
                  .rounded(9999)
                  .bg(ui_color(model::rgb_hex(0xE5A00D))));
  } else if (working) {
    tab.child(kelvo_ui::div().size(px(6)).flex_none().rounded(9999).bg(ui_color(active ? ink : c.muted)));
  }
  const std::uint64_t pid = project.id;
  const model::Target target = project.target;
  const bool bookmarked = project.bookmarked;
  if (bookmarked || active) {
    std::string tip = bookmarked ? "Remove bookmark" : "Bookmark project";
    if (active) tip += " (Ctrl+Shift+B)";
    tab.child(icon_button(kelvo_ui::ElementId("bookmark-tab", pid), bookmarked ? "\u2605" : "\u2606",
                          bookmarked ? "Remove bookmark" : "Bookmark project", tip,
                          [this, target, bookmarked](kelvo_ui::Window&) { ws_.set_bookmark(target, !bookmarked); }));
  }
  if (active) {
    tab.child(icon_button(kelvo_ui::ElementId("close-tab", pid), "\u00D7", "Close project",
                          "Close project (Ctrl+Shift+W)",
                          [this, pid](kelvo_ui::Window&) { ws_.close_project(pid); }));
  }
  tab.on_click([this, pid](const kelvo_ui::ClickEvent&, kelvo_ui::EventContext& cx) {
    cx.stop_propagation();
    const model::Project* p = ws_.project(pid);
    if (!p || !ws_.tab(p->focused_tab)) return;
    ws_.select_thread(p->focused_tab);
    ws_.persist();
    focus_.focus(cx.window());
    finish(cx.window());
  });
  return tab;
}

Element WorkspaceView::tab_bar(kelvo_ui::Window& window) {
  const model::ChromeColors& c = colors_;
  const model::Project* active = ws_.active_project();
  const bool split = active && !active->layout.is_leaf();
  const model::BarLayout bar = model::bar_layout(window.size().width, 0, false, false, split);

  Element strip = kelvo_ui::div();
  strip.id("tabs")
      .role(kelvo_ui::Role::TabList)
      .aria_label("Projects")
      .aria_description(
          "Arrow keys switch projects. Shift and arrows move the active project. Shift F10 opens tab actions.")
      .flex_row()
      .items_center()
      .gap(2)
      .h(px(kStripHeight))
      .px_pad(2)
      .rounded(9999)
      .bg(ui_color(model::over(c.text, 0.05F, c.background)))
      .shrink(1)
      .min_w(px(0))
      .overflow_hidden();
  for (std::size_t i = 0; i < ws_.projects.size(); ++i) {
    const model::Project& p = ws_.projects[i];
    strip.child(project_tab(p, i, active && active->id == p.id, secondary_held_, bar.tab_width));
  }

  Element bar_el = kelvo_ui::div();
  bar_el.id("tab-bar")
      .flex_row()
      .flex_none()
      .items_center()
      .gap(6)
      .w(kelvo_ui::full())
      .h(px(model::kTabBarHeight))
      .padding(kelvo_ui::Edges{0, 8, 0, 8})
      .bg(ui_color(c.background))
      .on_drop_paths([this](const kelvo_ui::ExternalPaths& drop, kelvo_ui::EventContext& cx) {
        ws_.drop_paths(drop.paths);
        finish(cx.window());
      });
  bar_el.child(icon_button("threads", "\u2630", "Threads",
                           ws_.sidebar_open ? "Collapse threads (Ctrl+B)"
                                            : "Hover to preview threads \u00B7 Click to dock (Ctrl+B)",
                           [this](kelvo_ui::Window&) { ws_.toggle_sidebar(); }));
  bar_el.child(kelvo_ui::div()
                   .id("project-area")
                   .flex_row()
                   .flex_1()
                   .items_center()
                   .h(kelvo_ui::full())
                   .min_w(px(0))
                   .child(std::move(strip))
                   .child(kelvo_ui::div()
                              .id("drag-area")
                              .flex_1()
                              .h(kelvo_ui::full())
                              .min_w(px(24))
                              .on_mouse_down(kelvo_ui::MouseButton::Left,
                                             [](const kelvo_ui::MouseDownEvent&, kelvo_ui::DispatchPhase phase,
                                                kelvo_ui::EventContext& cx) {
                                               if (phase != kelvo_ui::DispatchPhase::Bubble) return;
                                               if (auto* p = cx.window().platform()) p->start_move();
                                             })));
  if (bar.w >= 250 && !ws_.sidebar_open) {
    bar_el.child(icon_button("new-tab", "+", "New thread", "New thread (Ctrl+T)",
                             [this](kelvo_ui::Window&) { ws_.new_tab(); }));
  }
  if (bar.w >= 488) {
    bar_el.child(icon_button("open-folder", "\u2302", "Open Folder",
                             "Open folder (Ctrl+O) or drop folders on the tab bar", [this](kelvo_ui::Window&) {
                               if (actions_.open_folder) actions_.open_folder();
                             }));
  }
  return bar_el;
}

}  // namespace kelvo_desktop::views
