// The switcher's remote rows in the program: their work on a runtime of
// its own (outcomes posted to the UI executor), and the remote machines
// reached through the same remote shells the SSH transport uses.
#pragma once

#include <memory>

#include "kelvo_desktop/model/checkout.hpp"
#include "kelvo_desktop/model/compute_screen.hpp"
#include "kelvo_desktop/model/remote_work.hpp"
#include "kelvo_ui/executor.hpp"

namespace kelvo_desktop_app {

std::shared_ptr<kelvo_desktop::model::switcher::Background> make_background(
    std::shared_ptr<kelvo_ui::UiExecutor> executor);

// A destination's remote shell (ssh, the lumo tool, a hosted sandbox).
kelvo_desktop::model::checkout::Remote remote_machines();
// The lumo tool, and the check that a destination is a usable remote.
kelvo_base::ProcessOptions lumo_tool();
void check_destination(const std::string& destination);
// The hosted sandbox service through its MCP endpoint, with the key from
// COMPUTE_API_KEY or the saved key file.
std::shared_ptr<kelvo_desktop::model::compute::Service> hosted_sandboxes();

}  // namespace kelvo_desktop_app
