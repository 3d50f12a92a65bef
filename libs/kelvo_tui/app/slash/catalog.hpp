// The slash-command catalogue: the built-in rows the terminal UI knows, the
// merge with the app server's "commands/list", the /help text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_protocol/skills_commands.hpp"

namespace kelvo_tui::app::commands {

// The 31 built-in rows in table order (not sorted).
std::vector<kelvo_protocol::CommandDescriptor> built_in_command_catalog();

// True for the command words the dispatcher runs itself (whatever the
// backend); a server command of such a name would never run.
bool dispatcher_runs_itself(std::string_view name);

// The merge, sorted by name. A built-in row replaces a Pi command of its
// name, yields to any other server command of its name, and is appended when
// none has it. Built-in rows the dispatcher runs itself always win; each
// server command dropped for one is named in `shadowed` as
// "command /<name> from <source> is shadowed by the built-in command".
// Unnamed server entries are skipped.
std::vector<kelvo_protocol::CommandDescriptor> with_local_commands(std::vector<kelvo_protocol::CommandDescriptor> listed,
                                                                   std::vector<std::string>* shadowed = nullptr);

// The /help text; `claude_code` when that backend is active.
std::string help_text(const std::vector<kelvo_protocol::CommandDescriptor>& catalog, bool claude_code);

}  // namespace kelvo_tui::app::commands
