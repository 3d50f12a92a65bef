// The pane grid of the active project: one pane per leaf of its layout, each
// with a header of its own when the project is split, and a draggable
// divider per split.
#include "kelvo_desktop/views/chrome.hpp"
#include "kelvo_desktop/views/workspace_view.hpp"

namespace kelvo_desktop::views {

using kelvo_ui::Element;
using kelvo_ui::px;

// Builds the active project's split view as one element tree on each call. pane_area drops state
// kept for closed tabs, turns the layout into rectangles and adds a pane for each, then the
// dividers, then a drag layer while a resize runs; pane_header and pane_control fill the strip
// above each pane of a split project. Handlers change the shared ws_, usually selecting the
// pressed tab first because splitting and zooming act on the active one, and end with finish.
// panes_origin_, recorded when the area's bounds are known, turns pointer positions into the
// area's own coordinates.
Element WorkspaceView::pane_control(const model::PaneCommand& command, std::uint64_t tab) {
  const model::ChromeColors& c = colors_;
  const std::string label(command.label);
  const std::string tip = command.tooltip();
  const model::Icon glyph = model::icon_named(command.icon).value_or(model::Icon::Close);
  Element b = kelvo_ui::div();
  b.id(kelvo_ui::ElementId(label, tab))
      .role(kelvo_ui::Role::Button)
      .aria_label(label)
      .aria_shortcut(std::string(command.binding))
      .size(px(26))
      .rounded(7)
      .flex_none()
      .flex_row()
      .items_center()
      .justify_center()
      .cursor(kelvo_ui::Cursor::PointingHand)
      .hover(kelvo_ui::StyleRefinement{ui_color(model::over(c.text, 0.10F, c.background)), {}, {}, {}})
      .active(kelvo_ui::StyleRefinement{ui_color(model::over(c.text, 0.16F, c.background)), {}, {}, {}})
      .tooltip([tip, c] { return chrome::chrome_tip(tip, c); })
      .on_mouse_down(kelvo_ui::MouseButton::Left,
                     [](const kelvo_ui::MouseDownEvent&, kelvo_ui::DispatchPhase phase, kelvo_ui::EventContext& cx) {
                       if (phase != kelvo_ui::DispatchPhase::Bubble) return;
                       // Without this the press would bubble to the header and the pane: two quick
                       // presses on a button would also count as the header's double press and
                       // zoom the pane.
                       cx.stop_propagation();
                       cx.prevent_default();
                     })
      .child(chrome::icon(glyph, c.text, 16));
  // Click and keyboard stop share this closure. It runs after the caller's loop over the commands
  // has ended, so it holds copies of the icon name and tab id, not the command.
  auto run = [this, icon = std::string(command.icon), tab](kelvo_ui::Window& w) {
    // The commands act on the active pane: the pane clicked in first.
    if (tab != ws_.active_tab && ws_.tab(tab)) ws_.select_thread(tab);
    // The icon name, not the label, picks the action; a name other than the three tested here
    // zooms.
    if (icon == "SplitRight") {
      ws_.split_pane(model::Split::Right);
    } else if (icon == "SplitDown") {
      ws_.split_pane(model::Split::Down);
    } else if (icon == "Close") {
      // Takes the tab by id, while the split and zoom calls rely on the selection made above.
      ws_.remove(tab);
    } else {
      ws_.zoom_pane();
    }
    focus_.focus(w);
    finish(w);
  };
  b.on_click([run](const kelvo_ui::ClickEvent&, kelvo_ui::EventContext& cx) {
    cx.stop_propagation();
    run(cx.window());
  });
  // The tab id keeps the names apart when several panes show the same control: the label "Close"
  // on tab 7 gives "Close#7", on tab 9 "Close#9".
  keyboard_button(b, label + "#" + std::to_string(tab), run);
  return b;
}

// Called only for a split project. A single press is not handled here and bubbles on to the pane,
// whose handler selects it.
Element WorkspaceView::pane_header(const model::Tab& tab, bool active, bool zoomed) {
  const model::ChromeColors& c = colors_;
  const std::string title = tab.title();
  Element header = kelvo_ui::div();
  header.id(kelvo_ui::ElementId("pane-header", tab.id))
      .flex_row()
      .items_center()
      .flex_none()
      .w(kelvo_ui::full())
      .h(px(34))
      .padding(kelvo_ui::Edges{0, 4, 0, 10})
      .text_size(12)
      .text_color(ui_color(active ? c.text : c.muted))
      .bg(ui_color(active ? model::over(c.text, 0.045F, c.background) : c.background))
      // A double press on the header zooms the pane or restores the split.
      .on_mouse_down(kelvo_ui::MouseButton::Left, [this, id = tab.id](const kelvo_ui::MouseDownEvent& e,
                                                                      kelvo_ui::DispatchPhase phase,
                                                                      kelvo_ui::EventContext& cx) {
        // Exactly two, so a third quick press, counted as 3, does not toggle the zoom straight
        // back.
        if (phase != kelvo_ui::DispatchPhase::Bubble || e.click_count != 2) return;
        // The lookup covers a tab that went away after this header was built. Selecting has to
        // come before zoom_pane, which takes no id.
        if (id != ws_.active_tab && ws_.tab(id)) ws_.select_thread(id);
        ws_.zoom_pane();
        focus_.focus(cx.window());
        finish(cx.window());
      })
      .child(chrome::icon(model::Icon::Thread, active ? c.text : c.muted, 14))
      .child(kelvo_ui::div()
                 .id("pane-title")
                 .margin(kelvo_ui::EdgesOf<kelvo_ui::Length>{px(0), px(7), px(0), px(7)})
                 .min_w(px(0))
                 .flex_1()
                 .truncate()
                 .font_weight(kelvo_ui::FontWeight::Semibold)
                 .tooltip([title, c] { return chrome::chrome_tip(title, c); })
                 .child(kelvo_ui::text(title)));
  Element buttons = kelvo_ui::div();
  buttons.flex_row().items_center().flex_none();
  for (const model::PaneCommand& command : model::pane_commands(zoomed)) buttons.child(pane_control(command, tab.id));
  header.child(std::move(buttons));
  return header;
}

// Width and height are the area's size, used both to place the panes and, through the drag
// handlers, to resize them. Stale entries are dropped before the project check, so this happens
// with no project too.
Element WorkspaceView::pane_area(const model::Project* project, float width, float height) {
  // Transcripts of tabs that have gone are dropped with them.
  for (auto it = transcripts_.begin(); it != transcripts_.end();) {
    // erase returns the following iterator, so the loop advances in the expression and not in its
    // header.
    it = ws_.tab(it->first) ? std::next(it) : transcripts_.erase(it);
  }
  // A palette that closed starts afresh when it opens again.
  for (auto it = palettes_.begin(); it != palettes_.end();) {
    const model::Tab* t = ws_.tab(it->first);
    // An entry stays only while its tab exists and has a palette open, whether or not that palette
    // has a page.
    it = t && t->view && t->view->palette ? std::next(it) : palettes_.erase(it);
  }
  Element area = kelvo_ui::div();
  area.id("panes").flex_1().min_w(px(0)).h(kelvo_ui::full()).overflow_hidden().on_bounds([this](kelvo_ui::Bounds b) {
    panes_origin_ = b.origin;
  });
  if (!project) return area;
  // Zooming lays out a single leaf made for this call; the project's own layout is untouched, so
  // the split comes back as it was.
  const model::Layout layout = project->zoomed ? model::Layout(project->focused_tab) : project->layout;
  std::vector<bool> path;
  std::vector<model::PlacedPane> panes;
  std::vector<model::PlacedDivider> dividers;
  layout.place(model::Rect{0, 0, width, height}, path, panes, dividers);
  // A split project shows its panes framed and headed, zoomed or not.
  const bool several = !project->layout.is_leaf();
  const model::ChromeColors& c = colors_;
  for (const model::PlacedPane& placed : panes) {
    const model::Tab* t = ws_.tab(placed.id);
    // A leaf whose tab is gone leaves its rectangle empty; the code below dereferences t freely.
    if (!t) continue;
    const bool active = placed.id == ws_.active_tab;
    Element pane = kelvo_ui::div();
    pane.id(kelvo_ui::ElementId("pane", placed.id))
        .absolute()
        .left(px(placed.rect.x))
        .top(px(placed.rect.y))
        .w(px(placed.rect.w))
        .h(px(placed.rect.h))
        .flex_col()
        .overflow_hidden();
    if (several) {
      pane.role(kelvo_ui::Role::Group)
          .aria_label("Pane \u00B7 " + t->title())
          .rounded(9)
          .border(1)
          .border_color(ui_color(active ? model::over(c.text, 0.36F, c.border) : c.border));
      const std::uint64_t id = placed.id;
      pane.on_mouse_down(kelvo_ui::MouseButton::Left,
                         [this, id](const kelvo_ui::MouseDownEvent&, kelvo_ui::DispatchPhase phase,
                                    kelvo_ui::EventContext& cx) {
                           // A press in the pane that is already active stops here, so it neither
                           // saves again nor takes the focus from what was pressed.
                           if (phase != kelvo_ui::DispatchPhase::Bubble || id == ws_.active_tab) return;
                           ws_.select_thread(id);
                           ws_.persist();
                           focus_.focus(cx.window());
                           finish(cx.window());
                         });
      pane.child(pane_header(*t, active, project->zoomed));
    }
    // An open command palette takes the conversation's place; a named
    // picker opens over it at its trigger (picker_popup.cpp).
    const bool palette_here = t->view && t->view->palette && !t->view->palette->page;
    pane.child(kelvo_ui::div().flex_1().min_h(px(0)).w(kelvo_ui::full()).flex_col().overflow_hidden().child(
        palette_here ? palette_panel(*t, *t->view) : conversation(*t)));
    area.child(std::move(pane));
  }
  const std::optional<model::PaneResize>& drag = ws_.pane_resize;
  for (std::size_t i = 0; i < dividers.size(); ++i) {
    const model::PlacedDivider& d = dividers[i];
    // A split to the right sets panes side by side, so its divider moves left and right and its
    // grip is 2 wide and 26 high; otherwise the two are swapped.
    const bool columns = d.direction == model::Split::Right;
    // The path identifies the split being dragged, so its divider stays marked wherever the
    // pointer goes.
    const bool dragged = drag && drag->path == d.path;
    Element divider = kelvo_ui::div();
    divider.id(kelvo_ui::ElementId("divider", i))
        .role(kelvo_ui::Role::Splitter)
        .aria_label(columns ? "Resize columns" : "Resize rows")
        .absolute()
        .left(px(d.rect.x))
        .top(px(d.rect.y))
        .w(px(d.rect.w))
        .h(px(d.rect.h))
        .rounded(9999)
        .flex_row()
        .items_center()
        .justify_center()
        .cursor(columns ? kelvo_ui::Cursor::ResizeLeftRight : kelvo_ui::Cursor::ResizeUpDown)
        .child(kelvo_ui::div()
                   .w(px(columns ? 2 : 26))
                   .h(px(columns ? 26 : 2))
                   .rounded(9999)
                   .bg(ui_color(model::over(c.muted, dragged ? 0.95F : 0.5F, c.background))));
    if (dragged) {
      // A fixed fill instead of a hover one, since the drag layer lies between the pointer and the
      // divider.
      divider.bg(ui_color(model::over(c.text, 0.12F, c.background)));
    } else {
      divider.hover(kelvo_ui::StyleRefinement{ui_color(model::over(c.text, 0.09F, c.background)), {}, {}, {}});
    }
    // Copied, as are the path and direction below: the dividers vector ends with this call, but
    // the handler runs later.
    const model::Rect r = d.rect;
    divider.on_mouse_down(kelvo_ui::MouseButton::Left, [this, path = d.path, r, dir = d.direction](
                                                           const kelvo_ui::MouseDownEvent& e,
                                                           kelvo_ui::DispatchPhase phase, kelvo_ui::EventContext& cx) {
      if (phase != kelvo_ui::DispatchPhase::Bubble) return;
      cx.stop_propagation();
      cx.prevent_default();
      // The grab offset: the press against the divider's centre, in the
      // pane area's coordinates.
      const float cx_ = panes_origin_.x + r.x + r.w / 2;
      const float cy_ = panes_origin_.y + r.y + r.h / 2;
      // With the area at x 200 and a divider at x 396, 8 wide, the centre is 600, so a press at
      // 603 stores an offset of 3. Once pane_resize is set, the next build marks this divider and
      // adds the layer.
      ws_.begin_resize(model::PaneResize{path, e.position.x - cx_, e.position.y - cy_, dir});
      finish(cx.window());
    });
    // Added after the panes, so dividers lie above them where they meet.
    area.child(std::move(divider));
  }
  if (drag) {
    // While dragging, a layer over the grid takes the pointer.
    area.child(kelvo_ui::div()
                   .id("pane-resize")
                   .absolute()
                   .inset(px(0))
                   .cursor(drag->direction == model::Split::Right ? kelvo_ui::Cursor::ResizeLeftRight
                                                                  : kelvo_ui::Cursor::ResizeUpDown)
                   .on_mouse_move([this, width, height](const kelvo_ui::MouseMoveEvent& e, kelvo_ui::DispatchPhase phase,
                                                        kelvo_ui::EventContext& cx) {
                     if (phase != kelvo_ui::DispatchPhase::Bubble) return;
                     if (e.pressed_button == kelvo_ui::MouseButton::Left) {
                       // The size must be the one the layout was placed with, as the pointer is
                       // given in the same coordinates.
                       ws_.drag_resize(e.position.x - panes_origin_.x, e.position.y - panes_origin_.y, width, height);
                     } else {
                       // The button came up where we did not see it: the drag is over.
                       ws_.pane_resize.reset();
                       // The release position is unknown here, so end_resize is not called; what
                       // the earlier moves set is saved.
                       ws_.persist();
                     }
                     finish(cx.window());
                   })
                   .on_mouse_up(kelvo_ui::MouseButton::Left,
                                [this, width, height](const kelvo_ui::MouseUpEvent& e, kelvo_ui::DispatchPhase phase,
                                                      kelvo_ui::EventContext& cx) {
                                  if (phase != kelvo_ui::DispatchPhase::Bubble) return;
                                  // Handles a release over the layer; one elsewhere is noticed by
                                  // the move handler at the next move without the button.
                                  ws_.end_resize(e.position.x - panes_origin_.x, e.position.y - panes_origin_.y, width,
                                                 height);
                                  finish(cx.window());
                                }));
  }
  return area;
}

}  // namespace kelvo_desktop::views
