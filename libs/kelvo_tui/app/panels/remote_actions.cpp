#include "kelvo_tui/app/panels/remote_actions.hpp"

#include "kelvo_base/error.hpp"
#include "kelvo_tui/app/state.hpp"

namespace kelvo_tui::app::remote {

namespace {

constexpr std::string_view kNoHost = "Remote pairing is owned by the attached daemon";

}  // namespace

RemotePanelSnapshot current_snapshot(const TuiApp& app) {
  RemotePanelSnapshot snapshot;
  snapshot.running = app.remote_panel.running;
  snapshot.connected_clients = app.remote_panel.connected_clients;
  return snapshot;
}

kelvo_base::Task<void> start(TuiApp& app) {
  (void)app;
  throw kelvo_base::Error(std::string(kNoHost));
  co_return;
}

kelvo_base::Task<void> stop(TuiApp& app) {
  // Nothing runs locally, so there is nothing to stop.
  app.remote_panel.running = false;
  app.remote_panel.connected_clients = 0;
  co_return;
}

kelvo_base::Task<void> rotate_pairing(TuiApp& app) {
  (void)app;
  throw kelvo_base::Error(std::string(kNoHost));
  co_return;
}

}  // namespace kelvo_tui::app::remote
