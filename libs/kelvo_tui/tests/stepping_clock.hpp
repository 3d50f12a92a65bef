// A clock that moves a fixed step each time it is read, so that a wait
// bounded on the UI's clock ends after a known number of looks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "kelvo_tui/clock.hpp"

namespace kelvo_tui::testing {

class SteppingClock final : public TuiClock {
 public:
  explicit SteppingClock(std::chrono::nanoseconds step = std::chrono::milliseconds(250)) : step_(step) {}
  Instant now() const override { return start_ + step_ * reads_.fetch_add(1, std::memory_order_relaxed); }
  WallTime wall_now() const override { return WallTime{} + std::chrono::hours(24 * 365 * 50); }

 private:
  Instant start_ = Instant{} + std::chrono::hours(1);
  std::chrono::nanoseconds step_;
  mutable std::atomic<std::int64_t> reads_{0};
};

}  // namespace kelvo_tui::testing
