// The steady clock of compaction waits (retry back-offs, idle timers).
#include "kelvo_base/async/time.hpp"
#include "kelvo_core/compaction/compaction.hpp"

namespace kelvo_core::compaction {

namespace {

class SteadyClock final : public CompactionClock {
 public:
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
  kelvo_base::Task<void> sleep_until(std::chrono::steady_clock::time_point when) const override {
    return kelvo_base::sleep_until(when);
  }
  kelvo_base::Task<bool> sleep_until_or_cancelled(std::chrono::steady_clock::time_point when) const override {
    return kelvo_base::sleep_until_or_cancelled(when);
  }
};

}  // namespace

std::shared_ptr<const CompactionClock> steady_compaction_clock() {
  // Built on the first call, with thread-safe initialisation, and then shared: later callers get a
  // pointer to the same stateless object. Each returned copy holds its own reference, so a caller
  // still waiting during static destruction keeps the clock alive.
  static const auto clock = std::make_shared<const SteadyClock>();
  return clock;
}

}  // namespace kelvo_core::compaction
