// A desktop tab's question about its folder's hooks: the daemon says whether
// the project's hooks file may run; an untrusted one is put to the window,
// and a "trust" answer is recorded through the daemon, so that the hooks run
// from the next hook event on.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "kelvo_app_client/app_client.hpp"
#include "kelvo_base/async/task.hpp"

namespace kelvo::desktop_daemon {

// Puts the question to the window: the folder (as the daemon keys it), the
// hooks file, and where the answer goes (callable from any thread, at most
// once; true trusts the folder), with why the last "trust" did not take
// when it did not.
using AskTrust = std::function<void(std::string folder, std::string hooks_file, std::string problem,
                                    std::function<void(bool trusted)> answer)>;

// Asks the daemon about `project` (a path on the daemon's machine) and,
// when its hooks wait for trust, the window; ends once answered, or at once when nothing needs asking. A daemon
// that cannot say leaves the hooks as they are, with one line on `std::cerr`;
// one that cannot record a "trust" has the window ask again, saying why.
kelvo_base::Task<void> ask_workspace_trust(std::shared_ptr<kelvo_app_client::AppClient> client,
                                           std::filesystem::path project, AskTrust ask);

}  // namespace kelvo::desktop_daemon
