#include "kelvo_api/command_shell.hpp"

#include <algorithm>
#include <cstdlib>

#include "kelvo_base/text.hpp"

namespace kelvo_api::command_shell {
namespace {

constexpr std::string_view kBash = "bash";
constexpr std::string_view kZsh = "zsh";

// The last normal component of a path, as a path's file name: trailing
// separators and "." components are skipped, and a path that ends in ".."
// or has no component (such as "/") has none.
std::optional<std::string_view> file_name(std::string_view path) {
  std::optional<std::string_view> last;
  for (std::string_view piece : kelvo_base::split(path, "/")) {
    if (piece.empty() || piece == ".") continue;
    last = piece;
  }
  if (last && *last == "..") return std::nullopt;
  return last;
}

}  // namespace

std::string default_command_shell() {
  const char* value = std::getenv("SHELL");
  if (value == nullptr) return default_command_shell_for(std::nullopt);
  return default_command_shell_for(std::string_view(value));
}

std::string default_command_shell_for(std::optional<std::string_view> shell_variable) {
  if (!shell_variable || !kelvo_base::is_valid_utf8(*shell_variable)) return std::string(kBash);
  std::string_view trimmed = kelvo_base::trim(*shell_variable);
  if (trimmed.empty()) return std::string(kBash);
  std::string_view name = file_name(trimmed).value_or(trimmed);
  // Only zsh is honoured from the environment; any other shell falls back
  // to bash.
  return name == kZsh ? std::string(trimmed) : std::string(kBash);
}

std::vector<std::string> command_shell_options(std::string_view current) {
  std::vector<std::string> shells;
  push_unique_shell(shells, current);
  push_unique_shell(shells, kZsh);
  push_unique_shell(shells, kBash);
  return shells;
}

std::optional<std::string> normalize_command_shell(std::string_view value) {
  std::string_view trimmed = kelvo_base::trim(value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

void push_unique_shell(std::vector<std::string>& shells, std::string_view candidate) {
  std::string_view trimmed = kelvo_base::trim(candidate);
  if (trimmed.empty()) return;
  if (std::find(shells.begin(), shells.end(), trimmed) != shells.end()) return;
  shells.emplace_back(trimmed);
}

}  // namespace kelvo_api::command_shell
