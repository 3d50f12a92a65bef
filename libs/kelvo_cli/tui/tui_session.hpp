// What `kelvo` does without a subcommand: build the runtime and an
// in-process app server, run the terminal UI over it, then shut the server's
// work down within a bounded time and print where the thread was saved.
#pragma once

#include <string>
#include <vector>

#include "kelvo_base/async/task.hpp"

namespace kelvo::tui {

// The exit status; throws kelvo_base::Error for failures before the UI was
// left cleanly.
kelvo_base::Task<int> run_tui_session(std::vector<std::string> arguments);

}  // namespace kelvo::tui
