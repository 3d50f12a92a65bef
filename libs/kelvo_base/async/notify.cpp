/*
 * Wakes tasks through a queue of armed waiters and remembers two things for tasks not queued yet:
 * one permit, left by a single wake that found nobody, and a generation raised by each broadcast.
 * A wait checks both and arms itself under one lock, so no wake falls in between.
 */
#include "kelvo_base/async/notify.hpp"

namespace kelvo_base {
namespace {

constexpr int kWokenByOne = 1;
constexpr int kWokenByAll = 2;

}  // namespace

void Notify::notify_one() {
  std::lock_guard lock(mutex_);
  if (!waiters_.wake_one(kWokenByOne)) permit_ = true;
}

void Notify::hand_over_one() {
  std::lock_guard lock(mutex_);
  if (!waiters_.wake_one(kWokenByOne, detail::Resume::HandOver)) permit_ = true;
}

void Notify::notify_waiters() {
  std::lock_guard lock(mutex_);
  ++generation_;
  waiters_.wake_all(kWokenByAll);
}

std::uint64_t Notify::current_generation() {
  std::lock_guard lock(mutex_);
  return generation_;
}

// Not a coroutine, so the generation is read at the call, not at the first await: taken at 4, a
// broadcast raising it to 5 ends the wait at once.
Task<void> Notify::notified() { return wait_notified(current_generation()); }

Task<bool> Notify::notified_or_cancelled() { return wait_notified_or_cancelled(current_generation()); }

// A notify_one that reached a task cancelled before it resumed goes to the
// next waiter (or becomes the permit), as if that task had never waited.
void Notify::pass_on(void* self, int reason) {
  if (reason == kWokenByOne) static_cast<Notify*>(self)->notify_one();
}

bool Notify::ready_or_arm(detail::Waiter& waiter, std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  // Checked first, so a wait that a broadcast has already ended still uses up a stored permit.
  if (permit_) {
    permit_ = false;
    return true;
  }
  if (generation_ != generation) return true;
  waiter.arm(waiters_, mutex_, &Notify::pass_on, this);
  return false;
}

Task<void> Notify::wait_notified(std::uint64_t generation) {
  detail::Waiter waiter;
  if (ready_or_arm(waiter, generation)) co_return;
  if (co_await waiter.wait_or_cancelled() == detail::WaitStatus::Cancelled) detail::throw_wait_cancelled();
}

Task<bool> Notify::wait_notified_or_cancelled(std::uint64_t generation) {
  detail::Waiter waiter;
  if (ready_or_arm(waiter, generation)) co_return true;
  co_return co_await waiter.wait_or_cancelled() != detail::WaitStatus::Cancelled;
}

}  // namespace kelvo_base
