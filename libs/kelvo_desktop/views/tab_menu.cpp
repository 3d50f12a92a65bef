// A project tab's menu: opened at the pointer by a secondary press on the
// tab; the arrows move through the entries and then the colour-label
// swatches, Enter, a click or the entries' accelerators run an entry;
// Escape or a press outside closes it.
#include <algorithm>

#include "kelvo_desktop/model/menu_commands.hpp"
#include "kelvo_desktop/views/workspace_view.hpp"

namespace kelvo_desktop::views {

using kelvo_ui::Element;
using kelvo_ui::px;
namespace menu = model::menu;

namespace {

constexpr float kTabMenuWidth = 232;
constexpr float kTabMenuRowHeight = 28;

// Rebuilds the list from the current workspace on each call. Running, key handling and drawing all
// take their entries from here, so a row index means the same entry in each as long as the number
// of open projects has not changed.
std::vector<menu::Command> tab_menu_entries(const model::Workspace& ws) {
  return menu::actions(false, menu::Submenu::None, ws.projects.size(), ws.projects.size(), "", false);
}

}  // namespace

// Does nothing for an unknown project, leaving whatever menu is open as it was. Otherwise the
// other menus are cleared first, and the new one starts with no selection.
void WorkspaceView::open_tab_menu(std::uint64_t project, kelvo_ui::Point at, kelvo_ui::Window& window) {
  if (!ws_.project(project)) return;
  menu_ = {};
  thread_menu_.reset();
  tab_menu_ = TabMenu{project, at, std::nullopt};
  // Must be set along with tab_menu_: the overlay drops the menu as soon as it finds this flag
  // false.
  ws_.tab_menu_open = true;
  finish(window);
}

void WorkspaceView::run_tab_menu(std::size_t index, kelvo_ui::Window& window) {
  if (!tab_menu_) return;
  // Copied out because the reset below destroys the TabMenu that holds it.
  const std::uint64_t pid = tab_menu_->project;
  const std::vector<menu::Command> entries = tab_menu_entries(ws_);
  tab_menu_.reset();
  ws_.tab_menu_open = false;
  const model::Project* p = ws_.project(pid);
  // The project may have gone, or the list may have shrunk, since the index was taken. The menu
  // still closes, but nothing runs and focus is not moved.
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

// Positions below kClearSwatch are label values, so position 2 chooses the label whose value is 2;
// any other position clears.
void WorkspaceView::run_tab_swatch(std::size_t position, kelvo_ui::Window& window) {
  if (!tab_menu_) return;
  const std::uint64_t pid = tab_menu_->project;
  tab_menu_.reset();
  ws_.tab_menu_open = false;
  if (const model::Project* p = ws_.project(pid)) {
    const std::optional<model::Label> current = ws_.labels.color(p->target, std::nullopt);
    // The workspace toggles: choosing the current label clears it.
    if (position < menu::kClearSwatch) {
      ws_.choose_label(pid, std::nullopt, static_cast<model::Label>(position));
    } else if (current) {
      // Clearing relies on the same toggle, by choosing the current label again. With no label set
      // there is nothing to pass, so the call is skipped.
      ws_.choose_label(pid, std::nullopt, *current);
    }
  }
  focus_.focus(window);
  finish(window);
}

// Returns false only when no menu is open; otherwise the key counts as handled, even if it did
// nothing.
bool WorkspaceView::tab_menu_key(const kelvo_ui::Keystroke& k, kelvo_ui::Window& window) {
  if (!tab_menu_) return false;
  const model::Project* p = ws_.project(tab_menu_->project);
  const std::vector<menu::Command> entries = tab_menu_entries(ws_);
  const std::optional<model::Label> label =
      p ? ws_.labels.color(p->target, std::nullopt) : std::optional<model::Label>();
  // Refers into tab_menu_, so it must not be used once a run method or Escape has reset the menu.
  std::optional<menu::Selection>& sel = tab_menu_->selection;
  auto index_of = [&](const menu::Command& c) {
    // Gives entries.size() when the command is not listed, which callers test before running it.
    return static_cast<std::size_t>(std::find(entries.begin(), entries.end(), c) - entries.begin());
  };
  if (auto command = menu::shortcut(k.key, key_press(k).mods, false)) {
    if (index_of(*command) < entries.size()) {
      run_tab_menu(index_of(*command), window);
      return true;
    }
    // An accelerator of an entry this menu does not show (one tab open).
  } else if (k.key == "up" || k.key == "down") {
    const bool down = k.key == "down";
    if (!sel) {
      // The first press enters from either end: down lands on the first entry, up on the current
      // label's swatch, or on swatch 0 if there is no label.
      sel = down && !entries.empty() ? menu::Selection::on_command(entries[0])
                                     : menu::Selection::on_swatch(label ? static_cast<std::size_t>(*label) : 0);
    } else {
      sel = menu::next(*sel, entries, label, down);
    }
  } else if (k.key == "left" || k.key == "right") {
    sel = menu::horizontal(sel.value_or(menu::Selection::on_command(menu::Command{})), k.key == "right");
  } else if ((k.key == "enter" || k.key == "space") && sel) {
    if (sel->command) {
      if (index_of(*sel->command) < entries.size()) run_tab_menu(index_of(*sel->command), window);
    } else {
      run_tab_swatch(sel->swatch, window);
    }
    // Skips the finish below, as the run methods call it themselves. A selected command that is
    // not in the list runs nothing and leaves the menu open.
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
  // Catches a flag cleared elsewhere or a project closed while its menu was open; the dereference
  // of the project below depends on this check.
  if (tab_menu_ && (!ws_.tab_menu_open || !ws_.project(tab_menu_->project))) tab_menu_.reset();
  if (!tab_menu_) return std::nullopt;
  const model::Project& project = *ws_.project(tab_menu_->project);
  const model::ChromeColors& c = colors_;
  std::vector<model::Target> targets;
  for (const model::Project& p : ws_.projects) targets.push_back(p.target);
  const std::vector<menu::Command> entries = tab_menu_entries(ws_);

  Element list = menu_list("tab-menu", "Project tab menu", kTabMenuWidth, c);
  list.left(px(tab_menu_->at.x)).top(px(tab_menu_->at.y));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const menu::Details d = menu::details(entries[i], false, targets, project.target, project.bookmarked);
    // While a swatch is selected, command is empty and equals no entry, so no row is lit.
    const bool lit = tab_menu_->selection && tab_menu_->selection->command == entries[i];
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
          // The index dates from when the row was built; run_tab_menu checks it against a fresh
          // list.
          run_tab_menu(i, cx.window());
        });
    // The entry the keys are on is told to a reader as well as drawn (as
    // the active entry: selected marks a check).
    if (lit) row.bg(ui_color(c.selection)).text_color(ui_color(c.selection_text)).aria_active(true);
    list.child(std::move(row));
  }

  list.child(label_swatches(ws_.labels.color(project.target, std::nullopt),
                            tab_menu_->selection.value_or(menu::Selection::on_command(menu::Command{})), false));

  Element root = kelvo_ui::div();
  // The backdrop fills the root and is added before the list, so the list lies on top and a press
  // outside it dismisses the menu without running anything.
  root.absolute().inset(px(0)).child(menu_backdrop("tab-menu-dismiss", [this](kelvo_ui::Window& w) {
    tab_menu_.reset();
    ws_.tab_menu_open = false;
    finish(w);
  }));
  root.child(std::move(list));
  return root;
}

}  // namespace kelvo_desktop::views
