// What a tool's call does beyond its result, as the tool declares it, and
// how clients tell a command-running call when the declaration did not reach
// them. Small on purpose: the events and thread items that carry a call's
// effect to clients include it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_api::tools {

// What a call of a tool does beyond its result, as the tool declares it
// (ToolExecutor::effect): the runtime asks the tool rather than its name.
enum class ToolEffect : std::uint8_t {
  None,           // reads or answers, or acts through a service of its own
  ChangesFiles,   // writes the workspace files its arguments name
  RunsCommands,   // runs a command whose file changes it cannot name
  FeedsSessions,  // starts or writes to a command session that outlives the call
};
constexpr auto json_enum(kelvo_base::JsonTag<ToolEffect>) {
  return kelvo_base::enum_names<ToolEffect>("ToolEffect", {{ToolEffect::None, "none"},
                                                           {ToolEffect::ChangesFiles, "changes_files"},
                                                           {ToolEffect::RunsCommands, "runs_commands"},
                                                           {ToolEffect::FeedsSessions, "feeds_sessions"}});
}

// The effect a client is told of a call: none when the tool declares none,
// since a tool that declares nothing (an MCP tool) cannot be told from one
// that declares it has no effect.
constexpr std::optional<ToolEffect> announced_effect(ToolEffect declared) {
  if (declared == ToolEffect::None) return std::nullopt;
  return declared;
}

// The optional "effect" member of a call's event or item. A value this
// program does not know (a newer peer's) reads as absent rather than
// failing the whole record.
kelvo_base::Json write_announced_effect(const std::optional<ToolEffect>& effect);
std::optional<ToolEffect> read_announced_effect(const kelvo_base::Json& value);

// The guess from a name alone, for calls whose effect is not known (an agent
// backend's own tools, older stored threads): "exec", "command" and
// "shell", names ending in "_shell" or ".shell", and names containing
// "shell_command" or "exec_command", ignoring ASCII case.
bool name_looks_like_command_tool(std::string_view name);

// Whether a call runs commands: its effect when known (a command or a
// command session), else the name's guess.
bool runs_commands(std::string_view name, std::optional<ToolEffect> effect);

}  // namespace kelvo_api::tools
