/*
 * Turns what the tab sessions publish into window state. Views, history results and ended
 * attachments arrive with a tab id, are compared with what the workspace holds, and set redraw_
 * when something on show changes. add attaches a session and selects its tab; remove chooses a
 * successor and keeps an unsent draft in drafts, from which apply_view can hand it to a later tab
 * on the same thread. Tabs and projects live in vectors, so a pointer from tab() or project() must
 * not be used after an insertion or removal there.
 */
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

namespace {

// The cut at the newline comes before the trimming, so text that begins with a newline gives an
// empty string and Tab::title falls back to the view's title.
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

}  // namespace

// --- Tab --------------------------------------------------------------------

std::string Tab::title() const {
  if (attach_error) return "Connection failed";
  if (!view) return "Opening thread\u2026";
  // A placeholder title gives way to the first message, or before one to the draft, so it can
  // change with each keystroke; apply_view compares titles to catch this.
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
  // Tuples compare left to right with false before true. With current tab 5, an approval in 4 and
  // unread replies in 3 and 7 rank as 4, 7, 3: the approval wins on the second field, and 7 beats
  // 3 on the third because it lies after 5.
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
      // A record without a folder never matches a local project, which is why remove fills in the
      // folder before it stores a draft.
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
  // The index j is not corrected after the erase, so the project lands at the target's old index
  // in both directions: in A B C D, A onto C gives B C A D, and D onto B gives A D B C.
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
  // Filled before any tab is added, since select_thread reads open_sidebars and apply_view reads
  // hosts and drafts.
  hosts = std::move(session.hosts);
  open_sidebars = std::move(session.open_sidebars);
  closed = std::move(session.closed);
  drafts = std::move(session.drafts);

  // A "resume" argument opens one tab without a record on the launch target and leaves the saved
  // tabs and panes aside.
  if (std::find(args.begin(), args.end(), "resume") != args.end()) {
    add(project_for(launch_target), std::nullopt);
  } else if (!session.tabs.empty()) {
    // restored[i] is the tab made from session.tabs[i]; the pane trees and session.active refer to
    // tabs by that index.
    std::vector<std::uint64_t> restored;
    std::vector<std::uint64_t> noted;
    for (SavedTab& record : session.tabs) {
      const bool selected = record.selected;
      const std::uint64_t pid = project_for(saved_tab_target(record, launch_target));
      const std::uint64_t id = add(pid, std::move(record));
      restored.push_back(id);
      if (selected) noted.push_back(id);
    }
    // add selects each tab it makes, which leaves a project focused on its last restored tab; this
    // pass puts the focus back on the tab saved as selected.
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
        // Drops leaves from another project and second uses of a tab, so a tab fills at most one
        // pane.
        if (tab(id)->project != pid || !used.insert(id).second) return std::nullopt;
        return id;
      });
      Project& p = *project(pid);
      // The tree is taken only if it still splits and holds the focused tab; otherwise focused_tab
      // would have no pane in the layout.
      if (mapped && !mapped->is_leaf() && mapped->contains(p.focused_tab)) p.layout = std::move(*mapped);
    }
    // Clamped to the last tab: an active index of 9 with 3 tabs selects index 2. restored is not
    // empty here, so the subtraction cannot wrap.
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
  // The tab must be in tabs before select_thread, which looks it up by id; for an unknown id that
  // would set active_tab and focus no pane.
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

bool Workspace::carry_out_copy(std::uint64_t id,
                               const std::function<std::optional<std::string>(const std::string&)>& write) {
  Tab* t = tab(id);
  if (!t || !t->view || !t->view->copy_request || t->view->copy_request->first <= t->copy_answered) return false;
  const auto& [request, text] = *t->view->copy_request;
  // Marked before write runs, so a repeated view with the same request, or a failed copy, is not
  // carried out again.
  t->copy_answered = request;
  send_to(id, tab_input::CopyFinished{request, write(text)});
  return true;
}

