// The connection to a project's daemon: find or start the daemon of a
// project and backend, and connect to it over the agent node with the local
// client identity. The desktop's tabs attach through these
// (kelvo_desktop/tab/attach.hpp), as do the SSH attach and the tests.
//
//   auto resolved = desktop_daemon::config(args, project);
//   auto attached = co_await desktop_daemon::ensure_server(args, resolved.folder, project);
//   attached.client.request(...);
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_app_client/remote_client.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_cli/desktop_daemon/folder.hpp"

namespace kelvo::desktop_daemon {

inline constexpr std::string_view kNoDisplay =
    "Kelvo Zinto needs a graphical desktop. Launch it from an X11 or Wayland session.";

// Throws kNoDisplay unless DISPLAY or WAYLAND_DISPLAY is set and non-empty.
void require_display();

struct Attached {
  kelvo_app_client::remote_client::RemoteAppClient client;
  Endpoint endpoint;
};

// One attempt: reads "endpoint.json" strictly, loads (or creates) the
// "client" identity and connects with the endpoint's fingerprint pinned.
kelvo_base::Task<Attached> connect(std::filesystem::path folder);

struct EnsureOptions {
  // The program started as the daemon; the running executable when absent.
  std::optional<std::filesystem::path> program;
  std::chrono::steady_clock::duration limit = std::chrono::seconds(45);
  // The longest pause between attempts while a daemon starts (the first
  // ones are shorter).
  std::chrono::steady_clock::duration poll = std::chrono::milliseconds(100);
};

// Connects to the folder's daemon, starting "<program> app-server --daemon
// <arguments>" in `project` when none answers (standard error appended to
// "daemon.log"; the child outlives the caller and is reaped when it ends).
// Starters of one folder are serialised by "launch.lock". Throws "App-server
// exited (<status>). See <log>" or "Timed out attaching to app-server in
// <folder>".
kelvo_base::Task<Attached> ensure_server(std::vector<std::string> arguments, std::filesystem::path folder,
                                         std::filesystem::path project, EnsureOptions options = {});

// "exit status: 1" or "signal: 9".
std::string describe_exit(int wait_status);

// The arguments with every "--model"/"-m" and "--backend" (and their values)
// dropped, then "--model <model>" when a model is given, else "--backend
// <backend>" unless the backend is the built-in one.
std::vector<std::string> relaunch_args(const std::vector<std::string>& arguments, const std::string& backend,
                                       const std::optional<std::string>& model);

// The branch of the folder's git checkout; none without git or a repository.
std::optional<std::string> branch_label(const std::filesystem::path& project);

}  // namespace kelvo::desktop_daemon
