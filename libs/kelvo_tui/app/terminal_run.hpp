// Running the UI in the real terminal: enter the terminal session, run the
// loop, and restore the terminal on every way out.
#pragma once

#include <memory>
#include <optional>

#include "kelvo_app_client/recording.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_tui/app/notice_relay.hpp"
#include "kelvo_tui/app/state.hpp"

namespace kelvo_tui::app {

// SIGTERM and SIGHUP end the loop through its ending steps. A failed restore
// is thrown in place of the loop's own result. While the screen is held,
// what `notices` is posted shows as timeline notices; before and after, it
// goes to standard error.
kelvo_base::Task<void> run_in_terminal(TuiApp& app,
                                       std::optional<kelvo_app_client::transcript::TranscriptRecorder> recorder,
                                       bool record_frames, std::shared_ptr<NoticeRelay> notices = nullptr);

}  // namespace kelvo_tui::app
