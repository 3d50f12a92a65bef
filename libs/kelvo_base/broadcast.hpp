// Broadcast channel: every receiver sees every value published after it
// subscribed, in order, at its own pace. The channel keeps the last `capacity`
// values; publishing never waits, and a receiver that falls further behind is
// told how many it missed and goes on from the oldest value still kept.
//
//   kelvo_base::BroadcastSender<Event> bus(16384);
//   auto rx = bus.subscribe();
//   bus.send(event);
//   auto got = co_await rx.recv();
//   if (got.is_lagged()) warn(got.to_string());    // "channel lagged by 12"
//   else if (got.is_closed()) co_return;
//   else handle(std::move(got).value());
//
// A burst goes out under one hold of the lock and one wake (send_all), and a
// receiver that has fallen behind takes what is ready under one hold too
// (recv_many): the same results, in the same order, as value-by-value.
//
// A lossless receiver (subscribe_lossless) is never told it lagged: the
// values overwritten before it read them are kept for it alone, in order,
// until it does. For a consumer that must see every value (one that stores
// what it derives from them). Given a LosslessSpill, it keeps a bounded
// number of them in memory and the rest as text in a file of its own, so
// that a reader far behind a long stream costs disk, not memory; publishing
// still never waits for it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kelvo_base/async/task.hpp"
#include "kelvo_base/async/wait.hpp"

namespace kelvo_base {

enum class RecvStatus { Value, Empty, Lagged, Closed };

// "channel lagged by N", "channel closed", "channel empty"; "value" for Value.
std::string describe_recv_status(RecvStatus status, std::uint64_t missed);

// The outcome of one receive: a value, or why there is none.
template <typename T>
class BroadcastResult {
 public:
  explicit BroadcastResult(T value) : status_(RecvStatus::Value), value_(std::move(value)) {}
  static BroadcastResult empty() { return BroadcastResult(RecvStatus::Empty, 0); }
  static BroadcastResult lagged(std::uint64_t missed) { return BroadcastResult(RecvStatus::Lagged, missed); }
  static BroadcastResult closed() { return BroadcastResult(RecvStatus::Closed, 0); }

  RecvStatus status() const noexcept { return status_; }
  bool has_value() const noexcept { return status_ == RecvStatus::Value; }
  bool is_empty() const noexcept { return status_ == RecvStatus::Empty; }
  bool is_lagged() const noexcept { return status_ == RecvStatus::Lagged; }
  bool is_closed() const noexcept { return status_ == RecvStatus::Closed; }
  // How many values were missed (Lagged only; else 0).
  std::uint64_t missed() const noexcept { return missed_; }

  // Throws std::bad_optional_access unless has_value().
  T& value() & { return value_.value(); }
  const T& value() const& { return value_.value(); }
  T&& value() && { return std::move(value_).value(); }

  std::string to_string() const { return describe_recv_status(status_, missed_); }

 private:
  BroadcastResult(RecvStatus status, std::uint64_t missed) : status_(status), missed_(missed) {}

  RecvStatus status_;
  std::uint64_t missed_ = 0;
  std::optional<T> value_;
};

// How a lossless receiver keeps its backlog past `kept_in_memory` values:
// each further value as one line of text in an unlinked file of its own
// (in `folder`, or TMPDIR, else /var/tmp; never on a memory-backed file
// system, nor on a disk short of room), read back in order. A value
// the encoder declines (false or a throw), or whose text is empty or holds
// a newline, stays in memory in its place, and so do the lines when no
// file takes them: the backlog loses nothing.
template <typename T>
struct LosslessSpill {
  std::function<bool(const T&, std::string&)> encode;  // appends the value's text
  std::function<T(std::string_view)> decode;           // the value again from that text
  std::string folder;
  std::size_t kept_in_memory = 4096;
};

namespace detail {

// Lines of text, first in, first out: past a buffer's worth they go to an
// unlinked file, and are read back from it in pieces. Not thread-safe (the
// channel's lock guards it).
class SpillLines {
 public:
  explicit SpillLines(std::string folder) : folder_(std::move(folder)) {}
  SpillLines(const SpillLines&) = delete;
  SpillLines& operator=(const SpillLines&) = delete;
  ~SpillLines();

