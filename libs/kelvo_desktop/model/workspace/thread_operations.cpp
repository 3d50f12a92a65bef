// Thread operations from the sidebar and the menus: archive, delete, move,
// labels and what their outcome changes.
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

// --- thread operations ------------------------------------------------------

std::vector<std::string> open_in_command(std::string_view application, const std::string& folder) {
  if (application == "Terminal") return {"x-terminal-emulator"};
  return {"xdg-open", folder};
}

namespace {

// Tells whether a stored record is this thread on this target. SSH records are matched by host,
// local ones by folder, and a local match requires that no host is set. A record with neither host
// nor folder matches nothing.
bool matches_saved(const SavedTab& saved, const Target& target, const ThreadKey& key) {
  if (saved.thread != key.thread || saved.backend != key.backend) return false;
  if (const auto* ssh = std::get_if<target::Ssh>(&target)) return saved.host && *saved.host == ssh->address;
  return !saved.host && saved.folder && same_path(*saved.folder, std::get<target::Local>(target).path);
}

// A tab without a view does not count as idle, since nothing is known about its turn or queue.
bool idle(const Tab& t) {
  return t.view && !t.view->working && !t.view->activity && t.view->queued == 0 && !t.view->queue_pause_pending;
}

}  // namespace

// The pointer leads into projects and is good only until a project is added or erased. Later steps
// therefore look the project up again by target.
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

// Checks whether the operation is allowed, sends it through a tab's surface and returns. The
// effects on the workspace follow in apply_outcome once the answer arrives.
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
  // Archive, delete and move take the thread away from this project, so they must wait until its
  // tabs are idle. Other operations may run during a turn.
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
    // A draft can also sit in the kept records without an open tab. Both places are checked,
    // because a successful archive erases the matching records together with their text.
    const bool kept_draft = std::any_of(drafts.begin(), drafts.end(), [&](const SavedTab& d) {
      return matches_saved(d, p->target, key) && has_draft(d);
    });
    if (open_draft || kept_draft) {
      action_error("Send or clear the draft before archiving this thread.");
      return;
    }
  }
  // The thread itself need not be open: any tab of the project on the same backend can carry the
  // request. Without one there is no surface to send it through.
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
  // A second operation on a thread that is still waiting for its answer is dropped without a
  // message. apply_outcome removes the entry again.
  if (std::find(busy_threads.begin(), busy_threads.end(), busy) != busy_threads.end()) return;
  busy_threads.push_back(busy);
  redraw_ = true;
  // The answer may arrive after the workspace is gone. The weak pointer is checked before this is
  // used and has expired by then.
  std::weak_ptr<bool> alive = alive_;
  // Copied because the project may be closed or moved within projects before the answer comes,
  // which would leave p dangling.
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
  // Cleared first and for each kind of outcome, errors included, so that the thread can be
  // operated on again.
  std::erase(busy_threads, std::make_pair(pid, key));
  redraw_ = true;
  if (const auto* error = std::get_if<std::string>(&outcome)) {
    action_error(*error);
  } else if (const auto* renamed = std::get_if<thread_outcome::Renamed>(&outcome)) {
    // The project may have been closed meanwhile. The stored layout below is still updated, since
    // it belongs to the target and not to the open project.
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
    // Bookmarks and removed entries carry their own copy of the title, which would otherwise go on
    // showing the old name.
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
    // open_history_thread acts only on the active project, so a fork that finishes after the user
    // has switched away opens no tab.
    if (const Project* p = project_by_target(target)) open_history_thread(p->id, forked->thread);
  } else {
    std::optional<Target> destination;
    // Set only for a move; for the other operations that end here the thread's records are dropped
    // instead of redirected.
    if (const auto* move = std::get_if<thread_op::Move>(&operation)) destination = target::Local{move->destination};
    detach_saved_thread(target, key);
    for (auto* list : {&closed, &drafts}) {
      for (auto it = list->begin(); it != list->end();) {
        if (!matches_saved(*it, target, key)) {
          ++it;
        } else if (destination) {
          // After a move the record stays and points to the new folder, so its draft follows the
          // thread. Without a destination it is erased.
          it->folder = std::get<target::Local>(*destination).path;
          ++it;
        } else {
          it = list->erase(it);
        }
      }
    }
    // Layout and labels are stored in separate attempts, so that a failure in one is reported
    // without keeping the other from being updated.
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
  // Runs for errors as well, so the history is asked for again whatever the outcome was.
  refresh_project(target);
  persist();
}

