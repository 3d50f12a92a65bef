/*
 * Converts a call's optional effect to and from JSON, and decides whether a call runs commands
 * from its effect or, without one, from its name.
 */
#include "kelvo_api/tool_effect.hpp"

#include <string>

#include "kelvo_base/text.hpp"

namespace kelvo_api::tools {

kelvo_base::Json write_announced_effect(const std::optional<ToolEffect>& effect) {
  // Absent is written as JSON null, which read_announced_effect turns back into absent because it
  // is not a string.
  if (!effect) return nullptr;
  return kelvo_base::JsonCodec<ToolEffect>::write(*effect);
}

std::optional<ToolEffect> read_announced_effect(const kelvo_base::Json& value) {
  if (!value.is_string()) return std::nullopt;
  try {
    return kelvo_base::JsonCodec<ToolEffect>::read(value);
  } catch (const kelvo_base::JsonError&) {
    // A newer peer's effect: the client falls back to the tool's name.
    return std::nullopt;
  }
}

bool name_looks_like_command_tool(std::string_view name) {
  const std::string lowered = kelvo_base::to_ascii_lower(name);
  // The short words have to be the whole name, so "execute" does not match, while "Run_Shell" does
  // by its ending.
  return lowered == "exec" || lowered == "command" || lowered == "shell" || lowered.ends_with("_shell") ||
         lowered.ends_with(".shell") || lowered.find("shell_command") != std::string::npos ||
         lowered.find("exec_command") != std::string::npos;
}

bool runs_commands(std::string_view name, std::optional<ToolEffect> effect) {
  // A known effect settles the answer even against the name: a tool called "shell" that declares
  // ChangesFiles gives false.
  if (effect) return *effect == ToolEffect::RunsCommands || *effect == ToolEffect::FeedsSessions;
  return name_looks_like_command_tool(name);
}

}  // namespace kelvo_api::tools
