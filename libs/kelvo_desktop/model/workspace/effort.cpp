// The reasoning-effort panel: the session owns the levels and the effort in
// use; the window previews a level while keys or the pointer move it and
// sends only the final choice, as the session's own effort choice.
#include "kelvo_desktop/model/effort.hpp"
#include "kelvo_desktop/model/workspace.hpp"

namespace kelvo_desktop::model {

// Null unless the active tab's palette is open on its "effort" page with the switcher closed; the
// methods below use that as their test that the panel is showing.
SharedTabView Workspace::effort_view() const {
  const Tab* t = tab(active_tab);
  if (!t || switcher_open || !t->view || !t->view->palette || t->view->palette->page != "effort") return nullptr;
  return t->view;
}

// With the panel closed, no levels and no palette selection are passed on, which leaves the
// session's effort and the tab's own choice to decide.
std::string Workspace::displayed_effort(const Tab& t) const {
  if (!t.view) return {};
  const TabView& v = *t.view;
  const bool open = v.palette && v.palette->page == "effort";
  return effort::displayed_level(open ? v.effort_levels : std::vector<std::string>{}, v.effort, t.effort_choice,
                                 open ? v.palette->selected : std::nullopt);
}

// Sends the level by name, not by position. With four levels, index 4 is past the end and sends
// nothing.
void Workspace::apply_effort(std::size_t index) {
  const SharedTabView v = effort_view();
  if (!v || index >= v->effort_levels.size()) return;
  send(tab_input::ChoosePaletteEntry{"effort", v->effort_levels[index]});
}

// True for each key that arrives while the panel is open, even one that leads to no action.
bool Workspace::effort_key(const KeyPress& key) {
  const SharedTabView v = effort_view();
  Tab* t = tab(active_tab);
  if (!v || !t) return false;
  // The qualifier picks the free function, which would otherwise be hidden by this method's own
  // name.
  const EffortOutcome out = model::effort_key(key, v->effort_levels.size(), v->palette->selected.value_or(0),
                                              EffortKeys{t->effort_choice, t->effort_models_focus});
  t->effort_choice = out.state.choice;
  t->effort_models_focus = out.state.models_focus;
  switch (out.action) {
    case EffortAction::None: break;
    case EffortAction::OpenModels: send(tab_input::OpenModelPicker{}); break;
    case EffortAction::Apply: apply_effort(out.apply); break;
    case EffortAction::Close: send(tab_input::DismissPopup{}); break;
  }
  redraw_ = true;
  return true;
}

// Only previews the level: nothing is sent before the release, and drags count only after a press.
void Workspace::effort_press(std::size_t index) {
  Tab* t = tab(active_tab);
  if (!t || !effort_view()) return;
  t->effort_dragging = true;
  t->effort_models_focus = false;
  t->effort_choice = index;
  redraw_ = true;
}

void Workspace::effort_drag(std::size_t index) {
  Tab* t = tab(active_tab);
  if (!t || !t->effort_dragging) return;
  t->effort_choice = index;
  redraw_ = true;
}

// If the panel closed during the drag, the flag is still cleared, but apply_effort() finds no view
// and sends nothing.
void Workspace::effort_release(std::size_t index) {
  Tab* t = tab(active_tab);
  if (!t || !t->effort_dragging) return;
  t->effort_dragging = false;
  t->effort_choice = index;
  apply_effort(index);
  redraw_ = true;
}

}  // namespace kelvo_desktop::model
