/*
 * Measures a turn's working time by subtracting pauses from the span since its start, and derives
 * those pauses from the dialogs. The timer holds at most one open pause plus the sum of the closed
 * ones. sync_active_turn_wait opens or closes the pause as it picks the progress state.
 */
#include "kelvo_tui/app/turn_timer.hpp"

#include <utility>

namespace kelvo_tui::app {
namespace {

// A difference that would be negative (instants handed in out of order)
// counts as zero.
Duration since(Instant from, Instant to) {
  return to > from ? std::chrono::duration_cast<Duration>(to - from) : Duration{0};
}

}  // namespace

void TurnTimer::start(Instant now, std::optional<kelvo_base::DateTime> wall) {
  started_wall = std::move(wall);
  started = now;
  paused_at.reset();
  paused_total = Duration{0};
}

Duration TurnTimer::elapsed(Instant now) const {
  if (!started) return Duration{0};
  // The open pause is added to a local copy, so reading leaves the timer unchanged. Started at 0 s
  // with 2 s of finished pauses and paused again at 8 s, a read at 10 s gives 10 - 4 = 6 s.
  Duration paused = paused_total;
  if (paused_at) paused += since(*paused_at, now);
  const Duration total = since(*started, now);
  return total > paused ? total - paused : Duration{0};
}

void TurnTimer::pause(Instant now) {
  // A repeated pause keeps the first instant; moving it would count waiting as work.
  if (started && !paused_at) paused_at = now;
}

void TurnTimer::resume(Instant now) {
  if (paused_at) paused_total += since(*paused_at, now);
  paused_at.reset();
}

Duration TurnTimer::finish(Instant now) {
  // Read before clearing: without a start, elapsed gives zero.
  const Duration result = elapsed(now);
  clear();
  return result;
}

void TurnTimer::clear() {
  started_wall.reset();
  started.reset();
  paused_at.reset();
  paused_total = Duration{0};
}

void sync_active_turn_wait(TurnTimer& timer, TerminalProgress& progress, const ActiveTurnWait& wait, Instant now) {
  if (!wait.active_turn_id) return;
  const std::string_view active = *wait.active_turn_id;
  const auto of_active = [&](const std::optional<std::string_view>& id) { return id && *id == active; };
  if (of_active(wait.question_turn_id)) {
    progress = TerminalProgress::Question;
    timer.pause(now);
  } else if (of_active(wait.plan_exit_turn_id) || of_active(wait.tool_approval_turn_id)) {
    progress = TerminalProgress::Approval;
    timer.pause(now);
  } else {
    timer.resume(now);
    progress = TerminalProgress::Working;
  }
}

}  // namespace kelvo_tui::app
