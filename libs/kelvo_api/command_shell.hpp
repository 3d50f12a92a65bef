// Which shell runs shell commands: the default taken from the environment,
// the choices offered in settings, and the clean-up of a configured value.
// Nothing here fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo_api::command_shell {

// The default shell from the environment variable SHELL: its trimmed value
// when the file name of that path is exactly "zsh" (so a full path such as
// /bin/zsh is kept whole), otherwise "bash". Unset, blank or non-UTF-8
// values give "bash" too.
std::string default_command_shell();

// default_command_shell for a given value of SHELL (none: unset).
std::string default_command_shell_for(std::optional<std::string_view> shell_variable);

// The shells offered for selection: the current one (trimmed) first, then
// "zsh" and "bash", each once (exact comparison); at most three.
std::vector<std::string> command_shell_options(std::string_view current);

// The configured value without surrounding white space; none when nothing
// is left.
std::optional<std::string> normalize_command_shell(std::string_view value);

// Appends the trimmed candidate unless it is empty or already listed.
void push_unique_shell(std::vector<std::string>& shells, std::string_view candidate);

}  // namespace kelvo_api::command_shell
