/*
 * Turns a terminal command and its optional arguments into one line of text; absent, empty and
 * blank arguments all give the bare command, while spaces inside the arguments are kept.
 */
#include "kelvo_api/backend/terminal.hpp"

#include "kelvo_base/text.hpp"

namespace kelvo_api::backend::terminal {

std::string terminal_command_text(BackendTerminalCommand command, std::optional<std::string_view> arguments) {
  std::string text = command == BackendTerminalCommand::Workflows ? "/workflows" : "/tasks";
  if (arguments) {
    std::string_view trimmed = kelvo_base::trim(*arguments);
    if (!trimmed.empty()) {
      text += ' ';
      text += trimmed;
    }
  }
  return text;
}

}  // namespace kelvo_api::backend::terminal
