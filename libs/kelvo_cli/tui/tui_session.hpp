// What `kelvo` does without a subcommand: build the runtime and an
// in-process app server, run the terminal UI over it, then shut the server's
// work down within a bounded time and print where the thread was saved.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kelvo_base/async/task.hpp"

namespace kelvo_tui::app {
enum class AgentBackendChoice : std::uint8_t;
}

namespace kelvo::tui {

// The agent backends built into this program, as the terminal UI offers them.
std::vector<kelvo_tui::app::AgentBackendChoice> offered_agent_backends();

// The exit status; throws kelvo_base::Error for failures before the UI was
// left cleanly.
kelvo_base::Task<int> run_tui_session(std::vector<std::string> arguments);
// The terminal UI as one member of an agent team.
kelvo_base::Task<void> run_team_attach(std::string team_id, std::string member_id);

}  // namespace kelvo::tui
