// AsyncMutex: a lock that tasks wait for without blocking their thread;
// AsyncSharedMutex: the same with shared holders.
//
//   auto guard = co_await mutex.lock();
//   ...  // may co_await while holding it
//   auto reading = co_await shared.lock_shared();   // many at once
//   auto alone = co_await shared.lock_exclusive();  // waits for every reader
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

#include "kelvo_base/async/notify.hpp"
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

// Shared holders hold it together; an exclusive one waits for all of them.
// A waiting exclusive locker keeps new shared ones out, so that a stream of
// shared holders cannot starve it. Thread-safe. Guards may be dropped on
// any thread; a cancelled wait takes nothing. Must outlive its waiters and
// guards.
class AsyncSharedMutex {
 public:
  // Holds the lock, shared or exclusively, until destroyed, moved from or
  // released.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)), exclusive_(other.exclusive_) {}
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }
    void release() noexcept;
    bool owns_lock() const noexcept { return lock_ != nullptr; }

   private:
    friend class AsyncSharedMutex;
    Guard(AsyncSharedMutex* lock, bool exclusive) noexcept : lock_(lock), exclusive_(exclusive) {}
    AsyncSharedMutex* lock_ = nullptr;
    bool exclusive_ = false;
  };

  AsyncSharedMutex() = default;
  AsyncSharedMutex(const AsyncSharedMutex&) = delete;
  AsyncSharedMutex& operator=(const AsyncSharedMutex&) = delete;

  Task<Guard> lock_shared();
  Task<Guard> lock_exclusive();

  std::size_t shared_holders() const;
  bool is_held_exclusively() const;

 private:
  void unlock(bool exclusive) noexcept;

  mutable std::mutex mutex_;
  std::size_t readers_ = 0;
  std::size_t writers_waiting_ = 0;
  bool writer_ = false;
  Notify changed_;
};

}  // namespace kelvo_base
