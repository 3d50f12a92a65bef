#include "kelvo_ext_subagents/agent_swarm/sync.hpp"

#include <algorithm>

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
  state_->flag.store(true, std::memory_order_release);
  state_->signal.notify_waiters();
}

kelvo_base::Task<void> AgentSwarmCancel::wait() const {
  auto state = state_;
  while (true) {
    // Registered before the check, so a trigger in between is not missed.
    auto woken = state->signal.notified();
    if (state->flag.load(std::memory_order_acquire)) co_return;
    co_await std::move(woken);
  }
}

void FifoSemaphore::State::grant_locked() {
  while (permits > 0 && !waiters.empty()) {
    auto waiter = std::move(waiters.front());
    waiters.pop_front();
    waiter->granted = true;
    --permits;
    waiter->notify.notify_one();
  }
}

kelvo_base::Task<void> FifoSemaphore::acquire() const {
  auto state = state_;
  auto waiter = std::make_shared<Waiter>();
  {
    std::lock_guard lock(state->mutex);
    if (state->waiters.empty() && state->permits > 0) {
      --state->permits;
      co_return;
    }
    state->waiters.push_back(waiter);
  }
  try {
    while (true) {
      auto woken = waiter->notify.notified();
      {
        std::lock_guard lock(state->mutex);
        if (waiter->granted) co_return;
      }
      co_await std::move(woken);
    }
  } catch (...) {
    std::lock_guard lock(state->mutex);
    if (waiter->granted) {
      ++state->permits;
      state->grant_locked();
    } else {
      std::erase(state->waiters, waiter);
    }
    throw;
  }
}

void FifoSemaphore::release(std::uint64_t n) const {
  std::lock_guard lock(state_->mutex);
  state_->permits += n;
  state_->grant_locked();
}

}  // namespace kelvo_ext_subagents::agent_swarm
