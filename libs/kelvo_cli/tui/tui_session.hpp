// What `kelvo` does without a subcommand: build the runtime and an
// in-process app server, run the terminal UI over it, then shut the server's
// work down within a bounded time and print where the thread was saved.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_app_client/app_client.hpp"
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
// The terminal UI against an agent node: every conversation request goes
// to `node`; a local runtime and server are built beside it (never serving
// the conversation). The node's "node/status" becomes the first notice.
kelvo_base::Task<void> run_agent_node_tui(std::shared_ptr<kelvo_app_client::AppClient> node, std::string model);
// The terminal UI in roadmap mode, on `plan` (a path under roadmap/) or on
// the first plan; a given plan is opened and roadmap mode recorded first.
kelvo_base::Task<void> run_roadmap_tui(std::optional<std::string> plan);
// The terminal UI as one member of an agent team.
kelvo_base::Task<void> run_team_attach(std::string team_id, std::string member_id);

}  // namespace kelvo::tui
