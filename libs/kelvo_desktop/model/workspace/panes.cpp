// Panes and the frame's upkeep: splits, zoom, focus, resize, the window's
// size, read marks, dropped paths and picked folders.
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

// --- panes ----------------------------------------------------------------------

void Workspace::split_pane(Split direction) {
  const Tab* t = tab(active_tab);
  if (!t || !project(t->project)) return;
  const std::uint64_t target = t->id;
  Project& p = project_of(*t);
  if (close_peek()) redraw_ = true;
  if (sidebar_open && compact) toggle_sidebar();
  // A zoomed project leaves zoom before its layout gains a pane.
  p.zoomed = false;
  // The new pane enters the layout under next_id before add() makes its tab, so next_id must not
  // change between these two calls.
  p.layout.split(target, next_id, direction);
  add(p.id, std::nullopt);
}

void Workspace::zoom_pane() {
  // Acts on the project whose focused tab is the active one, and only if it is split; a single
  // pane has nothing to zoom over.
  for (Project& p : projects) {
    if (p.focused_tab == active_tab && !p.layout.is_leaf()) {
      p.zoomed = !p.zoomed;
      // A divider drag under way ends here, since zooming changes which panes are laid out.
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
    // Placed at the origin because only the area's size is passed in. The dividers and path are
    // filled as well, but the search for a neighbour needs just the panes.
    p.layout.place(Rect{0, 0, area_width, area_height}, path, panes, dividers);
    auto next = pane_neighbor(panes, active_tab, direction);
    // With no neighbour that way, or one without a tab, focus stays put and nothing is saved.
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

// Changes the layout live without saving it; end_resize() saves once at the end.
void Workspace::drag_resize(float x, float y, float area_width, float area_height) {
  if (!pane_resize) return;
  for (Project& p : projects) {
    if (p.focused_tab == active_tab && tab(active_tab)) {
      // Taking off the grab offset keeps the divider from jumping to the pointer: grabbed at 3 and
      // dragged to x 500, it is resized to 497.
      p.layout.resize(pane_resize->path, x - pane_resize->grab_x, y - pane_resize->grab_y, area_width, area_height);
      redraw_ = true;
      return;
    }
  }
}

void Workspace::end_resize(float x, float y, float area_width, float area_height) {
  if (pane_resize) {
    // The final position must be applied before the reset, as drag_resize() does nothing without
    // pane_resize.
    drag_resize(x, y, area_width, area_height);
    pane_resize.reset();
  }
  // Saved even when the drag was already cancelled, since cancelling keeps the size reached so
  // far.
  persist();
  redraw_ = true;
}

Rect Workspace::pane_area(float window_width, float window_height) const {
  // A compact sidebar takes no width from the panes. Otherwise it gets 23% of the window within
  // limits: 1000 wide gives 230, 800 gives 218 (not 184) and 1400 gives 274 (not 322).
  const float sidebar = (sidebar_open && !compact) ? std::clamp(0.23F * window_width, 218.0F, 274.0F) : 0.0F;
  return Rect{sidebar, 48, std::max(window_width - sidebar, 0.0F), std::max(window_height - 48, 0.0F)};
}

// --- frame upkeep ---------------------------------------------------------------

void Workspace::window_resized(float width, float height) {
  window_width = width;
  window_height = height;
  const bool now_compact = width < kCompactWidth;
  // The size is stored each time, but the rest runs only when the width crosses kCompactWidth.
  if (now_compact == compact) return;
  compact = now_compact;
  const Project* p = active_project();
  // Turning compact closes the sidebar; turning wide opens it again only if the active project's
  // target is listed in open_sidebars.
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

// Marks a finished thread as seen only when its end is in view: window active, at the bottom, and
// no switcher, peek, compact sidebar or picker open.
void Workspace::mark_read(bool window_active, bool at_end) {
  Tab* t = tab(active_tab);
  if (!window_active || switcher_open || peek.shown || (compact && sidebar_open) || !t || t->attach_error) return;
  if (!t->saved || !t->view || t->view->mode != 2 || t->view->picker_open || !at_end) return;
  // Once the state is Seen this no longer matches, so repeated calls do not save again.
  if (const auto* unread = std::get_if<completion::Unread>(&t->saved->completion)) {
    t->saved->completion = completion::Seen{unread->marker};
    persist();
    redraw_ = true;
  }
}

void Workspace::drop_paths(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    std::error_code ec;
    // Plain files are skipped, and so are paths that cannot be examined; the error code keeps one
    // bad path from throwing and stopping the others.
    if (!std::filesystem::is_directory(path, ec)) continue;
    std::filesystem::path folder = std::filesystem::canonical(path, ec);
    // On failure canonical() returns an empty path, so the path as dropped is used instead.
    if (ec) folder = path;
    open_project(target::Local{folder.string()});
  }
}

// Gives a starting folder only for a local project. Picking folders starts one level up, so
// "/home/me/app" gives "/home/me".
std::optional<std::filesystem::path> Workspace::pick_start(path_picker::PickKind kind) const {
  const Tab* active = tab(active_tab);
  const Project* p = active ? project(active->project) : nullptr;
  const auto* local = p ? std::get_if<target::Local>(&p->target) : nullptr;
  if (!local) return std::nullopt;
  const std::filesystem::path folder = std::filesystem::path(local->path).lexically_normal();
  if (kind != path_picker::PickKind::Folders) return folder;
  const std::filesystem::path parent = folder.parent_path();
  // The root is its own parent and a bare relative name has none, so neither gives a start.
  if (parent.empty() || parent == folder) return std::nullopt;
  return parent;
}

// Unlike drop_paths(), this does not test that each path is a directory; one that cannot be
// resolved is opened as given.
void Workspace::open_folders(const std::vector<std::filesystem::path>& chosen) {
  for (const std::filesystem::path& path : chosen) {
    std::error_code ec;
    std::filesystem::path folder = std::filesystem::canonical(path, ec);
    if (ec) folder = path;
    open_project(target::Local{folder.string()});
  }
}

}  // namespace kelvo_desktop::model