bool Workspace::is_visible(const Tab& t) const {
  if (t.id == active_tab) return true;
  for (const Project& p : projects) {
    // The active tab's project is the one whose focused_tab it is; its other panes count as
    // visible unless it is zoomed.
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
  // A stored draft is taken only into an empty composer, so it cannot overwrite text already
  // there.
  if (changed && !drafts.empty() && s->composer.empty() && s->attachments.empty()) {
    if (auto record = take_draft(drafts, p, s->backend, s->thread_id)) {
      t->saved = std::move(record);
      t->restored_draft = true;
    }
  }
  if (t->restored_draft && t->saved) {
    if (s->thread_id == t->saved->thread && s->composer.empty() && changed) {
      // Sent only on the view that opens the thread. The flag stays set meanwhile, so a view that
      // is not busy is recorded with the saved draft although its composer is empty; the next view
      // of the thread clears the flag, and the composer is what gets saved from then on.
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
  // The read state carries over only within the same thread and backend; another thread starts
  // from an empty Completion.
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
  // Also decides whether persist runs: a view that alters no saved field writes nothing, unless it
  // added a host.
  const bool replace = !(t->saved && *t->saved == r) || hosts_grew;

  // Taken before saved and view are replaced, since title and tab_alert are computed from them.
  const std::string old_title = t->title();
  const bool old_working = prev && prev->working;
  const auto old_alert = tab_alert(*t);
  if (replace) t->saved = std::move(r);
  // A preview of the effort page ends with the page.
  if (!s->palette || s->palette->page != "effort") {
    t->effort_choice.reset();
    t->effort_models_focus = false;
    t->effort_dragging = false;
  }
  t->view = std::move(s);
  if (changed) {
    const Project* active = active_project();
    if (active && active->id == p.id) sidebar_cursor.reset();
  }
  if (replace) persist();
  // A hidden tab asks for a redraw only when its title, working state or alert changes.
  const bool redraw = is_visible(*t) || t->title() != old_title || t->view->working != old_working ||
                      tab_alert(*t) != old_alert;
  redraw_ = redraw_ || redraw;
  return redraw;
}

bool Workspace::apply_history(std::uint64_t id, const HistoryValue& value) {
  Project* p = nullptr;
  for (Project& candidate : projects) {
    // Only the tab the project is waiting on may fill its history; results from other tabs are
    // ignored.
    if (candidate.history_request == id) {
      p = &candidate;
      break;
    }
  }
  if (!p) return false;
  const Project* active = active_project();
  const bool is_active = active && active->id == p->id;
  // The cursor is a row index, so the thread under it is remembered by key: if a new list puts one
  // more thread above row 3, the cursor moves to 4.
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
  // The ended session can deliver no more history, so a load waiting on it must stop here.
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
  // A tab already erased, as when remove calls this for the active tab, gives old project 0 and so
  // restores the sidebar state too.
  if (new_project != old_project || old_project == 0) {
    sidebar_motion.reset();
    const Project* p = now ? project(new_project) : nullptr;
    sidebar_open = !compact && p &&
                   std::any_of(open_sidebars.begin(), open_sidebars.end(),
                               [&](const Target& t) { return same_target(t, p->target); });
  }
  if (now) {
    Project& p = project_of(*now);
    // Keeps focused_tab in the layout and equal to active_tab for the active project; is_visible
    // depends on it.
    p.layout.replace(p.focused_tab, id);
    p.focused_tab = id;
  }
  if (id == old || !now) return;
  // An idle tab with an empty transcript offers the recent threads, so it needs the history even
  // with the sidebar closed.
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
  // The project's last tab takes the project with it.
  if (order.empty() || at == order.end() || order.size() == 1) {
    detach_project(pid);
    return;
  }
  // The next tab, or the one before when it is last: in 4, 6, 7, removing 6 gives 7 and removing 7
  // gives 6.
  const std::uint64_t neighbour = (at + 1 != order.end()) ? *(at + 1) : *(at - 1);
  sidebar_cursor.reset();
  Project& p = project_of(*found);
  auto [removed, sibling] = p.layout.remove(id);
  if (removed) p.zoomed = false;
  const std::uint64_t successor = (removed && sibling) ? *sibling : neighbour;

  auto it = std::find_if(tabs.begin(), tabs.end(), [&](const Tab& t) { return t.id == id; });
  // gone keeps the surface alive until this function returns; after the erase, found no longer
  // points at this tab.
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
    // A project in the background must also get a new focused tab, or its layout could name a tab
    // that is gone.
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
  // Added before the old tab is removed, because removing a project's only tab would detach the
  // project. pid and saved are copies because add can reallocate tabs. The new tab carries the
  // same record, so remove does not store its draft a second time.
  add(pid, std::move(saved));
  remove(id);
}

void Workspace::window_closed() {
  // No persist follows: a snapshot taken now would hold no tabs.
  tabs.clear();  // each surface goes with its tab, ending its session
}

void Workspace::new_tab() {
  const Tab* t = tab(active_tab);
  if (!t || !project(t->project)) return;
  switcher_open = false;
  add(t->project, std::nullopt);
}

}  // namespace kelvo_desktop::model
