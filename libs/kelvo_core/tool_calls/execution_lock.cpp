/*
 * Coroutines wait here for shared or exclusive access without blocking a thread. The state sits
 * behind a short mutex hold that ends before any suspension, and a wake-up is only a hint: each
 * waiter loops and checks the state again.
 */
#include "kelvo_core/tool_calls/execution_lock.hpp"

namespace kelvo_core::tool_calls {

ToolExecutionLock::Guard& ToolExecutionLock::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    // The lock held so far must go first, or nothing would ever unlock it.
    release();
    lock_ = std::exchange(other.lock_, nullptr);
    exclusive_ = other.exclusive_;
  }
  return *this;
}

void ToolExecutionLock::Guard::release() noexcept {
  if (auto* lock = std::exchange(lock_, nullptr)) lock->unlock(exclusive_);
}

kelvo_base::Task<ToolExecutionLock::Guard> ToolExecutionLock::lock_shared() {
  for (;;) {
    // Armed before the check, so that a release in between is not missed.
    auto woken = changed_.notified();
    {
      std::lock_guard lock(mutex_);
      // A waiting writer also blocks new readers, so a task must not ask for a second shared guard
      // while holding one: the two would wait on each other.
      if (!writer_ && writers_waiting_ == 0) {
        ++readers_;
        co_return Guard(this, false);
      }
    }
    co_await std::move(woken);
  }
}

kelvo_base::Task<ToolExecutionLock::Guard> ToolExecutionLock::lock_exclusive() {
  {
    std::lock_guard lock(mutex_);
    ++writers_waiting_;
  }
  // Leaves the waiting count right when the wait is cancelled.
  struct WaitingMark {
    ToolExecutionLock* self;
    bool active = true;
    ~WaitingMark() {
      if (!active) return;
      {
        std::lock_guard lock(self->mutex_);
        --self->writers_waiting_;
      }
      // Readers held back only by this writer's waiting count must check again.
      self->changed_.notify_waiters();
    }
  } mark{this};
  for (;;) {
    auto woken = changed_.notified();
    {
      std::lock_guard lock(mutex_);
      if (!writer_ && readers_ == 0) {
        writer_ = true;
        --writers_waiting_;
        // The count was just lowered here; the mark must not lower it twice.
        mark.active = false;
        co_return Guard(this, true);
      }
    }
    co_await std::move(woken);
  }
}

void ToolExecutionLock::unlock(bool exclusive) noexcept {
  {
    std::lock_guard lock(mutex_);
    if (exclusive) {
      writer_ = false;
    } else {
      --readers_;
    }
  }
  changed_.notify_waiters();
}

std::size_t ToolExecutionLock::shared_holders() const {
  std::lock_guard lock(mutex_);
  return readers_;
}

bool ToolExecutionLock::is_held_exclusively() const {
  std::lock_guard lock(mutex_);
  return writer_;
}

}  // namespace kelvo_core::tool_calls
