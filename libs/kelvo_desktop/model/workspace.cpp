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

namespace kelvo_desktop::model {

namespace {

bool has_draft(const SavedTab& t) { return !t.draft.empty() || !t.images.empty(); }

std::string first_line(std::string_view text) {
  auto nl = text.find('\n');
  if (nl != std::string_view::npos) text = text.substr(0, nl);
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  // At most 120 characters, never splitting one.
  std::size_t chars = 0;
  std::size_t pos = 0;
  while (pos < text.size() && chars < 120) {
    pos += std::max<std::size_t>(1, kelvo_base::decode_utf8(text, pos).length);
    ++chars;
  }
  return std::string(text.substr(0, std::min(pos, text.size())));
}

const SidebarLayout& empty_layout() {
  static const SidebarLayout layout;
  return layout;
}

}  // namespace

// --- Tab --------------------------------------------------------------------

std::string Tab::title() const {
  if (attach_error) return "Connection failed";
  if (!view) return "Opening thread\u2026";
  if (view->title != "New thread" && view->title != "Untitled thread") return view->title;
  std::string text = first_line(view->first_user_message ? *view->first_user_message : view->composer);
  return text.empty() ? view->title : text;
}

std::optional<ThreadKey> Tab::key() const {
  if (!saved) return std::nullopt;
  return ThreadKey{saved->backend, saved->thread};
}

// --- alerts -----------------------------------------------------------------

std::string_view alert_text(Alert alert) {
  switch (alert) {
    case Alert::NeedsApproval: return "Needs approval";
    case Alert::NeedsAnswer: return "Needs answer";
    case Alert::UnreadReply: return "Unread reply";
  }
  return "";
}

std::optional<Alert> tab_alert(const Tab& tab) {
  if (!tab.view || tab.attach_error) return std::nullopt;
  if (tab.view->pending == PendingInteraction::Approval) return Alert::NeedsApproval;
  if (tab.view->pending == PendingInteraction::Question) return Alert::NeedsAnswer;
  if (tab.saved && is_unread(tab.saved->completion)) return Alert::UnreadReply;
  return std::nullopt;
}

std::optional<std::pair<std::uint64_t, Alert>> next_alert(const std::vector<Tab>& tabs, std::uint64_t current,
                                                          std::optional<std::uint64_t> project) {
  std::optional<std::pair<std::uint64_t, Alert>> best;
  auto rank = [&](std::uint64_t id, Alert a) {
    return std::make_tuple(id == current, a == Alert::UnreadReply, !(id > current), id);
  };
  for (const Tab& t : tabs) {
    if (project && t.project != *project) continue;
    auto alert = tab_alert(t);
    if (!alert) continue;
    if (!best || rank(t.id, *alert) < rank(best->first, best->second)) best = std::make_pair(t.id, *alert);
  }
  return best;
}

// --- free functions -----------------------------------------------------------

std::optional<SavedTab> take_draft(std::vector<SavedTab>& list, const Project& project, std::string_view backend,
                                   std::string_view thread) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->backend != backend || it->thread != thread) continue;
    bool place = false;
    if (const auto* ssh = std::get_if<target::Ssh>(&project.target)) {
      place = it->host && *it->host == ssh->address;
    } else {
      place = !it->host && it->folder && same_path(*it->folder, std::get<target::Local>(project.target).path);
    }
    if (!place) continue;
    SavedTab found = std::move(*it);
    list.erase(it);
    return found;
  }
  return std::nullopt;
}

bool reorder(std::vector<Project>& projects, std::uint64_t moved, std::uint64_t onto) {
  auto index = [&](std::uint64_t id) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < projects.size(); ++i) {
      if (projects[i].id == id) return i;
    }
    return std::nullopt;
  };
  auto i = index(moved);
  auto j = index(onto);
  if (!i || !j || *i == *j) return false;
  Project p = std::move(projects[*i]);
  projects.erase(projects.begin() + static_cast<std::ptrdiff_t>(*i));
  projects.insert(projects.begin() + static_cast<std::ptrdiff_t>(*j), std::move(p));
  return true;
}

// --- Workspace: construction --------------------------------------------------

Workspace::Workspace(WorkspaceStart start, SavedSession session, TabAttacher& attacher, SessionSink& sink,
                     std::ostream& err)
    : launch_target(std::move(start.launch_target)),
      state_dir(std::move(start.state_dir)),
      args(std::move(start.args)),
      attacher_(attacher),
      sink_(sink),
      err_(err) {
  try {
    bookmarks = read_bookmarks(state_dir.parent_path());
  } catch (const std::exception&) {
    bookmarks.clear();  // an unreadable bookmarks file shows no bookmarks
  }
  window_width = start.window_width;
  compact = start.window_width < kCompactWidth;
  labels.reload(state_dir.parent_path(), err_);
  try {
    thread_layouts = load_layouts(state_dir);
  } catch (const std::exception& e) {
    err_ << "Read Zinto thread layouts: " << e.what() << "\n";
  }
  hosts = std::move(session.hosts);
  open_sidebars = std::move(session.open_sidebars);
  closed = std::move(session.closed);
  drafts = std::move(session.drafts);

  if (std::find(args.begin(), args.end(), "resume") != args.end()) {
    add(project_for(launch_target), std::nullopt);
  } else if (!session.tabs.empty()) {
    std::vector<std::uint64_t> restored;
    std::vector<std::uint64_t> noted;
    for (SavedTab& record : session.tabs) {
      const bool selected = record.selected;
      const std::uint64_t pid = project_for(saved_tab_target(record, launch_target));
      const std::uint64_t id = add(pid, std::move(record));
      restored.push_back(id);
      if (selected) noted.push_back(id);
    }
    for (std::uint64_t id : noted) {
      Project& p = project_of(*tab(id));
      p.layout.replace(p.focused_tab, id);
      p.focused_tab = id;
    }
    for (const Layout& tree : session.panes) {
      const auto leaves = tree.ids();
      if (leaves.empty() || leaves.front() >= restored.size()) continue;
      const std::uint64_t pid = tab(restored[leaves.front()])->project;
      std::set<std::uint64_t> used;
      auto mapped = tree.map_leaves([&](std::uint64_t index) -> std::optional<std::uint64_t> {
        if (index >= restored.size()) return std::nullopt;
        const std::uint64_t id = restored[index];
        if (tab(id)->project != pid || !used.insert(id).second) return std::nullopt;
        return id;
      });
      Project& p = *project(pid);
      if (mapped && !mapped->is_leaf() && mapped->contains(p.focused_tab)) p.layout = std::move(*mapped);
    }
    const std::size_t active = std::min<std::size_t>(session.active, restored.size() - 1);
    select_thread(restored[active]);
  } else {
    open_project(launch_target);
  }
}

// --- lookups ------------------------------------------------------------------

