// A thread's menu, opened by a secondary press on its sidebar row: its
// commands (those its backend can carry out), the Copy, Move to project and
// Open in submenus, and below the main level the row of colour-label
// swatches. The arrows move through the commands and then the swatches,
// Enter or a click runs the selection, Escape leaves a submenu or closes it.
#include "kelvo_desktop/model/menu_commands.hpp"
#include "kelvo_desktop/views/chrome.hpp"
#include "kelvo_desktop/views/workspace_view.hpp"

namespace kelvo_desktop::views {

using kelvo_ui::Element;
using kelvo_ui::px;
namespace menu = model::menu;

namespace {

constexpr float kThreadMenuWidth = 232;
constexpr float kThreadMenuRowHeight = 28;

// Being local decides whether a project can be a move's destination, and is also passed on when
// the menu's entries are chosen.
bool local_target(const model::Target& t) { return std::holds_alternative<model::target::Local>(t); }

// Where a thread can move: the other local projects, in bar order.
std::vector<model::Target> destinations(const model::Workspace& ws, const model::Project& project) {
  // The order matters: a Project command carries an index into this list. With projects A (local),
  // B (not local) and C (local), a menu on A gets just C, at index 0.
  std::vector<model::Target> out;
  for (const model::Project& p : ws.projects) {
    if (p.id != project.id && local_target(p.target)) out.push_back(p.target);
  }
  return out;
}

}  // namespace

// The one source of what the open level offers. Drawing, keys and the first selection all ask it,
// so they agree on the entries. It reads the level from thread_menu_ and is empty when no menu is
// open or its project is gone.
std::vector<menu::Command> WorkspaceView::thread_menu_entries() const {
  const model::Project* p = thread_menu_ ? ws_.project(thread_menu_->project) : nullptr;
  if (!p) return {};
  // The number of destinations is passed along with the thread's backend and whether the project
  // is local, so the entries follow the workspace as it is now and not as it was when the menu
  // opened.
  std::vector<menu::Command> all =
      menu::actions(true, thread_menu_->submenu, ws_.tabs.size(), destinations(ws_, *p).size(),
                    thread_menu_->thread.key.backend, local_target(p->target));
  // A folder of one's own needs the program's folder picker, Finder and
  // Terminal its launcher: without them those entries are not offered.
  std::erase_if(all, [this](const menu::Command& c) {
    return (c.kind == menu::Kind::ChooseFolder && !actions_.choose_folder) ||
           ((c.kind == menu::Kind::OpenInFinder || c.kind == menu::Kind::OpenInTerminal) && !actions_.open_in);
  });
  return all;
}

// Opens at the main level, at the given point. For an unknown project it returns before touching
// anything, so another open menu stays as it was.
void WorkspaceView::open_thread_menu(std::uint64_t project, model::Bookmark thread, kelvo_ui::Point at,
                                     kelvo_ui::Window& window) {
  if (!ws_.project(project)) return;
  // The other menus are dropped first, so that just one is open and gets the keys.
  menu_ = {};
  tab_menu_.reset();
  // Must be set before thread_menu_entries, which reads it. The selection is left empty here and
  // filled in below.
  thread_menu_ = ThreadMenu{project, std::move(thread), at, menu::Submenu::None, {}};
  const std::vector<menu::Command> entries = thread_menu_entries();
  // The first command is selected, or the first swatch if no command is offered, so the arrows
  // have a place to start from.
  thread_menu_->selection = entries.empty() ? menu::Selection::on_swatch(0) : menu::Selection::on_command(entries[0]);
  finish(window);
}

void WorkspaceView::close_thread_menu(kelvo_ui::Window& window) {
  thread_menu_.reset();
  focus_.focus(window);
  finish(window);
}

// Runs in two stages. The commands that change level keep the menu and return from the first
// switch; the rest fall to its default, the menu is dropped, and the second switch carries them
// out.
void WorkspaceView::run_thread_command(const menu::Command& command, kelvo_ui::Window& window) {
  if (!thread_menu_) return;
  const model::Project* p = ws_.project(thread_menu_->project);
  // The project can go while its menu is open; the menu is then just closed and the command
  // ignored.
  if (!p) {
    close_thread_menu(window);
    return;
  }
  const std::uint64_t pid = p->id;
  // A copy, because the menu that holds the bookmark is dropped before the second switch uses it.
  const model::Bookmark thread = thread_menu_->thread;
  // The level is set before the entries are asked for, since they depend on it. If the submenu
  // turns out empty, the selection stays on the command that opened it.
  auto enter = [&](menu::Submenu submenu) {
    thread_menu_->submenu = submenu;
    const std::vector<menu::Command> entries = thread_menu_entries();
    if (!entries.empty()) thread_menu_->selection = menu::Selection::on_command(entries[0]);
    finish(window);
  };
  auto copy = [&](std::string text) {
    // A window may have no clipboard; the copy is then skipped without a message.
    if (auto* clip = window.clipboard()) clip->write(kelvo_ui::ClipboardItem::from_text(std::move(text)));
  };
  switch (command.kind) {
    case menu::Kind::Copy: return enter(menu::Submenu::Copy);
    case menu::Kind::MoveToProject: return enter(menu::Submenu::Project);
    case menu::Kind::OpenIn: return enter(menu::Submenu::OpenIn);
    case menu::Kind::Back: {
      // Read before the level is reset below: going back selects the entry that led here. From the
      // Project submenu, for instance, the main level comes up with MoveToProject selected.
      const menu::Kind from = thread_menu_->submenu == menu::Submenu::Copy      ? menu::Kind::Copy
                              : thread_menu_->submenu == menu::Submenu::Project ? menu::Kind::MoveToProject
                                                                                : menu::Kind::OpenIn;
      thread_menu_->submenu = menu::Submenu::None;
      thread_menu_->selection = menu::Selection::on_command({from});
      finish(window);
      return;
    }
    default: break;
  }
  // Every other command closes the menu first: what it starts may open a
  // prompt of its own.
  const model::Target target = p->target;
  // Built while p is at hand, by the same function that thread_menu_overlay uses for the labels,
  // so that an index stands for the same list order in both.
  const std::vector<model::Target> moves = destinations(ws_, *p);
  thread_menu_.reset();
  switch (command.kind) {
    case menu::Kind::Mark: {
      // Edits a copy of the project's layout and saves it whole; toggle sets the thread's mark or
      // takes it away.
      model::SidebarLayout layout = ws_.sidebar_layout(target);
      layout.toggle(thread);
      try {
        ws_.save_sidebar_layout(target, std::move(layout));
      } catch (const std::exception& e) {
        // A failed save is shown as an action error. Uncaught, it would leave through the key or
        // click handler and skip the focus and finish steps below.
        ws_.action_error(e.what());
      }
      break;
    }
    case menu::Kind::Fork: ws_.thread_operation(pid, thread, model::thread_op::Fork{}); break;
    case menu::Kind::Archive: ws_.thread_operation(pid, thread, model::thread_op::Archive{}); break;
    // Returns rather than breaks, as does Delete below: open_thread_dialog sets the focus and
    // calls finish itself.
    case menu::Kind::Rename: open_thread_dialog(pid, thread, false, window); return;
    case menu::Kind::Delete: open_thread_dialog(pid, thread, true, window); return;
    case menu::Kind::ChooseFolder:
      if (actions_.choose_folder) actions_.choose_folder(pid, thread);
      break;
    case menu::Kind::OpenInFinder:
    case menu::Kind::OpenInTerminal:
      // Both entries need a path on this machine, so for any target but a local one nothing is
      // opened.
      if (const auto* local = std::get_if<model::target::Local>(&target); local && actions_.open_in) {
        actions_.open_in(command.kind == menu::Kind::OpenInFinder ? "Finder" : "Terminal", local->path);
      }
      break;
    case menu::Kind::RemoveFrom: ws_.remove_from_list(pid, thread); break;
    case menu::Kind::CopyTitle: copy(thread.title); break;
    case menu::Kind::CopyThreadId: copy(thread.key.thread); break;
    case menu::Kind::CopyResumeCommand:
      copy(menu::resume_command(target, thread.key.backend, thread.key.thread));
      break;
    case menu::Kind::Project:
      // The list may have become shorter since the command was made, so the index is checked. The
      // std::get can't throw, as destinations admits only local targets.
      if (command.project < moves.size()) {
        ws_.move_to_folder(pid, thread, std::get<model::target::Local>(moves[command.project]).path);
      }
      break;
    case menu::Kind::OpenInApp: {
      // The workspace opens threads from history entries, so one is made up from the bookmark's
      // id, backend and title. The project is activated before the thread is opened in it.
      model::HistoryThread opened;
      opened.id = thread.key.thread;
      opened.backend = thread.key.backend;
      opened.title = thread.title;
      ws_.activate_project(pid);
      ws_.open_history_thread(pid, opened);
      break;
    }
    default: break;
  }
  focus_.focus(window);
  finish(window);
}

// Positions below kClearSwatch are labels by number; the one at kClearSwatch clears. The menu
// closes in either case, even when nothing changes.
void WorkspaceView::run_thread_swatch(std::size_t position, kelvo_ui::Window& window) {
  if (!thread_menu_) return;
  const std::uint64_t pid = thread_menu_->project;
  // Project id and key are copied out first, since the next step destroys the menu they come from.
  const model::ThreadKey key = thread_menu_->thread.key;
  thread_menu_.reset();
  const model::Project* p = ws_.project(pid);
  if (p) {
    const std::optional<model::Label> current = ws_.labels.color(p->target, key);
    // The workspace toggles: choosing the current label clears it.
    if (position < menu::kClearSwatch) {
      ws_.choose_label(pid, key, static_cast<model::Label>(position));
    } else if (current) {
      // Clearing means choosing the present label once more: with label 2 set, the clear swatch
      // sends 2 and the toggle removes it. A thread without a label has nothing to toggle, so no
      // call is made.
      ws_.choose_label(pid, key, *current);
    }
  }
  focus_.focus(window);
  finish(window);
}

// Returns false only when no menu is open. While one is, each key counts as handled, known or not,
// so none reaches what lies behind the menu.
bool WorkspaceView::thread_menu_key(const kelvo_ui::Keystroke& k, kelvo_ui::Window& window) {
  if (!thread_menu_) return false;
  const model::Project* p = ws_.project(thread_menu_->project);
  if (!p) {
    close_thread_menu(window);
    return true;
  }
  const std::vector<menu::Command> entries = thread_menu_entries();
  const bool main = thread_menu_->submenu == menu::Submenu::None;
  const std::optional<model::Label> label = ws_.labels.color(p->target, thread_menu_->thread.key);
  // A reference into the open menu: assigning to sel moves the highlight that the next drawing
  // shows.
  menu::Selection& sel = thread_menu_->selection;
  // Shortcuts come before the arrows and are checked against the entries of this level. One whose
  // command isn't offered here does nothing, but is still kept from the rest of the window.
  if (auto command = menu::shortcut(k.key, key_press(k).mods, true)) {
    if (std::find(entries.begin(), entries.end(), *command) != entries.end()) {
      run_thread_command(*command, window);
      return true;
    }
  } else if (k.key == "up" || k.key == "down") {
    if (main) {
      // At the main level the step may lead from the commands to the swatches, which is why the
      // current label is passed too.
      sel = menu::next(sel, entries, label, k.key == "down");
    } else if (!entries.empty()) {
      // A submenu wraps among its own commands.
      std::size_t at = 0;
      // A selection that isn't among the entries counts as the first. With three entries, up from
      // 0 gives (0 + 2) % 3 = 2, and down from 2 gives 3 % 3 = 0. The check for empty entries
      // above also keeps the modulus from being zero.
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (sel.command && entries[i] == *sel.command) at = i;
      }
      at = (at + (k.key == "down" ? 1 : entries.size() - 1)) % entries.size();
      sel = menu::Selection::on_command(entries[at]);
    }
  } else if (k.key == "left" || k.key == "right") {
    const bool right = k.key == "right";
    // At the main level right opens a submenu if its entry is selected; any other left or right
    // goes to menu::horizontal. In a submenu left goes back and right changes nothing.
    if (main && !(right && sel.command && (sel.command->kind == menu::Kind::Copy ||
                                           sel.command->kind == menu::Kind::MoveToProject ||
                                           sel.command->kind == menu::Kind::OpenIn))) {
      sel = menu::horizontal(sel, right);
    } else if (main) {
      run_thread_command(*sel.command, window);
      return true;
    } else if (!right) {
      run_thread_command({menu::Kind::Back}, window);
      return true;
    }
  } else if (k.key == "enter" || k.key == "space") {
    if (sel.command) {
      if (std::find(entries.begin(), entries.end(), *sel.command) != entries.end()) {
        run_thread_command(*sel.command, window);
      }
    } else if (main) {
      run_thread_swatch(sel.swatch, window);
    }
    return true;
  } else if (k.key == "escape") {
    if (main) {
      close_thread_menu(window);
    } else {
      run_thread_command({menu::Kind::Back}, window);
    }
    return true;
  }
  // Every other key stays with the open menu.
  finish(window);
  return true;
}

