/*
 * Two locks that suspend the waiting task rather than its thread. AsyncMutex queues its waiters
 * and passes ownership straight to one of them on unlock, while AsyncSharedMutex keeps counts that
 * its waiters check again after a release. In both, a std::mutex guards the state for short
 * sections and is not held across a co_await. Guards carry the ownership and give it back when
 * dropped.
 */
#include "kelvo_base/async/mutex.hpp"

namespace kelvo_base {

AsyncMutexGuard& AsyncMutexGuard::operator=(AsyncMutexGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    mutex_ = std::exchange(other.mutex_, nullptr);
  }
  return *this;
}

void AsyncMutexGuard::unlock() noexcept {
  if (AsyncMutex* mutex = std::exchange(mutex_, nullptr)) mutex->unlock();
}

Task<AsyncMutexGuard> AsyncMutex::lock() {
  detail::Waiter waiter;
  {
    std::lock_guard lock(mutex_);
    if (!locked_) {
      locked_ = true;
      co_return AsyncMutexGuard(this);
    }
    // Armed in the same section as the `locked_` check, so an unlock() cannot come between them
    // and leave this waiter asleep.
    waiter.arm(waiters_, mutex_, &AsyncMutex::pass_on, this);
  }
  if (co_await waiter.wait_or_cancelled() == detail::WaitStatus::Cancelled) detail::throw_wait_cancelled();
  // unlock() handed the lock to this waiter.
  co_return AsyncMutexGuard(this);
}

std::optional<AsyncMutexGuard> AsyncMutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return AsyncMutexGuard(this);
}

void AsyncMutex::unlock() noexcept {
  std::lock_guard lock(mutex_);
  // Hand-over keeps `locked_` set, so no newcomer can barge in between.
  if (!waiters_.wake_one()) locked_ = false;
}

// The lock was handed to a task that was cancelled before it resumed.
void AsyncMutex::pass_on(void* self, int) { static_cast<AsyncMutex*>(self)->unlock(); }

AsyncSharedMutex::Guard& AsyncSharedMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    lock_ = std::exchange(other.lock_, nullptr);
    exclusive_ = other.exclusive_;
  }
  return *this;
}

void AsyncSharedMutex::Guard::release() noexcept {
  if (auto* lock = std::exchange(lock_, nullptr)) lock->unlock(exclusive_);
}

Task<AsyncSharedMutex::Guard> AsyncSharedMutex::lock_shared() {
  for (;;) {
    // Armed before the check, so that a release in between is not missed.
    auto woken = changed_.notified();
    {
      std::lock_guard lock(mutex_);
      // A task holding the lock shared must not ask again: with an exclusive locker waiting, the
      // second request waits for that locker, which waits for the first guard.
      if (!writer_ && writers_waiting_ == 0) {
        ++readers_;
        co_return Guard(this, false);
      }
    }
    co_await std::move(woken);
  }
}

Task<AsyncSharedMutex::Guard> AsyncSharedMutex::lock_exclusive() {
  {
    std::lock_guard lock(mutex_);
    ++writers_waiting_;
  }
  // Leaves the waiting count right when the wait is cancelled.
  struct WaitingMark {
    AsyncSharedMutex* self;
    bool active = true;
    ~WaitingMark() {
      if (!active) return;
      {
        std::lock_guard lock(self->mutex_);
        --self->writers_waiting_;
      }
      // Shared lockers held back by the count alone would see no release, so its drop has to wake
      // them.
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
        // The count is already taken down above; a second decrement in the destructor would wrap
        // it from 0 and keep shared lockers out.
        mark.active = false;
        co_return Guard(this, true);
      }
    }
    co_await std::move(woken);
  }
}

void AsyncSharedMutex::unlock(bool exclusive) noexcept {
  {
    std::lock_guard lock(mutex_);
    if (exclusive) {
      writer_ = false;
    } else {
      --readers_;
    }
  }
  // Woken lockers compete again, so exclusive ones get in by who checks first, not by who asked
  // first.
  changed_.notify_waiters();
}

std::size_t AsyncSharedMutex::shared_holders() const {
  std::lock_guard lock(mutex_);
  return readers_;
}

bool AsyncSharedMutex::is_held_exclusively() const {
  std::lock_guard lock(mutex_);
  return writer_;
}

}  // namespace kelvo_base
