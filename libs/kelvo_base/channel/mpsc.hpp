// Multi-producer, single-consumer channels, bounded and unbounded.
//
//   auto [tx, rx] = kelvo_base::mpsc_channel<Job>(64);
//   co_await tx.send(job);                       // waits while 64 are queued
//   while (auto job = co_await rx.recv()) run(*job);  // nullopt once every sender is gone
//
//   auto [utx, urx] = kelvo_base::unbounded_channel<Event>();
//   utx.send(event);                             // never waits
#pragma once

#include <cstddef>
#include <deque>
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
struct MpscState {
  explicit MpscState(std::size_t limit) : capacity(limit) {}

  std::mutex mutex;
  std::deque<T> items;
  const std::size_t capacity;  // 0: unbounded
  std::size_t senders = 1;
  bool closed = false;          // the receiver closed or dropped
  WaitQueue receiver_waiting;
  WaitQueue senders_waiting;    // bounded only: waiting for room
};

template <typename T>
Task<void> mpsc_send(std::shared_ptr<MpscState<T>> state, T value) {
  for (;;) {
    Waiter waiter;
    {
      std::lock_guard lock(state->mutex);
      if (state->closed) throw ChannelClosed();
      if (state->items.size() < state->capacity) {
        state->items.push_back(std::move(value));
        state->receiver_waiting.wake_one();
        co_return;
      }
      waiter.arm(state->senders_waiting, state->mutex);
    }
    if (co_await waiter.wait_or_cancelled() == WaitStatus::Cancelled) throw_wait_cancelled();
  }
}

template <typename T>
Task<std::optional<T>> mpsc_recv(std::shared_ptr<MpscState<T>> state) {
  for (;;) {
    Waiter waiter;
    {
      std::lock_guard lock(state->mutex);
      if (!state->items.empty()) {
        std::optional<T> value(std::move(state->items.front()));
        state->items.pop_front();
        state->senders_waiting.wake_one();
        co_return value;
      }
      if (state->senders == 0 || state->closed) co_return std::nullopt;
      waiter.arm(state->receiver_waiting, state->mutex);
    }
    if (co_await waiter.wait_or_cancelled() == WaitStatus::Cancelled) throw_wait_cancelled();
  }
}

// Counts the senders; the last one to go closes the channel.
template <typename T>
class MpscSenderBase {
 public:
  MpscSenderBase(const MpscSenderBase& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  MpscSenderBase(MpscSenderBase&&) noexcept = default;
  MpscSenderBase& operator=(MpscSenderBase other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~MpscSenderBase() {
    auto state = std::move(state_);
    if (!state) return;
    std::lock_guard lock(state->mutex);
    if (--state->senders == 0) state->receiver_waiting.wake_all();
  }

  // The receiver is gone or closed: sends fail.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

 protected:
  explicit MpscSenderBase(std::shared_ptr<MpscState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<MpscState<T>> state_;
};

}  // namespace detail

enum class TrySend { Sent, Full, Closed };

template <typename T>
class MpscReceiver;

// Bounded sender. Copyable; thread-safe.
template <typename T>
class MpscSender : public detail::MpscSenderBase<T> {
 public:
  // Queues `value`, waiting while the channel is full; ChannelClosed (the value
  // dropped) when the receiver is gone. Cancelling the wait drops the value.
  Task<void> send(T value) { return detail::mpsc_send(this->state_, std::move(value)); }

  // Never waits. Moves from `value` only when it returns Sent.
  TrySend try_send(T&& value) {
    std::lock_guard lock(this->state_->mutex);
    if (this->state_->closed) return TrySend::Closed;
    if (this->state_->items.size() >= this->state_->capacity) return TrySend::Full;
    this->state_->items.push_back(std::move(value));
    this->state_->receiver_waiting.wake_one();
    return TrySend::Sent;
  }

 private:
  template <typename U>
  friend std::pair<MpscSender<U>, MpscReceiver<U>> mpsc_channel(std::size_t capacity);
  explicit MpscSender(std::shared_ptr<detail::MpscState<T>> state)
      : detail::MpscSenderBase<T>(std::move(state)) {}
};

// Unbounded sender. Copyable; thread-safe.
template <typename T>
class UnboundedSender : public detail::MpscSenderBase<T> {
 public:
  // Queues `value`; false (the value dropped) when the receiver is gone.
  bool send(T value) {
    std::lock_guard lock(this->state_->mutex);
    if (this->state_->closed) return false;
    this->state_->items.push_back(std::move(value));
    this->state_->receiver_waiting.wake_one();
    return true;
  }

 private:
  template <typename U>
  friend std::pair<UnboundedSender<U>, MpscReceiver<U>> unbounded_channel();
  explicit UnboundedSender(std::shared_ptr<detail::MpscState<T>> state)
      : detail::MpscSenderBase<T>(std::move(state)) {}
};

// The receiving end of either kind. Move-only; one task receives at a time.
// Dropping it closes the channel and drops what is still queued.
template <typename T>
class MpscReceiver {
 public:
  MpscReceiver(MpscReceiver&&) noexcept = default;
  MpscReceiver& operator=(MpscReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~MpscReceiver() { drop(); }

  // The next value; nullopt once the channel is closed (every sender gone, or
  // close() called) and drained. Cancelling the wait leaves the queue as is.
  Task<std::optional<T>> recv() { return detail::mpsc_recv(state_); }

  // The next value if one is queued. Empty and closed look alike here; use
  // is_closed() to tell them apart.
  std::optional<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (state_->items.empty()) return std::nullopt;
    std::optional<T> value(std::move(state_->items.front()));
    state_->items.pop_front();
    state_->senders_waiting.wake_one();
    return value;
  }

  // Refuses further sends; what is queued can still be received, and a
  // receive waiting on an empty queue ends with nullopt.
  void close() {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->senders_waiting.wake_all();
    state_->receiver_waiting.wake_all();
  }

  // No value will ever come beyond those queued now.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed || state_->senders == 0;
  }

 private:
  template <typename U>
  friend std::pair<MpscSender<U>, MpscReceiver<U>> mpsc_channel(std::size_t capacity);
  template <typename U>
  friend std::pair<UnboundedSender<U>, MpscReceiver<U>> unbounded_channel();
  explicit MpscReceiver(std::shared_ptr<detail::MpscState<T>> state) : state_(std::move(state)) {}

  void drop() {
    auto state = std::move(state_);
    if (!state) return;
    std::deque<T> unread;  // destroyed after the lock is released
    std::lock_guard lock(state->mutex);
    state->closed = true;
    unread.swap(state->items);
    state->senders_waiting.wake_all();
  }

  std::shared_ptr<detail::MpscState<T>> state_;
};

template <typename T>
using UnboundedReceiver = MpscReceiver<T>;

// A bounded channel holding at most `capacity` (at least 1) values.
template <typename T>
std::pair<MpscSender<T>, MpscReceiver<T>> mpsc_channel(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("mpsc_channel capacity must be at least 1");
  auto state = std::make_shared<detail::MpscState<T>>(capacity);
  return {MpscSender<T>(state), MpscReceiver<T>(state)};
}

template <typename T>
std::pair<UnboundedSender<T>, MpscReceiver<T>> unbounded_channel() {
  auto state = std::make_shared<detail::MpscState<T>>(0);
  return {UnboundedSender<T>(state), MpscReceiver<T>(state)};
}

}  // namespace kelvo_base
