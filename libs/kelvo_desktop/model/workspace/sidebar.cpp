// The thread sidebar: its layouts and rows, the history list, docking and
// the order of its threads.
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

const SidebarLayout& empty_layout() {
  // A static object, because sidebar_layout returns a reference that has to outlive the call.
  static const SidebarLayout layout;
  return layout;
}

}  // namespace

// --- sidebar --------------------------------------------------------------------

const SidebarLayout& Workspace::sidebar_layout(const Target& target) const {
  // The reference returned points into thread_layouts, which save_sidebar_layout replaces as a
  // whole. Code that edits and stores a layout therefore works on its own copy.
  for (const auto& [t, layout] : thread_layouts) {
    if (same_target(t, target)) return layout;
  }
  return empty_layout();
}

// Changes the layout in memory only; save_sidebar_layout is the one that also writes it to disk.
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
    // The first free name is taken. If the plain .corrupt name exists, the first pass tries
    // .corrupt.1, the next .corrupt.2.
    for (int n = 1; std::filesystem::exists(aside) && n < 1000; ++n) {
      aside = state_dir / ("thread-layouts.json.corrupt." + std::to_string(n));
    }
    std::error_code ec;
    std::filesystem::rename(file, aside, ec);
    // Without the move, the save below would replace the unreadable file, so a failed rename ends
    // the whole operation with nothing written.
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
  // Disk comes before memory: if the save throws, thread_layouts still holds the layouts from
  // before the call. Success also brings in what was read from the file for other targets.
  save_layouts(state_dir, next);
  thread_layouts = std::move(next);
}

// Pairs each tab of the project with its thread key, in tab order. The key is empty for a tab that
// has none, and such a tab is still listed.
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

// Filters the sidebar's rows down to open tabs, so that keyboard stepping and moving follow what
// the user sees, pins and custom order included.
std::vector<std::uint64_t> Workspace::ordered_open_threads(std::uint64_t pid) const {
  std::vector<std::uint64_t> out;
  const Project* p = project(pid);
  if (!p) return out;
  for (const Row& r : rows(*p)) {
    if (const auto* t = std::get_if<row::Tab>(&r)) out.push_back(t->tab);
  }
  return out;
}

// Rows hold a tab id or an index instead of the data itself, so a row that no longer resolves
// gives no key. Headers give none either.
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

// Turns a row into what is drawn for it. The three kinds fill different fields: an open tab has a
// tab id, history and pinned rows have a thread to open. The result is empty for headers and for
// rows that no longer resolve.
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
    // A pinned thread need not be in the history, so an entry is built from the pin.
    // compact_thread_key needs it to open the row.
    info.thread = HistoryThread{pin.key.thread, pin.title, pin.key.backend};
  } else {
    return std::nullopt;
  }
  // An empty title passes this test as well, since all_of is true for an empty range. The unsigned
  // char parameter matters because isspace is undefined for negative values, which bytes of UTF-8
  // text can be.
  if (std::all_of(info.title.begin(), info.title.end(), [](unsigned char c) { return std::isspace(c); })) {
    info.title = "Untitled thread";
  }
  // Bookmark and label are looked up by thread key, so a tab without a key shows neither.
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
  // A pending alert replaces the working state instead of joining it. A selected, working thread
  // without a label or alert reads "Fix build · selected · Working".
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

// Finds the next row that is not a header, wrapping at the ends. For header, tab, tab with current
// 2 and step 1, it tries 0, skips the header and returns 1.
std::optional<std::size_t> next_thread_row(const std::vector<Row>& rows, std::size_t current, int step) {
  const auto n = static_cast<long long>(rows.size());
  if (n == 0) return std::nullopt;
  // A cursor left over from a longer list is pulled back to the last row before stepping.
  long long at = static_cast<long long>(std::min<std::size_t>(current, rows.size() - 1));
  // At most n steps are made, so a list of headers ends with no result. A step of one comes back
  // to the starting row last, and a sole thread row therefore returns itself.
  for (long long tries = 0; tries < n; ++tries) {
    at = ((at + step) % n + n) % n;
    if (!std::holds_alternative<row::Header>(rows[static_cast<std::size_t>(at)])) {
      return static_cast<std::size_t>(at);
    }
  }
  return std::nullopt;
}

