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

#include "kelvo_desktop/model/keys.hpp"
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

}  // namespace kelvo_desktop::model::menu
