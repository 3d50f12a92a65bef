// The project tab bar: the Threads button, one pill per open project in the
// strip, the window drag area and the New thread and Open Folder buttons.
#include <algorithm>
#include <any>
#include <chrono>

#include "kelvo_desktop/model/geometry.hpp"
#include "kelvo_desktop/model/tab_look.hpp"
#include "kelvo_desktop/views/chrome.hpp"
#include "kelvo_desktop/views/workspace_view.hpp"

namespace kelvo_desktop::views {

using kelvo_ui::Element;
using kelvo_ui::px;

// The two overloads differ only in the content they build, a text glyph or a drawn icon;
// icon_button_with does the rest.
Element WorkspaceView::icon_button(kelvo_ui::ElementId id, std::string glyph, std::string label, std::string tooltip,
                                   std::function<void(kelvo_ui::Window&)> action, std::optional<std::string> stop) {
  return icon_button_with(std::move(id), kelvo_ui::text(std::move(glyph)), std::move(label), std::move(tooltip),
                          std::move(action), std::move(stop));
}

Element WorkspaceView::icon_button(kelvo_ui::ElementId id, model::Icon icon, std::string label, std::string tooltip,
                                   std::function<void(kelvo_ui::Window&)> action, std::optional<std::string> stop) {
  // Capped at 16 so that the icon leaves room inside the 22 px button.
  return icon_button_with(std::move(id), chrome::icon(icon, colors_.text, std::min(16.0F, model::icon_size(icon))),
                          std::move(label), std::move(tooltip), std::move(action), std::move(stop));
}

namespace {

namespace tl = model::tab_look;

// The payload of a project tab being dragged.
struct MovingProject {
  // An id rather than a pointer, since projects can move or close while the drag lasts. The
  // struct's type also marks the drag: the drop targets cast the payload to it and turn down
  // anything else.
  std::uint64_t project = 0;
};

// The selected tab's pill behind its content: a rim and a fill, each a
// vertical gradient, and the gleam that runs once along its top.
Element selected_pill(const tl::Surface& look, std::uint64_t key, bool gleam) {
  // Inset by 1 px inside the outer shape, so the outer gradient stays visible as a rim of that
  // width.
  Element inner = kelvo_ui::div();
  inner.absolute().inset(px(1)).rounded(9999);
  chrome::vertical_fill(inner, {look.fill_top, look.fill_bottom}, 15);
  Element outer = kelvo_ui::div();
  outer.absolute().inset(px(0)).rounded(9999).shadow(kelvo_ui::Shadow::Small);
  chrome::vertical_fill(outer, {look.rim_top, look.rim_bottom}, 16);
  outer.child(std::move(inner));
  if (!gleam) return outer;
  Element line = kelvo_ui::div();
  line.absolute().left(px(16)).right(px(16)).top(px(look.light ? 1.0F : 0.0F)).h(px(1));
  // The project's id is part of the animation's name, so one tab's gleam is told apart from
  // another's.
  line.with_animation("selection-glint-" + std::to_string(key),
                      kelvo_ui::Animation::once(std::chrono::milliseconds(tl::kGlintMillis)),
                      [](Element& e, float t) {
                        const tl::Glint g = tl::glint(t);
                        if (g.strength <= 0) return;
                        // The values are captured by copy because painting happens after this
                        // callback has returned.
                        e.on_paint([g](kelvo_ui::Bounds b, kelvo_ui::Scene& scene, kelvo_ui::Window&) {
                          const float w = b.size.width * g.width;
                          const float x = b.origin.x + b.size.width * g.left;
                          // White with no opacity rather than transparent black, so only the
                          // opacity changes along the gradient and not the colour.
                          const kelvo_ui::Rgba clear{1, 1, 1, 0};
                          const kelvo_ui::Rgba bright{1, 1, 1, 0.62F * g.strength};
                          kelvo_ui::QuadPrimitive rise;
                          rise.bounds = {{x, b.origin.y}, {w / 2, b.size.height}};
                          rise.background = clear;
                          rise.background_right = bright;
                          scene.push(rise);
                          kelvo_ui::QuadPrimitive fall;
                          fall.bounds = {{x + w / 2, b.origin.y}, {w / 2, b.size.height}};
                          fall.background = bright;
                          fall.background_right = clear;
                          scene.push(fall);
                        });
                      });
  return outer.child(std::move(line));
}

// The badge at a tab's start: its count, else the project's kind.
Element tab_badge(const tl::Badge& b) {
  // The box has a fixed size, so the label beside it does not shift when the glyph gives way to a
  // number.
  Element box = kelvo_ui::div();
  box.w(px(20))
      .h(px(18))
      .flex_none()
      .items_center()
      .justify_center()
      .rounded(5)
      .margin(kelvo_ui::EdgesOf<kelvo_ui::Length>{px(0), px(2), px(0), px(0)});
  // The gradient needs both colours; a background alone is a flat fill, and without one the box
  // stays clear.
  if (b.background && b.gradient_bottom) {
    chrome::vertical_fill(box, {*b.background, *b.gradient_bottom}, 5);
  } else if (b.background) {
    box.bg(ui_color(*b.background));
  }
  if (b.border) box.border(1).border_color(ui_color(*b.border));
  // A count wins over the glyph. With neither, the empty box still takes its room.
  if (b.count) {
    box.text_size(11).font_weight(kelvo_ui::FontWeight::Medium).text_color(ui_color(b.content)).child(
        kelvo_ui::text(*b.count));
  } else if (b.glyph != tl::Glyph::None) {
    box.child(chrome::icon(b.glyph == tl::Glyph::Terminal ? model::Icon::Terminal : model::Icon::Folder, b.content,
                           b.glyph_size));
  }
  return box;
}

}  // namespace

// Common body of the icon buttons. `stop` decides about the keyboard: without a value the button
// is no keyboard stop, an empty string uses the button's own id as the stop's name, and other text
// is the name itself.
Element WorkspaceView::icon_button_with(kelvo_ui::ElementId id, Element content, std::string label, std::string tooltip,
                                        std::function<void(kelvo_ui::Window&)> action, std::optional<std::string> stop) {
  const model::ChromeColors c = colors_;
  Element b = kelvo_ui::div();
  // Must come before the moves below: it reads `id` and copies `action`, which the next statement
  // moves away.
  if (stop) keyboard_button(b, stop->empty() ? id.to_string() : *stop, action);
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
      .tooltip([c, tooltip = std::move(tooltip)] { return chrome::tooltip(tooltip, c); })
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
        // Done here for each click, so an action passed to icon_button need not ask for the redraw
        // itself.
        finish(cx.window());
      })
      .child(std::move(content));
  return b;
}

