// One-shot channel: one value, sent once, from one task to another.
//
//   auto [tx, rx] = kelvo_base::oneshot<Reply>();
//   start_request(std::move(tx));      // someone calls tx.send(reply)
//   Reply reply = co_await rx.recv();  // ChannelClosed if tx was dropped unsent
//
// A receiver that only waits for the sender to be done (a stop signal in a
// select) waits with settled_or_cancelled(), which raises nothing.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "kelvo_base/async/task.hpp"
#include "kelvo_base/async/wait.hpp"

namespace kelvo_base {
namespace detail {

template <typename T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_done = false;  // sent, or dropped unsent
  bool receiver_gone = false;
  WaitQueue waiters;
};

template <typename T>
Task<T> oneshot_recv(std::shared_ptr<OneshotState<T>> state) {
  for (;;) {
    Waiter waiter;
    {
      std::lock_guard lock(state->mutex);
      if (state->value) {
        T value = std::move(*state->value);
        state->value.reset();
        co_return std::move(value);
      }
      if (state->sender_done) throw ChannelClosed();
      waiter.arm(state->waiters, state->mutex);
    }
    if (co_await waiter.wait_or_cancelled() == WaitStatus::Cancelled) throw_wait_cancelled();
  }
}

template <typename T>
Task<bool> oneshot_settled_or_cancelled(std::shared_ptr<OneshotState<T>> state) {
  for (;;) {
    Waiter waiter;
    {
      std::lock_guard lock(state->mutex);
      if (state->value || state->sender_done) co_return true;
      waiter.arm(state->waiters, state->mutex);
    }
    if (co_await waiter.wait_or_cancelled() == WaitStatus::Cancelled) co_return false;
  }
}

}  // namespace detail

template <typename T>
class OneshotReceiver;

// Thread-safe, move-only. Dropping it unsent closes the channel.
template <typename T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { drop(); }

  // Hands `value` to the receiver; false (the value dropped) when the receiver
  // is gone. A second send throws std::logic_error.
  bool send(T value) {
    auto state = std::exchange(state_, nullptr);
    if (!state) throw std::logic_error("oneshot value already sent");
    std::lock_guard lock(state->mutex);
    state->sender_done = true;
    if (state->receiver_gone) return false;
    state->value.emplace(std::move(value));
    state->waiters.wake_all();
    return true;
  }

  // The receiver is gone: a send would be dropped.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  template <typename U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

  void drop() {
    auto state = std::move(state_);
    if (!state) return;
    std::lock_guard lock(state->mutex);
    state->sender_done = true;
    state->waiters.wake_all();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

// Thread-safe, move-only. Dropping it makes the sender's send return false.
template <typename T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { drop(); }

  // The value; ChannelClosed when the sender was dropped unsent (or the value
  // was already received). Cancelling the wait leaves the value in place.
  Task<T> recv() { return detail::oneshot_recv(state_); }

  // Waits until the sender is done, throwing nothing: true once it sent (the
  // value stays for recv()) or was dropped unsent, false when the wait is
  // cancelled. For a stop signal, whose usual end is losing a select as a
  // QuietWait, or a sender whose going is the signal.
  Task<bool> settled_or_cancelled() { return detail::oneshot_settled_or_cancelled(state_); }

  // The value if it was sent, nullopt if not yet; ChannelClosed as for recv().
  std::optional<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (state_->value) {
      std::optional<T> value = std::move(state_->value);
      state_->value.reset();
      return value;
    }
    if (state_->sender_done) throw ChannelClosed();
    return std::nullopt;
  }

 private:
  template <typename U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

  void drop() {
    auto state = std::move(state_);
    if (!state) return;
    std::optional<T> unread;  // destroyed after the lock is released
    std::lock_guard lock(state->mutex);
    state->receiver_gone = true;
    unread.swap(state->value);
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace kelvo_base
