// The slash-command menu's reading of the composer text: whether the menu
// shows, which catalogue commands the typed name matches, what Tab makes of
// the text, and which command (with which arguments) Enter runs.
//
// Every reading first drops the leading white space and then needs "/" at
// the start, no "//", and one line only; other text is no slash command.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_protocol/skills_commands.hpp"

namespace kelvo_tui::app::commands {

inline constexpr std::size_t kMaxMenuRows = 18;

// A parsed command: its catalogue name (no slash) and the trimmed text after it.
struct SlashCommandInvocation {
  std::string name;
  std::string args;
  friend bool operator==(const SlashCommandInvocation&, const SlashCommandInvocation&) = default;
};

// The menu shows while the text is "/" and a command name being typed:
// nothing after the name yet.
bool should_show_menu(std::string_view text);

// The commands whose names begin with the typed word (byte for byte, case
// kept), in catalogue order; none while the menu does not show.
std::optional<std::vector<kelvo_protocol::CommandDescriptor>> matching_commands(
    const std::vector<kelvo_protocol::CommandDescriptor>& catalog, std::string_view text);

// The command the text names exactly, with its arguments; none for a name
// the catalogue lacks.
std::optional<SlashCommandInvocation> command_invocation(std::string_view text,
                                                         const std::vector<kelvo_protocol::CommandDescriptor>& catalog);

// The menu entry at the selection (clamped to the matches), arguments empty.
std::optional<SlashCommandInvocation> selected_invocation(std::string_view text,
                                                          const std::vector<kelvo_protocol::CommandDescriptor>& catalog,
                                                          std::size_t selection);

// "/", the selected entry's name and one blank: what Tab leaves in the composer.
std::optional<std::string> accepted_completion(std::string_view text,
                                               const std::vector<kelvo_protocol::CommandDescriptor>& catalog,
                                               std::size_t selection);

// " " and the trimmed arguments, or "" when they are blank.
std::string slash_command_suffix(std::string_view args);

// The menu's caution beside a command that uses a subagent, changes the
// model, runs shell includes, fetches URLs or comes from an extension.
std::optional<std::string> command_warning(const kelvo_protocol::CommandDescriptor& command);

}  // namespace kelvo_tui::app::commands