// Builds one pill of the strip. tab_bar must have updated strip_focused_, quiet_glint_ and
// strip_scroll_ before, as they are read here. The handlers run after the frame, when `project`
// may no longer be a valid reference, so they capture the id and copies of the values they need.
Element WorkspaceView::project_tab(const model::Project& project, std::size_t index, bool active, bool secondary_held,
                                   float tab_width) {
  const model::ChromeColors& c = colors_;
  // Not each tab has a shortcut number; without one it gets neither the Control shortcut nor a
  // number in its badge.
  const std::optional<int> number = model::shortcut_number(index, ws_.projects.size());
  const std::optional<model::Label> label = ws_.labels.color(project.target, std::nullopt);
  const auto alert = ws_.alert_target(project.id);
  bool working = false;
  // One working thread is enough to mark the whole project, whichever of its tabs is in front.
  for (const model::Tab& t : ws_.tabs) {
    if (t.project == project.id && t.view && t.view->working) working = true;
  }
  std::optional<std::string_view> label_name;
  if (label) label_name = model::label_name(*label);
  std::optional<std::string_view> alert_name;
  // The alert names a thread. It counts only if that thread still exists and belongs to this
  // project, so an outdated target shows no dot.
  if (alert && ws_.tab(alert->first) && ws_.tab(alert->first)->project == project.id) {
    alert_name = model::alert_text(alert->second);
  } else {
    alert_name.reset();
  }
  // One text for both the screen reader and the tooltip, so the two cannot differ.
  const std::string description = model::project_tab_description(model::target_detail(project.target), label_name,
                                                                 project.bookmarked, alert_name, working, number);
  const model::tab_look::Surface look = model::tab_look::surface(c, label);
  const model::Rgba ink = look.ink;

  // The width stays between min(tab_width, 144) and tab_width: for 200 the tab is 144 to 200 wide,
  // while for 100 both limits are 100.
  Element tab = kelvo_ui::div();
  tab.id(kelvo_ui::ElementId("tab", project.id))
      .role(kelvo_ui::Role::Tab)
      .aria_label(ws_.tab_label(project))
      .aria_description(description)
      .aria_selected(active)
      .aria_active(active)  // the strip's keys act on the selected tab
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
    // quiet_glint_ names the project that was already selected when the window opened; its pill
    // appears without the gleam until another project has been selected.
    const bool gleam = !quiet_glint_ || *quiet_glint_ != project.id;
    // Added before the badge and the label, so the pill lies behind them.
    tab.font_weight(kelvo_ui::FontWeight::Semibold).child(selected_pill(look, project.id, gleam));
    // The strip's keys act on this tab: it is ringed while they are here.
    if (strip_focused_) tab.border(1).border_color(ui_color(ink));
  } else {
    tab.border(1).border_color(ui_color(c.muted)).hover(
        kelvo_ui::StyleRefinement{ui_color(model::over(c.text, 0.065F, c.background)), {}, {}, ui_color(c.text)});
  }
  // The badge: the shortcut number while Control is held, else the kind.
  const bool remote = std::holds_alternative<model::target::Ssh>(project.target);
  std::optional<unsigned> count;
  // The numbers show while Control is held or while the strip has the keyboard focus, and only on
  // tabs that have one.
  if (number && (secondary_held || strip_focused_)) count = static_cast<unsigned>(*number);
  tab.child(tab_badge(model::tab_look::badge(remote, count, active ? ink : c.muted,
                                             active ? model::tab_look::badge_surface(look) : c.background, label)));
  tab.child(kelvo_ui::div().flex_1().min_w(px(0)).text_size(12).truncate().child(
      kelvo_ui::text(ws_.tab_label(project))));
  // One dot at most: an alert hides the sign that the project is working. The description above is
  // given both.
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
  // Copies for the handlers below.
  const std::uint64_t pid = project.id;
  const model::Target target = project.target;
  const bool bookmarked = project.bookmarked;
  // A bookmarked project shows its button on an inactive tab as well; otherwise only the active
  // tab offers it.
  if (bookmarked || active) {
    std::string tip = bookmarked ? "Remove bookmark" : "Bookmark project";
    if (active) tip += " (Ctrl+Shift+B)";
    // Sets the opposite of the state that was drawn rather than toggling, so two presses before a
    // redraw ask for the same result.
    tab.child(icon_button(kelvo_ui::ElementId("bookmark-tab", pid), bookmarked ? model::Icon::BookmarkFilled : model::Icon::Bookmark,
                          bookmarked ? "Remove bookmark" : "Bookmark project", tip,
                          [this, target, bookmarked](kelvo_ui::Window&) { ws_.set_bookmark(target, !bookmarked); },
                          std::nullopt));
  }
  if (active) {
    tab.child(icon_button(kelvo_ui::ElementId("close-tab", pid), model::Icon::Close, "Close project",
                          "Close project (Ctrl+Shift+W)",
                          [this, pid](kelvo_ui::Window&) { ws_.close_project(pid); }, std::nullopt));
  }
  tab.on_mouse_down(kelvo_ui::MouseButton::Right,
                    [this, pid](const kelvo_ui::MouseDownEvent& e, kelvo_ui::DispatchPhase phase,
                                kelvo_ui::EventContext& cx) {
                      if (phase != kelvo_ui::DispatchPhase::Bubble) return;
                      cx.stop_propagation();
                      cx.prevent_default();
                      // The id and not the project is passed on, and the menu opens at the
                      // pointer; strip_key_down opens the same menu at the tab's corner.
                      open_tab_menu(pid, e.position, cx.window());
                    });
  // Dragged onto another tab, the project takes that tab's place.
  const std::string tab_label = ws_.tab_label(project);
  // The preview is built while the drag runs, so it owns its colours and label.
  tab.on_drag(std::any(MovingProject{pid}), [c, tab_label] {
    Element pill = kelvo_ui::div();
    pill.id("tab-drag-preview")
        .h(px(kProjectTabHeight))
        .w(px(144))
        .px_pad(10)
        .flex_row()
        .items_center()
        .rounded(9999)
        .shadow(kelvo_ui::Shadow::Medium)
        .border(1)
        .border_color(ui_color(c.border))
        .bg(ui_color(c.selection))
        .text_size(12)
        .text_color(ui_color(c.selection_text))
        .child(kelvo_ui::div().min_w(px(0)).truncate().child(kelvo_ui::text(tab_label)));
    return pill;
  });
  tab.drag_over(kelvo_ui::StyleRefinement{ui_color(c.selection), ui_color(look.ink), {}, ui_color(c.selection_text)});
  tab.on_drop(
      [pid](const std::any& payload) {
        // Refuses a drop on the dragged tab itself and any payload that is not a project.
        const auto* moving = std::any_cast<MovingProject>(&payload);
        return moving && moving->project != pid;
      },
      [this, pid](const std::any& payload, kelvo_ui::EventContext& cx) {
        if (const auto* moving = std::any_cast<MovingProject>(&payload)) ws_.move_project_onto(moving->project, pid);
        finish(cx.window());
      });
  // Runs once the tab has been laid out. It records the tab's rectangle, which strip_key_down
  // needs to place the menu, and for the active tab carries out a pending reveal. It captures the
  // shared strip state instead of `this`.
  tab.on_bounds([at = tab_bounds_, pid, active, strip = strip_scroll_, window = window_](kelvo_ui::Bounds b) {
    (*at)[pid] = b;
    // Only the active tab answers a reveal. The flag is cleared before the refresh below, so the
    // second frame does not start another one.
    if (!active || !strip->reveal) return;
    // The strip was laid out just before its tabs.
    strip->reveal = false;
    const kelvo_ui::Bounds& view = strip->view;
    kelvo_ui::ScrollHandle& h = *strip->handle;
    // Compares the tab's left and right edges with the inner area that the strip's own on_bounds
    // stored, both in window coordinates, and gets back the scroll offset to use.
    const float x = model::strip_reveal_offset(h.offset.x, h.max_offset.x, view.origin.x,
                                               view.origin.x + view.size.width, b.origin.x, b.origin.x + b.size.width);
    // An unchanged offset needs no second frame.
    if (x == h.offset.x) return;
    h.offset.x = x;
    if (window) window->refresh();  // drawn again at the new offset
  });
  tab.on_click([this, pid](const kelvo_ui::ClickEvent&, kelvo_ui::EventContext& cx) {
    cx.stop_propagation();
    // Looked up again by id, because the project or its focused thread may have gone since the tab
    // was drawn; the click then does nothing.
    const model::Project* p = ws_.project(pid);
    if (!p || !ws_.tab(p->focused_tab)) return;
    ws_.select_thread(p->focused_tab);
    ws_.persist();
    // The strip does not keep the keys after a click; they go to the workspace.
    focus_.focus(cx.window());
    finish(cx.window());
  });
  return tab;
}

