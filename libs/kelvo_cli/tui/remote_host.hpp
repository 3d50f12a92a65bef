// The in-process app server as the terminal UI's remote-access host: the
// UI's "/remote start" opens its WebSocket listener.
#pragma once

#include <memory>

#include "kelvo_tui/app/panels/remote_controller.hpp"

namespace kelvo_app_server {
class AppServer;
}

namespace kelvo::tui {

std::shared_ptr<kelvo_tui::app::RemoteHost> app_server_remote_host(std::shared_ptr<kelvo_app_server::AppServer> server);

}  // namespace kelvo::tui
