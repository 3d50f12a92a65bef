// FifoSemaphore: a counting semaphore that serves waiters strictly in arrival
// order. acquire(n) takes all n permits at once or waits; a waiter at the front
// that needs more than are free holds back those behind it, so a large request
// is never starved by a stream of small ones.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "kelvo_base/async/notify.hpp"
#include "kelvo_base/async/task.hpp"

namespace kelvo_base {

// Copies share one set of permits. Thread-safe.
class FifoSemaphore {
 public:
  explicit FifoSemaphore(std::uint64_t permits) : state_(std::make_shared<State>()) { state_->permits = permits; }

  // Completes holding n permits. Cancelled while waiting, it takes none; a
  // waiter cancelled after its permits were granted gives them back.
  Task<void> acquire(std::uint64_t n = 1) const;
  // Takes n permits when they are free and nobody waits; never waits.
  bool try_acquire(std::uint64_t n = 1) const {
    std::lock_guard lock(state_->mutex);
    if (!state_->waiters.empty() || state_->permits < n) return false;
    state_->permits -= n;
    return true;
  }
  void release(std::uint64_t n = 1) const {
    std::lock_guard lock(state_->mutex);
    state_->permits += n;
    state_->grant_locked();
  }
  std::uint64_t available() const {
    std::lock_guard lock(state_->mutex);
    return state_->permits;
  }

 private:
  struct Waiter {
    explicit Waiter(std::uint64_t wanted) : wanted(wanted) {}
    std::uint64_t wanted;
    Notify notify;
    bool granted = false;
  };
  struct State {
    std::mutex mutex;
    std::uint64_t permits = 0;
    std::deque<std::shared_ptr<Waiter>> waiters;
    void grant_locked() {
      while (!waiters.empty() && waiters.front()->wanted <= permits) {
        auto waiter = std::move(waiters.front());
        waiters.pop_front();
        permits -= waiter->wanted;
        waiter->granted = true;
        waiter->notify.notify_one();
      }
    }
  };
  std::shared_ptr<State> state_;
};

inline Task<void> FifoSemaphore::acquire(std::uint64_t n) const {
  auto state = state_;
  auto waiter = std::make_shared<Waiter>(n);
  {
    std::lock_guard lock(state->mutex);
    if (state->waiters.empty() && state->permits >= n) {
      state->permits -= n;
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
      state->permits += waiter->wanted;
    } else {
      std::erase(state->waiters, waiter);
    }
    // Leaving the front may unblock those behind.
    state->grant_locked();
    throw;
  }
}

}  // namespace kelvo_base
