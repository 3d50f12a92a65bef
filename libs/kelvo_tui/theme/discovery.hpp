// Theme files and the theme in force: the theme folders, the themes found in
// them, which one is active (KELVO_THEME, then state.toml, then [tui.theme]
// active of config.toml, then "default"), and remembering the user's choice
// in state.toml.
//
// Nothing is cached: each call reads the folders, the environment and the
// files again, so an edited theme file counts the next time it is loaded.
// All calls block on the file system.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_config/env.hpp"
#include "kelvo_tui/app/theme.hpp"
#include "kelvo_tui/theme/overrides.hpp"

namespace kelvo_tui::theme {

using kelvo_config::EnvLookup;
using kelvo_config::process_env;

// One theme file: "<id>.css" in a theme folder.
struct ThemeEntry {
  std::string id;
  std::string name;  // the label shown; the same text as the id
  std::filesystem::path path;
  friend bool operator==(const ThemeEntry&, const ThemeEntry&) = default;
};

// Theme folders, lowest precedence first: the folders that enabled packages
// declare (in the package store's order), the user's "themes" folder
// (KELVO_DATA_DIR, else KELVO_CONFIG_DIR, else ~/.kelvo; left out without
// any of them), and for a project its ".kelvo/themes" and "themes".
std::vector<std::filesystem::path> directories_for(const std::optional<std::filesystem::path>& project,
                                                   const std::vector<std::filesystem::path>& package_dirs = {},
                                                   const EnvLookup& env = process_env());

// The theme folders that enabled packages of the user's and the project's
// package settings declare, read afresh; none when they cannot be read.
std::vector<std::filesystem::path> enabled_package_theme_dirs(const std::optional<std::filesystem::path>& project,
                                                              const EnvLookup& env = process_env());
// directories_for with the enabled packages' folders.
std::vector<std::filesystem::path> theme_folders(const std::optional<std::filesystem::path>& project,
                                                 const EnvLookup& env = process_env());

// The desktop program's folders: those of directories_for, with the themes
// shipped beside the executable first: "Resources/themes" above a
// "Contents/MacOS" folder, or above a "bin" folder when it exists.
std::vector<std::filesystem::path> zinto_directories(const std::optional<std::filesystem::path>& project,
                                                     const std::optional<std::filesystem::path>& executable,
                                                     const std::vector<std::filesystem::path>& package_dirs = {},
                                                     const EnvLookup& env = process_env());
// This process's executable, from /proc/self/exe.
std::optional<std::filesystem::path> current_executable();

// The "*.css" entries of the folders (extension case-sensitive, names only:
// nothing is opened), a later folder's file replacing an earlier one of the
// same id; sorted by id, byte-wise. Unreadable folders and entries are
// skipped.
std::vector<ThemeEntry> discover_themes(const std::vector<std::filesystem::path>& folders);

// The overrides of one theme file; nothing when it cannot be read (also a
// folder, FIFO or device, or a file over the stylesheet size limit) or does
// not parse.
std::optional<ThemeOverrides> load_overrides(const std::filesystem::path& file);
std::optional<ThemeOverrides> load_theme_by_id(const std::vector<std::filesystem::path>& folders, std::string_view id);

// KELVO_THEME trimmed when not blank, else KEVLO_THEME likewise.
std::optional<std::string> env_theme(const EnvLookup& env = process_env());
// [tui.theme] active of config.toml (KELVO_CONFIG_DIR, else KELVO_DATA_DIR,
// else ~/.kelvo), trimmed when a non-blank string; nothing for a missing,
// unreadable or invalid file.
std::optional<std::string> configured_active_theme(const EnvLookup& env = process_env());

// The entry of the wanted id (the environment's, else the one stored in
// state.toml as stored, else `configured`, else "default"), else the
// "default" entry, else nothing. Points into `entries`.
const ThemeEntry* active_theme(const std::vector<ThemeEntry>& entries, const std::optional<std::string>& configured,
                               const EnvLookup& env = process_env());
std::optional<ThemeOverrides> load_active_theme(const std::vector<std::filesystem::path>& folders,
                                                const std::optional<std::string>& configured,
                                                const EnvLookup& env = process_env());

// The built-in theme for the terminal with the active theme laid over it;
// the built-in theme alone when no theme loads.
app::Theme for_terminal_themed(const std::vector<std::filesystem::path>& folders, const EnvLookup& env = process_env());

// ---- state.toml ------------------------------------------------------------

// "state.toml" in KELVO_DATA_DIR, else KELVO_CONFIG_DIR, else ~/.kelvo (the
// reverse of config.toml's order); nothing without any of them.
std::optional<std::filesystem::path> state_file_path(const EnvLookup& env = process_env());

// [tui] active_theme as stored (even empty); nothing for a missing,
// unreadable or invalid file or a value that is not a string.
std::optional<std::string> read_active_theme_from(const std::filesystem::path& path);

// Sets [tui] active_theme, keeping every other table and key (not comments
// or layout). The file is replaced atomically under its lock; one that does
// not parse is replaced by a document holding only [tui]. Throws
// kelvo_base::Error when the folder or file cannot be written, and when
// "tui" is not a table (the file is then left as it is).
void write_active_theme_to(const std::filesystem::path& path, std::string_view id);
// The same at state_file_path; "no home directory available" without one.
void write_active_theme(std::string_view id, const EnvLookup& env = process_env());

class ApplyThemeError : public std::runtime_error {
 public:
  enum class Kind { NotFound, Persist };
  // "theme <id> not found or failed to parse"
  static ApplyThemeError not_found(std::string_view id);
  // "could not persist active theme: <message>"
  static ApplyThemeError persist(std::string_view message);
  Kind kind() const noexcept { return kind_; }

 private:
  ApplyThemeError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind_;
};

// Loads the theme and remembers it in the state file; the caller lays the
// overrides over the built-in theme. Throws ApplyThemeError; after NotFound
// the state file is untouched, after Persist it holds what it held before.
ThemeOverrides apply_theme(const std::vector<std::filesystem::path>& folders, const std::filesystem::path& state_file,
                           std::string_view id);

}  // namespace kelvo_tui::theme
