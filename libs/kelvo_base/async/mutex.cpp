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

}  // namespace kelvo_base
