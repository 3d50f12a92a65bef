// What the slash commands keep in the application state between commands.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kelvo_tui::app {

struct SlashUiState {
  // The shadowed-command lines of the last catalogue refresh; a line is
  // shown again only when the set changes.
  std::vector<std::string> shadowed;
  // The composer text whose Enter runs the command now; put back when the
  // command ends in a usage error.
  std::optional<std::string> typed;
  // Set by a command that ended in a usage error or a failed expansion.
  bool restore_typed = false;
  // The publisher /review --publish named for the running review.
  std::optional<std::string> review_publisher;
};

}  // namespace kelvo_tui::app