const Tab* Workspace::tab(std::uint64_t id) const {
  for (const Tab& t : tabs) {
    if (t.id == id) return &t;
  }
  return nullptr;
}
Tab* Workspace::tab(std::uint64_t id) { return const_cast<Tab*>(std::as_const(*this).tab(id)); }

const Project* Workspace::project(std::uint64_t id) const {
  for (const Project& p : projects) {
    if (p.id == id) return &p;
  }
  return nullptr;
}
Project* Workspace::project(std::uint64_t id) { return const_cast<Project*>(std::as_const(*this).project(id)); }

Project& Workspace::project_of(const Tab& t) {
  Project* p = project(t.project);
  if (!p) throw std::logic_error("attached project");
  return *p;
}

const Project* Workspace::active_project() const {
  const Tab* t = tab(active_tab);
  return t ? project(t->project) : nullptr;
}

SharedTabView Workspace::editor() const {
  const Tab* t = tab(active_tab);
  if (!t || switcher_open || !t->view || t->view->mode != 2 || t->view->panel) return nullptr;
  return t->view;
}

void Workspace::closing_steps() {
  persist();
  redraw_ = true;
}

// --- tabs -----------------------------------------------------------------------

std::uint64_t Workspace::add(std::uint64_t pid, std::optional<SavedTab> saved) {
  const Project* p = project(pid);
  if (!p) throw std::logic_error("attached project");
  const std::uint64_t id = next_id++;
  AttachRequest request{id, p->target, saved, std::nullopt};
  if (const auto* ssh = std::get_if<target::Ssh>(&p->target)) request.remote = ssh->address;
  Tab t;
  t.id = id;
  t.project = pid;
  t.remote = request.remote;
  t.restored_draft = saved && has_draft(*saved);
  t.saved = std::move(saved);
  t.surface = attacher_.attach(request);
  tabs.push_back(std::move(t));
  select_thread(id);
  redraw_ = true;
  return id;
}

void Workspace::send(TabInput input) { send_to(active_tab, std::move(input)); }

void Workspace::send_to(std::uint64_t id, TabInput input) {
  Tab* t = tab(id);
  if (t && t->surface) t->surface->send(std::move(input));
}

bool Workspace::is_visible(const Tab& t) const {
  if (t.id == active_tab) return true;
  for (const Project& p : projects) {
    if (p.focused_tab == active_tab && !p.zoomed && p.layout.contains(t.id)) return true;
  }
  return false;
}

bool Workspace::apply_view(std::uint64_t id, SharedTabView s) {
  Tab* t = tab(id);
  if (!t || !s) return false;
  Project& p = project_of(*t);
  const SharedTabView prev = t->view;
  const bool changed = !prev || s->thread_id != prev->thread_id || s->backend != prev->backend;
  if (changed && !drafts.empty() && s->composer.empty() && s->attachments.empty()) {
    if (auto record = take_draft(drafts, p, s->backend, s->thread_id)) {
      t->saved = std::move(record);
      t->restored_draft = true;
    }
  }
  if (t->restored_draft && t->saved) {
    if (s->thread_id == t->saved->thread && s->composer.empty() && changed) {
      send_to(t->id, tab_input::RestoreDraft{t->saved->thread, t->saved->draft, t->saved->images});
    } else {
      t->restored_draft = false;
    }
  }

  SavedTab r;
  r.host = t->remote;
  r.thread = s->thread_id;
  r.backend = s->backend;
  const bool same_thread = t->saved && t->saved->thread == s->thread_id && t->saved->backend == s->backend;
  r.completion = observe_completion(same_thread ? t->saved->completion : Completion{}, s->completion);
  r.location = s->location;
  if (s->busy && s->composer.empty()) {
    // Mid-submission the composer is empty on its way to the transcript.
    // Text typed while a turn runs is a new draft, and is kept: a window
    // closed then would lose it otherwise.
  } else if (t->restored_draft && t->saved) {
    r.draft = t->saved->draft;
    r.images = t->saved->images;
  } else {
    r.draft = s->composer;
    for (const auto& a : s->attachments) {
      if (a.path) r.images.push_back(*a.path);
    }
  }
  bool hosts_grew = false;
  if (r.host && std::find(hosts.begin(), hosts.end(), *r.host) == hosts.end()) {
    hosts.push_back(*r.host);
    hosts_grew = true;
  }
  const bool replace = !(t->saved && *t->saved == r) || hosts_grew;

  const std::string old_title = t->title();
  const bool old_working = prev && prev->working;
  const auto old_alert = tab_alert(*t);
  if (replace) t->saved = std::move(r);
  t->view = std::move(s);
  if (changed) {
    const Project* active = active_project();
    if (active && active->id == p.id) sidebar_cursor.reset();
  }
  if (replace) persist();
  const bool redraw = is_visible(*t) || t->title() != old_title || t->view->working != old_working ||
                      tab_alert(*t) != old_alert;
  redraw_ = redraw_ || redraw;
  return redraw;
}

bool Workspace::apply_history(std::uint64_t id, const HistoryValue& value) {
  Project* p = nullptr;
  for (Project& candidate : projects) {
    if (candidate.history_request == id) {
      p = &candidate;
      break;
    }
  }
  if (!p) return false;
  const Project* active = active_project();
  const bool is_active = active && active->id == p->id;
  std::optional<ThreadKey> cursor_key;
  if (is_active && sidebar_cursor) {
    auto before = rows(*p);
    if (*sidebar_cursor < before.size()) cursor_key = row_key(*p, before[*sidebar_cursor]);
  }
  if (!value) {
    p->history.clear();
    p->history_loading = true;
  } else if (const auto* list = std::get_if<HistoryList>(&*value)) {
    p->history = *list ? visible_history(sidebar_layout(p->target), **list) : std::vector<HistoryThread>{};
    p->history_error.reset();
    p->history_loading = false;
  } else {
    p->history_error = std::get<std::string>(*value);
    p->history_loading = false;
  }
  if (!is_active) return false;
  if (sidebar_cursor) {
    sidebar_cursor.reset();
    if (cursor_key) {
      auto after = rows(*p);
      for (std::size_t i = 0; i < after.size(); ++i) {
        if (row_key(*p, after[i]) == cursor_key) {
          sidebar_cursor = i;
          break;
        }
      }
    }
  }
  redraw_ = true;
  return true;
}

void Workspace::attachment_ended(std::uint64_t id, const std::optional<std::string>& error) {
  if (!error) {
    remove(id);
    redraw_ = true;
    return;
  }
  Tab* t = tab(id);
  if (!t) return;
  t->attach_error = *error;
  for (Project& p : projects) {
    if (p.history_request == id) p.history_loading = false;
  }
  redraw_ = true;
}

