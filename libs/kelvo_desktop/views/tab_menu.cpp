// A project tab's menu: opened at the pointer by a secondary press on the
// tab; the arrows and Enter, a click or the entries' accelerators run an
// entry; Escape or a press outside closes it.
#include "kelvo_desktop/model/menu_commands.hpp"
#include "kelvo_desktop/views/workspace_view.hpp"

namespace kelvo_desktop::views {

using kelvo_ui::Element;
using kelvo_ui::px;
namespace menu = model::menu;

namespace {

constexpr float kTabMenuWidth = 232;
constexpr float kTabMenuRowHeight = 28;

std::vector<menu::Command> tab_menu_entries(const model::Workspace& ws) {
  return menu::actions(false, menu::Submenu::None, ws.projects.size(), ws.projects.size(), "", false);
}

}  // namespace

void WorkspaceView::open_tab_menu(std::uint64_t project, kelvo_ui::Point at, kelvo_ui::Window& window) {
  if (!ws_.project(project)) return;
  menu_ = {};
  tab_menu_ = TabMenu{project, at, std::nullopt};
  ws_.tab_menu_open = true;
  finish(window);
}

void WorkspaceView::run_tab_menu(std::size_t index, kelvo_ui::Window& window) {
  if (!tab_menu_) return;
  const std::uint64_t pid = tab_menu_->project;
  const std::vector<menu::Command> entries = tab_menu_entries(ws_);
  tab_menu_.reset();
  ws_.tab_menu_open = false;
  const model::Project* p = ws_.project(pid);
  if (!p || index >= entries.size()) {
    finish(window);
    return;
  }
  switch (entries[index].kind) {
    case menu::Kind::Mark: ws_.set_bookmark(p->target, !p->bookmarked); break;
    case menu::Kind::MoveTabLeft: ws_.move_project_by(pid, -1); break;
    case menu::Kind::MoveTabRight: ws_.move_project_by(pid, 1); break;
    case menu::Kind::CloseTab: ws_.close_project(pid); break;
    default: break;
  }
  focus_.focus(window);
  finish(window);
}

bool WorkspaceView::tab_menu_key(const kelvo_ui::Keystroke& k, kelvo_ui::Window& window) {
  if (!tab_menu_) return false;
  const std::vector<menu::Command> entries = tab_menu_entries(ws_);
  const std::size_t n = entries.size();
  if (auto command = menu::shortcut(k.key, key_press(k).mods, false)) {
    for (std::size_t i = 0; i < n; ++i) {
      if (entries[i] == *command) {
        run_tab_menu(i, window);
        return true;
      }
    }
    // An accelerator of an entry this menu does not show (one tab open).
  } else if (k.key == "up" || k.key == "down") {
    const std::size_t last = n - 1;
    std::optional<std::size_t>& item = tab_menu_->item;
    if (k.key == "down") {
      item = !item || *item >= last ? 0 : *item + 1;
    } else {
      item = !item || *item == 0 ? last : *item - 1;
    }
  } else if ((k.key == "enter" || k.key == "space") && tab_menu_->item) {
    run_tab_menu(*tab_menu_->item, window);
    return true;
  } else if (k.key == "escape") {
    tab_menu_.reset();
    ws_.tab_menu_open = false;
  }
  // Every other key stays with the open menu.
  finish(window);
  return true;
}

std::optional<Element> WorkspaceView::tab_menu_overlay() {
  if (tab_menu_ && (!ws_.tab_menu_open || !ws_.project(tab_menu_->project))) tab_menu_.reset();
  if (!tab_menu_) return std::nullopt;
  const model::Project& project = *ws_.project(tab_menu_->project);
  const model::ChromeColors& c = colors_;
  std::vector<model::Target> targets;
  for (const model::Project& p : ws_.projects) targets.push_back(p.target);
  const std::vector<menu::Command> entries = tab_menu_entries(ws_);

  Element list = kelvo_ui::div();
  list.id("tab-menu")
      .role(kelvo_ui::Role::Menu)
      .aria_label("Project tab menu")
      .absolute()
      .left(px(tab_menu_->at.x))
      .top(px(tab_menu_->at.y))
      .w(px(kTabMenuWidth))
      .flex_col()
      .p(4)
      .gap(2)
      .rounded(8)
      .border(1)
      .border_color(ui_color(c.border))
      .bg(ui_color(c.background))
      .text_color(ui_color(c.text))
      .shadow(kelvo_ui::Shadow::Large)
      .text_size(13)
      .deferred(kMenuLayer);
  keep_presses(list);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const menu::Details d = menu::details(entries[i], false, targets, project.target, project.bookmarked);
    const bool lit = tab_menu_->item == i;
    Element row = kelvo_ui::div();
    row.id(kelvo_ui::ElementId("tab-menu-item", i))
        .role(kelvo_ui::Role::MenuItem)
        .aria_label(d.label)
        .aria_shortcut(d.shortcut)
        .flex_row()
        .items_center()
        .gap(8)
        .h(px(kTabMenuRowHeight))
        .px_pad(8)
        .rounded(6)
        .cursor(kelvo_ui::Cursor::PointingHand)
        .hover(kelvo_ui::StyleRefinement{ui_color(c.selection), {}, {}, ui_color(c.selection_text)})
        .child(kelvo_ui::div().flex_1().min_w(px(0)).child(kelvo_ui::text(d.label).truncate()))
        .child(kelvo_ui::div().flex_none().text_size(11).text_color(ui_color(c.muted)).child(kelvo_ui::text(d.shortcut)))
        .on_click([this, i](const kelvo_ui::ClickEvent&, kelvo_ui::EventContext& cx) {
          cx.stop_propagation();
          run_tab_menu(i, cx.window());
        });
    if (lit) row.bg(ui_color(c.selection)).text_color(ui_color(c.selection_text));
    list.child(std::move(row));
  }

  Element root = kelvo_ui::div();
  root.absolute().inset(px(0)).child(menu_backdrop("tab-menu-dismiss", [this](kelvo_ui::Window& w) {
    tab_menu_.reset();
    ws_.tab_menu_open = false;
    finish(w);
  }));
  root.child(std::move(list));
  return root;
}

}  // namespace kelvo_desktop::views
