// Opening a URL in the user's browser: "open" on macOS; on Linux "xdg-open",
// or under WSL "wslview", "explorer.exe" and then "xdg-open".
#pragma once

#include <string>
#include <vector>

#include "kelvo_base/async/task.hpp"

namespace kelvo_codex_auth::browser {

// The programs tried on this system, in order (reads WSL_DISTRO_NAME and
// WSL_INTEROP).
std::vector<std::string> browser_programs();

// Runs each program with the URL as its last argument until one exits 0.
// Throws "failed to open browser: <name> failed: <error>; <name> exited with
// <status>; ..." when all fail.
kelvo_base::Task<void> open_browser(std::string url);

}  // namespace kelvo_codex_auth::browser