void Workspace::select_thread(std::uint64_t id) {
  const std::uint64_t old = active_tab;
  pane_resize.reset();
  prefix_at.reset();
  sidebar_cursor.reset();
  tab_menu_open = false;
  close_peek();
  if (id != old) {
    if (Tab* previous = tab(old); previous && previous->view && previous->view->panel) {
      // The leaving tab's option panel would otherwise wait, open, for keys
      // that now go elsewhere.
      send_to(old, tab_input::DismissPopup{});
    }
  }
  const Tab* before = tab(old);
  const std::uint64_t old_project = before ? before->project : 0;
  active_tab = id;
  switcher_open = false;
  Tab* now = tab(id);
  const std::uint64_t new_project = now ? now->project : 0;
  if (new_project != old_project || old_project == 0) {
    sidebar_motion.reset();
    const Project* p = now ? project(new_project) : nullptr;
    sidebar_open = !compact && p &&
                   std::any_of(open_sidebars.begin(), open_sidebars.end(),
                               [&](const Target& t) { return same_target(t, p->target); });
  }
  if (now) {
    Project& p = project_of(*now);
    p.layout.replace(p.focused_tab, id);
    p.focused_tab = id;
  }
  if (id == old || !now) return;
  const bool fresh = !now->view || (now->view->items == 0 && !now->view->working && !now->view->busy &&
                                    !now->view->completion && now->view->thread_id == now->view->history_thread_id);
  if (sidebar_open || fresh) refresh_history();
}

void Workspace::remove(std::uint64_t id) {
  Tab* found = tab(id);
  if (!found) return;
  const std::uint64_t pid = found->project;
  const auto order = ordered_open_threads(pid);
  auto at = std::find(order.begin(), order.end(), id);
  if (order.empty() || at == order.end() || order.size() == 1) {
    detach_project(pid);
    return;
  }
  const std::uint64_t neighbour = (at + 1 != order.end()) ? *(at + 1) : *(at - 1);
  sidebar_cursor.reset();
  Project& p = project_of(*found);
  auto [removed, sibling] = p.layout.remove(id);
  if (removed) p.zoomed = false;
  const std::uint64_t successor = (removed && sibling) ? *sibling : neighbour;

  auto it = std::find_if(tabs.begin(), tabs.end(), [&](const Tab& t) { return t.id == id; });
  Tab gone = std::move(*it);
  tabs.erase(it);
  if (gone.saved && has_draft(*gone.saved)) {
    const bool shown_elsewhere = std::any_of(tabs.begin(), tabs.end(), [&](const Tab& t) {
      return t.project == pid && t.saved && t.saved->thread == gone.saved->thread &&
             t.saved->backend == gone.saved->backend;
    });
    if (!shown_elsewhere) {
      SavedTab record = *gone.saved;
      if (const auto* local = std::get_if<target::Local>(&p.target)) record.folder = local->path;
      (void)take_draft(drafts, p, record.backend, record.thread);
      drafts.push_back(std::move(record));
    }
  }
  if (id == active_tab) {
    select_thread(successor);
  } else if (id == p.focused_tab) {
    p.layout.replace(id, successor);
    p.focused_tab = successor;
  } else if (const Project* active = active_project(); active && active->id == pid) {
    refresh_history();
  }
  persist();
  redraw_ = true;
}

void Workspace::reconnect(std::uint64_t id) {
  const Tab* t = tab(id);
  if (!t) return;
  const std::uint64_t pid = t->project;
  std::optional<SavedTab> saved = t->saved;
  add(pid, std::move(saved));
  remove(id);
}

void Workspace::window_closed() {
  tabs.clear();  // each surface goes with its tab, ending its session
}

void Workspace::new_tab() {
  const Tab* t = tab(active_tab);
  if (!t || !project(t->project)) return;
  switcher_open = false;
  add(t->project, std::nullopt);
}

// --- projects -------------------------------------------------------------------

std::uint64_t Workspace::project_for(const Target& target) {
  for (const Project& p : projects) {
    if (same_target(p.target, target)) return p.id;
  }
  Project p;
  p.target = target;
  p.id = next_id;
  p.bookmarked =
      std::any_of(bookmarks.begin(), bookmarks.end(), [&](const Target& b) { return same_target(b, target); });
  projects.push_back(std::move(p));
  return projects.back().id;
}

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
    const bool selected = record.selected;
    const std::uint64_t id = add(pid, std::move(record));
    if (first == 0) first = id;
    if (selected) show = id;
  }
  select_thread(show != 0 ? show : first);
  closing_steps();
}