float thread_menu_y(float list_top, float scroll_offset, std::size_t row, float visible_height) {
  // The menu opens at the row's lower edge, hence row + 1, shifted by the scroll offset.
  const float y = list_top + scroll_offset + static_cast<float>(row + 1) * kRowHeight;
  // Keeps the menu within the visible list: with list_top 100 and a height of 300 the result lies
  // between 100 and 400. The max keeps the upper bound from falling below the lower one, which
  // std::clamp does not allow.
  return std::clamp(y, list_top, list_top + std::max(visible_height, 0.0F));
}

std::optional<std::size_t> Workspace::keyboard_row(const std::vector<Row>& rows) const {
  // The keyboard cursor wins while it points at an existing row; otherwise the active tab's row is
  // the starting point.
  if (sidebar_cursor && *sidebar_cursor < rows.size()) return sidebar_cursor;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (const auto* t = std::get_if<row::Tab>(&rows[i]); t && t->tab == active_tab) return i;
  }
  return std::nullopt;
}

// Handles keys for the docked sidebar and hands the list keys to compact_thread_key. Escape and
// Tab are dealt with here because there they would close the sidebar and step through rows, while
// here they move the focus.
Workspace::ThreadListKey Workspace::sidebar_key_down(const KeyPress& key) {
  const Modifiers& m = key.mods;
  if (m.control || m.alt || m.platform) return {};
  if (key.key == "f10" && m.shift) return compact_thread_key(key);
  // With the compact sidebar open, keys other than Shift+F10 are left alone here.
  if (compact && sidebar_open) return {};
  ThreadListKey out;
  if (key.key == "up" || key.key == "down" || key.key == "enter" || key.key == "space") {
    out = compact_thread_key(key);
  } else if (key.key == "f6" || key.key == "escape") {
    out.focus_main = true;
  } else if (key.key == "tab") {
    out.focus_step = m.shift ? -1 : 1;
  }
  // Keys without a meaning here are reported as consumed too, once they have got past the early
  // returns.
  out.consumed = true;
  return out;
}

Workspace::ThreadListKey Workspace::compact_thread_key(const KeyPress& key) {
  ThreadListKey out;
  out.consumed = true;
  if (key.key == "escape") {
    toggle_sidebar();
    redraw_ = true;
    return out;
  }
  // Without an active project, or with no row to start from, the key is consumed but has no
  // effect.
  const Project* p = active_project();
  if (!p) return out;
  const std::vector<Row> rows = this->rows(*p);
  const std::optional<std::size_t> current = keyboard_row(rows);
  if (!current) return out;
  const bool shift = key.mods.shift;
  int step = 0;
  if (key.key == "up" || (key.key == "tab" && shift)) step = -1;
  if (key.key == "down" || (key.key == "tab" && !shift)) step = 1;
  if (step != 0) {
    if (auto next = next_thread_row(rows, *current, step)) {
      // Moving only places the cursor and asks for the row to be scrolled into view; the thread is
      // opened by Enter or Space.
      sidebar_cursor = *next;
      out.reveal = *next;
      redraw_ = true;
    }
    return out;
  }
  const Row& row = rows[*current];
  if (key.key == "enter" || key.key == "space") {
    const std::uint64_t pid = p->id;
    // An open tab is selected directly. History and pinned rows go through open_history_thread,
    // which first looks for a tab that already shows the thread.
    if (const auto* t = std::get_if<row::Tab>(&row)) {
      open_thread_row(t->tab);
    } else if (auto info = row_info(*p, row); info && info->thread) {
      open_history_thread(pid, *info->thread);
    }
    redraw_ = true;
    return out;
  }
  if (key.key == "f10" && shift) {
    if (auto info = row_info(*p, row); info && info->key) {
      out.menu = ThreadListKey::Menu{p->id, Bookmark{*info->key, info->title}, *current};
    }
  }
  return out;
}

void Workspace::refresh_history() {
  Tab* t = tab(active_tab);
  if (!t || t->attach_error) return;
  if (t->surface) t->surface->request_history();
  Project& p = project_of(*t);
  // Records which tab the history was asked through, and clears the previous error so that it does
  // not stay beside the loading state.
  p.history_request = t->id;
  p.history_loading = true;
  p.history_error.reset();
}

void Workspace::toggle_sidebar() {
  // The cursor, the prefix and the peek belong to the previous state of the sidebar and do not
  // carry over a toggle.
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
  // Flipped only after the slide has been computed, because sidebar_slide needs the state being
  // left.
  sidebar_open = !sidebar_open;
  switcher_open = false;
  if (sidebar_open) refresh_history();
  // Just the docked sidebar is remembered, per target. The compact one covers the view for a
  // moment, so toggling it does not touch the session.
  if (!compact) {
    if (const Project* p = active_project()) {
      const Target target = p->target;
      // Erasing first keeps a target from being listed twice, and on closing it is the whole
      // change.
      std::erase_if(open_sidebars, [&](const Target& t) { return same_target(t, target); });
      if (sidebar_open) open_sidebars.push_back(target);
      persist();
    }
  }
  redraw_ = true;
}