// Serves the thread menu and the tab menu alike; the flag thread says whose selection a hover
// moves and whose command a click runs. The drawing itself depends only on the label and selection
// passed in.
Element WorkspaceView::label_swatches(std::optional<model::Label> current, const menu::Selection& sel, bool thread) {
  const model::ChromeColors& c = colors_;
  // Backgrounds with a luminance above 0.45 get the label colours meant for light themes.
  const bool light = model::relative_luminance(c.background) > 0.45;
  Element row = kelvo_ui::div();
  row.flex_row().items_center().justify(kelvo_ui::Justify::SpaceBetween);
  for (std::size_t i = 0; i < menu::kSwatchPositions; ++i) {
    const bool clear = i == menu::kClearSwatch;
    // lit is where the keys or the pointer are, is_current the label the thread or tab has. Both
    // can hold for one swatch; the check mark then wins over the plus.
    const bool lit = !sel.command && sel.swatch == i;
    const bool is_current = !clear && current && static_cast<std::size_t>(*current) == i;
    const model::Rgba fill = clear ? c.background : model::label_color(static_cast<model::Label>(i), light);
    const std::string name =
        clear ? "Clear label" : std::string(model::label_name(static_cast<model::Label>(i))) + " label";
    Element dot = kelvo_ui::div();
    // Only the dot grows when lit. The ring around it stays at 25, so the neighbouring swatches
    // keep their places.
    dot.size(px(lit ? 19.0F : 15.0F))
        .rounded(9999)
        .items_center()
        .justify_center()
        .border(1)
        .border_color(ui_color(clear ? c.muted : model::Rgba{0, 0, 0, 0.12F}))
        .bg(ui_color(fill));
    // Black or white, whichever stands out more on the fill.
    const double l = model::relative_luminance(fill);
    const model::Rgba glyph = model::contrast(l, 0) > model::contrast(l, 1) ? model::Rgba{0, 0, 0, 1}
                                                                            : model::Rgba{1, 1, 1, 1};
    if (clear) {
      dot.child(chrome::icon(model::Icon::Close, c.muted, 13));
    } else if (is_current) {
      dot.child(chrome::icon(model::Icon::Check, glyph, 13));
    } else if (lit) {
      dot.child(chrome::icon(model::Icon::Plus, glyph, 13));
    }
    Element ring = kelvo_ui::div();
    ring.id(kelvo_ui::ElementId("label-swatch", i))
        .role(kelvo_ui::Role::Button)
        .aria_label(name)
        .aria_selected(is_current)
        .size(px(25))
        .rounded(9999)
        .items_center()
        .justify_center()
        .cursor(kelvo_ui::Cursor::PointingHand)
        .on_hover([this, i, thread](bool entered, kelvo_ui::EventContext& cx) {
          // Leaving a swatch changes nothing: the last one stays selected, and the arrows go on
          // from there.
          if (!entered) return;
          const menu::Selection to = menu::Selection::on_swatch(i);
          // Checked when the pointer arrives, as the menu may have closed or changed level since
          // the drawing. Comparing with the present selection avoids a refresh that would change
          // nothing.
          if (thread && thread_menu_ && thread_menu_->submenu == menu::Submenu::None &&
              thread_menu_->selection != to) {
            thread_menu_->selection = to;
            cx.window().refresh();
          } else if (!thread && tab_menu_ && tab_menu_->selection != to) {
            tab_menu_->selection = to;
            cx.window().refresh();
          }
        })
        .on_click([this, i, thread](const kelvo_ui::ClickEvent&, kelvo_ui::EventContext& cx) {
          cx.stop_propagation();
          if (thread) {
            run_thread_swatch(i, cx.window());
          } else {
            run_tab_swatch(i, cx.window());
          }
        })
        .child(std::move(dot));
    if (lit) ring.border(1).border_color(ui_color(c.text));
    row.child(std::move(ring));
  }
  // The caption names what the selection would do, and its text is also what a screen reader gets.
  Element column = kelvo_ui::div();
  column.id("label-swatches").flex_col().padding({3, 5, 3, 5}).gap(3).child(std::move(row));
  column.child(kelvo_ui::div()
                   .id("label-caption")
                   .role(kelvo_ui::Role::StaticText)
                   .aria_label(menu::swatch_caption(sel, current))
                   .padding({0, 0, 0, 5})
                   .text_size(12)
                   .line_height(17)
                   .text_color(ui_color(c.muted))
                   .child(kelvo_ui::text(menu::swatch_caption(sel, current))));
  return column;
}

