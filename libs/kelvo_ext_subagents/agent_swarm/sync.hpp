// The waiting primitives of one swarm: its cancellation handle and a counting
// semaphore that serves waiters in arrival order.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "kelvo_base/async/notify.hpp"
#include "kelvo_base/async/task.hpp"

namespace kelvo_ext_subagents::agent_swarm {

// Shared by copies. Once triggered it stays triggered.
class AgentSwarmCancel {
 public:
  AgentSwarmCancel() : state_(std::make_shared<State>()) {}
  void trigger();
  bool is_triggered() const noexcept { return state_->flag.load(std::memory_order_acquire); }
  // Completes once triggered (at once when it already is).
  kelvo_base::Task<void> wait() const;

 private:
  struct State {
    std::atomic<bool> flag{false};
    kelvo_base::Notify signal;
  };
  std::shared_ptr<State> state_;
};

// Permits handed out first come, first served. A waiter cancelled after it
// was granted a permit hands the permit on.
class FifoSemaphore {
 public:
  explicit FifoSemaphore(std::uint64_t permits) : state_(std::make_shared<State>()) { state_->permits = permits; }
  kelvo_base::Task<void> acquire() const;
  void release(std::uint64_t n = 1) const;

 private:
  struct Waiter {
    kelvo_base::Notify notify;
    bool granted = false;
  };
  struct State {
    std::mutex mutex;
    std::uint64_t permits = 0;
    std::deque<std::shared_ptr<Waiter>> waiters;
    void grant_locked();
  };
  std::shared_ptr<State> state_;
};

}  // namespace kelvo_ext_subagents::agent_swarm
