// Internal: the one way the async primitives park a coroutine until another
// thread wakes it. Channels, Notify, AsyncMutex and join handles are each a
// std::mutex-guarded state plus one or more WaitQueues.
//
// A waiter is completed exactly once, by whichever comes first: a wake, its
// deadline, or cancellation of its task. Its coroutine always resumes on its
// own executor, never inside the waker's call. A
// wake that reaches a task which has meanwhile been cancelled is handed on
// (see Waiter::arm), so that a permit, a lock hand-over or a free slot is
// never lost to a task that will not use it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "kelvo_base/async/task.hpp"

namespace kelvo_base::detail {

struct WaitNode;

// How a woken task resumes. Posted to its executor, where any idle worker
// may take it at once; or handed over: from a worker of its runtime it runs
// on the waker's thread as soon as the waker's step ends, and no other worker
// is woken for it (from any other thread, as posted). Handing over is for a
// waker about to wait itself, for the woken task's answer say: one that goes
// on working holds the woken task until its step ends.
enum class Resume : std::uint8_t { Post, HandOver };

// FIFO of parked waiters. Not synchronised by itself: every call is made with
// the owning primitive's mutex held (the one given to Waiter::arm).
class WaitQueue {
 public:
  WaitQueue() = default;
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;

  // Wakes the oldest waiter that can still be woken, passing `reason` to it.
  // False when there was none.
  bool wake_one(int reason = 0, Resume resume = Resume::Post);
  // Wakes every waiter parked now.
  void wake_all(int reason = 0);
  bool empty() const noexcept { return head_ == nullptr; }

 private:
  friend class Waiter;
  void push(WaitNode* node);
  void remove(WaitNode* node);
  WaitNode* pop();

  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
};

enum class WaitStatus { Woken, TimedOut, Cancelled };

// What a cancelled wait throws: boost::system::system_error
// (operation_aborted).
[[noreturn]] void throw_wait_cancelled();

// One wait on a WaitQueue; lives in the waiting coroutine's frame.
//
//   detail::Waiter w;
//   {
//     std::lock_guard lock(state.mutex);
//     if (ready(state)) co_return take(state);
//     w.arm(state.queue, state.mutex);
//   }
//   co_await w.wait();  // then check again
class Waiter {
 public:
  // Called, without locks held, when a wake reached this waiter but its task
  // was cancelled before it could act on it.
  using LostWake = void (*)(void* context, int reason);

  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  ~Waiter();

  // Joins `queue`; the caller holds `mutex`, which guards `queue`. Without
  // `lost_wake`, a lost wake is passed to the next waiter in the queue.
  void arm(WaitQueue& queue, std::mutex& mutex, LostWake lost_wake = nullptr,
           void* context = nullptr);

  // Suspends until woken or `deadline`. Throws boost::system::system_error
  // (operation_aborted) when the task is cancelled first. The queue and mutex
  // must outlive the wait.
  Task<WaitStatus> wait(
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  // wait() telling a cancellation as Cancelled instead of throwing it (a
  // wake that came too late is passed on all the same). The primitives
  // throw it themselves, one frame nearer their caller: each coroutine
  // frame an exception leaves is another throw.
  Task<WaitStatus> wait_or_cancelled(
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  // The reason given to the wake that completed this waiter.
  int reason() const noexcept { return reason_; }

 private:
  void leave_queue();

  std::shared_ptr<WaitNode> node_;
  WaitQueue* queue_ = nullptr;
  std::mutex* mutex_ = nullptr;
  LostWake lost_wake_ = nullptr;
  void* context_ = nullptr;
  int reason_ = 0;
  bool maybe_queued_ = false;
};

}  // namespace kelvo_base::detail
