// Notify: wakes waiting tasks without passing a value.
//
//   // waiter                              // notifier
//   auto woken = notify.notified();        state = ready;
//   if (!ready()) co_await std::move(woken);   notify.notify_waiters();
#pragma once

#include <cstdint>
#include <mutex>

#include "kelvo_base/async/task.hpp"
#include "kelvo_base/async/wait.hpp"

namespace kelvo_base {

// Thread-safe. Must outlive every task waiting on it.
class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Wakes the longest-waiting task; with none waiting, stores one permit (at
  // most one) that the next notified() takes at once.
  void notify_one();
  // As notify_one, the woken task handed over (detail::Resume::HandOver): for
  // a caller about to wait itself, such as a request's sender waiting for the
  // answer, so that the two take turns on one worker instead of waking
  // another each time.
  void hand_over_one();
  // Wakes every task waiting now, and every notified() task created before
  // this call even if it has not started waiting yet. Stores no permit.
  void notify_waiters();

  // Completes on a notify_one (or a stored permit), or on a notify_waiters
  // made after this call. Call it before checking the condition it guards, so
  // that a notify_waiters in between is not missed.
  Task<void> notified();
  // As notified(), but a cancelled wait gives false where notified() throws,
  // for a wait whose usual end is being cancelled (a select's QuietWait);
  // true once notified. A cancellation that comes before the wait starts
  // still throws.
  Task<bool> notified_or_cancelled();

 private:
  static void pass_on(void* self, int reason);
  std::uint64_t current_generation();
  // True when the wait is over already (a permit, a notify_waiters since
  // `generation`); otherwise arms `waiter`.
  bool ready_or_arm(detail::Waiter& waiter, std::uint64_t generation);
  Task<void> wait_notified(std::uint64_t generation);
  Task<bool> wait_notified_or_cancelled(std::uint64_t generation);

  std::mutex mutex_;
  bool permit_ = false;
  std::uint64_t generation_ = 0;  // counts notify_waiters calls
  detail::WaitQueue waiters_;
};

}  // namespace kelvo_base
