// "app-server --daemon": the app server of one project and backend, served
// over the agent node on 127.0.0.1 to the desktop's tabs (admitted by the
// local client identity it enrols) and announced in "endpoint.json". It runs
// until SIGINT, SIGTERM or SIGHUP (an orderly stop that removes
// "endpoint.json"), a hand-over to a newer build, or an error.
#pragma once

#include <exception>
#include <string>
#include <vector>

#include "kelvo_base/async/task.hpp"
#include "kelvo_cli/desktop_daemon/upgrade.hpp"

namespace kelvo::desktop_daemon {

inline constexpr std::string_view kNodeName = "Kelvo Zinto";
inline constexpr std::string_view kClientIdentityName = "Kelvo Zinto client";
inline constexpr std::string_view kLocalControllerLabel = "Local desktop";

// `arguments` are the daemon's own (after "--daemon"), parsed as the global
// command-line options. Runs in the working directory, the project folder.
// Throws kelvo_base::Error ("Workspace daemon already running", start-up and
// serving failures); returns after an orderly stop; a hand-over does not
// return.
kelvo_base::Task<void> run_daemon(std::vector<std::string> arguments);

// What ended serving: the first of the two tasks to end, or (as a stop) the
// failure of either, which the orderly end does not skip and throws after.
struct ServeEnd {
  upgrade::WaitOutcome outcome;
  std::exception_ptr failure;
};
// Races the update watcher against the queue service; never throws.
kelvo_base::Task<ServeEnd> serve_until_end(kelvo_base::Task<upgrade::WaitOutcome> watching,
                                           kelvo_base::Task<upgrade::WaitOutcome> delivering);

}  // namespace kelvo::desktop_daemon