// Handles a key while the strip has the focus; true tells the caller to stop it there. The order
// matters: overlays come first, then the window's own chords are let through, then the shared
// navigation keys, and what remains goes to the workspace's strip_key.
bool WorkspaceView::strip_key_down(const kelvo_ui::Keystroke& k, kelvo_ui::Window& window) {
  // An open menu, switcher or prompt takes the keys (the window's handler).
  if (overlay_takes_keys()) return false;
  const kelvo_ui::Modifiers& m = k.modifiers;
  // The window's own Control+F, Control+O and Control+Q still reach it.
  if ((m.control || m.platform) && (k.key == "f" || k.key == "o" || k.key == "q")) return false;
  const model::KeyPress press = key_press(k);
  if (navigation_key(press, window)) return true;
  // The workspace applies the key to its own state and reports what only the view can do: open a
  // menu, hand over the focus or step it.
  const model::Workspace::StripKey out = ws_.strip_key(press);
  if (out.menu) {
    // At the tab's lower left corner, once it has been laid out.
    if (auto at = tab_bounds_->find(*out.menu); at != tab_bounds_->end()) {
      const kelvo_ui::Bounds& b = at->second;
      open_tab_menu(*out.menu, {b.origin.x, b.origin.y + b.size.height}, window);
    }
  }
  if (out.focus_main) focus_.focus(window);
  if (out.focus_step > 0) window.focus_next();
  if (out.focus_step < 0) window.focus_prev();
  finish(window);
  // Also used up when strip_key asked for nothing, so a stray key does not travel on from the
  // strip.
  return true;
}

