// The switcher's rows as the workspace builds them (its projects and open
// tabs in front of the switcher's own rows) and what choosing one does to
// the workspace. Built afresh for every key press and frame.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kelvo_desktop/model/switcher.hpp"
#include "kelvo_desktop/model/workspace.hpp"

namespace kelvo_desktop::model::switcher {

// The rows of the current page.
std::vector<Row> choices(const Workspace& ws, const Switcher& s);

// A typed folder checked: its path (canonical where it can be made so), or
// one of "Home folder unavailable", "Folder not found", "This path points to
// a file", "Cannot access this folder".
struct FolderMessage {
  std::string text;
};
std::variant<std::filesystem::path, FolderMessage> resolve_folder(const std::string& path,
                                                                  const std::optional<std::filesystem::path>& home);

struct RemoteContext;

// What a chosen row leaves to the window.
struct Chosen {
  bool keep_open = false;    // the switcher stays (another page, or a failure shown)
  bool open_folder = false;  // ask for folders with the folder prompt
};
// Carries out the row's effect on the workspace and the switcher. Rows
// whose pages are not part of this window yet change nothing and keep the
// switcher open. The theme rows list and store themes through `catalog`
// (without one "Change theme" does nothing); the set-up rows run through
// `remote` (without one they do nothing).
Chosen choose(Workspace& ws, Switcher& s, const Choice& choice, const std::optional<std::filesystem::path>& home,
              themes::Catalog* catalog = nullptr, const RemoteContext* remote = nullptr);

// After the switcher's page, query or highlight changed: on the theme page
// the highlighted theme is previewed in the tabs on screen; once the page
// has gone, a running preview ends and its state is dropped.
void sync_themes(Workspace& ws, Switcher& s);
// The theme page ends (the switcher closes): a running preview ends.
void end_themes(Workspace& ws, Switcher& s);

}  // namespace kelvo_desktop::model::switcher