  // `line` must hold no newline; an empty one is a line too.
  void push(std::string_view line);
  // The oldest line, taken; false when a file did not read back, and then
  // every line is dropped (a line is never taken twice or out of order).
  bool pop(std::string& line);
  bool empty() const noexcept { return count_ == 0; }
  std::size_t size() const noexcept { return count_; }

 private:
  void write_pending();
  void clear() noexcept;

  std::string folder_;
  int fd_ = -1;
  bool refused_ = false;  // no file could be made or written: the lines stay in memory
  std::string read_;      // lines read back, from read_at_
  std::size_t read_at_ = 0;
  std::string pending_;  // lines after the file's, not yet written
  std::uint64_t file_read_ = 0;
  std::uint64_t file_size_ = 0;
  std::uint64_t next_check_ = 0;  // the file's size at which its disk is next asked for room
  std::size_t count_ = 0;
};

// The capacity rounded up to a power of two; std::invalid_argument for 0.
std::size_t broadcast_capacity(std::size_t requested);

template <typename T>
struct BroadcastState {
  // One published value, shared read-only by every receiver. `holders` counts
  // the receivers taking their own value from it right now: the last receiver
  // moves out of it instead of copying only when no other still reads it.
  struct Item {
    explicit Item(T v) : value(std::move(v)) {}
    T value;
    std::atomic<std::size_t> holders{0};
    // Set once a receiver took the value shared (recv_shared): from then on
    // nobody moves it away.
    std::atomic<bool> shared_out{false};
  };
  struct Slot {
    std::uint64_t position = 0;
    std::size_t unread = 0;  // receivers registered at publication that have not read it
    std::shared_ptr<Item> item;
  };

  // A lossless receiver's position and the values overwritten before it
  // read them: always the positions from `next` on, in order, first those
  // in `items`, then those spilled.
  struct Backlog {
    // Past `items`' bound: a line for each value, an empty one for a value
    // held in memory (`held`, in the same order).
    struct Spilled {
      explicit Spilled(LosslessSpill<T> spill) : how(std::move(spill)), lines(how.folder) {}
      LosslessSpill<T> how;
      SpillLines lines;
      std::deque<std::shared_ptr<Item>> held;
      std::string text;  // scratch for the encoder
    };

    std::uint64_t next = 0;
    std::deque<std::shared_ptr<Item>> items;
    std::unique_ptr<Spilled> spill;

    void keep(const std::shared_ptr<Item>& item) {
      if (!spill || (spill->lines.empty() && items.size() < spill->how.kept_in_memory)) {
        items.push_back(item);
        return;
      }
      std::string& text = spill->text;
      text.clear();
      bool encoded = false;
      try {
        encoded = spill->how.encode(item->value, text) && !text.empty() && text.find('\n') == std::string::npos;
      } catch (...) {
        encoded = false;
      }
      if (encoded) {
        spill->lines.push(text);
      } else {
        spill->held.push_back(item);
        spill->lines.push({});
      }
      // The scratch of a huge value is not kept.
      if (text.capacity() > 65536) std::string().swap(text);
    }
  };

  // The slots are made as the first `capacity` values arrive: a big channel
  // that carries few values never touches most of its memory.
  explicit BroadcastState(std::size_t requested) : capacity(broadcast_capacity(requested)), mask(capacity - 1) {
    slots.reserve(capacity);
  }

  // Only for positions already published (below `tail`).
  Slot& slot_for(std::uint64_t position) { return slots[position & mask]; }
  // The slot of the value about to be published at `tail`. A value about to
  // be overwritten goes first to each lossless receiver that has not read it.
  Slot& next_slot() {
    if (slots.size() < capacity) return slots.emplace_back();
    Slot& slot = slots[tail & mask];
    if (slot.item) {
      for (Backlog* backlog : lossless) {
        if (backlog->next <= slot.position) backlog->keep(slot.item);
      }
    }
    return slot;
  }