// Builds the whole bar for one frame. The selection and focus state is brought up to date before
// the tabs are made, because project_tab reads it; the strip's bounds callback then runs ahead of
// the tabs' callbacks, which rely on the area it stores.
Element WorkspaceView::tab_bar(kelvo_ui::Window& window) {
  const model::ChromeColors& c = colors_;
  // The bar's buttons come after the panes' in the Tab order.
  struct Order {
    // The destructor puts the order back to kPaneOrder however the function is left, so stops
    // registered after the bar do not fall into the bar's range.
    int& order;
    ~Order() { order = kPaneOrder; }
  } in_bar{stop_order_};
  stop_order_ = kTabBarOrder;
  const model::Project* active = ws_.active_project();
  // The tab selected as the window opens is not "newly selected".
  if (!tabs_drawn_) {
    // If project 7 is active at the first frame, it becomes the quiet one. Selecting 9 clears that
    // in the branch below, so a later return to 7 does show the gleam.
    tabs_drawn_ = true;
    if (active) quiet_glint_ = active->id;
  } else if (quiet_glint_ && (!active || active->id != *quiet_glint_)) {
    quiet_glint_.reset();
  }
  const bool split = active && !active->layout.is_leaf();
  const model::chrome::WindowFacts facts = chrome::facts(window, button_layout_);
  const model::chrome::Controls controls = model::chrome::controls(facts);
  // The application menu's button takes its room beside the window buttons.
  const model::BarLayout bar =
      model::bar_layout(window.size().width, controls.width + kAppMenuButtonRoom, show_fps_, false, split);

  // Kept so that the moment the focus arrives can be told from frames in which it merely stays.
  const bool strip_was_focused = strip_focused_;
  strip_focused_ = strip_focus_.is_focused(window);
  {
    // The active project, the order of the tabs and the window's width decide whether the active
    // tab must be scrolled into view. Scrolling by hand changes none of them, so the user's
    // position stays until one does, or until the strip gains the focus.
    std::vector<std::uint64_t> order;
    order.reserve(ws_.projects.size());
    for (const model::Project& p : ws_.projects) order.push_back(p.id);
    auto now = std::make_tuple(active ? active->id : 0, std::move(order), window.size().width);
    if (now != strip_scroll_->revealed_for || (strip_focused_ && !strip_was_focused)) {
      strip_scroll_->revealed_for = std::move(now);
      // Only a request: the active tab's on_bounds carries it out after layout, when its position
      // is known.
      strip_scroll_->reveal = true;
    }
  }
  // Rectangles of closed projects are swept out only once they pile up. With 5 projects, 13
  // entries are left alone and the 14th starts the sweep.
  if (tab_bounds_->size() > ws_.projects.size() + 8) {
    std::erase_if(*tab_bounds_, [this](const auto& entry) { return ws_.project(entry.first) == nullptr; });
  }
  Element strip = kelvo_ui::div();
  strip.track_focus(strip_focus_)
      .on_mouse_down(kelvo_ui::MouseButton::Left,
                     [](const kelvo_ui::MouseDownEvent&, kelvo_ui::DispatchPhase, kelvo_ui::EventContext& cx) {
                       // A press in the strip does not move the focus to it; a click on a tab
                       // sends the focus to the workspace instead.
                       cx.prevent_default();
                     })
      .on_key_down([this](const kelvo_ui::KeyDownEvent& ev, kelvo_ui::DispatchPhase phase, kelvo_ui::EventContext& cx) {
        if (phase != kelvo_ui::DispatchPhase::Bubble) return;
        // Keys that strip_key_down leaves alone keep travelling, so the window's handler still
        // sees them.
        if (strip_key_down(ev.keystroke, cx.window())) cx.stop_propagation();
      });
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
      .overflow_x_scroll(strip_scroll_->handle)
      .on_bounds([strip = strip_scroll_](kelvo_ui::Bounds b) {
        // Inside the 2 px padding, where a tab may stand.
        strip->view = {{b.origin.x + 2, b.origin.y}, {std::max(0.0F, b.size.width - 4), b.size.height}};
      });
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
      .on_drop_paths([this](const kelvo_ui::ExternalPaths& drop, kelvo_ui::EventContext& cx) {
        // Covers the whole bar, so folders dropped from outside need not hit the strip.
        ws_.drop_paths(drop.paths);
        finish(cx.window());
      });
  // The title bar's material: a gradient of the chrome background and a
  // bottom line of the text colour at 15 % (painted, so that it takes no
  // room from the bar's centred rows).
  chrome::vertical_fill(bar_el, model::chrome::bar_stops(c.background), 0,
                        model::over(c.text, 0.15F, c.background));
  const bool maximized = facts.maximized;
  // 32 px a button and 17 px more: three buttons give 113, none gives 0. app_menu_popup uses the
  // width to keep clear of the window buttons.
  right_controls_width_ = controls.right.empty() ? 0 : 32 * static_cast<float>(controls.right.size()) + 17;
  const chrome::WindowButtonKeys window_keys = [this](Element& button, model::chrome::Button kind,
                                                      std::function<void(kelvo_ui::Window&)> press) {
    // The button's kind is part of the stop's name, so the names stay distinct across the left and
    // right groups.
    keyboard_button(button, "window-button#" + std::to_string(static_cast<int>(kind)), std::move(press));
  };
  if (auto left = chrome::button_group(controls.left, true, maximized, c, window_keys)) bar_el.child(std::move(*left));
  Element leading = chrome::material_group(c);
  leading.child(icon_button("threads", model::Icon::Sidebar, "Threads",
                            ws_.sidebar_open ? "Collapse threads (Ctrl+B)"
                                             : "Hover to preview threads \u00B7 Click to dock (Ctrl+B)",
                            [this](kelvo_ui::Window&) { ws_.toggle_sidebar(); })
                    .aria_shortcut("Control+B")
                    .on_hover([this](bool on, kelvo_ui::EventContext& cx) {
                      // Passed on for entering and for leaving, so the workspace can also tell
                      // when the preview is no longer wanted.
                      peek_hover(model::PeekZone::ThreadsButton, on, cx.window());
                    }));
  // The bar thins out as it narrows: below 488 Open Folder, Bookmarks and Commands go, below 308
  // this control, and below 250 New thread.
  if (bar.w >= 308) leading.child(switcher_control());
  bar_el.child(std::move(leading));
  // The strip may shrink to nothing, while the drag area beside it keeps at least 24 px, so there
  // is a place to move the window by however many tabs are open.
  bar_el.child(kelvo_ui::div()
                   .id("project-area")
                   .flex_row()
                   .flex_1()
                   .items_center()
                   .h(kelvo_ui::full())
                   .min_w(px(0))
                   .child(std::move(strip))
                   .child(chrome::drag_area(
                       kelvo_ui::div().id("drag-area").flex_1().h(kelvo_ui::full()).min_w(px(24)).on_drop(
                           [](const std::any& payload) { return std::any_cast<MovingProject>(&payload) != nullptr; },
                           [this](const std::any& payload, kelvo_ui::EventContext& cx) {
                             // Dropped past the last tab: the project goes last.
                             const auto* moving = std::any_cast<MovingProject>(&payload);
                             // back() needs a project to exist, hence the test for an empty list.
                             if (moving && !ws_.projects.empty()) {
                               ws_.move_project_onto(moving->project, ws_.projects.back().id);
                             }
                             finish(cx.window());
                           }),
                       facts)));
  if (show_fps_) bar_el.child(fps_badge(window));
  // The second group: the split buttons while there is room and the
  // project is not split yet, New thread, Open Folder and the menu.
  Element group = chrome::material_group(c);
  // The first two pane commands are the split buttons; they act on the active tab, so they are
  // left out when there is none.
  if (bar.split_room && ws_.tab(ws_.active_tab)) {
    const auto commands = model::pane_commands(false);
    group.child(pane_control(commands[0], ws_.active_tab)).child(pane_control(commands[1], ws_.active_tab));
  }
  // Shown only while the sidebar is closed.
  if (bar.w >= 250 && !ws_.sidebar_open) {
    group.child(icon_button("new-tab", model::Icon::Plus, "New thread", "New thread (Ctrl+T)",
                            [this](kelvo_ui::Window&) { ws_.new_tab(); }));
  }
  if (bar.w >= 488) {
    group.child(icon_button("open-folder", model::Icon::Folder, "Open Folder",
                            "Open folder (Ctrl+O) or drop folders on the tab bar", [this](kelvo_ui::Window&) {
                              if (actions_.open_folder) actions_.open_folder();
                            }));
  }
  if (bar.w >= 488) {
    group.child(icon_button("bookmarks", model::Icon::Bookmarks, "Bookmarks", "Bookmarked projects",
                            [this](kelvo_ui::Window& w) { open_bookmarks(w); }));
    group.child(icon_button("commands", model::Icon::Command, "Commands", "Commands (Ctrl+Shift+K)",
                            [this](kelvo_ui::Window& w) {
                              // The same input as Ctrl+Shift+K; dropped without an active tab.
                              if (ws_.tab(ws_.active_tab)) ws_.send(model::tab_input::OpenPalette{});
                              finish(w);
                            }));
  }
  // Added whatever the width, so the menu stays within reach when the other buttons have gone.
  group.child(app_menu_button());
  bar_el.child(std::move(group));
  if (auto right = chrome::button_group(controls.right, false, maximized, c, window_keys)) {
    bar_el.child(std::move(*right));
  }
  return bar_el;
}

