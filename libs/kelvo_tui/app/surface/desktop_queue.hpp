// The desktop's shared prompt queue as one tab's UI sees it. Attached to a
// desktop project daemon, prompts that must wait are kept by the daemon
// ("desktop/queue"), so that every window of the project sees them and the
// daemon starts them itself; the UI mirrors the focused thread's rows, moves
// its own queued prompts there, and edits them under a lease that pauses
// the thread's queue while a prompt sits in the composer.
//
//   changed |= co_await desktop_queue::sync(app);   // each loop pass
//   co_await desktop_queue::change(app, id, action);  // a desktop edit
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_base/async/task.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_tui/app/stored_images.hpp"
#include "kelvo_tui/clock.hpp"

namespace kelvo_session {
struct NativeQueueAction;
}  // namespace kelvo_session

namespace kelvo_tui::app {

using kelvo_session::NativeQueueAction;

class Session;

class TuiApp;
struct PendingPrompt;

// The lease this UI holds on one queued prompt while it is in the composer.
struct DesktopQueueEdit {
  std::string thread_id;
  std::string token;
  std::uint64_t id = 0;
  // A failure about this edit was reported and no "list" has succeeded since.
  bool error_shown = false;
};

struct DesktopQueue {
  std::vector<std::pair<std::uint64_t, std::string>> rows;  // the daemon's ids and texts, in its order
  std::optional<std::string> thread_id;                     // the thread `rows` mirrors
  std::optional<DesktopQueueEdit> edit;
  std::optional<Instant> next_refresh_at;  // unset: a "list" is due now
  StoredImages stored_images;
  std::map<std::uint64_t, std::filesystem::path> preview_paths;

  // How long the loop may sleep before the next refresh is due.
  std::chrono::nanoseconds time_until_refresh(Instant now) const;
};

namespace desktop_queue {

inline constexpr std::chrono::nanoseconds kRefreshStep = std::chrono::milliseconds(750);

// The next point after `now` of the refresh grid anchored at `start`: a
// whole step when `now` lies on the grid, never zero.
Instant next_refresh(Instant now, Instant start);
// The same on the grid of the process (anchored at the first call), so all
// tabs of one desktop refresh together.
Instant next_refresh(Instant now);

// The shared queue is used while the remote panel is attached to a daemon.
bool in_use(const Session& app);

// One "desktop/queue" request whose result is rows; throws kelvo_base::Error
// with the decoded error text.
kelvo_base::Task<std::vector<std::pair<std::uint64_t, std::string>>> call(Session& app, kelvo_base::Json params);

// Binds the mirror to the focused thread, moves local prompts to the daemon
// and lists the rows when due; true when what the UI shows changed.
kelvo_base::Task<bool> sync(Session& app);
// Moves local queued prompts (of threads with no start or steer in flight)
// into the daemon's queue; a failed move keeps the prompt for /retry.
kelvo_base::Task<bool> transfer(Session& app);
// Installs new rows and fetches previews of rows that are new or changed;
// `added` is the prompt just appended at the end.
kelvo_base::Task<bool> replace_rows(Session& app, std::vector<std::pair<std::uint64_t, std::string>> rows,
                                    const PendingPrompt* added);
// How long a closing tab may take to hand its prompts over, in all.
inline constexpr std::chrono::nanoseconds kFlushLimit = std::chrono::seconds(10);

// At the end of the UI's life: cancels an edit, then hands every local
// prompt to the daemon, within kFlushLimit on the app's clock. A failed
// "add" is tried once more; a prompt that still could not be handed over
// (or whose thread's turn request never finished) is written to `lost`
// (standard error by default) with its text, so that none vanishes.
kelvo_base::Task<void> flush(Session& app);
kelvo_base::Task<void> flush(Session& app, std::ostream& lost);

// A desktop edit of one row: Edit takes a lease and fills the composer;
// Remove and Steer take the prompt out; Reorder moves it.
kelvo_base::Task<void> change(Session& app, std::uint64_t id, const NativeQueueAction& action);
// Ends the lease on `id`: saves the composer into the queued prompt, or
// drops the edit.
kelvo_base::Task<void> finish_edit(Session& app, std::uint64_t id, bool save);

// "delivered": the text the daemon started `turn_id` with, none when it
// started none or the request failed.
kelvo_base::Task<std::optional<std::string>> delivered(Session& app, std::string thread_id, std::string turn_id);

}  // namespace desktop_queue
}  // namespace kelvo_tui::app
