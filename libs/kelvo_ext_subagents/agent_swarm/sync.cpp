/*
 * The default clock of a swarm and the handle that cancels one. A trigger first sets a lasting
 * flag and then wakes the waiters, and a waiter goes by the flag alone, so a wake-up without it
 * only sends the waiter round again.
 */
#include "kelvo_ext_subagents/agent_swarm/sync.hpp"

#include "kelvo_base/async/time.hpp"
#include "kelvo_ext_subagents/agent_swarm/timer.hpp"

namespace kelvo_ext_subagents::agent_swarm {

namespace {

class SteadySwarmTimer final : public SwarmTimer {
 public:
  SwarmInstant now() const override { return std::chrono::steady_clock::now(); }
  kelvo_base::Task<void> sleep_until(SwarmInstant deadline) const override {
    return kelvo_base::sleep_until(deadline);
  }
};

}  // namespace

std::shared_ptr<const SwarmTimer> steady_swarm_timer() {
  static const auto timer = std::make_shared<SteadySwarmTimer>();
  return timer;
}

void AgentSwarmCancel::trigger() {
  // Set before the wake-up: a waiter woken earlier could find the flag clear and go back to
  // waiting for a signal that has already passed.
  state_->flag.store(true, std::memory_order_release);
  state_->signal.notify_waiters();
}

kelvo_base::Task<void> AgentSwarmCancel::wait() const {
  // The copy in the coroutine frame keeps the state alive should the handle be destroyed during
  // the wait.
  auto state = state_;
  while (true) {
    // Registered before the check, so a trigger in between is not missed.
    auto woken = state->signal.notified();
    if (state->flag.load(std::memory_order_acquire)) co_return;
    co_await std::move(woken);
  }
}

}  // namespace kelvo_ext_subagents::agent_swarm
