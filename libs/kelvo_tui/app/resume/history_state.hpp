// The paging state of the resumed thread: the items known but not shown
// yet, the server cursor of the next older page and the one request for it
// that may be in flight.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_protocol/thread_history.hpp"
#include "kelvo_term/event.hpp"
#include "kelvo_tui/app/timeline/model.hpp"
#include "kelvo_tui/app/resume/projection.hpp"
#include "kelvo_tui/clock.hpp"

namespace kelvo_tui::app::resume {

// An older page answers within this time or counts as failed.
inline constexpr std::chrono::seconds kOlderPageTimeout{15};

// The request for an older page. Dropping or replacing it aborts the
// request, so that a page of a thread no longer shown never arrives.
class PendingHistoryLoad {
 public:
  PendingHistoryLoad(kelvo_base::JoinHandle<kelvo_protocol::ThreadHistoryReadResult> task, Instant started_at)
      : task_(std::move(task)), started_at_(started_at) {}
  PendingHistoryLoad(PendingHistoryLoad&& other) noexcept
      : task_(std::exchange(other.task_, {})), started_at_(other.started_at_) {}
  PendingHistoryLoad& operator=(PendingHistoryLoad&& other) noexcept {
    if (this != &other) {
      abort();
      task_ = std::exchange(other.task_, {});
      started_at_ = other.started_at_;
    }
    return *this;
  }
  PendingHistoryLoad(const PendingHistoryLoad&) = delete;
  PendingHistoryLoad& operator=(const PendingHistoryLoad&) = delete;
  ~PendingHistoryLoad() { abort(); }

  bool finished() const { return task_.valid() && task_.is_finished(); }
  bool timed_out(Instant now) const { return now - started_at_ >= kOlderPageTimeout; }
  // The task, for joining once it finished; nothing is aborted afterwards.
  kelvo_base::JoinHandle<kelvo_protocol::ThreadHistoryReadResult> release() { return std::exchange(task_, {}); }
  void abort() {
    if (task_.valid()) task_.abort();
  }

 private:
  kelvo_base::JoinHandle<kelvo_protocol::ThreadHistoryReadResult> task_;
  Instant started_at_;
};

struct ResumeHistoryState {
  // Older than the timeline's first item, known and not shown; oldest first.
  std::vector<ResumeItem> older_items;
  // Older still: turns of the read pages not turned into items yet (oldest
  // first), so that a long thread costs only what is shown. They come before
  // any server page.
  std::vector<kelvo_protocol::Turn> unprojected_turns;
  std::optional<std::string> active_turn_id;
  std::optional<std::string> cursor;
  // The last failed older-page load, for the desktop view.
  std::optional<std::string> load_error;
  SeenTurns seen_turns;
  std::unordered_set<std::string> used_cursors;
  std::uint64_t shown_count = 0;
  // Bumped (saturating) by every applied thread, shown batch and finished
  // request, so that views notice the change.
  std::uint64_t generation = 0;
  std::optional<PendingHistoryLoad> pending_load;

  bool has_older() const { return !older_items.empty() || !unprojected_turns.empty() || cursor.has_value(); }
  // Turns the newest unprojected turns into items in front of older_items
  // until it holds at least `wanted` items or no turn is left.
  void project_older(std::size_t wanted);
  void bump() {
    if (generation != UINT64_MAX) ++generation;
  }
};

// A key the focused timeline just took (Up, "k", Home, Page Up) left it at
// its top, where older history is loaded.
bool reached_top(timeline::TimelineKey key, const timeline::TimelineState& timeline);

}  // namespace kelvo_tui::app::resume
