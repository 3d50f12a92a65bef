// The pane area: the active project's pane tree laid out in the room under
// the tab bar, each pane holding its tab's conversation. The conversation
// itself is a plain text view of what the tab's session last published.
#include <string>

#include "kelvo_desktop/views/workspace_view.hpp"

namespace kelvo_desktop::views {

using kelvo_ui::Element;
using kelvo_ui::px;

Element WorkspaceView::conversation(const model::Tab& tab) {
  const model::ChromeColors& c = colors_;
  Element conv = kelvo_ui::div();
  conv.id(kelvo_ui::ElementId("conversation", tab.id))
      .role(kelvo_ui::Role::Group)
      .aria_label(tab.title())
      .flex_col()
      .size_full()
      .p(16)
      .gap(8)
      .overflow_hidden();
  if (tab.attach_error) {
    const std::uint64_t id = tab.id;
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
    conv.child(kelvo_ui::div().text_color(ui_color(c.muted)).child(kelvo_ui::text("Opening thread\u2026")));
    return conv;
  }
  const model::TabView& v = *tab.view;
  conv.child(kelvo_ui::div().text_size(15).font_weight(kelvo_ui::FontWeight::Semibold).truncate().child(
      kelvo_ui::text(tab.title())));
  Element transcript = kelvo_ui::div();
  transcript.id("transcript").flex_col().flex_1().min_h(px(0)).gap(4).text_color(ui_color(c.muted));
  transcript.child(kelvo_ui::text(v.items == 1 ? "1 message" : std::to_string(v.items) + " messages"));
  if (v.activity) transcript.child(kelvo_ui::text(*v.activity));
  if (v.pending == model::PendingInteraction::Approval) transcript.child(kelvo_ui::text("Needs approval"));
  if (v.pending == model::PendingInteraction::Question) transcript.child(kelvo_ui::text("Needs answer"));
  conv.child(std::move(transcript));
  const bool empty = v.composer.empty();
  conv.child(kelvo_ui::div()
                 .id("composer")
                 .role(kelvo_ui::Role::TextInput)
                 .aria_label("Message")
                 .flex_none()
                 .min_h(px(40))
                 .px_pad(12)
                 .py_pad(10)
                 .rounded(10)
                 .border(1)
                 .border_color(ui_color(c.border))
                 .text_color(ui_color(empty ? c.muted : c.text))
                 .child(kelvo_ui::text(empty ? std::string("Ask anything") : v.composer)));
  return conv;
}

Element WorkspaceView::pane_area(const model::Project* project, float width, float height) {
  Element area = kelvo_ui::div();
  area.id("panes").flex_1().min_w(px(0)).h(kelvo_ui::full()).overflow_hidden();
  if (!project) return area;
  const model::Layout layout = project->zoomed ? model::Layout(project->focused_tab) : project->layout;
  std::vector<bool> path;
  std::vector<model::PlacedPane> panes;
  std::vector<model::PlacedDivider> dividers;
  layout.place(model::Rect{0, 0, width, height}, path, panes, dividers);
  const bool several = panes.size() > 1;
  for (const model::PlacedPane& placed : panes) {
    const model::Tab* t = ws_.tab(placed.id);
    Element pane = kelvo_ui::div();
    pane.id(kelvo_ui::ElementId("pane", placed.id))
        .absolute()
        .left(px(placed.rect.x))
        .top(px(placed.rect.y))
        .w(px(placed.rect.w))
        .h(px(placed.rect.h))
        .overflow_hidden();
    if (several) {
      pane.border(1).border_color(
          ui_color(placed.id == ws_.active_tab ? colors_.selection : colors_.border));
      const std::uint64_t id = placed.id;
      pane.on_mouse_down(kelvo_ui::MouseButton::Left,
                         [this, id](const kelvo_ui::MouseDownEvent&, kelvo_ui::DispatchPhase phase,
                                    kelvo_ui::EventContext& cx) {
                           if (phase != kelvo_ui::DispatchPhase::Bubble || id == ws_.active_tab) return;
                           ws_.select_thread(id);
                           ws_.persist();
                           finish(cx.window());
                         });
    }
    if (t) pane.child(conversation(*t));
    area.child(std::move(pane));
  }
  for (const model::PlacedDivider& d : dividers) {
    area.child(kelvo_ui::div()
                   .absolute()
                   .left(px(d.rect.x))
                   .top(px(d.rect.y))
                   .w(px(d.rect.w))
                   .h(px(d.rect.h))
                   .bg(ui_color(colors_.border)));
  }
  return area;
}

}  // namespace kelvo_desktop::views
