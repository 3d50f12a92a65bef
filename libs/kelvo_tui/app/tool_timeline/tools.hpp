// What the timeline needs to know about a tool call from its name and its
// arguments: whether it runs shell commands, which command, and how its
// output chunks accumulate.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kelvo_api/tool_effect.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_tui::app::tool_timeline {

// Whether a call runs shell commands: as its tool's declared effect says when
// the server announced one, else the guess from the name
// (kelvo_api::tools::name_looks_like_command_tool).
bool is_shell_like_tool(std::string_view name, std::optional<kelvo_api::tools::ToolEffect> effect);

struct CommandField {
  // One of the command keys; static text.
  std::string_view key;
  // The command exactly as stored, borrowed from the arguments value.
  std::string_view command;
};

// The first of "command", "cmd", "shell_command", "script", "input", "query"
// that holds a non-blank string. None unless `arguments` is an object.
std::optional<CommandField> command_field(const kelvo_base::Json& arguments);

struct CommandAndArguments {
  std::optional<std::string> command;
  // Compact JSON of what remains once the command member is taken out; empty
  // when nothing remains.
  std::string arguments;

  friend bool operator==(const CommandAndArguments&, const CommandAndArguments&) = default;
};

// Splits a shell-like call's arguments text into its command and the rest,
// for the tool detail view. Text that is no JSON is itself the command,
// unless it looks like an unfinished object.
CommandAndArguments command_and_arguments(std::string_view arguments);

// Adds one output chunk of a running tool to the output kept so far, each
// chunk on a line of its own. A "(no output)" chunk does not overwrite real
// output that arrived earlier.
void append_tool_output(std::optional<std::string>& output, std::string_view chunk);

}  // namespace kelvo_tui::app::tool_timeline