// The Ctrl+K pill. Pointer and keyboard both only open the switcher; closing is left to its own
// keys and to the backdrop.
Element WorkspaceView::switcher_control() {
  const model::ChromeColors c = colors_;
  const std::string name = "Switch projects, threads or SSH hosts";
  Element b = kelvo_ui::div();
  b.id("switcher")
      .role(kelvo_ui::Role::Button)
      .aria_label(name)
      .aria_shortcut("Control+K")
      .flex_row()
      .flex_none()
      .items_center()
      .h(px(22))
      .px_pad(8)
      .rounded(9999)
      .text_size(11)
      .text_color(ui_color(c.muted))
      .cursor(kelvo_ui::Cursor::PointingHand)
      .hover(kelvo_ui::StyleRefinement{ui_color(model::over(c.text, 0.08F, c.background)), {}, {}, ui_color(c.text)})
      .tooltip([c, name] { return chrome::tooltip(name + " (Ctrl+K)", c); })
      .on_mouse_down(kelvo_ui::MouseButton::Left,
                     [](const kelvo_ui::MouseDownEvent&, kelvo_ui::DispatchPhase phase, kelvo_ui::EventContext& cx) {
                       if (phase != kelvo_ui::DispatchPhase::Bubble) return;
                       cx.stop_propagation();
                       cx.prevent_default();
                     })
      .on_click([this](const kelvo_ui::ClickEvent&, kelvo_ui::EventContext& cx) {
        cx.stop_propagation();
        // Without this test toggle_switcher would close an open switcher or turn its Bookmarks
        // page to Home.
        if (!switcher_) toggle_switcher(cx.window());
      })
      .child(kelvo_ui::text("Ctrl+K"));
  keyboard_button(
      b, "switcher",
      [this](kelvo_ui::Window& w) {
        if (!switcher_) toggle_switcher(w);
      },
      false, Ring::Over);
  // Lit while the switcher is open, as the application menu's button is while its menu is.
  if (switcher_) b.bg(ui_color(c.selection));
  return b;
}

