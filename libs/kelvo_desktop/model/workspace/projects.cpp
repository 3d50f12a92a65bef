// Projects: opening, bookmarks, closing and detaching, their order, and the
// session snapshot that becomes tabs.json.
#include "kelvo_desktop/model/workspace.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <ostream>
#include <system_error>
#include <set>
#include <stdexcept>

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_desktop/model/workspace/drafts.hpp"

namespace kelvo_desktop::model {

// --- projects -------------------------------------------------------------------

std::uint64_t Workspace::project_for(const Target& target) {
  // At most one project exists per target, so an open one is returned as it is and repeated calls
  // give the same id. Otherwise the new project is appended at the end of the order.
  for (const Project& p : projects) {
    if (same_target(p.target, target)) return p.id;
  }
  Project p;
  p.target = target;
  p.id = next_id;
  // The flag is a cached copy of membership in bookmarks; set_bookmark recomputes it for the open
  // projects whenever that list changes.
  p.bookmarked =
      std::any_of(bookmarks.begin(), bookmarks.end(), [&](const Target& b) { return same_target(b, target); });
  projects.push_back(std::move(p));
  return projects.back().id;
}

// Opening a target that is already a project just brings its focused tab forward. Otherwise the
// records kept in closed for this target come back as tabs, and without such records the project
// starts with one empty tab.
void Workspace::open_project(const Target& target) {
  for (const Project& p : projects) {
    if (!same_target(p.target, target)) continue;
    if (tab(p.focused_tab)) {
      select_thread(p.focused_tab);
      closing_steps();
    }
    return;
  }
  const std::uint64_t pid = project_for(target);
  std::vector<SavedTab> restore;
  // Matching records are moved out of closed rather than copied. Left there, they would be written
  // by persist a second time beside the live tabs.
  for (auto it = closed.begin(); it != closed.end();) {
    if (same_target(saved_tab_target(*it, launch_target), target)) {
      restore.push_back(std::move(*it));
      it = closed.erase(it);
    } else {
      ++it;
    }
  }
  if (restore.empty()) {
    add(pid, std::nullopt);
    return;
  }
  // The tab of the last selected record, else the first one added.
  std::uint64_t first = 0;
  std::uint64_t show = 0;
  for (SavedTab& record : restore) {
    // The flag has to be read before the record is moved into add on the next line.
    const bool selected = record.selected;
    const std::uint64_t id = add(pid, std::move(record));
    // Zero stands for "no tab yet", both here and in show.
    if (first == 0) first = id;
    if (selected) show = id;
  }
  select_thread(show != 0 ? show : first);
  closing_steps();
}

void Workspace::set_bookmark(const Target& target, bool on) {
  try {
    // The free function stores the change and returns the resulting list. If it throws, neither
    // the project flags nor bookmarks have been touched, so memory keeps its earlier state.
    auto list = model::set_bookmark(state_dir.parent_path(), target, on);
    for (Project& p : projects) {
      // The flags are computed from list while it still holds its entries; it is moved into
      // bookmarks only after the loop.
      p.bookmarked = std::any_of(list.begin(), list.end(), [&](const Target& b) { return same_target(b, p.target); });
    }
    bookmarks = std::move(list);
    redraw_ = true;
  } catch (const std::exception& e) {
    err_ << "Save Zinto bookmarks: " << e.what() << "\n";
  }
}

void Workspace::toggle_bookmark(std::uint64_t pid) {
  const Project* p = project(pid);
  if (!p) return;
  const Target target = p->target;
  set_bookmark(target, !p->bookmarked);
}

void Workspace::close_project(std::uint64_t pid) {
  detach_project(pid);
  redraw_ = true;
}

// Takes the project and its tabs out of memory, keeps their records where they are worth
// restoring, picks a neighbour if the active project went, and saves. An unknown id changes
// nothing.
void Workspace::detach_project(std::uint64_t pid) {
  auto it = std::find_if(projects.begin(), projects.end(), [&](const Project& p) { return p.id == pid; });
  if (it == projects.end()) return;
  // Position, active state and records are all taken before the erase, which invalidates the
  // iterator and the pointers into projects.
  const std::size_t index = static_cast<std::size_t>(it - projects.begin());
  const Project* active = active_project();
  const bool held_active = active && active->id == pid;
  std::vector<SavedTab> records = snapshot(*it);
  // SSH projects keep their records in closed in any case, local ones only if at least one tab has
  // a draft. Then the whole set is kept, not just the tabs with drafts, and open_project can
  // restore it.
  const bool keep = std::holds_alternative<target::Ssh>(it->target) ||
                    std::any_of(records.begin(), records.end(), [](const SavedTab& t) { return has_draft(t); });
  projects.erase(it);
  if (keep) {
    for (SavedTab& r : records) closed.push_back(std::move(r));
  }
  // The removed tabs are held here until the function returns, so they are destroyed after the new
  // selection is made and the session is saved.
  std::vector<Tab> gone;
  for (auto t = tabs.begin(); t != tabs.end();) {
    if (t->project == pid) {
      gone.push_back(std::move(*t));
      t = tabs.erase(t);
    } else {
      ++t;
    }
  }
  if (held_active) {
    if (projects.empty()) {
      select_thread(0);
    } else {
      // The project that slid into the freed position is selected, or the last one if the end was
      // removed. Closing index 2 of three leaves two, and min(2, 1) selects index 1.
      select_thread(projects[std::min(index, projects.size() - 1)].focused_tab);
    }
  }
  persist();
  redraw_ = true;
}

void Workspace::activate_project(std::uint64_t pid) {
  const Project* p = project(pid);
  if (!p || !tab(p->focused_tab)) return;
  select_thread(p->focused_tab);
  closing_steps();
}

void Workspace::adjacent(int step) {
  const Project* active = active_project();
  if (!active || projects.empty()) return;
  std::size_t i = 0;
  while (projects[i].id != active->id) ++i;
  const auto n = static_cast<long long>(projects.size());
  // The remainder of a negative number is negative in C++, so n is added and the remainder taken
  // again. With three projects, stepping -1 from index 0 gives -1, then 2, then 2: the last
  // project.
  const auto target = static_cast<std::size_t>(((static_cast<long long>(i) + step) % n + n) % n);
  const std::uint64_t focused = projects[target].focused_tab;
  if (!tab(focused)) return;
  select_thread(focused);
  closing_steps();
}

// Steps through the open threads in the order the sidebar shows them, not the order of tabs, and
// wraps at both ends. Nothing happens if the active tab has no row there.
void Workspace::adjacent_thread(int step) {
  const Project* active = active_project();
  if (!active) return;
  const auto order = ordered_open_threads(active->id);
  auto at = std::find(order.begin(), order.end(), active_tab);
  if (at == order.end()) return;
  const auto n = static_cast<long long>(order.size());
  const auto k = static_cast<long long>(at - order.begin());
  select_thread(order[static_cast<std::size_t>(((k + step) % n + n) % n)]);
  closing_steps();
}

// --- persistence ----------------------------------------------------------------

std::vector<SavedTab> Workspace::snapshot(const Project& p) const {
  std::vector<SavedTab> out;
  for (const Tab& t : tabs) {
    // A tab without a saved record has nothing to store yet and is left out. ordered_snapshot
    // applies the same filter in the same order when it numbers panes.
    if (t.project != p.id || !t.saved) continue;
    SavedTab record = *t.saved;
    // Selection and local folder are derived from the project here, so whatever the tab's own
    // record held for them is overwritten in the copy.
    record.selected = t.id == p.focused_tab;
    if (const auto* local = std::get_if<target::Local>(&p.target)) record.folder = local->path;
    out.push_back(std::move(record));
  }
  return out;
}

OrderedSnapshot Workspace::ordered_snapshot() const {
  OrderedSnapshot out;
  const Project* active = active_project();
  for (const Project& p : projects) {
    if (!p.layout.is_leaf()) {
      // These ids must line up one to one with the records that snapshot returns below, because a
      // pane refers to a tab by its position in out.tabs.
      std::vector<std::uint64_t> saved_tabs;
      for (const Tab& t : tabs) {
        if (t.project == p.id && t.saved) saved_tabs.push_back(t.id);
      }
      // Tabs of earlier projects come first, so their number is the offset. If two are already
      // stored, this project's second saved tab becomes 2 + 1 = 3.
      const std::uint64_t base = out.tabs.size();
      auto mapped = renumber_for_save(p.layout, [&](std::uint64_t id) -> std::optional<std::uint64_t> {
        auto it = std::find(saved_tabs.begin(), saved_tabs.end(), id);
        if (it == saved_tabs.end()) return std::nullopt;
        return base + static_cast<std::uint64_t>(it - saved_tabs.begin());
      });
      // A layout that is down to a single leaf once unsaved tabs are dropped describes no split,
      // so it is not stored.
      if (mapped && !mapped->is_leaf()) out.panes.push_back(std::move(*mapped));
    }
    auto records = snapshot(p);
    if (active && active->id == p.id && !records.empty()) {
      std::size_t selected = 0;
      for (std::size_t i = 0; i < records.size(); ++i) {
        if (records[i].selected) {
          selected = i;
          break;
        }
      }
      // The index counts across all projects and must be computed before this project's records
      // are appended. If no record is marked selected, the project's first one is used.
      out.active = out.tabs.size() + selected;
    }
    for (SavedTab& r : records) out.tabs.push_back(std::move(r));
  }
  return out;
}

void Workspace::persist() {
  OrderedSnapshot snap = ordered_snapshot();
  // With projects open but none of their tabs saved yet (sessions still
  // opening) the file keeps what it had. With every project closed it is
  // written empty, so that closed projects do not come back at the next start.
  if (snap.tabs.empty() && !projects.empty()) return;
  // Tabs and panes are moved out of the temporary snapshot, while the workspace's own lists are
  // copied because they stay in use after the save.
  SavedSession session;
  session.hosts = hosts;
  session.tabs = std::move(snap.tabs);
  session.active = snap.active;
  session.panes = std::move(snap.panes);
  session.open_sidebars = open_sidebars;
  session.closed = closed;
  session.drafts = drafts;
  sink_.save(std::move(session));
}

// Local projects whose folders share a last component get the parent folder's name added. With
// /work/app and /home/app open, the first ends in " · work". SSH projects, and folders without a
// named parent, keep the plain label.
std::string Workspace::tab_label(const Project& p) const {
  std::string label = target_label(p.target);
  const auto* local = std::get_if<target::Local>(&p.target);
  if (!local) return label;
  const auto name = last_component(local->path);
  bool clash = false;
  for (const Project& other : projects) {
    if (other.id == p.id) continue;
    const auto* o = std::get_if<target::Local>(&other.target);
    if (o && last_component(o->path) == name) clash = true;
  }
  if (!clash) return label;
  const auto parent = parent_path(local->path);
  const auto parent_name = parent ? last_component(*parent) : std::nullopt;
  if (!parent_name) return label;
  return label + " \u00b7 " + kelvo_base::from_utf8_lossy(*parent_name);
}

void Workspace::move_active_project(int step) {
  if (const Project* active = active_project()) move_project_by(active->id, step);
}

// Arrow keys act on the projects at once, whereas menu and focus changes are only reported in the
// result for the caller to carry out. Shift turns an arrow from switching projects into moving the
// active one.
Workspace::StripKey Workspace::strip_key(const KeyPress& key) {
  StripKey out;
  const bool shift = key.mods.shift;
  const Project* active = active_project();
  if (key.key == "f10" && shift) {
    if (active) out.menu = active->id;
  } else if (key.key == "tab") {
    out.focus_step = shift ? -1 : 1;
  } else if (key.key == "left" || key.key == "right") {
    const int step = key.key == "left" ? -1 : 1;
    if (shift) {
      if (active) move_project_by(active->id, step);
    } else {
      adjacent(step);
    }
  } else if (key.key == "enter" || key.key == "space" || key.key == "escape") {
    out.focus_main = true;
  }
  return out;
}

void Workspace::move_project_by(std::uint64_t pid, int step) {
  auto it = std::find_if(projects.begin(), projects.end(), [&](const Project& p) { return p.id == pid; });
  if (it == projects.end()) return;
  const auto i = static_cast<long long>(it - projects.begin());
  const auto n = static_cast<long long>(projects.size());
  // Wraps like adjacent, so moving the first project left asks reorder to put it at the last one's
  // position.
  const auto target = static_cast<std::size_t>(((i + step) % n + n) % n);
  if (reorder(projects, pid, projects[target].id)) {
    // The order of projects decides the order of tabs in the session, so a successful move is
    // saved at once.
    persist();
    redraw_ = true;
  }
}

void Workspace::move_project_onto(std::uint64_t moved, std::uint64_t onto) {
  if (moved == onto || !project(moved) || !project(onto)) return;
  if (reorder(projects, moved, onto)) {
    persist();
    redraw_ = true;
  }
}

}  // namespace kelvo_desktop::model