  std::mutex mutex;
  const std::size_t capacity;
  const std::uint64_t mask;
  std::vector<Slot> slots;
  std::uint64_t tail = 0;  // position of the next value to publish
  std::size_t senders = 0;
  std::size_t receivers = 0;
  std::vector<Backlog*> lossless;  // owned by their receivers
  bool closed = false;
  WaitQueue waiters;
};

}  // namespace detail

template <typename T>
class BroadcastReceiver;

// The publishing end. Copyable (copies are counted; the last one to go closes
// the channel); thread-safe.
template <typename T>
class BroadcastSender {
 public:
  // A channel keeping the last `capacity` values (rounded up to a power of
  // two), with no receiver yet.
  explicit BroadcastSender(std::size_t capacity)
      : state_(std::make_shared<detail::BroadcastState<T>>(capacity)) {
    state_->senders = 1;
  }
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BroadcastSender() {
    auto state = std::move(state_);
    if (!state) return;
    std::lock_guard lock(state->mutex);
    if (--state->senders == 0) {
      state->closed = true;
      state->waiters.wake_all();
    }
  }

  // Publishes `value` without waiting, overwriting the oldest kept value when
  // full. Returns how many receivers will see it; with none the value is
  // dropped.
  std::size_t send(T value) {
    auto item = std::make_shared<typename detail::BroadcastState<T>::Item>(std::move(value));
    std::lock_guard lock(state_->mutex);
    if (state_->receivers == 0) return 0;
    auto& slot = state_->next_slot();
    slot.position = state_->tail;
    slot.unread = state_->receivers;
    slot.item.swap(item);  // `item` now holds the overwritten value, released after the lock
    ++state_->tail;
    state_->waiters.wake_all();
    return state_->receivers;
  }

  // Publishes every value of `values` in their order, as that many send()
  // calls would, with one wake of the waiting receivers. A batch larger than
  // the capacity overwrites its own first values. Returns how many receivers
  // will see them.
  std::size_t send_all(std::vector<T> values) {
    using Item = typename detail::BroadcastState<T>::Item;
    // Made before the lock; after the swaps below they hold the overwritten
    // values, released after the lock.
    std::vector<std::shared_ptr<Item>> items;
    items.reserve(values.size());
    for (auto& value : values) items.push_back(std::make_shared<Item>(std::move(value)));
    std::lock_guard lock(state_->mutex);
    if (state_->receivers == 0 || items.empty()) return state_->receivers;
    for (auto& item : items) {
      auto& slot = state_->next_slot();
      slot.position = state_->tail;
      slot.unread = state_->receivers;
      slot.item.swap(item);
      ++state_->tail;
    }
    state_->waiters.wake_all();
    return state_->receivers;
  }

