// state.toml: the theme the user last applied, in [tui] active_theme.
#include <toml++/toml.h>

#include <sstream>

#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_config/loader.hpp"
#include "kelvo_config/toml_parse.hpp"
#include "kelvo_tui/theme/discovery.hpp"
#include "kelvo_tui/theme/theme_file.hpp"

namespace kelvo_tui::theme {
namespace {

namespace fs = std::filesystem;

// Nothing else writes state.toml; a file this large is not ours.
constexpr std::size_t kMaxStateBytes = 4 * 1024 * 1024;

std::optional<toml::table> parse_state(const std::string& text) {
  try {
    return kelvo_config::parse_toml(text);
  } catch (const toml::parse_error&) {
    // a state.toml that is not TOML reads as none
    return std::nullopt;
  }
}

std::optional<toml::table> read_state_document(const fs::path& path) {
  const std::optional<std::string> text = read_small_text_file(path, kMaxStateBytes);
  if (!text) return std::nullopt;
  return parse_state(*text);
}

// The document a write starts from: empty for a missing file or one that
// is not TOML. A file that exists but cannot be read (no permission, not a
// regular file, too large) is not ours to replace: that fails.
toml::table state_document_for_write(const fs::path& path) {
  SmallFile file = read_small_file(path, kMaxStateBytes);
  switch (file.status) {
    case SmallFile::Status::Ok: return parse_state(file.text).value_or(toml::table{});
    case SmallFile::Status::Missing:
    case SmallFile::Status::NotText: return toml::table{};
    case SmallFile::Status::Unreadable: break;
  }
  throw kelvo_base::Error("cannot read " + kelvo_base::debug_quote(path.native()) +
                          ": not a readable regular file of at most " + std::to_string(kMaxStateBytes) + " bytes");
}

}  // namespace

std::optional<std::string> read_active_theme_from(const fs::path& path) {
  const std::optional<toml::table> root = read_state_document(path);
  if (!root) return std::nullopt;
  return (*root)["tui"]["active_theme"].value<std::string>();
}

void write_active_theme_to(const fs::path& path, std::string_view id) {
  if (!kelvo_base::is_valid_utf8(id)) throw kelvo_base::Error("theme id is not valid UTF-8");
  if (path.has_parent_path()) kelvo_base::create_private_directories(path.parent_path());
  // The lock keeps two programs that apply a theme at once from losing the
  // other tables of the file; the atomic write keeps a crash from leaving
  // it half written.
  const kelvo_config::ConfigFileLock lock(path);
  toml::table root = state_document_for_write(path);
  toml::node* tui = root.get("tui");
  if (tui == nullptr) tui = &root.insert_or_assign("tui", toml::table{}).first->second;
  toml::table* table = tui->as_table();
  if (table == nullptr) {
    throw kelvo_base::Error("cannot store the theme in " + kelvo_base::debug_quote(path.native()) +
                            ": its \"tui\" entry is not a table");
  }
  table->insert_or_assign("active_theme", std::string(id));
  std::ostringstream out;
  out << toml::toml_formatter(root);
  kelvo_base::write_file_atomic(path, out.str() + "\n");
}

void write_active_theme(std::string_view id, const EnvLookup& env) {
  const std::optional<fs::path> path = state_file_path(env);
  if (!path) throw kelvo_base::Error("no home directory available");
  write_active_theme_to(*path, id);
}

ApplyThemeError ApplyThemeError::not_found(std::string_view id) {
  return ApplyThemeError(Kind::NotFound, "theme " + std::string(id) + " not found or failed to parse");
}

ApplyThemeError ApplyThemeError::persist(std::string_view message) {
  return ApplyThemeError(Kind::Persist, "could not persist active theme: " + std::string(message));
}

ThemeOverrides apply_theme(const std::vector<fs::path>& folders, const fs::path& state_file, std::string_view id) {
  std::optional<ThemeOverrides> overrides = load_theme_by_id(folders, id);
  if (!overrides) throw ApplyThemeError::not_found(id);
  try {
    write_active_theme_to(state_file, id);
  } catch (const std::exception& e) {
    throw ApplyThemeError::persist(e.what());
  }
  return std::move(*overrides);
}

}  // namespace kelvo_tui::theme
