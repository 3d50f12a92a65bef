// How the program attaches a tab to its project's daemon. The window sees
// only `model::TabAttacher`; `make_attacher` builds the real one, which runs
// each tab's headless session against the project's daemon on a runtime of
// its own and reports what the session publishes on the UI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_desktop/model/workspace.hpp"
#include "kelvo_tui/app/surface.hpp"
#include "kelvo_ui/executor.hpp"

namespace kelvo::desktop_daemon {
class DesktopRecording;
}  // namespace kelvo::desktop_daemon

namespace kelvo_desktop_app {

// What the sessions report, each called on the UI thread.
struct TabEvents {
  std::function<void(std::uint64_t tab, kelvo_desktop::model::SharedTabView view)> published;
  std::function<void(std::uint64_t tab, const kelvo_desktop::model::Workspace::HistoryValue& value)> history;
  // How the attachment ended (none: cleanly).
  std::function<void(std::uint64_t tab, std::optional<std::string> error)> ended;
  // The tab's folder holds a hooks file it is not trusted for; `answer`
  // (callable once, from any thread) takes the user's choice.
  std::function<void(std::uint64_t tab, kelvo_desktop::model::TrustQuestion question,
                     std::function<void(bool trusted)> answer)>
      trust;
};

// The workspace's record of one published view. `previous` is the last view
// converted for the same tab, from `previous_state`: its messages are reused
// where unchanged, so a message keeps its identity across snapshots.
kelvo_desktop::model::SharedTabView tab_view(const kelvo_tui::app::NativeViewState& state,
                                             const kelvo_desktop::model::TabView* previous,
                                             const kelvo_tui::app::NativeViewState* previous_state = nullptr);
// What the window's input becomes for the session.
kelvo_tui::app::NativeInput native_input(kelvo_desktop::model::TabInput input);

// The attacher of the program: `args` are the desktop's own arguments,
// handed to every tab's daemon. With `recording`, every tab's traffic (and
// with its frames folder, every view a tab shows) goes into it.
std::unique_ptr<kelvo_desktop::model::TabAttacher> make_attacher(
    std::shared_ptr<kelvo_ui::UiExecutor> executor, TabEvents events, std::vector<std::string> args,
    std::shared_ptr<kelvo::desktop_daemon::DesktopRecording> recording = nullptr);

}  // namespace kelvo_desktop_app