void Workspace::open_thread_row(std::uint64_t id) {
  if (const Tab* t = tab(id)) {
    // Asks the view to go to the end when the thread finished unread, unless an interaction is
    // pending. This is decided before select_thread runs, on the state the user has not seen yet.
    if (!t->attach_error && t->view && t->saved && is_unread(t->saved->completion) &&
        t->view->pending == PendingInteraction::None) {
      ++follow_end_requests;
    }
    select_thread(id);
    persist();
    redraw_ = true;
  }
  close_peek();
  // A choice made in the compact sidebar closes it, also when the id no longer has a tab.
  if (sidebar_open && compact) toggle_sidebar();
}

void Workspace::open_history_thread(std::uint64_t pid, const HistoryThread& thread) {
  const Project* active = active_project();
  // A row belongs to the project it was drawn for; if another has become active since, the request
  // is dropped.
  if (!active || active->id != pid) return;
  for (const Tab& t : tabs) {
    if (t.project == pid && t.saved && t.saved->thread == thread.id && t.saved->backend == thread.backend) {
      open_thread_row(t.id);
      return;
    }
  }
  // A kept draft for this thread is used as the new tab's record, so unsent text comes back with
  // it. Otherwise a bare record is built, with the host for SSH; for a local project snapshot
  // fills in the folder when saving.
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

void Workspace::move_thread(std::uint64_t pid, const ThreadKey& moved, const ThreadKey& onto) {
  const Project* active = active_project();
  if (!active || active->id != pid || moved == onto) return;
  SidebarLayout layout = sidebar_layout(active->target);
  std::optional<std::string> title;
  // Collects the keys that are not pinned in the order shown now, so that move_to starts from the
  // visible order even if none was stored before.
  std::vector<ThreadKey> order;
  for (const Row& r : rows(*active)) {
    auto key = row_key(*active, r);
    if (!key) continue;
    if (*key == moved && !title) {
      if (const auto* t = std::get_if<row::Tab>(&r)) {
        // row_key has just resolved this row, so the tab or index it refers to is known to exist
        // here and in the two branches below.
        title = tab(t->tab)->title();
      } else if (const auto* h = std::get_if<row::History>(&r)) {
        title = active->history[h->index].title;
      } else if (const auto* b = std::get_if<row::Pinned>(&r)) {
        title = layout.bookmarks[b->index].title;
      }
    }
    if (!layout.pinned(*key)) order.push_back(*key);
  }
  // A thread without a row has no title to make a bookmark from, and the move is dropped.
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
  // Unlike adjacent_thread this does not wrap: with three threads, moving index 2 by 1 gives 3 and
  // is ignored.
  if (target < 0 || target >= static_cast<long long>(order.size())) return;
  auto from = tab(active_tab)->key();
  auto to = tab(order[static_cast<std::size_t>(target)])->key();
  if (from && to) move_thread(active->id, *from, *to);
}

void Workspace::toggle_active_thread_bookmark() {
  const Tab* t = tab(active_tab);
  if (!t || !t->key()) return;
  // Relies on each tab's project being in projects; detach_project keeps that true by removing a
  // project together with its tabs.
  const Project& p = *project(t->project);
  SidebarLayout layout = sidebar_layout(p.target);
  layout.toggle(Bookmark{*t->key(), t->title()});
  store_layout_or_warn(p.target, std::move(layout));
}

void Workspace::toggle_thread_bookmark(std::uint64_t pid, const Bookmark& thread) {
  const Project* p = project(pid);
  if (!p) return;
  SidebarLayout layout = sidebar_layout(p->target);
  layout.toggle(thread);
  store_layout_or_warn(p->target, std::move(layout));
}

// The path by which user edits of a layout are stored. A failure becomes a warning instead of an
// exception, and the layout in memory stays as it was, so the sidebar goes on showing the old
// state.
void Workspace::store_layout_or_warn(const Target& target, SidebarLayout layout) {
  try {
    save_sidebar_layout(target, std::move(layout));
    // The cursor is a row number, and after a layout change the same number may mean a different
    // thread.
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

}  // namespace kelvo_desktop::model