Element WorkspaceView::app_menu_button() {
  Element b = icon_button("app-menu", model::Icon::More, "Application menu", "Menu (F10)", [this](kelvo_ui::Window&) {
    // Pressing again closes the menu; either way no item is highlighted afterwards.
    menu_ = model::app_menu::State{!menu_.open, std::nullopt};
  });
  b.aria_shortcut("F10");
  if (menu_.open) b.bg(ui_color(colors_.selection));
  return b;
}

// Builds the open menu under the bar's right end: 8 px plus the window buttons' width from the
// right edge, so with three buttons it stands 121 px in. The bar must have been built first for
// that width to be current.
Element WorkspaceView::app_menu_popup() {
  const model::ChromeColors& c = colors_;
  Element menu = kelvo_ui::div();
  menu.id("app-menu-list")
      .role(kelvo_ui::Role::Menu)
      .aria_label("Application menu")
      .absolute()
      .top(px(model::kTabBarHeight - 4))
      .right(px(8 + right_controls_width_))
      .w(px(268))
      .flex_col()
      .p(4)
      .gap(2)
      .rounded(8)
      .border(1)
      .border_color(ui_color(c.border))
      .bg(ui_color(c.background))
      .shadow(kelvo_ui::Shadow::Large)
      .text_size(13)
      .deferred(kMenuLayer);
  keep_presses(menu);
  // One index runs over all the groups, because menu_.item is a single number. Groups of two and
  // three items get 0 to 1 and 2 to 4; the headings take none.
  std::size_t flat = 0;
  const model::Tab* active = ws_.tab(ws_.active_tab);
  // Counted as on when the active tab's view holds log lines, so the menu follows what the session
  // has published and not the last click.
  const bool event_log = active && active->view && !active->view->event_log.empty();
  for (const model::app_menu::Menu& m : model::app_menu::menus(show_fps_, event_log)) {
    menu.child(kelvo_ui::div()
                   .px_pad(8)
                   .padding(kelvo_ui::Edges{flat == 0 ? 2.0F : 6.0F, 8, 2, 8})
                   .text_size(11)
                   .font_weight(kelvo_ui::FontWeight::Semibold)
                   .text_color(ui_color(c.muted))
                   .child(kelvo_ui::text(m.title)));
    for (const model::app_menu::Item& item : m.items) {
      // With no item chosen the optional is empty and equals no index, so no row is lit.
      const bool highlighted = menu_.item == flat;
      const std::size_t index = flat;
      // The handler needs its own copy: the list that menus() returns is gone when this loop ends.
      const model::app_menu::Action action = item.action;
      Element row = kelvo_ui::div();
      row.id(kelvo_ui::ElementId("app-menu-item", index))
          .role(kelvo_ui::Role::MenuItem)
          .aria_label(item.label)
          .aria_shortcut(item.binding)
          .aria_selected(item.checked)
          .flex_row()
          .items_center()
          .gap(8)
          .h(px(28))
          .px_pad(8)
          .rounded(6)
          .cursor(kelvo_ui::Cursor::PointingHand)
          .hover(kelvo_ui::StyleRefinement{ui_color(c.selection), {}, {}, ui_color(c.selection_text)})
          .on_hover([this, index](bool on, kelvo_ui::EventContext& cx) {
            // Leaving a row keeps its highlight, so the arrow keys can go on from there. A row
            // that is already lit asks for no redraw.
            if (on && menu_.open && menu_.item != index) {
              menu_.item = index;
              cx.window().refresh();
            }
          })
          .on_click([this, action](const kelvo_ui::ClickEvent&, kelvo_ui::EventContext& cx) {
            cx.stop_propagation();
            // Closed before the action runs, so the action already finds the menu gone.
            menu_ = {};
            run_app_action(action, cx.window());
            finish(cx.window());
          });
      if (highlighted) row.bg(ui_color(c.selection)).text_color(ui_color(c.selection_text));
      // The check mark's column is kept for every item so that labels align.
      Element mark = kelvo_ui::div().w(px(14)).flex_none().items_center().justify_center();
      if (item.checked) mark.child(chrome::icon(model::Icon::Check, highlighted ? c.selection_text : c.text, 14));
      row.child(std::move(mark))
          .child(kelvo_ui::div().flex_1().min_w(px(0)).truncate().child(kelvo_ui::text(item.label)))
          .child(kelvo_ui::div().flex_none().text_size(12).text_color(ui_color(c.muted)).child(
              kelvo_ui::text(item.shortcut)));
      menu.child(std::move(row));
      ++flat;
    }
  }
  return menu;
}