  // A receiver that sees only values published after this call.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }
  // A receiver as subscribe() gives, that never lags: what it has not read is
  // kept for it however far it falls behind, in memory, or past the spill's
  // bound in its file.
  BroadcastReceiver<T> subscribe_lossless() const { return BroadcastReceiver<T>(state_, true); }
  BroadcastReceiver<T> subscribe_lossless(LosslessSpill<T> spill) const {
    return BroadcastReceiver<T>(state_, true, std::move(spill));
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }
  std::size_t capacity() const noexcept { return state_->capacity; }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

// One subscriber's end: its own position in the channel. Move-only; one task
// receives on it at a time, and it must outlive a pending recv. Dropping it
// releases the values it has not read.
template <typename T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), next_(other.next_), backlog_(std::move(other.backlog_)) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
      next_ = other.next_;
      backlog_ = std::move(other.backlog_);
    }
    return *this;
  }
  ~BroadcastReceiver() { drop(); }

  // Never waits: a value, Empty, Lagged or Closed.
  BroadcastResult<T> try_recv() {
    Taken taken;
    {
      std::lock_guard lock(state_->mutex);
      taken = take_locked();
    }
    return finish(std::move(taken));
  }

  // Waits while nothing new is published and the channel is open; a value,
  // Lagged or Closed. Cancelling the wait leaves the position unchanged.
  Task<BroadcastResult<T>> recv() {
    auto result = co_await recv_until_deadline<false>(std::nullopt);
    co_return std::move(*result);
  }

  // As recv(), but nullopt when the wait is cancelled, throwing nothing: for
  // a consumer whose usual end is being aborted while it waits (a
  // forwarder stopped with its session). Nothing is consumed then.
  Task<std::optional<BroadcastResult<T>>> recv_or_cancelled() {
    return recv_until_deadline<false, true>(std::nullopt);
  }

  // As recv(), the value shared with the channel and the other receivers
  // instead of copied, for a receiver that only reads it: it stays as
  // published for as long as the pointer lives.
  Task<BroadcastResult<std::shared_ptr<const T>>> recv_shared() {
    auto result = co_await recv_until_deadline<true>(std::nullopt);
    co_return std::move(*result);
  }

  // As recv(), bounded: nullopt when the time runs out first, nothing consumed.
  Task<std::optional<BroadcastResult<T>>> recv_for(std::chrono::steady_clock::duration limit) {
    return recv_until_deadline<false>(std::chrono::steady_clock::now() + limit);
  }
  Task<std::optional<BroadcastResult<T>>> recv_until(std::chrono::steady_clock::time_point deadline) {
    return recv_until_deadline<false>(deadline);
  }

  // What successive try_recv() calls would return before the first Empty, at
  // most `limit` of them, under one hold of the lock: values, a Lagged where
  // this receiver fell behind, and Closed last once the channel is closed and
  // drained. Empty when nothing is ready.
  std::vector<BroadcastResult<T>> try_recv_many(std::size_t limit) {
    std::vector<Taken> taken;
    {
      std::lock_guard lock(state_->mutex);
      take_many_locked(taken, limit);
    }
    return finish_all<false>(taken);
  }

  // Waits as recv() does, then gives what try_recv_many(limit) would: never
  // empty. Cancelling the wait leaves the position unchanged.
  Task<std::vector<BroadcastResult<T>>> recv_many(std::size_t limit) { return recv_many_as<false>(limit); }
  // recv_many with the values shared, as recv_shared() gives them.
  Task<std::vector<BroadcastResult<std::shared_ptr<const T>>>> recv_many_shared(std::size_t limit) {
    return recv_many_as<true>(limit);
  }

  // Another receiver on the same channel, at its current end (a lossy one).
  BroadcastReceiver resubscribe() const { return BroadcastReceiver(state_); }

  // Position of the next value this receiver will read.
  std::uint64_t position() const noexcept { return backlog_ ? backlog_->next : next_; }

 private:
  friend class BroadcastSender<T>;
  using Item = typename detail::BroadcastState<T>::Item;

  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, bool lossless = false,
                             std::optional<LosslessSpill<T>> spill = std::nullopt)
      : state_(std::move(state)) {
    if (lossless) {
      backlog_ = std::make_unique<typename detail::BroadcastState<T>::Backlog>();
      if (spill)
        backlog_->spill = std::make_unique<typename detail::BroadcastState<T>::Backlog::Spilled>(std::move(*spill));
    }
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    next_ = state_->tail;
    if (backlog_) {
      backlog_->next = next_;
      state_->lossless.push_back(backlog_.get());
    }
  }

  struct Taken {
    RecvStatus status = RecvStatus::Empty;
    std::uint64_t missed = 0;
    std::shared_ptr<Item> item;
    bool last_reader = false;
    // A spilled value's text, made a value again outside the lock.
    std::string text;
    const std::function<T(std::string_view)>* decode = nullptr;
  };

  Taken take_locked() {
    Taken taken;
    auto& s = *state_;
    if (backlog_) {
      // The position lives in the backlog, where the channel reads it.
      next_ = backlog_->next;
      if (!backlog_->items.empty()) {
        // Overwritten in the channel: no lossy receiver reads it any more,
        // only other lossless ones may still hold it.
        taken.status = RecvStatus::Value;
        taken.item = std::move(backlog_->items.front());
        backlog_->items.pop_front();
        taken.item->holders.fetch_add(1, std::memory_order_relaxed);
        taken.last_reader = taken.item.use_count() == 1;
        backlog_->next = ++next_;
        return taken;
      }
      if (backlog_->spill && !backlog_->spill->lines.empty()) {
        auto& spill = *backlog_->spill;
        const std::size_t spilled = spill.lines.size();
        if (!spill.lines.pop(taken.text)) {
          // Its file did not read back: what was in it is told as missed,
          // as a lossy receiver is told.
          spill.held.clear();
          taken.status = RecvStatus::Lagged;
          taken.missed = spilled;
          backlog_->next = next_ += spilled;
          return taken;
        }
        taken.status = RecvStatus::Value;
        if (taken.text.empty()) {
          taken.item = std::move(spill.held.front());
          spill.held.pop_front();
          taken.item->holders.fetch_add(1, std::memory_order_relaxed);
          taken.last_reader = taken.item.use_count() == 1;
        } else {
          taken.decode = &spill.how.decode;
        }
        backlog_->next = ++next_;
        return taken;
      }
    }
    if (next_ < s.tail) {
      auto& slot = s.slot_for(next_);
      if (slot.position == next_) {
        taken.status = RecvStatus::Value;
        taken.item = slot.item;
        taken.item->holders.fetch_add(1, std::memory_order_relaxed);
        if (--slot.unread == 0) {
          slot.item.reset();
          taken.last_reader = true;
        }
        ++next_;
        if (backlog_) backlog_->next = next_;
        return taken;
      }
      // Overwritten before this receiver read it: go on from the oldest kept.
      std::uint64_t oldest = s.tail - s.capacity;
      taken.status = RecvStatus::Lagged;
      taken.missed = oldest - next_;
      next_ = oldest;
      return taken;
    }
    taken.status = s.closed ? RecvStatus::Closed : RecvStatus::Empty;
    return taken;
  }

  // Takes until Empty, after Closed, or `limit` results (at least one).
  void take_many_locked(std::vector<Taken>& out, std::size_t limit) {
    if (limit == 0) limit = 1;
    while (out.size() < limit) {
      Taken taken = take_locked();
      if (taken.status == RecvStatus::Empty) return;
      const bool closed = taken.status == RecvStatus::Closed;
      out.push_back(std::move(taken));
      if (closed) return;
    }
  }

  // Outside the lock: gives the receiver its own value.
  static BroadcastResult<T> finish(Taken taken) {
    switch (taken.status) {
      case RecvStatus::Value: {
        if (taken.decode) {
          try {
            return BroadcastResult<T>((*taken.decode)(taken.text));
          } catch (...) {
            return BroadcastResult<T>::lagged(1);
          }
        }
        Item& item = *taken.item;
        // acquire: pairs with the other readers' release below, so their
        // copies are complete before this reader moves the value away.
        bool alone = taken.last_reader && item.holders.load(std::memory_order_acquire) == 1 &&
                     !item.shared_out.load(std::memory_order_relaxed);
        BroadcastResult<T> result = alone ? BroadcastResult<T>(std::move(item.value)) : BroadcastResult<T>(T(item.value));
        item.holders.fetch_sub(1, std::memory_order_release);
        return result;
      }
      case RecvStatus::Lagged:
        return BroadcastResult<T>::lagged(taken.missed);
      case RecvStatus::Closed:
        return BroadcastResult<T>::closed();
      case RecvStatus::Empty:
        break;
    }
    return BroadcastResult<T>::empty();
  }

  // Outside the lock: shares the value with the channel.
  static BroadcastResult<std::shared_ptr<const T>> finish_shared(Taken taken) {
    using Shared = BroadcastResult<std::shared_ptr<const T>>;
    switch (taken.status) {
      case RecvStatus::Value: {
        if (taken.decode) {
          try {
            return Shared(std::make_shared<const T>((*taken.decode)(taken.text)));
          } catch (...) {
            return Shared::lagged(1);
          }
        }
        Item& item = *taken.item;
        // Before the release below: a last reader that sees this reader gone
        // also sees the value is shared and copies it.
        item.shared_out.store(true, std::memory_order_relaxed);
        item.holders.fetch_sub(1, std::memory_order_release);
        return Shared(std::shared_ptr<const T>(std::move(taken.item), &item.value));
      }
      case RecvStatus::Lagged:
        return Shared::lagged(taken.missed);
      case RecvStatus::Closed:
        return Shared::closed();
      case RecvStatus::Empty:
        break;
    }
    return Shared::empty();
  }

  template <bool SharedValue>
  using ResultOf = std::conditional_t<SharedValue, BroadcastResult<std::shared_ptr<const T>>, BroadcastResult<T>>;

  template <bool SharedValue>
  static ResultOf<SharedValue> finish_as(Taken taken) {
    if constexpr (SharedValue) {
      return finish_shared(std::move(taken));
    } else {
      return finish(std::move(taken));
    }
  }

  template <bool SharedValue>
  static std::vector<ResultOf<SharedValue>> finish_all(std::vector<Taken>& taken) {
    std::vector<ResultOf<SharedValue>> results;
    results.reserve(taken.size());
    for (auto& one : taken) results.push_back(finish_as<SharedValue>(std::move(one)));
    return results;
  }

  template <bool SharedValue>
  Task<std::vector<ResultOf<SharedValue>>> recv_many_as(std::size_t limit) {
    std::vector<Taken> taken;
    for (;;) {
      detail::Waiter waiter;
      {
        std::lock_guard lock(state_->mutex);
        take_many_locked(taken, limit);
        if (taken.empty()) waiter.arm(state_->waiters, state_->mutex);
      }
      if (!taken.empty()) co_return finish_all<SharedValue>(taken);
      const detail::WaitStatus status = co_await waiter.wait_or_cancelled(std::nullopt);
      if (status == detail::WaitStatus::Cancelled) detail::throw_wait_cancelled();
    }
  }

  // nullopt when the deadline passes first, or (QuietCancel) when the wait
  // is cancelled, which otherwise throws.
  template <bool SharedValue, bool QuietCancel = false>
  Task<std::optional<ResultOf<SharedValue>>> recv_until_deadline(
      std::optional<std::chrono::steady_clock::time_point> deadline) {
    for (;;) {
      detail::Waiter waiter;
      Taken taken;
      {
        std::lock_guard lock(state_->mutex);
        taken = take_locked();
        if (taken.status == RecvStatus::Empty) waiter.arm(state_->waiters, state_->mutex);
      }
      if (taken.status != RecvStatus::Empty) co_return finish_as<SharedValue>(std::move(taken));
      const detail::WaitStatus status = co_await waiter.wait_or_cancelled(deadline);
      if (status == detail::WaitStatus::Cancelled) {
        if constexpr (QuietCancel) {
          co_return std::nullopt;
        } else {
          detail::throw_wait_cancelled();
        }
      }
      if (status == detail::WaitStatus::TimedOut) co_return std::nullopt;
    }
  }

  void drop() {
    auto state = std::move(state_);
    if (!state) return;
    std::vector<std::shared_ptr<Item>> released;  // destroyed after the lock is released
    auto backlog = std::move(backlog_);
    std::lock_guard lock(state->mutex);
    --state->receivers;
    if (backlog) {
      next_ = backlog->next;
      std::erase(state->lossless, backlog.get());
      for (auto& item : backlog->items) released.push_back(std::move(item));
    }
    std::uint64_t capacity = state->capacity;
    std::uint64_t from = state->tail > capacity && state->tail - capacity > next_ ? state->tail - capacity : next_;
    for (std::uint64_t p = from; p < state->tail; ++p) {
      auto& slot = state->slot_for(p);
      if (slot.position == p && slot.item && --slot.unread == 0) released.push_back(std::move(slot.item));
    }
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;
  // Lossless receivers only; a pointer the channel keeps, so that it stays put
  // when the receiver moves.
  std::unique_ptr<typename detail::BroadcastState<T>::Backlog> backlog_;
};

// A channel keeping the last `capacity` values, with its first receiver.
template <typename T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
  BroadcastSender<T> sender(capacity);
  BroadcastReceiver<T> receiver = sender.subscribe();
  return {std::move(sender), std::move(receiver)};
}

}  // namespace kelvo_base
