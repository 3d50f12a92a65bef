// The short label of the remote runner a thread is bound to, as the runner
// selection command puts it into the timeline.
#pragma once

#include <optional>
#include <string>

#include "kelvo_protocol/teams.hpp"

namespace kelvo_tui::app {

// "runner:local" without a runner; else "runner:<destination>:<phase>" with
// the phase "active", "resumable" (paused or resumable), "connecting"
// (connecting or configured) or "failed" (any other state).
std::string runner_status_label(const std::optional<kelvo_protocol::RunnerStatus>& runner);

}  // namespace kelvo_tui::app
