/*
 * Turns a list of folders into one theme to draw with. The folder builders only put paths in
 * order; discover_themes then reduces them to one entry per id with the later folder winning, so a
 * folder's position is its precedence. active_theme picks an entry by id, load_overrides reads and
 * parses its file, and for_terminal_themed lays the result over the terminal's theme. The steps
 * hand values on and keep no state between calls. A theme file that cannot be read or parsed gives
 * an empty optional, which ends in the built-in theme.
 */
#include "kelvo_tui/theme/discovery.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <system_error>

#include "kelvo_base/text.hpp"
#include "kelvo_config/packages/snapshot.hpp"
#include "kelvo_config/toml_parse.hpp"
#include "kelvo_theme/parser.hpp"
#include "kelvo_tui/theme/theme_file.hpp"

namespace kelvo_tui::theme {
namespace {

namespace fs = std::filesystem;

// config.toml is read for one key only; anything this large is not a
// configuration file worth waiting for.
constexpr std::size_t kMaxConfigBytes = 16 * 1024 * 1024;

// Serves both the user's themes and state.toml. A variable that is set is taken as it stands,
// without trimming.
std::optional<fs::path> user_folder(const EnvLookup& env) {
  if (std::optional<std::string> dir = env("KELVO_DATA_DIR")) return fs::path(*dir);
  if (std::optional<std::string> dir = env("KELVO_CONFIG_DIR")) return fs::path(*dir);
  if (std::optional<fs::path> home = kelvo_config::home_dir(env)) return *home / ".kelvo";
  return std::nullopt;
}

// Same sources as user_folder with the two variables swapped, so the functions cannot be merged:
// with both set, config.toml comes from KELVO_CONFIG_DIR while themes and state.toml come from
// KELVO_DATA_DIR.
std::optional<fs::path> config_folder(const EnvLookup& env) {
  if (std::optional<std::string> dir = env("KELVO_CONFIG_DIR")) return fs::path(*dir);
  if (std::optional<std::string> dir = env("KELVO_DATA_DIR")) return fs::path(*dir);
  if (std::optional<fs::path> home = kelvo_config::home_dir(env)) return *home / ".kelvo";
  return std::nullopt;
}

// Treats a value that is blank or not UTF-8 like an unset variable, so the caller moves on to its
// next source. The trimmed view points into the local value and is copied before that goes away.
std::optional<std::string> trimmed_env(const EnvLookup& env, std::string_view name) {
  const std::optional<std::string> value = env(name);
  if (!value || !kelvo_base::is_valid_utf8(*value)) return std::nullopt;
  const std::string_view trimmed = kelvo_base::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Compares whole path components, so "/opt/robin" does not end with "bin". The empty component
// that a trailing slash leaves is skipped, so "/opt/x/bin/" does.
bool ends_with_components(const fs::path& folder, std::initializer_list<std::string_view> tail) {
  std::vector<std::string> parts;
  for (const fs::path& part : folder) {
    if (!part.empty()) parts.push_back(part.native());
  }
  // Must come before the comparison: with fewer parts than the tail, the start position would lie
  // before the vector.
  if (parts.size() < tail.size()) return false;
  return std::equal(tail.begin(), tail.end(), parts.end() - static_cast<std::ptrdiff_t>(tail.size()));
}

}  // namespace

std::vector<fs::path> directories_for(const std::optional<fs::path>& project, const std::vector<fs::path>& package_dirs,
                                      const EnvLookup& env) {
  std::vector<fs::path> folders = package_dirs;
  if (std::optional<fs::path> user = user_folder(env)) folders.push_back(*user / "themes");
  if (project) {
    folders.push_back(*project / ".kelvo" / "themes");
    folders.push_back(*project / "themes");
  }
  return folders;
}

std::vector<fs::path> enabled_package_theme_dirs(const std::optional<fs::path>& project, const EnvLookup& env) {
  try {
    return kelvo_config::packages::package_theme_dirs(kelvo_config::packages::PackagePaths::standard(project, env));
  } catch (const std::exception&) {
    // Packages never keep the other theme folders from being read.
    return {};
  }
}

std::vector<fs::path> theme_folders(const std::optional<fs::path>& project, const EnvLookup& env) {
  return directories_for(project, enabled_package_theme_dirs(project, env), env);
}

std::vector<fs::path> zinto_directories(const std::optional<fs::path>& project,
                                        const std::optional<fs::path>& executable,
                                        const std::vector<fs::path>& package_dirs, const EnvLookup& env) {
  std::vector<fs::path> folders = directories_for(project, package_dirs, env);
  if (!executable || !executable->has_parent_path()) return folders;
  const fs::path folder = executable->parent_path();
  // For a program directly in "/", the parent of its folder is "/" again, so there is no level
  // above to look in.
  if (!folder.has_parent_path() || folder.parent_path() == folder) return folders;
  // For ".../Contents/MacOS/app" this is ".../Contents/Resources/themes"; for "/opt/x/bin/app" it
  // is "/opt/x/Resources/themes".
  const fs::path candidate = folder.parent_path() / "Resources" / "themes";
  if (ends_with_components(folder, {"Contents", "MacOS"})) {
    // Goes to the front, the lowest precedence, so a user or project theme of the same id replaces
    // a shipped one. No check that it exists is needed, as discover_themes skips folders it cannot
    // open.
    folders.insert(folders.begin(), candidate);
  } else if (ends_with_components(folder, {"bin"})) {
    std::error_code ec;
    // The error code form makes a failed check count as "not there" instead of throwing.
    if (fs::is_directory(candidate, ec)) folders.insert(folders.begin(), candidate);
  }
  return folders;
}

std::optional<fs::path> current_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

std::vector<ThemeEntry> discover_themes(const std::vector<fs::path>& folders) {
  std::vector<ThemeEntry> entries;
  for (const fs::path& folder : folders) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) continue;
    // Stepping with an error code keeps a folder that fails midway from throwing; the entries
    // found up to then stay.
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      const fs::path& path = it->path();
      // A file named just ".css" has no extension by the rules of std::filesystem and is skipped
      // too, so no id is empty.
      if (path.extension().native() != ".css") continue;
      std::string id = path.stem().native();
      if (!kelvo_base::is_valid_utf8(id)) continue;
      const auto same = std::find_if(entries.begin(), entries.end(), [&](const ThemeEntry& e) { return e.id == id; });
      if (same != entries.end()) {
        // Only the path changes, so each id stays unique: with ocean.css in two folders, the
        // single entry points to the later one.
        same->path = path;
      } else {
        entries.push_back(ThemeEntry{id, id, path});
      }
    }
  }
  // Directory order is unspecified; sorting makes the result the same from call to call.
  std::sort(entries.begin(), entries.end(), [](const ThemeEntry& a, const ThemeEntry& b) { return a.id < b.id; });
  return entries;
}

