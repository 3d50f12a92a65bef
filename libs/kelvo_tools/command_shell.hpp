// Which shell runs a command and with which arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/tools.hpp"

namespace kelvo_tools::command_shell {

// The context's configured shell, trimmed, when it is set and not blank;
// else the fallback.
std::string shell_for_context(const kelvo_api::tools::ToolExecutionContext& context, std::string_view fallback);

// PowerShell ("pwsh", "powershell" in any ASCII case, with or without a
// folder and lower-case ".exe" suffixes): "-NoProfile", "-Command", command.
// Any other shell: "-lc" (login) or "-c", then the command, unquoted.
std::vector<std::string> command_args_for_shell(std::string_view shell, std::string_view command, bool login);

}  // namespace kelvo_tools::command_shell
