// The working time of the active turn: wall time since the turn started,
// less the time it spent waiting for the user (approvals, questions,
// plan-exit decisions). Times are monotonic instants handed in by the owner,
// so the timer runs on a fake clock in tests.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "kelvo_base/time.hpp"
#include "kelvo_tui/app/progress.hpp"
#include "kelvo_tui/clock.hpp"

namespace kelvo_tui::app {

using Duration = std::chrono::nanoseconds;

struct TurnTimer {
  // When the server says the turn started (shown as the turn's wall-clock
  // duration when it completes); set by the owner.
  std::optional<kelvo_base::DateTime> started_wall;
  // When this application began timing the turn; absent when none is timed.
  std::optional<Instant> started;
  // Start of the current pause; absent when not paused.
  std::optional<Instant> paused_at;
  // Sum of the finished pauses.
  Duration paused_total{0};

  // Begins timing a turn at `now`, unpaused. The owner calls
  // sync_active_turn_wait right after.
  void start(Instant now, std::optional<kelvo_base::DateTime> wall = std::nullopt);
  // Working time at `now`: zero when no turn is timed; never negative.
  Duration elapsed(Instant now) const;
  // Begins a pause at `now` unless one is running or no turn is timed.
  void pause(Instant now);
  // Ends the current pause, if any, counting it into `paused_total`.
  void resume(Instant now);
  // The working time at `now`; the timer is idle afterwards.
  Duration finish(Instant now);
  // Idle again without reading the time (a turn that ended otherwise).
  void clear();

  bool is_running() const noexcept { return started.has_value(); }
  bool is_paused() const noexcept { return paused_at.has_value(); }

  friend bool operator==(const TurnTimer&, const TurnTimer&) = default;
};

// What the active turn is waiting for, as the application's dialogs tell it.
// Each id is the turn the dialog or request belongs to; absent when there is
// none. The views must outlive the call only.
struct ActiveTurnWait {
  std::optional<std::string_view> active_turn_id = std::nullopt;
  // The open user-input (question) dialog.
  std::optional<std::string_view> question_turn_id = std::nullopt;
  // The pending plan-exit request.
  std::optional<std::string_view> plan_exit_turn_id = std::nullopt;
  // The open confirmation dialog, when it is a tool approval.
  std::optional<std::string_view> tool_approval_turn_id = std::nullopt;
};

// Keeps the timer and the progress state in step with the active turn's
// dialogs: a question of the active turn gives Question, else a plan exit or
// tool approval of it gives Approval (timer paused either way), else the
// timer runs and the state is Working. Without an active turn nothing
// changes. Dialogs of other turns do not count. The application calls it
// after every change of the active turn or of its dialogs.
void sync_active_turn_wait(TurnTimer& timer, TerminalProgress& progress, const ActiveTurnWait& wait, Instant now);

}  // namespace kelvo_tui::app