std::optional<ThemeOverrides> load_overrides(const fs::path& file) {
  std::optional<std::string> text = read_small_text_file(file, kelvo_theme::kMaxStylesheetBytes);
  if (!text) return std::nullopt;
  std::optional<kelvo_theme::Stylesheet> sheet = kelvo_theme::try_parse(*text);
  if (!sheet) return std::nullopt;
  return ThemeOverrides::from_sheet(std::move(*sheet));
}

// Looks only at the file that won its id. If that one does not load, the result is empty, and a
// file of the same id in an earlier folder is not tried.
std::optional<ThemeOverrides> load_theme_by_id(const std::vector<fs::path>& folders, std::string_view id) {
  for (const ThemeEntry& entry : discover_themes(folders)) {
    if (entry.id == id) return load_overrides(entry.path);
  }
  return std::nullopt;
}

std::optional<std::string> env_theme(const EnvLookup& env) {
  if (std::optional<std::string> id = trimmed_env(env, "KELVO_THEME")) return id;
  return trimmed_env(env, "KEVLO_THEME");
}

std::optional<std::string> configured_active_theme(const EnvLookup& env) {
  const std::optional<fs::path> folder = config_folder(env);
  if (!folder) return std::nullopt;
  const std::optional<std::string> text = read_small_text_file(*folder / "config.toml", kMaxConfigBytes);
  if (!text) return std::nullopt;
  toml::table root;
  try {
    root = kelvo_config::parse_toml(*text);
  } catch (const toml::parse_error&) {
    // a config.toml that is not TOML names no theme
    return std::nullopt;
  }
  // A missing table or key gives an empty node that can be indexed further, so the chain needs no
  // checks between its steps; a value of another type gives nothing.
  const std::optional<std::string> active = root["tui"]["theme"]["active"].value<std::string>();
  if (!active) return std::nullopt;
  const std::string_view trimmed = kelvo_base::trim(*active);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The first source that names an id settles the choice, even when no theme has that id. With
// KELVO_THEME naming an absent theme and "ocean" configured, the result is "default", not "ocean".
// An empty id stored in state.toml counts as named as well.
const ThemeEntry* active_theme(const std::vector<ThemeEntry>& entries, const std::optional<std::string>& configured,
                               const EnvLookup& env) {
  std::optional<std::string> wanted = env_theme(env);
  if (!wanted) {
    if (std::optional<fs::path> state = state_file_path(env)) wanted = read_active_theme_from(*state);
  }
  if (!wanted) wanted = configured;
  if (!wanted) wanted = "default";
  const auto by_id = [&](std::string_view id) -> const ThemeEntry* {
    const auto it = std::find_if(entries.begin(), entries.end(), [&](const ThemeEntry& e) { return e.id == id; });
    return it == entries.end() ? nullptr : &*it;
  };
  if (const ThemeEntry* entry = by_id(*wanted)) return entry;
  return by_id("default");
}

std::optional<ThemeOverrides> load_active_theme(const std::vector<fs::path>& folders,
                                                const std::optional<std::string>& configured, const EnvLookup& env) {
  // The entry chosen below points into this vector, so it has to live until the file is loaded.
  const std::vector<ThemeEntry> entries = discover_themes(folders);
  const ThemeEntry* entry = active_theme(entries, configured, env);
  if (entry == nullptr) return std::nullopt;
  return load_overrides(entry->path);
}

app::Theme for_terminal_themed(const std::vector<fs::path>& folders, const EnvLookup& env) {
  app::Theme theme = app::Theme::for_terminal(env);
  // config.toml is read before the choice is made, even when the environment or state.toml then
  // settles it.
  if (std::optional<ThemeOverrides> overrides = load_active_theme(folders, configured_active_theme(env), env)) {
    return apply_overrides(std::move(theme), *overrides);
  }
  return theme;
}

std::optional<fs::path> state_file_path(const EnvLookup& env) {
  std::optional<fs::path> folder = user_folder(env);
  if (!folder) return std::nullopt;
  return *folder / "state.toml";
}

}  // namespace kelvo_tui::theme
