// The entries of the project tab menu and the thread menu with their
// submenus: labels, icons and shortcut texts, the accelerators that run
// them while a menu is open, and which thread commands an agent backend
// can carry out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_base/shell_quote.hpp"
#include "kelvo_desktop/model/keys.hpp"
#include "kelvo_desktop/model/color_labels.hpp"
#include "kelvo_desktop/model/session.hpp"

namespace kelvo_desktop::model::menu {

enum class Kind : std::uint8_t {
  Mark = 0,
  MoveTabLeft,
  MoveTabRight,
  CloseTab,
  Rename,
  Fork,
  Copy,
  Archive,
  Delete,
  MoveToProject,
  RemoveFrom,
  OpenIn,
  Back,
  CopyTitle,
  CopyThreadId,
  CopyResumeCommand,
  Project,
  ChooseFolder,
  OpenInApp,
  OpenInFinder,
  OpenInTerminal,
};

struct Command {
  Kind kind = Kind::Mark;
  std::size_t project = 0;  // Project only: an index of the workspace's projects
  friend bool operator==(const Command&, const Command&) = default;
};

struct Details {
  std::string label;
  std::optional<std::uint8_t> icon;  // an index of the line-icon set
  std::string shortcut;              // shown where there is no icon
  friend bool operator==(const Details&, const Details&) = default;
};

// `projects` are the workspace's project targets in bar order; `target` the
// tab's or thread's (for "Remove from …").
Details details(const Command& command, bool thread_menu, const std::vector<Target>& projects, const Target& target,
                bool marked);

// The command a key press runs while a menu is open, if any (Ctrl means
// Ctrl or Super).
std::optional<Command> shortcut(const std::string& key, const Modifiers& mods, bool thread_menu);

// Whether the thread menu offers `kind` for a thread of `backend`.
bool offered(Kind kind, const std::string& backend, bool local_target);

enum class Submenu : std::uint8_t { None, Copy, Project, OpenIn };
// The entries of an open menu: a tab menu (`thread_menu` false) by the
// number of open tabs, a thread menu by its open submenu.
std::vector<Command> actions(bool thread_menu, Submenu submenu, std::size_t open_tabs, std::size_t projects,
                             const std::string& backend, bool local_target);

// Where an open menu's keyboard selection rests: a command of the current
// list, or a position of the swatch row below the commands (the seven
// labels in order, then the clear position).
inline constexpr std::size_t kSwatchPositions = 8;
inline constexpr std::size_t kClearSwatch = 7;
struct Selection {
  std::optional<Command> command;  // none: on the swatch row
  std::size_t swatch = 0;
  static Selection on_command(Command c) { return Selection{c, 0}; }
  static Selection on_swatch(std::size_t position) { return Selection{std::nullopt, position}; }
  friend bool operator==(const Selection&, const Selection&) = default;
};
// One step down or up through the commands and then the swatch row, which
// it enters at the target's label (else the first); a command not in the
// list counts as the first.
Selection next(const Selection& current, const std::vector<Command>& commands, std::optional<Label> label, bool down);
// Left or right along the swatch row, wrapping; from a command right goes
// to the first label and left to the clear position.
Selection horizontal(const Selection& current, bool right);
// The swatch row's caption: "Label", "Red label", "Clear label", or the
// verb and name of what choosing the selected swatch does.
std::string swatch_caption(const Selection& selection, std::optional<Label> current);
// The label a swatch click leaves the target with: the swatch's own, or
// none for the current label and the clear position.
std::optional<Label> swatch_result(std::size_t position, std::optional<Label> current);

// A text quoted for a POSIX shell: in single quotes, each ' as '\''.
using kelvo_base::shell_quote;
// The shell line that resumes the thread: "kelvo --backend … resume …",
// after a "cd -- … &&" into the folder of a local target.
std::string resume_command(const Target& target, const std::string& backend, const std::string& thread);

}  // namespace kelvo_desktop::model::menu
