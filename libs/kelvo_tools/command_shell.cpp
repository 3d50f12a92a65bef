#include "kelvo_tools/command_shell.hpp"

#include "kelvo_api/command_shell.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_tools::command_shell {

std::string shell_for_context(const kelvo_api::tools::ToolExecutionContext& context, std::string_view fallback) {
  if (context.command_shell) {
    if (auto shell = kelvo_api::command_shell::normalize_command_shell(*context.command_shell)) return *shell;
  }
  return std::string(fallback);
}

std::vector<std::string> command_args_for_shell(std::string_view shell, std::string_view command, bool login) {
  std::string_view name = shell;
  if (auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) name = name.substr(slash + 1);
  name = kelvo_base::trim(name);
  // Only the lower-case suffix is dropped (as often as it repeats), before
  // the name is folded: "PWSH.EXE" is not taken for PowerShell.
  while (name.ends_with(".exe")) name.remove_suffix(4);
  std::string lower = kelvo_base::to_ascii_lower(name);
  if (lower == "pwsh" || lower == "powershell") return {"-NoProfile", "-Command", std::string(command)};
  return {login ? "-lc" : "-c", std::string(command)};
}

}  // namespace kelvo_tools::command_shell
