// A desktop tab's side of its project daemon: find or start the daemon of
// the tab's project and backend, connect to it over the agent node with the
// local client identity, and run the tab's session (kelvo_tui's Session, no
// terminal view) on the tab's native surface over that connection.
//
//   // on a blocking worker of the desktop's runtime, one per tab:
//   co_await desktop_daemon::attach_desktop_tab(std::move(tab));
//
//   // or by parts (SSH attach, tests):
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
#include "kelvo_cli/desktop_daemon/trust.hpp"
#include "kelvo_tui/app/surface.hpp"

namespace kelvo::desktop_daemon {

class DesktopRecording;

inline constexpr std::string_view kNoDisplay =
    "Kelvo Zinto needs a graphical desktop. Launch it from an X11 or Wayland session.";

// Why a local tab ended when its daemon's connection went away.
inline constexpr std::string_view kConnectionLost =
    "The connection to the project's app server was lost. Reconnect starts it again; the draft is kept.";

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

struct DesktopTab {
  std::vector<std::string> args;
  std::optional<std::string> backend;
  // The saved tab's thread, resumed on a plain thread view; none: a new thread.
  std::optional<std::string> thread;
  kelvo_tui::app::NativeTabLocation location;
  std::optional<std::filesystem::path> project;
  std::optional<std::string> remote_target;
  std::uint64_t tab_number = 0;
  std::shared_ptr<DesktopRecording> recording;
  kelvo_tui::app::NativeSurface* surface = nullptr;
  EnsureOptions ensure;
  // Where the project's untrusted hooks file is asked about (a remote
  // project's as its machine's daemon reports it, answered there); none:
  // the hooks stay as the trust list has them.
  AskTrust ask_trust;
};

// The whole life of a tab: throws with the context "Opening <path>" when
// the project cannot be resolved, the attachment's errors, or the surface's.
// A tab with a remote target attaches over SSH (ssh.hpp): "Invalid backend",
// "The SSH host did not return workspace information", "Missing remote
// workspace path" and the transport's errors.
kelvo_base::Task<void> attach_desktop_tab(DesktopTab tab);

}  // namespace kelvo::desktop_daemon
