// The slash-command menu's reading of the composer text: whether the menu
// shows, which catalogue commands the typed name matches, and what Tab
// makes of the text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_protocol/skills_commands.hpp"

namespace kelvo_tui::app::commands {

inline constexpr std::size_t kMaxMenuRows = 18;

// The menu shows while the text is "/" and a command name being typed: one
// line, no "//", nothing after the name yet.
bool should_show_menu(std::string_view text);

// The commands whose names start with the typed name (ASCII case folded),
// then those that contain it, each group in catalogue order; none while the
// menu does not show.
std::optional<std::vector<kelvo_protocol::CommandDescriptor>> matching_commands(
    const std::vector<kelvo_protocol::CommandDescriptor>& catalog, std::string_view text);

// "/", the command's name and one blank, then the arguments already typed.
std::optional<std::string> accepted_completion(std::string_view text,
                                               const kelvo_protocol::CommandDescriptor& command);

// A short caution for a command that runs shell commands or fetches
// addresses when it expands; none for the others.
std::optional<std::string> command_warning(const kelvo_protocol::CommandDescriptor& command);

}  // namespace kelvo_tui::app::commands