void Workspace::retire_sidebar_thread(const Target& target, const Bookmark& thread, bool list_removal,
                                      const std::optional<Target>& destination) {
  // Removes each trace of the thread from a layout: pin, position and removed entry. Running it
  // first also keeps the entries added below from becoming duplicates.
  auto strip = [&](SidebarLayout& l) {
    std::erase_if(l.bookmarks, [&](const Bookmark& b) { return b.key == thread.key; });
    std::erase_if(l.order, [&](const ThreadKey& k) { return k == thread.key; });
    std::erase_if(l.removed, [&](const Bookmark& b) { return b.key == thread.key; });
  };
  // Each changed layout is stored; an unchanged one is left alone.
  SidebarLayout source = sidebar_layout(target);
  // Read before strip takes the pin away, because a pinned thread is to be pinned at its
  // destination too.
  const bool pinned = source.pinned(thread.key);
  const SidebarLayout before = source;
  strip(source);
  // Added after the strip, so the thread is listed once and comes last. If it already was the last
  // removed entry and appeared nowhere else, the layout ends up equal and nothing is written.
  if (list_removal) source.removed.push_back(thread);
  if (!(source == before)) {
    save_sidebar_layout(target, std::move(source));
    sidebar_cursor.reset();
  }
  if (destination) {
    // Read only after the source has been saved, since that save replaces thread_layouts. If it
    // throws, the destination is left untouched.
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
  // The ids are collected first because remove changes tabs, which must not happen while the loop
  // walks over it.
  std::vector<std::uint64_t> ids;
  std::size_t in_project = 0;
  for (const Tab& t : tabs) {
    if (t.project != pid) continue;
    ++in_project;
    if (t.key() == key) ids.push_back(t.id);
  }
  if (ids.empty()) return;
  // If every tab of the project shows this thread, an empty one is added before they go, so that
  // the project is not left without tabs. With two tabs, both on the thread, 2 == 2 holds.
  if (ids.size() == in_project) {
    const Project* before = active_project();
    // Zero means that this project was the active one or none was. Otherwise the user's tab in
    // another project is selected again after add, so work in the background does not pull them
    // away.
    const std::uint64_t previous = (before && before->id != pid) ? active_tab : 0;
    add(pid, std::nullopt);
    if (previous != 0) select_thread(previous);
  }
  for (std::uint64_t id : ids) remove(id);
}

void Workspace::refresh_project(const Target& target) {
  Project* p = project_by_target(target);
  if (!p) return;
  // Asks through the project's own focused tab, so a project in the background can be refreshed
  // too, unlike refresh_history, which follows the active tab.
  Tab* t = tab(p->focused_tab);
  if (!t || t->attach_error) return;
  p->history_request = t->id;
  p->history_loading = true;
  p->history_error.reset();
  if (t->surface) t->surface->request_history();
}

// Takes a thread off the sidebar by recording it in the layout's removed list and closing its
// tabs. No request goes to the backend.
void Workspace::remove_from_list(std::uint64_t pid, const Bookmark& thread) {
  const Project* p = project(pid);
  if (!p) return;
  // A thread with an operation under way is left alone, as its outcome will change the same layout
  // and tabs.
  if (std::find(busy_threads.begin(), busy_threads.end(), std::make_pair(pid, thread.key)) != busy_threads.end()) {
    return;
  }
  const Target target = p->target;
  try {
    retire_sidebar_thread(target, thread, true, std::nullopt);
  } catch (const std::exception& e) {
    action_error(e.what());
    // The layout is stored first, so after a failed save the tabs and history are still as they
    // were.
    return;
  }
  detach_saved_thread(target, thread.key);
  persist();
  redraw_ = true;
}

void Workspace::move_to_folder(std::uint64_t pid, const Bookmark& thread, const std::string& folder) {
  std::error_code ec;
  std::filesystem::path chosen = std::filesystem::canonical(folder, ec);
  // A path that cannot be resolved is kept as given and judged by the checks below. An empty one,
  // for example, is not absolute and is refused.
  if (ec) chosen = folder;
  const std::string text = chosen.string();
  if (!kelvo_base::is_valid_utf8(text) || !chosen.is_absolute() || !std::filesystem::is_directory(chosen, ec)) {
    action_error("Choose a valid project folder.");
    return;
  }
  const Project* p = project(pid);
  const auto* local = p ? std::get_if<target::Local>(&p->target) : nullptr;
  // Only threads of local projects can be moved. Comparing the resolved path also catches a link
  // that leads back to the same folder.
  if (!local || same_path(local->path, text)) {
    action_error("Choose a different local project.");
    return;
  }
  thread_operation(pid, thread, thread_op::Move{text});
}

void Workspace::chose_thread_destination(std::uint64_t pid, const Bookmark& thread,
                                         const std::vector<std::string>& folders) {
  // An empty selection and one with several folders are both refused here, so folders[0] exists
  // below.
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
  // Choosing the label that is already set clears it; any other choice replaces it.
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
