// The remote-access actions as the UI's panels call them.
#pragma once

#include "kelvo_base/async/task.hpp"
#include "kelvo_tui/app/panels/remote.hpp"

namespace kelvo_tui::app {
class Session;
class TuiApp;
}

namespace kelvo_tui::app::remote {

// What the UI's remote controller shows now.
RemotePanelSnapshot current_snapshot(const Session& app);
// Starts, stops or rotates the pairing; throws std::exception with the
// reason. Without an in-process host to listen on, pairing belongs to an
// attached daemon and a local start is refused.
kelvo_base::Task<void> start(Session& app);
kelvo_base::Task<void> stop(Session& app);
kelvo_base::Task<void> rotate_pairing(Session& app);
// With a stored pairing and an in-process host, listens again (on loopback);
// a failure becomes a status line.
kelvo_base::Task<void> resume_at_start_up(Session& app);

}  // namespace kelvo_tui::app::remote
