// The terminal UI's notion of time, behind an interface so that every time
// rule (waits, turn timers, animations, polls) runs on a fake clock in tests.
#pragma once

#include <chrono>
#include <mutex>

namespace kelvo_tui {

using Instant = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class TuiClock {
 public:
  virtual ~TuiClock() = default;
  virtual Instant now() const = 0;
  virtual WallTime wall_now() const = 0;
};

// The process's monotonic and wall clocks.
class SystemClock final : public TuiClock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  static const SystemClock& instance() {
    static const SystemClock clock;
    return clock;
  }
};

// A clock that moves only when told; safe to share between threads.
class FakeClock final : public TuiClock {
 public:
  FakeClock() : now_(Instant{} + std::chrono::hours(1)), wall_(WallTime{} + std::chrono::hours(24 * 365 * 50)) {}
  Instant now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  WallTime wall_now() const override {
    std::lock_guard lock(mutex_);
    return wall_;
  }
  void advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mutex_);
    now_ += by;
    wall_ += std::chrono::duration_cast<WallTime::duration>(by);
  }

 private:
  mutable std::mutex mutex_;
  Instant now_;
  WallTime wall_;
};

}  // namespace kelvo_tui
