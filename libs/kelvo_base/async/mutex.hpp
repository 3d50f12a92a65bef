// AsyncMutex: a lock that tasks wait for without blocking their thread.
//
//   auto guard = co_await mutex.lock();
//   ...  // may co_await while holding it
#pragma once

#include <mutex>
#include <optional>
#include <utility>

#include "kelvo_base/async/task.hpp"
#include "kelvo_base/async/wait.hpp"

namespace kelvo_base {

class AsyncMutex;

// Holds an AsyncMutex until destroyed, moved from, or unlock()ed.
class AsyncMutexGuard {
 public:
  AsyncMutexGuard(AsyncMutexGuard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
  AsyncMutexGuard& operator=(AsyncMutexGuard&& other) noexcept;
  AsyncMutexGuard(const AsyncMutexGuard&) = delete;
  AsyncMutexGuard& operator=(const AsyncMutexGuard&) = delete;
  ~AsyncMutexGuard() { unlock(); }

  void unlock() noexcept;
  bool owns_lock() const noexcept { return mutex_ != nullptr; }

 private:
  friend class AsyncMutex;
  explicit AsyncMutexGuard(AsyncMutex* mutex) noexcept : mutex_(mutex) {}
  AsyncMutex* mutex_;
};

// Fair: waiting tasks get the lock in the order they asked for it, each handed
// it directly by the unlock. Thread-safe; must outlive its waiters and guards.
class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Cancelling a waiting lock() leaves the mutex as it was.
  Task<AsyncMutexGuard> lock();
  std::optional<AsyncMutexGuard> try_lock();

 private:
  friend class AsyncMutexGuard;
  void unlock() noexcept;
  static void pass_on(void* self, int reason);

  std::mutex mutex_;
  bool locked_ = false;
  detail::WaitQueue waiters_;
};

}  // namespace kelvo_base
