#include "kelvo_tui/app/completion/slash_commands.hpp"

#include "kelvo_base/text.hpp"

namespace kelvo_tui::app::commands {

namespace {

bool has_whitespace(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    kelvo_base::Utf8Char c = kelvo_base::decode_utf8(text, i);
    if (kelvo_base::is_whitespace(c.value)) return true;
    i += c.length;
  }
  return false;
}

}  // namespace

bool should_show_menu(std::string_view text) {
  if (!text.starts_with('/') || text.starts_with("//")) return false;
  return !has_whitespace(text.substr(1));
}

std::optional<std::vector<kelvo_protocol::CommandDescriptor>> matching_commands(
    const std::vector<kelvo_protocol::CommandDescriptor>& catalog, std::string_view text) {
  if (!should_show_menu(text)) return std::nullopt;
  const std::string typed = kelvo_base::to_ascii_lower(text.substr(1));
  std::vector<kelvo_protocol::CommandDescriptor> prefix;
  std::vector<kelvo_protocol::CommandDescriptor> inside;
  for (const auto& command : catalog) {
    const std::string name = kelvo_base::to_ascii_lower(command.name);
    if (name.starts_with(typed)) {
      prefix.push_back(command);
    } else if (name.find(typed) != std::string::npos) {
      inside.push_back(command);
    }
  }
  prefix.insert(prefix.end(), inside.begin(), inside.end());
  return prefix;
}

std::optional<std::string> accepted_completion(std::string_view text,
                                               const kelvo_protocol::CommandDescriptor& command) {
  if (!text.starts_with('/') || command.name.empty()) return std::nullopt;
  std::string_view rest = text.substr(1);
  std::string_view arguments;
  for (std::size_t i = 0; i < rest.size();) {
    kelvo_base::Utf8Char c = kelvo_base::decode_utf8(rest, i);
    if (kelvo_base::is_whitespace(c.value)) {
      arguments = kelvo_base::trim_start(rest.substr(i));
      break;
    }
    i += c.length;
  }
  return "/" + command.name + " " + std::string(arguments);
}

std::optional<std::string> command_warning(const kelvo_protocol::CommandDescriptor& command) {
  if (command.has_shell_includes && command.has_url_includes) return std::string("runs shell, fetches URLs");
  if (command.has_shell_includes) return std::string("runs shell");
  if (command.has_url_includes) return std::string("fetches URLs");
  return std::nullopt;
}

}  // namespace kelvo_tui::app::commands
