#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace kelvo_ui {

using Duration = std::chrono::nanoseconds;
using Instant = std::chrono::steady_clock::time_point;

// Monotonic time, so that animations, tooltips and timers run on a clock
// that tests control. Implementations are thread-safe.
class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual Instant now() const = 0;
};

class SteadyClock final : public MonotonicClock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
};

// A clock that moves only when told to.
class FakeClock final : public MonotonicClock {
 public:
  explicit FakeClock(Instant start = Instant{} + std::chrono::hours(1));
  Instant now() const override;
  void advance(Duration d);

 private:
  std::atomic<std::int64_t> ticks_;
};

class UiExecutor;

// A timer or task scheduled on the UI executor. Dropping or replacing the
// handle cancels it, unless it was detached.
class TaskHandle {
 public:
  TaskHandle() = default;
  TaskHandle(TaskHandle&&) noexcept = default;
  TaskHandle& operator=(TaskHandle&& o) noexcept;
  TaskHandle(const TaskHandle&) = delete;
  TaskHandle& operator=(const TaskHandle&) = delete;
  ~TaskHandle();

  void cancel();
  void detach();
  bool pending() const;

 private:
  friend class UiExecutor;
  struct Slot;
  explicit TaskHandle(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
  std::shared_ptr<Slot> slot_;
};

// The executor of the UI thread: tasks posted from any thread and timers
// run one at a time on the thread that calls run_ready(). A driver (the Qt
// event loop, or a test) is told through the waker when there is work and
// asks next_deadline() when to come back.
class UiExecutor {
 public:
  explicit UiExecutor(std::shared_ptr<const MonotonicClock> clock);
  ~UiExecutor();
  UiExecutor(const UiExecutor&) = delete;
  UiExecutor& operator=(const UiExecutor&) = delete;

  const MonotonicClock& clock() const { return *clock_; }
  Instant now() const { return clock_->now(); }

  // Thread-safe; runs at the next run_ready() in posting order.
  void post(std::function<void()> task);
  // Runs the task once the clock reaches now + delay.
  [[nodiscard]] TaskHandle post_after(Duration delay, std::function<void()> task);
  [[nodiscard]] TaskHandle post_at(Instant at, std::function<void()> task);

  // Runs every posted task and every due timer (in due order, timers due at
  // the same instant in scheduling order), including those they schedule
  // that are already due. Returns how many ran.
  std::size_t run_ready();
  std::optional<Instant> next_deadline() const;
  // Drops, unrun, every posted task and timer (and any their destruction
  // posts), releasing what they hold. For a program whose loop has ended:
  // a task that holds what owns the executor otherwise keeps both alive.
  void drop_pending();

  // Called from any thread when a task is posted or a timer is scheduled.
  void set_waker(std::function<void()> waker);

 private:
  struct State;
  std::shared_ptr<const MonotonicClock> clock_;
  std::shared_ptr<State> state_;
};

}  // namespace kelvo_ui