// Being built with the bar is what counts a redraw: each call records the window's current time
// and shows the reading that results.
Element WorkspaceView::fps_badge(kelvo_ui::Window& window) {
  const model::ChromeColors& c = colors_;
  // Made on first use, and again after run_app_action has dropped it.
  if (!fps_) fps_.emplace();
  if (fps_->record(window.now())) {
    // A second without redraws turns the reading idle again.
    fps_idle_ = window.executor().post_after(std::chrono::seconds(1), [this, &window] {
      // The counter may have been switched off while the timer ran, so it is tested before use.
      if (!fps_) return;
      fps_->idle();
      window.refresh();
    });
  }
  const model::fps::Reading r = fps_->reading();
  // The highlight spans the whole text, so the digits keep one width while the numbers change.
  auto mono = [](std::string text) {
    kelvo_ui::TextHighlight h;
    h.end = text.size();
    h.monospace = true;
    return kelvo_ui::styled_text(std::move(text), {h});
  };
  // A fixed width, so the bar's other parts do not shift with the reading.
  Element badge = kelvo_ui::div();
  badge.id("fps-counter")
      .flex_none()
      .w(px(72))
      .py_pad(3)
      .rounded(6)
      .bg(ui_color(model::over(c.selection, 0.65F, c.background)))
      .text_color(ui_color(c.text))
      .text_size(11)
      .line_height(14)
      .tooltip([c] {
        return chrome::chrome_tip("Workspace redraws per second and longest frame gap in the last 500 ms", c);
      })
      .child(kelvo_ui::div()
                 .id("fps-reading")
                 .role(kelvo_ui::Role::StaticText)
                 .aria_label(r.label)
                 .w(kelvo_ui::full())
                 .flex_col()
                 .items_center()
                 .child(mono(r.fps))
                 .child(kelvo_ui::div().text_size(10).opacity(0.8F).child(mono(r.gap))));
  return badge;
}

// Runs an application menu entry. Quit returns without a refresh; the other actions end in one.
// The host's callbacks are optional, and an unset one makes its entry do nothing more than that.
void WorkspaceView::run_app_action(model::app_menu::Action action, kelvo_ui::Window& window) {
  switch (action) {
    case model::app_menu::Action::Quit:
      if (actions_.quit) actions_.quit();
      return;
    case model::app_menu::Action::OpenFolder:
      if (actions_.open_folder) actions_.open_folder();
      break;
    case model::app_menu::Action::ToggleFps:
      show_fps_ = !show_fps_;
      if (!show_fps_) {
        fps_.reset();  // shown again, it starts idle
        // The pending idle timer goes with the counter, so it cannot fire into a counter made
        // later.
        fps_idle_.cancel();
      }
      break;
    case model::app_menu::Action::ToggleEventLog:
      // The session publishes the lines.
      ws_.send(model::tab_input::ToggleEventLog{});
      // The focus returns to the workspace, so typing goes on there after the menu has closed.
      focus_.focus(window);
      break;
  }
  window.refresh();
}

}  // namespace kelvo_desktop::views