// Gives no element when no menu is open. Otherwise it draws the level in thread_menu_ afresh, so a
// changed selection or submenu needs no update of existing rows.
std::optional<Element> WorkspaceView::thread_menu_overlay() {
  // A menu whose project has gone is dropped before anything is drawn; the lookup two lines down
  // can then be dereferenced without a check.
  if (thread_menu_ && !ws_.project(thread_menu_->project)) thread_menu_.reset();
  if (!thread_menu_) return std::nullopt;
  const model::Project& project = *ws_.project(thread_menu_->project);
  const model::ChromeColors& c = colors_;
  const std::vector<model::Target> moves = destinations(ws_, project);
  const bool pinned = ws_.sidebar_layout(project.target).pinned(thread_menu_->thread.key);
  const std::vector<menu::Command> entries = thread_menu_entries();

  Element list = menu_list("thread-menu", "Thread menu", kThreadMenuWidth, c);
  list.left(px(thread_menu_->at.x)).top(px(thread_menu_->at.y));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // A Project entry gets its label from the same list its index points into; pinned and the
    // project's target are handed over for the wording as well.
    const menu::Details d = menu::details(entries[i], true, moves, project.target, pinned);
    const bool lit = thread_menu_->selection.command && *thread_menu_->selection.command == entries[i];
    Element row = kelvo_ui::div();
    row.id(kelvo_ui::ElementId("thread-menu-item", i))
        .role(kelvo_ui::Role::MenuItem)
        .aria_label(d.label)
        .aria_shortcut(d.shortcut)
        .flex_row()
        .items_center()
        .gap(8)
        .h(px(kThreadMenuRowHeight))
        .px_pad(8)
        .rounded(6)
        .cursor(kelvo_ui::Cursor::PointingHand)
        .hover(kelvo_ui::StyleRefinement{ui_color(c.selection), {}, {}, ui_color(c.selection_text)})
        .child(kelvo_ui::div().flex_1().min_w(px(0)).child(kelvo_ui::text(d.label).truncate()))
        .child(kelvo_ui::div().flex_none().text_size(11).text_color(ui_color(c.muted)).child(kelvo_ui::text(d.shortcut)))
        .on_click([this, command = entries[i]](const kelvo_ui::ClickEvent&, kelvo_ui::EventContext& cx) {
          cx.stop_propagation();
          // The handler owns a copy of its command, because entries lives only as long as this
          // call.
          run_thread_command(command, cx.window());
        });
    // The entry the keys are on is told to a reader as well as drawn (as
    // the active entry: selected marks a check).
    if (lit) row.bg(ui_color(c.selection)).text_color(ui_color(c.selection_text)).aria_active(true);
    list.child(std::move(row));
  }
  if (thread_menu_->submenu == menu::Submenu::None) {
    list.child(label_swatches(ws_.labels.color(project.target, thread_menu_->thread.key), thread_menu_->selection,
                              true));
  }

  Element root = kelvo_ui::div();
  // The backdrop is given close_thread_menu, so dismissing the menu this way returns the focus
  // just as Escape does at the main level.
  root.absolute().inset(px(0)).child(menu_backdrop("thread-menu-dismiss", [this](kelvo_ui::Window& w) {
    close_thread_menu(w);
  }));
  root.child(std::move(list));
  return root;
}

}  // namespace kelvo_desktop::views