void Workspace::set_bookmark(const Target& target, bool on) {
  try {
    auto list = model::set_bookmark(state_dir.parent_path(), target, on);
    for (Project& p : projects) {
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

void Workspace::detach_project(std::uint64_t pid) {
  auto it = std::find_if(projects.begin(), projects.end(), [&](const Project& p) { return p.id == pid; });
  if (it == projects.end()) return;
  const std::size_t index = static_cast<std::size_t>(it - projects.begin());
  const Project* active = active_project();
  const bool held_active = active && active->id == pid;
  std::vector<SavedTab> records = snapshot(*it);
  const bool keep = std::holds_alternative<target::Ssh>(it->target) ||
                    std::any_of(records.begin(), records.end(), [](const SavedTab& t) { return has_draft(t); });
  projects.erase(it);
  if (keep) {
    for (SavedTab& r : records) closed.push_back(std::move(r));
  }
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
  const auto target = static_cast<std::size_t>(((static_cast<long long>(i) + step) % n + n) % n);
  const std::uint64_t focused = projects[target].focused_tab;
  if (!tab(focused)) return;
  select_thread(focused);
  closing_steps();
}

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
    if (t.project != p.id || !t.saved) continue;
    SavedTab record = *t.saved;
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
      std::vector<std::uint64_t> saved_tabs;
      for (const Tab& t : tabs) {
        if (t.project == p.id && t.saved) saved_tabs.push_back(t.id);
      }
      const std::uint64_t base = out.tabs.size();
      auto mapped = renumber_for_save(p.layout, [&](std::uint64_t id) -> std::optional<std::uint64_t> {
        auto it = std::find(saved_tabs.begin(), saved_tabs.end(), id);
        if (it == saved_tabs.end()) return std::nullopt;
        return base + static_cast<std::uint64_t>(it - saved_tabs.begin());
      });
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

// --- sidebar --------------------------------------------------------------------

const SidebarLayout& Workspace::sidebar_layout(const Target& target) const {
  for (const auto& [t, layout] : thread_layouts) {
    if (same_target(t, target)) return layout;
  }
  return empty_layout();
}

void Workspace::set_sidebar_layout(const Target& target, SidebarLayout layout) {
  for (auto& [t, l] : thread_layouts) {
    if (same_target(t, target)) {
      l = std::move(layout);
      return;
    }
  }
  thread_layouts.emplace_back(target, std::move(layout));
}

void Workspace::save_sidebar_layout(const Target& target, SidebarLayout layout) {
  // The file as it is now is the base, so that what another window stored
  // meanwhile is kept. A file that does not read is moved aside under a
  // name not yet taken (never overwritten) and the layouts in memory are
  // the base instead.
  SidebarLayouts next;
  try {
    next = load_layouts(state_dir);
  } catch (const std::exception& e) {
    const std::filesystem::path file = state_dir / "thread-layouts.json";
    std::filesystem::path aside = state_dir / "thread-layouts.json.corrupt";
    for (int n = 1; std::filesystem::exists(aside) && n < 1000; ++n) {
      aside = state_dir / ("thread-layouts.json.corrupt." + std::to_string(n));
    }
    std::error_code ec;
    std::filesystem::rename(file, aside, ec);
    if (ec) throw kelvo_base::Error("failed to move " + file.string() + " aside: " + ec.message());
    err_ << "Read Zinto thread layouts: " << e.what() << " (kept as " << aside.filename().string() << ")\n";
    next = thread_layouts;
  }
  bool found = false;
  for (auto& [t, l] : next) {
    if (same_target(t, target)) {
      l = layout;
      found = true;
      break;
    }
  }
  if (!found) next.emplace_back(target, layout);
  save_layouts(state_dir, next);
  thread_layouts = std::move(next);
}

std::vector<std::pair<std::uint64_t, std::optional<ThreadKey>>> Workspace::thread_rows(const Project& p) const {
  std::vector<std::pair<std::uint64_t, std::optional<ThreadKey>>> out;
  for (const Tab& t : tabs) {
    if (t.project == p.id) out.emplace_back(t.id, t.key());
  }
  return out;
}

std::vector<Row> Workspace::rows(const Project& p) const {
  return sidebar_rows(thread_rows(p), p.history, sidebar_layout(p.target));
}

std::vector<std::uint64_t> Workspace::ordered_open_threads(std::uint64_t pid) const {
  std::vector<std::uint64_t> out;
  const Project* p = project(pid);
  if (!p) return out;
  for (const Row& r : rows(*p)) {
    if (const auto* t = std::get_if<row::Tab>(&r)) out.push_back(t->tab);
  }
  return out;
}

std::optional<ThreadKey> Workspace::row_key(const Project& p, const Row& r) const {
  if (const auto* t = std::get_if<row::Tab>(&r)) {
    const Tab* found = tab(t->tab);
    return found ? found->key() : std::nullopt;
  }
  if (const auto* h = std::get_if<row::History>(&r)) {
    if (h->index >= p.history.size()) return std::nullopt;
    return ThreadKey{p.history[h->index].backend, p.history[h->index].id};
  }
  if (const auto* b = std::get_if<row::Pinned>(&r)) {
    const auto& pins = sidebar_layout(p.target).bookmarks;
    if (b->index >= pins.size()) return std::nullopt;
    return pins[b->index].key;
  }
  return std::nullopt;
}

std::optional<RowInfo> Workspace::row_info(const Project& p, const Row& r) const {
  RowInfo info;
  const SidebarLayout& layout = sidebar_layout(p.target);
  if (const auto* tr = std::get_if<row::Tab>(&r)) {
    const Tab* t = tab(tr->tab);
    if (!t) return std::nullopt;
    info.tab = t->id;
    info.title = t->title();
    info.key = t->key();
    info.working = t->view && t->view->working;
    info.selected = t->id == active_tab;
    info.draft = t->saved && has_draft(*t->saved);
    info.attention = tab_alert(*t);
  } else if (const auto* h = std::get_if<row::History>(&r)) {
    if (h->index >= p.history.size()) return std::nullopt;
    const HistoryThread& thread = p.history[h->index];
    info.thread = thread;
    info.title = thread.title;
    info.key = ThreadKey{thread.backend, thread.id};
    info.working = thread.busy;
    if (thread.attention == ThreadAttention::Approval) info.attention = Alert::NeedsApproval;
    if (thread.attention == ThreadAttention::Question) info.attention = Alert::NeedsAnswer;
    info.updated = thread.updated;
  } else if (const auto* b = std::get_if<row::Pinned>(&r)) {
    if (b->index >= layout.bookmarks.size()) return std::nullopt;
    const Bookmark& pin = layout.bookmarks[b->index];
    info.title = pin.title;
    info.key = pin.key;
    info.thread = HistoryThread{pin.key.thread, pin.title, pin.key.backend};
  } else {
    return std::nullopt;
  }
  if (std::all_of(info.title.begin(), info.title.end(), [](unsigned char c) { return std::isspace(c); })) {
    info.title = "Untitled thread";
  }
  if (info.key) {
    info.bookmarked = layout.pinned(*info.key);
    info.label = labels.color(p.target, info.key);
  }
  return info;
}

std::string RowInfo::description() const {
  std::string out = title;
  const std::string_view sep = " \u00b7 ";
  if (label) out.append(sep).append(label_name(*label)).append(" label");
  if (selected) out.append(sep).append("selected");
  if (attention) {
    out.append(sep).append(alert_text(*attention));
  } else if (working) {
    out.append(sep).append("Working");
  }
  return out;
}

std::string RowInfo::bookmark_tooltip() const {
  std::string label_text = bookmarked ? "Remove thread bookmark" : "Bookmark thread";
  return selected ? label_text + " (Ctrl+Alt+B)" : label_text;
}

std::string RowInfo::close_tooltip() const { return selected ? "Close thread (Ctrl+W)" : "Close thread"; }

std::optional<std::size_t> next_thread_row(const std::vector<Row>& rows, std::size_t current, int step) {
  const auto n = static_cast<long long>(rows.size());
  if (n == 0) return std::nullopt;
  long long at = static_cast<long long>(std::min<std::size_t>(current, rows.size() - 1));
  for (long long tries = 0; tries < n; ++tries) {
    at = ((at + step) % n + n) % n;
    if (!std::holds_alternative<row::Header>(rows[static_cast<std::size_t>(at)])) {
      return static_cast<std::size_t>(at);
    }
  }
  return std::nullopt;
}

float thread_menu_y(float list_top, float scroll_offset, std::size_t row, float visible_height) {
  const float y = list_top + scroll_offset + static_cast<float>(row + 1) * kRowHeight;
  return std::clamp(y, list_top, list_top + std::max(visible_height, 0.0F));
}

void Workspace::refresh_history() {
  Tab* t = tab(active_tab);
  if (!t || t->attach_error) return;
  if (t->surface) t->surface->request_history();
  Project& p = project_of(*t);
  p.history_request = t->id;
  p.history_loading = true;
  p.history_error.reset();
}

void Workspace::toggle_sidebar() {
  sidebar_cursor.reset();
  prefix_at.reset();
  close_peek();
  if (animations_off) {
    sidebar_motion.reset();
  } else {
    // The slide starts from wherever the previous one has got to.
    const Instant now = clock();
    sidebar_motion = SidebarMotion{now, sidebar_slide(sidebar_open, sidebar_motion, now).fraction};
  }
  sidebar_open = !sidebar_open;
  switcher_open = false;
  if (sidebar_open) refresh_history();
  if (!compact) {
    if (const Project* p = active_project()) {
      const Target target = p->target;
      std::erase_if(open_sidebars, [&](const Target& t) { return same_target(t, target); });
      if (sidebar_open) open_sidebars.push_back(target);
      persist();
    }
  }
  redraw_ = true;
}

void Workspace::open_thread_row(std::uint64_t id) {
  if (const Tab* t = tab(id)) {
    if (!t->attach_error && t->view && t->saved && is_unread(t->saved->completion) &&
        t->view->pending == PendingInteraction::None) {
      ++follow_end_requests;
    }
    select_thread(id);
    persist();
    redraw_ = true;
  }
  close_peek();
  if (sidebar_open && compact) toggle_sidebar();
}

void Workspace::open_history_thread(std::uint64_t pid, const HistoryThread& thread) {
  const Project* active = active_project();
  if (!active || active->id != pid) return;
  for (const Tab& t : tabs) {
    if (t.project == pid && t.saved && t.saved->thread == thread.id && t.saved->backend == thread.backend) {
      open_thread_row(t.id);
      return;
    }
  }
  std::optional<SavedTab> record = take_draft(drafts, *active, thread.backend, thread.id);
  if (!record) {
    record = SavedTab{};
    record->thread = thread.id;
    record->backend = thread.backend;
    if (const auto* ssh = std::get_if<target::Ssh>(&active->target)) record->host = ssh->address;
  }
  add(pid, std::move(record));
  persist();
  close_peek();
  if (sidebar_open && compact) toggle_sidebar();
}

// --- panes ----------------------------------------------------------------------

void Workspace::split_pane(Split direction) {
  const Tab* t = tab(active_tab);
  if (!t || !project(t->project)) return;
  const std::uint64_t target = t->id;
  Project& p = project_of(*t);
  if (close_peek()) redraw_ = true;
  if (sidebar_open && compact) toggle_sidebar();
  p.zoomed = false;
  p.layout.split(target, next_id, direction);
  add(p.id, std::nullopt);
}

void Workspace::zoom_pane() {
  for (Project& p : projects) {
    if (p.focused_tab == active_tab && !p.layout.is_leaf()) {
      p.zoomed = !p.zoomed;
      pane_resize.reset();
      redraw_ = true;
      return;
    }
  }
}

void Workspace::focus_pane(std::string_view direction, float area_width, float area_height) {
  for (Project& p : projects) {
    if (p.focused_tab != active_tab || p.layout.is_leaf()) continue;
    std::vector<bool> path;
    std::vector<PlacedPane> panes;
    std::vector<PlacedDivider> dividers;
    p.layout.place(Rect{0, 0, area_width, area_height}, path, panes, dividers);
    auto next = pane_neighbor(panes, active_tab, direction);
    if (next && tab(*next)) {
      select_thread(*next);
      persist();
      redraw_ = true;
    }
    return;
  }
}

void Workspace::begin_resize(PaneResize drag) {
  pane_resize = std::move(drag);
  redraw_ = true;
}

void Workspace::drag_resize(float x, float y, float area_width, float area_height) {
  if (!pane_resize) return;
  for (Project& p : projects) {
    if (p.focused_tab == active_tab && tab(active_tab)) {
      p.layout.resize(pane_resize->path, x - pane_resize->grab_x, y - pane_resize->grab_y, area_width, area_height);
      redraw_ = true;
      return;
    }
  }
}

void Workspace::end_resize(float x, float y, float area_width, float area_height) {
  if (pane_resize) {
    drag_resize(x, y, area_width, area_height);
    pane_resize.reset();
  }
  persist();
  redraw_ = true;
}

Rect Workspace::pane_area(float window_width, float window_height) const {
  const float sidebar = (sidebar_open && !compact) ? std::clamp(0.23F * window_width, 218.0F, 274.0F) : 0.0F;
  return Rect{sidebar, 48, std::max(window_width - sidebar, 0.0F), std::max(window_height - 48, 0.0F)};
}

// --- frame upkeep ---------------------------------------------------------------

void Workspace::window_resized(float width, float height) {
  window_width = width;
  window_height = height;
  const bool now_compact = width < kCompactWidth;
  if (now_compact == compact) return;
  compact = now_compact;
  const Project* p = active_project();
  sidebar_open = !compact && p && std::any_of(open_sidebars.begin(), open_sidebars.end(), [&](const Target& t) {
                   return same_target(t, p->target);
                 });
  sidebar_cursor.reset();
  prefix_at.reset();
  sidebar_motion.reset();
  close_peek();
  if (sidebar_open) refresh_history();
  redraw_ = true;
}

void Workspace::mark_read(bool window_active, bool at_end) {
  Tab* t = tab(active_tab);
  if (!window_active || switcher_open || peek.shown || (compact && sidebar_open) || !t || t->attach_error) return;
  if (!t->saved || !t->view || t->view->mode != 2 || t->view->picker_open || !at_end) return;
  if (const auto* unread = std::get_if<completion::Unread>(&t->saved->completion)) {
    t->saved->completion = completion::Seen{unread->marker};
    persist();
    redraw_ = true;
  }
}

void Workspace::drop_paths(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    std::error_code ec;
    if (!std::filesystem::is_directory(path, ec)) continue;
    std::filesystem::path folder = std::filesystem::canonical(path, ec);
    if (ec) folder = path;
    open_project(target::Local{folder.string()});
  }
}

std::optional<std::filesystem::path> Workspace::pick_start(path_picker::PickKind kind) const {
  const Tab* active = tab(active_tab);
  const Project* p = active ? project(active->project) : nullptr;
  const auto* local = p ? std::get_if<target::Local>(&p->target) : nullptr;
  if (!local) return std::nullopt;
  const std::filesystem::path folder = std::filesystem::path(local->path).lexically_normal();
  if (kind != path_picker::PickKind::Folders) return folder;
  const std::filesystem::path parent = folder.parent_path();
  if (parent.empty() || parent == folder) return std::nullopt;
  return parent;
}

void Workspace::open_folders(const std::vector<std::filesystem::path>& chosen) {
  for (const std::filesystem::path& path : chosen) {
    std::error_code ec;
    std::filesystem::path folder = std::filesystem::canonical(path, ec);
    if (ec) folder = path;
    open_project(target::Local{folder.string()});
  }
}

// --- keys -----------------------------------------------------------------------

std::optional<ShortcutAction> Workspace::navigation(const KeyPress& key, std::chrono::steady_clock::time_point now) {
  const auto armed = prefix_at;
  prefix_at.reset();
  const bool live = armed && now - *armed < std::chrono::duration<double>(kPrefixSeconds);
  if (live) redraw_ = true;
  NavigationState state;
  state.prefix_live = live;
  state.drag_or_peek = pane_resize.has_value() || peek.shown || peek_timer != 0;
  state.switcher_open = switcher_open;
  state.compact_sidebar = compact && sidebar_open;
  state.composer_available = editor() != nullptr;
  auto action = navigation_action(key, state);
  if (!action) return std::nullopt;
  const Tab* active = tab(active_tab);
  const Rect area = pane_area(window_width, window_height);
  switch (action->shortcut) {
    case Shortcut::StopDragOrPeek:
      if (pane_resize) {
        pane_resize.reset();
      } else {
        slide_peek_out();
      }
      redraw_ = true;
      break;
    case Shortcut::ToggleSidebar:
    case Shortcut::SidebarFocusNext:
      toggle_sidebar();
      break;
    case Shortcut::NewTab:
      if (!live) hide_compact_sidebar();
      new_tab();
      break;
    case Shortcut::Adjacent: adjacent(action->arg); break;
    case Shortcut::ArmPrefix:
      prefix_at = now;
      redraw_ = true;
      break;
    case Shortcut::FocusPane:
      hide_compact_sidebar();
      focus_pane(action->direction, area.w, area.h);
      break;
    case Shortcut::ZoomPane:
      hide_compact_sidebar();
      zoom_pane();
      break;
    case Shortcut::SplitPane: split_pane(action->arg == 0 ? Split::Right : Split::Down); break;
    case Shortcut::ToggleProjectBookmark:
      if (active) toggle_bookmark(active->project);
      break;
    case Shortcut::ToggleThreadBookmark: toggle_active_thread_bookmark(); break;
    case Shortcut::CloseTab:
      remove(active_tab);
      redraw_ = true;
      break;
    case Shortcut::CloseProject:
      if (active) close_project(active->project);
      break;
    case Shortcut::NextAlert:
      if (auto next = alert_target(std::nullopt)) open_thread_row(next->first);
      break;
    case Shortcut::ActivateProject:
      if (action->arg < 0 && !projects.empty()) {
        activate_project(projects.back().id);
      } else if (action->arg >= 0 && static_cast<std::size_t>(action->arg) < projects.size()) {
        activate_project(projects[static_cast<std::size_t>(action->arg)].id);
      }
      break;
    case Shortcut::MoveProject: move_active_project(action->arg); break;
    case Shortcut::AdjacentThread: adjacent_thread(action->arg); break;
    case Shortcut::MoveThread: move_active_thread(action->arg); break;
    case Shortcut::DropPrefix:
    case Shortcut::OpenPalette:
    case Shortcut::OpenSwitcher:
    case Shortcut::CompactThreadKey:
    case Shortcut::CycleFocus:
      break;  // the view's own: palette input, switcher, focus and the sidebar list
  }
  return action;
}

bool Workspace::forward_key(const KeyPress& key) {
  auto translated = translate_key(key, KeyKind::Press);
  if (!translated || !forwards_as_key(key, *translated)) return false;
  send(tab_input::Key{*translated});
  return true;
}

void Workspace::forward_key_up(const KeyPress& key) {
  if (switcher_open || (compact && sidebar_open)) return;
  if (auto translated = translate_key(key, KeyKind::Release)) send(tab_input::Key{*translated});
}

void Workspace::prefix_timer_fired(std::chrono::steady_clock::time_point armed) {
  if (prefix_at == armed) {
    prefix_at.reset();
    redraw_ = true;
  }
}

void Workspace::hide_compact_sidebar() {
  close_peek();
  if (sidebar_open && compact) toggle_sidebar();
}

bool Workspace::close_peek() {
  const bool was = peek.shown;
  peek = Peek{};
  peek_zone.reset();
  peek_timer = 0;
  return was;
}

bool Workspace::peek_allowed() const {
  if (sidebar_open || sidebar_motion || tab_menu_open || prefix_at || switcher_open || !window_active) return false;
  const Tab* t = tab(active_tab);
  return t && t->view && t->view->mode == 2 && !t->view->panel && !t->view->picker_open;
}

std::optional<PeekDelay> Workspace::peek_hover(PeekZone zone, bool hovered) {
  using std::chrono::milliseconds;
  const Instant now = clock();
  if (hovered) {
    if (!peek_allowed()) return std::nullopt;
    peek_zone = zone;
    peek_timer = 0;
    if (peek.shown) return std::nullopt;
    if (peek.progress(now) > 0) {
      peek.transition(true, now, animations_off);  // still sliding out: back at once
      redraw_ = true;
      return std::nullopt;
    }
    peek_timer = ++peek_timers_;
    peek_timer_shows = true;
    return PeekDelay{peek_timer, milliseconds(zone == PeekZone::Handle ? 45 : 105)};
  }
  if (peek_zone != zone) return std::nullopt;
  peek_zone.reset();
  peek_timer = 0;
  if (!peek.shown) return std::nullopt;
  peek_timer = ++peek_timers_;
  peek_timer_shows = false;
  return PeekDelay{peek_timer, milliseconds(65)};
}

void Workspace::peek_timer_fired(std::uint64_t timer) {
  if (timer == 0 || timer != peek_timer) return;  // cancelled or replaced meanwhile
  peek_timer = 0;
  if (peek_timer_shows) {
    if (peek_allowed()) {
      peek.transition(true, clock(), animations_off);
      refresh_history();
      redraw_ = true;
    } else if (close_peek()) {
      redraw_ = true;
    }
  } else if (!tab_menu_open) {
    slide_peek_out();
  }
}

void Workspace::peek_handle_clicked() {
  peek_timer = 0;
  peek.transition(true, clock(), animations_off);
  refresh_history();
  redraw_ = true;
}

void Workspace::slide_peek_out() {
  peek_timer = 0;
  if (peek.shown) {
    peek.transition(false, clock(), animations_off);
    redraw_ = true;
  }
}

Slide Workspace::sidebar_frame() {
  const Slide slide = sidebar_slide(sidebar_open, sidebar_motion, clock());
  if (!slide.running) sidebar_motion.reset();
  return slide;
}

void Workspace::move_active_project(int step) {
  if (const Project* active = active_project()) move_project_by(active->id, step);
}

void Workspace::move_project_by(std::uint64_t pid, int step) {
  auto it = std::find_if(projects.begin(), projects.end(), [&](const Project& p) { return p.id == pid; });
  if (it == projects.end()) return;
  const auto i = static_cast<long long>(it - projects.begin());
  const auto n = static_cast<long long>(projects.size());
  const auto target = static_cast<std::size_t>(((i + step) % n + n) % n);
  if (reorder(projects, pid, projects[target].id)) {
    persist();
    redraw_ = true;
  }
}

void Workspace::move_thread(std::uint64_t pid, const ThreadKey& moved, const ThreadKey& onto) {
  const Project* active = active_project();
  if (!active || active->id != pid || moved == onto) return;
  SidebarLayout layout = sidebar_layout(active->target);
  std::optional<std::string> title;
  std::vector<ThreadKey> order;
  for (const Row& r : rows(*active)) {
    auto key = row_key(*active, r);
    if (!key) continue;
    if (*key == moved && !title) {
      if (const auto* t = std::get_if<row::Tab>(&r)) {
        title = tab(t->tab)->title();
      } else if (const auto* h = std::get_if<row::History>(&r)) {
        title = active->history[h->index].title;
      } else if (const auto* b = std::get_if<row::Pinned>(&r)) {
        title = layout.bookmarks[b->index].title;
      }
    }
    if (!layout.pinned(*key)) order.push_back(*key);
  }
  if (!title) return;
  if (layout.move_to(Bookmark{moved, *title}, onto, order)) store_layout_or_warn(active->target, std::move(layout));
}

void Workspace::move_active_thread(int offset) {
  const Project* active = active_project();
  if (!active) return;
  const auto order = ordered_open_threads(active->id);
  auto at = std::find(order.begin(), order.end(), active_tab);
  if (at == order.end()) return;
  const long long target = (at - order.begin()) + offset;
  if (target < 0 || target >= static_cast<long long>(order.size())) return;
  auto from = tab(active_tab)->key();
  auto to = tab(order[static_cast<std::size_t>(target)])->key();
  if (from && to) move_thread(active->id, *from, *to);
}

void Workspace::toggle_active_thread_bookmark() {
  const Tab* t = tab(active_tab);
  if (!t || !t->key()) return;
  const Project& p = *project(t->project);
  SidebarLayout layout = sidebar_layout(p.target);
  layout.toggle(Bookmark{*t->key(), t->title()});
  store_layout_or_warn(p.target, std::move(layout));
}

void Workspace::store_layout_or_warn(const Target& target, SidebarLayout layout) {
  try {
    save_sidebar_layout(target, std::move(layout));
    sidebar_cursor.reset();
  } catch (const std::exception& e) {
    if (prompts) {
      prompts->warn("Could not save thread layout", e.what());
    } else {
      err_ << "Could not save thread layout: " << e.what() << "\n";
    }
  }
  redraw_ = true;
}

// --- thread operations ------------------------------------------------------

std::vector<std::string> open_in_command(std::string_view application, const std::string& folder) {
  if (application == "Terminal") return {"x-terminal-emulator"};
  return {"xdg-open", folder};
}

namespace {

bool matches_saved(const SavedTab& saved, const Target& target, const ThreadKey& key) {
  if (saved.thread != key.thread || saved.backend != key.backend) return false;
  if (const auto* ssh = std::get_if<target::Ssh>(&target)) return saved.host && *saved.host == ssh->address;
  return !saved.host && saved.folder && same_path(*saved.folder, std::get<target::Local>(target).path);
}

bool idle(const Tab& t) {
  return t.view && !t.view->working && !t.view->activity && t.view->queued == 0 && !t.view->queue_pause_pending;
}

}  // namespace

Project* Workspace::project_by_target(const Target& target) {
  for (Project& p : projects) {
    if (same_target(p.target, target)) return &p;
  }
  return nullptr;
}

void Workspace::action_error(const std::string& text) {
  if (prompts) {
    prompts->warn("Could not update thread", text);
  } else {
    err_ << "Could not update thread: " << text << "\n";
  }
}

void Workspace::thread_operation(std::uint64_t pid, const Bookmark& thread, ThreadOperation operation) {
  const Project* p = project(pid);
  if (!p) return;
  const ThreadKey& key = thread.key;
  const Tab* open = nullptr;
  for (const Tab& t : tabs) {
    if (t.project == pid && t.saved && t.saved->thread == key.thread && t.saved->backend == key.backend) {
      open = &t;
      break;
    }
  }
  const bool takes_away = std::holds_alternative<thread_op::Archive>(operation) ||
                          std::holds_alternative<thread_op::Delete>(operation) ||
                          std::holds_alternative<thread_op::Move>(operation);
  if (std::holds_alternative<thread_op::Rename>(operation) && key.backend == "pi" && !open) {
    action_error("Open the Pi thread before renaming it.");
    return;
  }
  if (takes_away) {
    for (const Tab& t : tabs) {
      if (t.project == pid && t.key() == key && !idle(t)) {
        action_error("Wait for the turn and queued messages to finish first.");
        return;
      }
    }
  }
  if (std::holds_alternative<thread_op::Archive>(operation)) {
    const bool open_draft = open && open->saved && has_draft(*open->saved);
    const bool kept_draft = std::any_of(drafts.begin(), drafts.end(), [&](const SavedTab& d) {
      return matches_saved(d, p->target, key) && has_draft(d);
    });
    if (open_draft || kept_draft) {
      action_error("Send or clear the draft before archiving this thread.");
      return;
    }
  }
  const Tab* carrier = open;
  if (!carrier) {
    for (const Tab& t : tabs) {
      if (t.project == pid && t.view && t.view->backend == key.backend) {
        carrier = &t;
        break;
      }
    }
  }
  if (!carrier || !carrier->surface) {
    action_error("Open a thread on this backend and try again.");
    return;
  }
  const std::pair<std::uint64_t, ThreadKey> busy{pid, key};
  if (std::find(busy_threads.begin(), busy_threads.end(), busy) != busy_threads.end()) return;
  busy_threads.push_back(busy);
  redraw_ = true;
  std::weak_ptr<bool> alive = alive_;
  const Target target = p->target;
  ThreadRequest request{operation, key.backend, key.thread, thread.title};
  carrier->surface->perform(std::move(request), [this, alive, pid, target, thread, operation](ThreadOutcome outcome) {
    if (alive.expired()) return;
    apply_outcome(pid, target, thread, operation, std::move(outcome));
  });
}

void Workspace::apply_outcome(std::uint64_t pid, Target target, Bookmark thread, ThreadOperation operation,
                              ThreadOutcome outcome) {
  const ThreadKey key = thread.key;
  std::erase(busy_threads, std::make_pair(pid, key));
  redraw_ = true;
  if (const auto* error = std::get_if<std::string>(&outcome)) {
    action_error(*error);
  } else if (const auto* renamed = std::get_if<thread_outcome::Renamed>(&outcome)) {
    if (Project* p = project_by_target(target)) {
      for (Tab& t : tabs) {
        if (t.project == p->id && t.key() == key && t.surface) {
          t.surface->send(tab_input::ThreadRenamed{key.thread, key.backend, renamed->title});
        }
      }
      for (HistoryThread& h : p->history) {
        if (h.id == key.thread && h.backend == key.backend) {
          h.title = renamed->title;
          break;
        }
      }
    }
    SidebarLayout layout = sidebar_layout(target);
    const SidebarLayout before = layout;
    for (auto* list : {&layout.bookmarks, &layout.removed}) {
      for (Bookmark& b : *list) {
        if (b.key == key) b.title = renamed->title;
      }
    }
    if (!(layout == before)) {
      try {
        save_sidebar_layout(target, std::move(layout));
        sidebar_cursor.reset();
      } catch (const std::exception& e) {
        action_error(e.what());
      }
    }
  } else if (const auto* forked = std::get_if<thread_outcome::Forked>(&outcome)) {
    if (const Project* p = project_by_target(target)) open_history_thread(p->id, forked->thread);
  } else {
    std::optional<Target> destination;
    if (const auto* move = std::get_if<thread_op::Move>(&operation)) destination = target::Local{move->destination};
    detach_saved_thread(target, key);
    for (auto* list : {&closed, &drafts}) {
      for (auto it = list->begin(); it != list->end();) {
        if (!matches_saved(*it, target, key)) {
          ++it;
        } else if (destination) {
          it->folder = std::get<target::Local>(*destination).path;
          ++it;
        } else {
          it = list->erase(it);
        }
      }
    }
    try {
      retire_sidebar_thread(target, thread, false, destination);
    } catch (const std::exception& e) {
      action_error(e.what());
    }
    try {
      labels.retire(state_dir.parent_path(), target, key, destination);
    } catch (const std::exception& e) {
      action_error(e.what());
    }
    if (destination) refresh_project(*destination);
  }
  refresh_project(target);
  persist();
}

void Workspace::retire_sidebar_thread(const Target& target, const Bookmark& thread, bool list_removal,
                                      const std::optional<Target>& destination) {
  auto strip = [&](SidebarLayout& l) {
    std::erase_if(l.bookmarks, [&](const Bookmark& b) { return b.key == thread.key; });
    std::erase_if(l.order, [&](const ThreadKey& k) { return k == thread.key; });
    std::erase_if(l.removed, [&](const Bookmark& b) { return b.key == thread.key; });
  };
  // Each changed layout is stored; an unchanged one is left alone.
  SidebarLayout source = sidebar_layout(target);
  const bool pinned = source.pinned(thread.key);
  const SidebarLayout before = source;
  strip(source);
  if (list_removal) source.removed.push_back(thread);
  if (!(source == before)) {
    save_sidebar_layout(target, std::move(source));
    sidebar_cursor.reset();
  }
  if (destination) {
    SidebarLayout dest = sidebar_layout(*destination);
    const SidebarLayout dest_before = dest;
    strip(dest);
    if (pinned) dest.bookmarks.push_back(thread);
    if (!(dest == dest_before)) {
      save_sidebar_layout(*destination, std::move(dest));
      sidebar_cursor.reset();
    }
  }
}

void Workspace::detach_saved_thread(const Target& target, const ThreadKey& key) {
  Project* p = project_by_target(target);
  if (!p) return;
  std::erase_if(p->history, [&](const HistoryThread& h) { return h.id == key.thread && h.backend == key.backend; });
  sidebar_cursor.reset();
  const std::uint64_t pid = p->id;
  std::vector<std::uint64_t> ids;
  std::size_t in_project = 0;
  for (const Tab& t : tabs) {
    if (t.project != pid) continue;
    ++in_project;
    if (t.key() == key) ids.push_back(t.id);
  }
  if (ids.empty()) return;
  if (ids.size() == in_project) {
    const Project* before = active_project();
    const std::uint64_t previous = (before && before->id != pid) ? active_tab : 0;
    add(pid, std::nullopt);
    if (previous != 0) select_thread(previous);
  }
  for (std::uint64_t id : ids) remove(id);
}

void Workspace::refresh_project(const Target& target) {
  Project* p = project_by_target(target);
  if (!p) return;
  Tab* t = tab(p->focused_tab);
  if (!t || t->attach_error) return;
  p->history_request = t->id;
  p->history_loading = true;
  p->history_error.reset();
  if (t->surface) t->surface->request_history();
}

void Workspace::remove_from_list(std::uint64_t pid, const Bookmark& thread) {
  const Project* p = project(pid);
  if (!p) return;
  if (std::find(busy_threads.begin(), busy_threads.end(), std::make_pair(pid, thread.key)) != busy_threads.end()) {
    return;
  }
  const Target target = p->target;
  try {
    retire_sidebar_thread(target, thread, true, std::nullopt);
  } catch (const std::exception& e) {
    action_error(e.what());
    return;
  }
  detach_saved_thread(target, thread.key);
  persist();
  redraw_ = true;
}

void Workspace::move_to_folder(std::uint64_t pid, const Bookmark& thread, const std::string& folder) {
  std::error_code ec;
  std::filesystem::path chosen = std::filesystem::canonical(folder, ec);
  if (ec) chosen = folder;
  const std::string text = chosen.string();
  if (!kelvo_base::is_valid_utf8(text) || !chosen.is_absolute() || !std::filesystem::is_directory(chosen, ec)) {
    action_error("Choose a valid project folder.");
    return;
  }
  const Project* p = project(pid);
  const auto* local = p ? std::get_if<target::Local>(&p->target) : nullptr;
  if (!local || same_path(local->path, text)) {
    action_error("Choose a different local project.");
    return;
  }
  thread_operation(pid, thread, thread_op::Move{text});
}

void Workspace::chose_thread_destination(std::uint64_t pid, const Bookmark& thread,
                                         const std::vector<std::string>& folders) {
  if (folders.size() != 1) {
    action_error("Choose one destination folder.");
    return;
  }
  move_to_folder(pid, thread, folders[0]);
}

void Workspace::choose_label(std::uint64_t pid, const std::optional<ThreadKey>& thread, Label label) {
  const Project* p = project(pid);
  if (!p) return;
  const auto current = labels.color(p->target, thread);
  const std::optional<Label> next = current == label ? std::nullopt : std::optional<Label>(label);
  try {
    labels.set(state_dir.parent_path(), p->target, thread, next);
  } catch (const std::exception& e) {
    if (prompts) {
      prompts->warn("Could not save color label", e.what());
    } else {
      err_ << "Could not save color label: " << e.what() << "\n";
    }
  }
  redraw_ = true;
}

std::optional<std::pair<std::uint64_t, Alert>> Workspace::alert_target(std::optional<std::uint64_t> pid) const {
  return next_alert(tabs, active_tab, pid);
}

}  // namespace kelvo_desktop::model
