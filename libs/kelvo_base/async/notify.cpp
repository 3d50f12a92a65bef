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

Task<void> Notify::notified() {
  std::uint64_t generation;
  {
    std::lock_guard lock(mutex_);
    generation = generation_;
  }
  return wait_notified(generation);
}

// A notify_one that reached a task cancelled before it resumed goes to the
// next waiter (or becomes the permit), as if that task had never waited.
void Notify::pass_on(void* self, int reason) {
  if (reason == kWokenByOne) static_cast<Notify*>(self)->notify_one();
}

Task<void> Notify::wait_notified(std::uint64_t generation) {
  detail::Waiter waiter;
  {
    std::lock_guard lock(mutex_);
    if (permit_) {
      permit_ = false;
      co_return;
    }
    if (generation_ != generation) co_return;
    waiter.arm(waiters_, mutex_, &Notify::pass_on, this);
  }
  if (co_await waiter.wait_or_cancelled() == detail::WaitStatus::Cancelled) detail::throw_wait_cancelled();
}

}  // namespace kelvo_base
