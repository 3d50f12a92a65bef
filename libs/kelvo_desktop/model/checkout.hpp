// The remote checkout of the switcher's set-up rows: the GitHub repository
// of the local project (from its git remote "origin"), and a clone of it in
// the remote machine's home folder, reused when a checkout of the same
// repository is already there. Local git runs as the program `git`; the
// remote side runs one POSIX shell script through the destination's remote
// shell, which the caller provides.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_base/async/task.hpp"

namespace kelvo_desktop::model::checkout {

inline constexpr std::string_view kGithubHost = "github.com";
inline constexpr std::chrono::seconds kSetupLimit{300};

// "owner/name" from a GitHub address (https://, git@ or ssh://git@ form,
// trailing "/" and ".git" dropped), case kept; none for anything else.
std::optional<std::string> repository(std::string_view text);

// The repository of the folder's "origin". Throws "Select a local GitHub
// project first" without a folder, "Open a GitHub checkout with an origin
// first" when the origin is missing or not on GitHub, or git's start failure.
kelvo_base::Task<std::string> origin(std::optional<std::filesystem::path> folder);

// The script that clones or reuses `repository` in the remote home folder
// and prints the checkout's path after a marker.
std::string setup_script(std::string_view repository);
// The remote project target from the script's output: the destination,
// "/" and the remote path without its leading "/". Throws "Missing remote
// project path" without the marker on the last line.
std::string setup_target(std::string_view destination, std::string_view output);

// The remote side as the desktop reaches it.
struct Remote {
  // Checks the destination (throwing its error); whether it names a folder.
  std::function<bool(const std::string& destination)> names_folder;
  // Runs the script through the destination's shell and gives its standard
  // output; throws "Remote command failed: …" on a failing exit, or the
  // time-out's error.
  std::function<kelvo_base::Task<std::string>(std::string destination, std::string script,
                                              std::chrono::seconds limit)>
      run;
};

// Clones or reuses the repository on the destination; the target to open.
kelvo_base::Task<std::string> setup(Remote remote, std::string destination, std::string repository);

}  // namespace kelvo_desktop::model::checkout
