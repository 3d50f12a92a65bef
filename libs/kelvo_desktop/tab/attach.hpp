// A desktop tab's whole life on its project daemon: the daemon of the tab's
// project and backend is found or started (kelvo_cli/desktop_daemon/
// connect.hpp), or the project's machine is reached over SSH, and the tab's
// session (a kelvo_tui Session, with no terminal view) runs on the tab's
// native surface over that connection.
//
//   // on a blocking worker of the desktop's runtime, one per tab:
//   co_await kelvo_desktop::tab::attach_desktop_tab(std::move(tab));
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/async/task.hpp"
#include "kelvo_cli/desktop_daemon/connect.hpp"
#include "kelvo_cli/desktop_daemon/trust.hpp"
#include "kelvo_tui/app/surface.hpp"

namespace kelvo::desktop_daemon {
class DesktopRecording;
}  // namespace kelvo::desktop_daemon

namespace kelvo_desktop::tab {

// Why a local tab ended when its daemon's connection went away.
inline constexpr std::string_view kConnectionLost =
    "The connection to the project's app server was lost. Reconnect starts it again; the draft is kept.";

struct DesktopTab {
  std::vector<std::string> args;
  std::optional<std::string> backend;
  // The saved tab's thread, resumed on a plain thread view; none: a new thread.
  std::optional<std::string> thread;
  kelvo_tui::app::NativeTabLocation location;
  std::optional<std::filesystem::path> project;
  std::optional<std::string> remote_target;
  std::uint64_t tab_number = 0;
  std::shared_ptr<kelvo::desktop_daemon::DesktopRecording> recording;
  kelvo_tui::app::NativeSurface* surface = nullptr;
  kelvo::desktop_daemon::EnsureOptions ensure;
  // Where the project's untrusted hooks file is asked about (a remote
  // project's as its machine's daemon reports it, answered there); none:
  // the hooks stay as the trust list has them.
  kelvo::desktop_daemon::AskTrust ask_trust;
};

// The whole life of a tab: throws with the context "Opening <path>" when
// the project cannot be resolved, the attachment's errors, or the surface's.
// A tab with a remote target attaches over SSH (kelvo_cli/desktop_daemon/
// ssh.hpp): "Invalid backend", "The SSH host did not return workspace
// information", "Missing remote workspace path" and the transport's errors.
kelvo_base::Task<void> attach_desktop_tab(DesktopTab tab);

}  // namespace kelvo_desktop::tab
