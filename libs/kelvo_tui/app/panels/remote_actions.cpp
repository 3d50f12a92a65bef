/*
 * Forwards the panels' actions to the session's remote controller and, at start-up, resumes a
 * stored pairing without letting a failure escape.
 */
#include "kelvo_tui/app/panels/remote_actions.hpp"

#include "kelvo_tui/app/state.hpp"

namespace kelvo_tui::app::remote {

RemotePanelSnapshot current_snapshot(const Session& app) { return app.remote_panel.snapshot(); }

kelvo_base::Task<void> start(Session& app) {
  auto starting = app.remote_panel.start();
  co_await std::move(starting);
}

kelvo_base::Task<void> stop(Session& app) {
  auto stopping = app.remote_panel.stop();
  co_await std::move(stopping);
}

kelvo_base::Task<void> rotate_pairing(Session& app) {
  auto rotating = app.remote_panel.rotate_pairing();
  co_await std::move(rotating);
}

kelvo_base::Task<void> resume_at_start_up(Session& app) {
  RemotePanelController& panel = app.remote_panel;
  // Nothing to resume when a daemon is attached, a listener already runs or there is no host to
  // listen on.
  if (panel.attached || panel.server || !panel.host) co_return;
  const std::filesystem::path file =
      panel.pairing_file ? *panel.pairing_file : kelvo_app_client::remote::pairing::default_path();
  std::error_code error;
  // Resuming would create a pairing if none were stored, so a missing file ends here. The
  // error_code overload reports a failed lookup as false instead of throwing.
  if (!std::filesystem::exists(file, error)) co_return;
  std::optional<std::string> failure;
  try {
    auto resuming = panel.resume_stored();
    co_await std::move(resuming);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    app.push_event("could not resume browser pairing: " + *failure);
  } else if (panel.port_warning) {
    app.push_event("remote access: " + *panel.port_warning);
  }
}

}  // namespace kelvo_tui::app::remote
