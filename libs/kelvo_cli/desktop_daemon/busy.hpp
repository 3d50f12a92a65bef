// Whether a project daemon's app server has work of its own that a hand-over
// to a newer build would cut off.
#pragma once

#include <optional>
#include <string_view>

namespace kelvo_app_server {
class AppServer;
}

namespace kelvo::desktop_daemon {

// What keeps the server busy, checked in this order: "an active turn", "a
// background process", "a background task", "agent-backend work"; none when
// it is idle.
std::optional<std::string_view> server_work(const kelvo_app_server::AppServer& server);

}  // namespace kelvo::desktop_daemon
