/*
 * Everything here is a pure function of its arguments: the open menu's state comes in and a new
 * value goes out, with nothing kept between calls. actions builds the ordered command list of a
 * menu, asking offered what a thread's backend supports, and details turns each command into its
 * label, icon and shortcut text. next and horizontal move the selection over that list and the
 * swatch row. shortcut reads only the key and the kind of menu, so it can name a command that the
 * current list leaves out.
 */
#include "kelvo_desktop/model/menu_commands.hpp"

#include "kelvo_base/text.hpp"

namespace kelvo_desktop::model::menu {

namespace {

Details plain(std::string label, std::optional<std::uint8_t> icon, std::string shortcut = {}) {
  return Details{std::move(label), icon, std::move(shortcut)};
}

// A project's label, or its detail when another project with another
// target shares the label.
std::string project_label(const std::vector<Target>& projects, std::size_t index) {
  // A command carries only an index, so an index past the end of the list gives an empty label
  // instead of a read out of bounds.
  if (index >= projects.size()) return {};
  const std::string label = target_label(projects[index]);
  for (std::size_t i = 0; i < projects.size(); ++i) {
    // Two projects labelled "app" with different targets both show their detail, while one target
    // listed twice keeps the short label.
    if (i != index && !same_target(projects[i], projects[index]) && target_label(projects[i]) == label) {
      return target_detail(projects[index]);
    }
  }
  return label;
}

}  // namespace

Details details(const Command& c, bool thread_menu, const std::vector<Target>& projects, const Target& target,
                bool marked) {
  // The switch has no default, so a compiler can warn when a new Kind lacks a case.
  switch (c.kind) {
    case Kind::Mark:
      if (thread_menu) return plain(marked ? "Unpin" : "Pin", 33, "P");
      return plain(marked ? "Remove Bookmark" : "Bookmark", std::nullopt, "Ctrl+Shift+B");
    case Kind::MoveTabLeft: return plain("Move Tab Left", std::nullopt, "Ctrl+Alt+[");
    case Kind::MoveTabRight: return plain("Move Tab Right", std::nullopt, "Ctrl+Alt+]");
    case Kind::CloseTab: return plain("Close Tab", std::nullopt, "Ctrl+Shift+W");
    case Kind::Rename: return plain("Rename", 32, "R");
    case Kind::Fork: return plain("Fork", 34);
    case Kind::Copy: return plain("Copy", 35);
    case Kind::Archive: return plain("Archive", 36, "A");
    case Kind::Delete: return plain("Delete", 44);
    case Kind::MoveToProject: return plain("Move to project", 37);
    case Kind::RemoveFrom: return plain("Remove from " + target_label(target), 38);
    case Kind::OpenIn: return plain("Open in", 39);
    case Kind::Back: return plain("Back", 40);
    case Kind::CopyTitle: return plain("Copy title", 32);
    case Kind::CopyThreadId: return plain("Copy thread ID", 35);
    case Kind::CopyResumeCommand: return plain("Copy resume command", 9);
    case Kind::Project: return plain(project_label(projects, c.project), 5);
    case Kind::ChooseFolder: return plain("Choose folder\u2026", 5);
    case Kind::OpenInApp: return plain("Kelvo Zinto", 7);
    case Kind::OpenInFinder: return plain("Finder", 5);
    case Kind::OpenInTerminal: return plain("Terminal", 9);
  }
  return {};
}

std::optional<Command> shortcut(const std::string& key, const Modifiers& m, bool thread_menu) {
  // Named keys of several characters and an empty key stop here, which also makes reading key[0]
  // valid.
  if (key.size() != 1) return std::nullopt;
  const bool ctrl = m.control || m.platform;
  const bool both = m.control && m.platform;
  const char k = key[0];
  if (!thread_menu) {
    // Letters are compared in lower case even for chords with Shift, so the caller must pass the
    // unshifted key.
    if ((k == '[' || k == ']') && ctrl && m.alt) return Command{k == '[' ? Kind::MoveTabLeft : Kind::MoveTabRight};
    if (k == 'w' && ctrl && m.shift) return Command{Kind::CloseTab};
    if (k == 'b' && ctrl && m.shift && !m.alt && !both) return Command{Kind::Mark};
    return std::nullopt;
  }
  // This chord has to be tested before the next line, which turns away everything held with Ctrl,
  // Super or Alt.
  if (k == 'b' && ctrl && m.alt && !m.shift && !both) return Command{Kind::Mark};
  if (ctrl || m.alt) return std::nullopt;
  if (k == 'a') return Command{Kind::Archive};
  if (k == 'p') return Command{Kind::Mark};
  if (k == 'r') return Command{Kind::Rename};
  return std::nullopt;
}

// Backend names are matched exactly. For "codex" the main thread menu keeps Archive but loses
// Rename, Fork, Delete and MoveToProject.
bool offered(Kind kind, const std::string& backend, bool local_target) {
  switch (kind) {
    case Kind::Rename:
    case Kind::Fork: return backend == "kelvo" || backend == "pi";
    case Kind::Archive: return backend == "kelvo" || backend == "codex" || backend == "claude-code";
    case Kind::Delete: return backend == "kelvo";
    case Kind::MoveToProject: return backend == "kelvo" && local_target;
    default: return true;
  }
}

std::vector<Command> actions(bool thread_menu, Submenu submenu, std::size_t open_tabs, std::size_t projects,
                             const std::string& backend, bool local_target) {
  std::vector<Command> out;
  if (!thread_menu) {
    out.push_back({Kind::Mark});
    if (open_tabs >= 2) {
      out.push_back({Kind::MoveTabLeft});
      out.push_back({Kind::MoveTabRight});
    }
    out.push_back({Kind::CloseTab});
    return out;
  }
  switch (submenu) {
    case Submenu::Copy: return {{Kind::Back}, {Kind::CopyTitle}, {Kind::CopyThreadId}, {Kind::CopyResumeCommand}};
    case Submenu::Project:
      out.push_back({Kind::Back});
      // The index is resolved later by details, so both must see the same projects in the same
      // order.
      for (std::size_t i = 0; i < projects; ++i) out.push_back({Kind::Project, i});
      out.push_back({Kind::ChooseFolder});
      return out;
    case Submenu::OpenIn:
      out = {{Kind::Back}, {Kind::OpenInApp}};
      if (local_target) {
        out.push_back({Kind::OpenInFinder});
        out.push_back({Kind::OpenInTerminal});
      }
      return out;
    case Submenu::None: break;
  }
  // The order of this list is the order of the menu.
  for (Kind k : {Kind::Rename, Kind::Mark, Kind::Fork, Kind::Copy, Kind::Archive, Kind::Delete, Kind::MoveToProject,
                 Kind::RemoveFrom, Kind::OpenIn}) {
    if (offered(k, backend, local_target)) out.push_back({k});
  }
  return out;
}

Selection next(const Selection& current, const std::vector<Command>& commands, std::optional<Label> label, bool down) {
  const std::size_t n = commands.size();
  // Positions form a ring of n + 1 places, where n stands for the swatch row. With three commands,
  // down from the row gives 4 % 4 = 0 and up gives 6 % 4 = 2. An empty list leaves only the row,
  // and the modulus is still 1.
  std::size_t p = n;
  if (current.command) {
    p = 0;
    for (std::size_t i = 0; i < n; ++i) {
      // The whole command is compared, index included, so Project entries stay distinct.
      if (commands[i] == *current.command) {
        p = i;
        break;
      }
    }
  }
  const std::size_t to = (down ? p + 1 : p + n) % (n + 1);
  if (to < n) return Selection::on_command(commands[to]);
  return Selection::on_swatch(label ? static_cast<std::size_t>(*label) : 0);
}

Selection horizontal(const Selection& current, bool right) {
  if (current.command || current.swatch >= kSwatchPositions) {
    return Selection::on_swatch(right ? 0 : kClearSwatch);
  }
  // Adding 7 instead of subtracting 1 keeps the unsigned value from wrapping below zero: left from
  // 0 gives 7, right from 7 gives 0.
  return Selection::on_swatch((current.swatch + (right ? 1 : kSwatchPositions - 1)) % kSwatchPositions);
}

std::string swatch_caption(const Selection& selection, std::optional<Label> current) {
  if (selection.command || selection.swatch >= kSwatchPositions) {
    return current ? std::string(label_name(*current)) + " label" : "Label";
  }
  if (selection.swatch == kClearSwatch) return "Clear label";
  const Label chosen = static_cast<Label>(selection.swatch);
  const char* verb = !current ? "Add" : *current == chosen ? "Remove" : "Change to";
  return std::string(verb) + " \u201C" + std::string(label_name(chosen)) + "\u201D";
}

std::optional<Label> swatch_result(std::size_t position, std::optional<Label> current) {
  // This catches the clear position and anything beyond it, so the cast below only sees the seven
  // label positions.
  if (position >= kClearSwatch) return std::nullopt;
  const Label chosen = static_cast<Label>(position);
  if (current && *current == chosen) return std::nullopt;
  return chosen;
}


std::string resume_command(const Target& target, const std::string& backend, const std::string& thread) {
  const std::string command = "kelvo --backend " + shell_quote(backend) + " resume " + shell_quote(thread);
  if (const auto* local = std::get_if<target::Local>(&target)) {
    // The "--" keeps a path that starts with a dash from being read as an option, and "&&" keeps
    // the resume from running when the folder can't be entered.
    return "cd -- " + shell_quote(kelvo_base::from_utf8_lossy(local->path)) + " && " + command;
  }
  return command;
}

}  // namespace kelvo_desktop::model::menu
