/*
 * Runs queued work one piece at a time on the thread that calls run_ready(), with one mutex over
 * the posted tasks and the timers. post() and post_at() queue work and then call the waker;
 * run_ready() empties the posted queue before it looks at timers, and next_deadline() tells the
 * driver when to call again. A timer's slot is shared by the queue and its TaskHandle, so
 * cancelling marks the slot and leaves the queue entry to be discarded later. Tasks and the waker
 * are called with the mutex released, so they may call back into the executor.
 */
#include "kelvo_ui/executor.hpp"

#include <atomic>
#include <deque>
#include <map>
#include <mutex>

namespace kelvo_ui {

FakeClock::FakeClock(Instant start) : ticks_(start.time_since_epoch().count()) {}

Instant FakeClock::now() const { return Instant(Instant::duration(ticks_.load())); }

void FakeClock::advance(Duration d) {
  ticks_.fetch_add(std::chrono::duration_cast<Instant::duration>(d).count());
}

struct TaskHandle::Slot {
  std::function<void()> task;
  bool cancelled = false;
  bool done = false;
  bool detached = false;
};

TaskHandle& TaskHandle::operator=(TaskHandle&& o) noexcept {
  if (this != &o) {
    // The timer held so far is cancelled before the new one is taken over; without the self-check,
    // a self-move would cancel its own timer.
    cancel();
    slot_ = std::move(o.slot_);
  }
  return *this;
}

TaskHandle::~TaskHandle() { cancel(); }

void TaskHandle::cancel() {
  if (slot_ && !slot_->detached) {
    slot_->cancelled = true;
    slot_->task = nullptr;  // releases what the task holds at once
  }
  slot_.reset();
}

void TaskHandle::detach() {
  // The queue's own reference keeps the slot alive, so the task still runs with no handle left.
  if (slot_) slot_->detached = true;
  slot_.reset();
}

bool TaskHandle::pending() const { return slot_ && !slot_->cancelled && !slot_->done; }

struct UiExecutor::State {
  mutable std::mutex mutex;
  std::deque<std::function<void()>> posted;
  std::function<void()> waker;
  // Timers live on the UI thread only.
  std::multimap<Instant, std::shared_ptr<TaskHandle::Slot>> timers;
};

UiExecutor::UiExecutor(std::shared_ptr<const MonotonicClock> clock)
    : clock_(std::move(clock)), state_(std::make_shared<State>()) {}

UiExecutor::~UiExecutor() = default;

void UiExecutor::post(std::function<void()> task) {
  std::function<void()> waker;
  {
    std::lock_guard lock(state_->mutex);
    state_->posted.push_back(std::move(task));
    waker = state_->waker;
  }
  if (waker) waker();
}

TaskHandle UiExecutor::post_after(Duration delay, std::function<void()> task) {
  return post_at(now() + std::chrono::duration_cast<Instant::duration>(delay), std::move(task));
}

TaskHandle UiExecutor::post_at(Instant at, std::function<void()> task) {
  auto slot = std::make_shared<TaskHandle::Slot>();
  slot->task = std::move(task);
  std::function<void()> waker;
  {
    std::lock_guard lock(state_->mutex);
    state_->timers.emplace(at, slot);
    waker = state_->waker;
  }
  if (waker) waker();
  return TaskHandle(slot);
}

std::size_t UiExecutor::run_ready() {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->posted.empty()) {
        task = std::move(state_->posted.front());
        state_->posted.pop_front();
      } else {
        // Reached only when no posted task is left. The clock is read afresh each time, so a timer
        // that falls due while earlier tasks run is still picked up in this call.
        Instant t = clock_->now();
        while (!state_->timers.empty() && state_->timers.begin()->first <= t) {
          auto slot = state_->timers.begin()->second;
          state_->timers.erase(state_->timers.begin());
          if (slot->cancelled) continue;
          slot->done = true;
          // Moved out of the slot, so a task that cancels its own handle clears an empty slot and
          // not the closure being run.
          task = std::move(slot->task);
          break;
        }
      }
    }
    if (!task) break;
    task();
    ++ran;
  }
  return ran;
}

std::optional<Instant> UiExecutor::next_deadline() const {
  std::lock_guard lock(state_->mutex);
  if (!state_->posted.empty()) return clock_->now();
  // Timers are sorted by due time, so the first one not cancelled is the earliest that matters.
  for (const auto& [at, slot] : state_->timers) {
    if (!slot->cancelled) return at;
  }
  return std::nullopt;
}

void UiExecutor::drop_pending() {
  for (;;) {
    std::deque<std::function<void()>> posted;
    std::multimap<Instant, std::shared_ptr<TaskHandle::Slot>> timers;
    {
      std::lock_guard lock(state_->mutex);
      posted.swap(state_->posted);
      timers.swap(state_->timers);
    }
    if (posted.empty() && timers.empty()) return;
    // Destroyed outside the lock: a task's captures may post again.
    for (auto& [at, slot] : timers) {
      // Handles still held elsewhere then report that nothing is pending.
      slot->cancelled = true;
      slot->task = nullptr;
    }
  }
}

void UiExecutor::set_waker(std::function<void()> waker) {
  std::lock_guard lock(state_->mutex);
  state_->waker = std::move(waker);
}

}  // namespace kelvo_ui
