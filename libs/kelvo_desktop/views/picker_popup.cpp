// A named picker of the active tab's session (the models, the permission
// modes, …) as a popup anchored at the composer control that opened it, the
// conversation staying in view under it. A picker without a name is the
// command palette, which takes the pane instead (pane_grid.cpp).
#include "kelvo_desktop/model/geometry.hpp"
#include "kelvo_desktop/views/chrome.hpp"
#include "kelvo_desktop/views/workspace_view.hpp"

namespace kelvo_desktop::views {

using kelvo_ui::Element;
using kelvo_ui::px;

std::optional<Element> WorkspaceView::picker_popup(kelvo_ui::Window& window) {
  const model::Tab* tab = ws_.tab(ws_.active_tab);
  if (!tab || !tab->view || !tab->view->palette || !tab->view->palette->page || switcher_) return std::nullopt;
  if (ws_.compact && ws_.sidebar_open) return std::nullopt;
  const model::palette::View& p = *tab->view->palette;
  const std::string& name = *p.page;
  const kelvo_ui::Bounds a = name == "modes" ? *policy_anchor_ : *picker_anchor_;
  // The anchor is known once the toolbar has been painted; until then the
  // popup rises from the composer's bottom right.
  const kelvo_ui::Size size = window.size();
  model::Rect anchor{a.origin.x, a.origin.y, a.size.width, a.size.height};
  if (a.size.width <= 0) anchor = {size.width - 60, size.height - 50, 40, 30};
  const model::PickerPlacement at =
      model::picker_popup(name, p.entries.size(), size.width, size.height, anchor);
  // Another frame while the anchor is still being placed.
  if (a.size.width <= 0) window.request_animation_frame();
  const model::ChromeColors& c = colors_;
  Element box = kelvo_ui::div();
  box.id("composer-picker")
      .role(kelvo_ui::Role::Dialog)
      .aria_label(std::string(model::palette::placeholder(p)))
      .absolute()
      .left(px(at.left))
      .w(px(at.width))
      .h(px(at.height))
      .flex_col()
      .rounded(16)
      .overflow_hidden()
      .border(1)
      .border_color(ui_color(c.border))
      .bg(ui_color(c.background))
      .shadow(kelvo_ui::Shadow::Large)
      .occlude()
      .deferred(kMenuLayer - 20);
  if (name == "effort") {
    box.aria_label("Reasoning")
        .child(kelvo_ui::div()
                   .padding(kelvo_ui::Edges{8, 12, 0, 12})
                   .text_size(11)
                   .text_color(ui_color(c.muted))
                   .child(kelvo_ui::text("Reasoning")))
        .child(effort_panel(*tab, *tab->view));
  } else {
    box.child(palette_panel(*tab, *tab->view));
  }
  if (at.below) {
    box.top(px(at.top));
  } else {
    box.bottom(px(at.bottom));
  }
  return box;
}

}  // namespace kelvo_desktop::views
