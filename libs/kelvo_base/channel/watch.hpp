// Watch channel: one sender publishes the latest value; receivers read it
// whenever they like and can wait for it to change. Intermediate values may be
// skipped; a receiver always sees the latest.
//
//   auto [tx, rx] = kelvo_base::watch<Status>(Status::Idle);
//   tx.send(Status::Busy);
//   co_await rx.changed();                  // ChannelClosed once tx is gone
//   Status now = *rx.borrow_and_update();
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "kelvo_base/async/task.hpp"
#include "kelvo_base/async/wait.hpp"

namespace kelvo_base {
namespace detail {

template <typename T>
struct WatchState {
  explicit WatchState(T initial) : value(std::make_shared<const T>(std::move(initial))) {}

  std::mutex mutex;
  // Each send stores a new immutable value, so a borrowed one never changes
  // under its reader and borrowing never blocks the sender.
  std::shared_ptr<const T> value;
  std::uint64_t version = 0;
  std::size_t receivers = 0;
  bool sender_gone = false;
  WaitQueue waiters;
};

}  // namespace detail

template <typename T>
class WatchReceiver;

// Move-only; thread-safe. Dropping it closes the channel.
template <typename T>
class WatchSender {
 public:
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~WatchSender() { drop(); }

  // Publishes `value` (kept even with no receiver); false when there is none.
  bool send(T value) {
    auto next = std::make_shared<const T>(std::move(value));
    std::lock_guard lock(state_->mutex);
    return publish_locked(next);  // `next` now holds the old value, released after the lock
  }

  // Publishes a copy of the current value changed by `modify(T&)`, which runs
  // under the channel's lock and must not use the channel.
  template <typename F>
  bool send_modify(F&& modify) {
    std::shared_ptr<const T> next;
    std::lock_guard lock(state_->mutex);
    T copy = *state_->value;
    std::forward<F>(modify)(copy);
    next = std::make_shared<const T>(std::move(copy));
    return publish_locked(next);
  }

  std::shared_ptr<const T> borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // A receiver that has seen the current value.
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  template <typename U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}

  // Swaps `next` with the stored value, so that the caller drops the old one
  // (possibly its last reference) outside the lock.
  bool publish_locked(std::shared_ptr<const T>& next) {
    next.swap(state_->value);
    ++state_->version;
    state_->waiters.wake_all();
    return state_->receivers != 0;
  }

  void drop() {
    auto state = std::move(state_);
    if (!state) return;
    std::lock_guard lock(state->mutex);
    state->sender_gone = true;
    state->waiters.wake_all();
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

// Copyable (a copy has seen what the original has); thread-safe, but one task
// waits on one receiver at a time. Must outlive its pending changed().
template <typename T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver& other) : WatchReceiver(other.state_, other.seen_) {}
  WatchReceiver(WatchReceiver&& other) noexcept = default;
  WatchReceiver& operator=(WatchReceiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  ~WatchReceiver() {
    auto state = std::move(state_);
    if (!state) return;
    std::lock_guard lock(state->mutex);
    --state->receivers;
  }

  // The latest value; does not mark it seen.
  std::shared_ptr<const T> borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // The latest value, marked seen.
  std::shared_ptr<const T> borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }

  // A value this receiver has not seen is waiting.
  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }

  // Waits until there is a value this receiver has not seen and marks it seen.
  // ChannelClosed when the sender is gone and nothing new remains.
  Task<void> changed() {
    const bool seen = co_await changed_or_cancelled();
    if (!seen) detail::throw_wait_cancelled();
  }

  // As changed(), but a cancelled wait yields false rather than throwing:
  // for the side of a race that loses nearly every time (a stop or steer
  // signal beside each read), where an exception per loss costs more than
  // the wait itself. Nothing is marked seen then.
  Task<bool> changed_or_cancelled() {
    for (;;) {
      detail::Waiter waiter;
      {
        std::lock_guard lock(state_->mutex);
        if (state_->version != seen_) {
          seen_ = state_->version;
          co_return true;
        }
        if (state_->sender_gone) throw ChannelClosed();
        waiter.arm(state_->waiters, state_->mutex);
      }
      if (co_await waiter.wait_or_cancelled() == detail::WaitStatus::Cancelled) co_return false;
    }
  }

 private:
  friend class WatchSender<T>;
  template <typename U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);

  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    seen_ = state_->version;
  }
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen) : state_(std::move(state)), seen_(seen) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  WatchReceiver<T> receiver(state);
  return {WatchSender<T>(std::move(state)), std::move(receiver)};
}

}  // namespace kelvo_base
