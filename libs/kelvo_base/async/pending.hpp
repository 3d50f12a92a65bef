// An operation that keeps running while nobody waits for it.
//
// select() cancels the branches that lose. A read that has already taken its
// item (a stream's next event, a line of output) and is cancelled before it
// hands the item over loses it. Started through Pending, the read runs on to
// its end however many races the wait on it loses, and its outcome is taken
// once, by whoever looks next:
//
//   kelvo_base::Pending<std::optional<Event>> reading;
//   const auto executor = co_await boost::asio::this_coro::executor;
//   for (;;) {
//     if (!reading.active()) reading.start(executor, read_next(stream));  // read_next owns `stream`
//     auto first = co_await kelvo_base::select(stop.notified(), reading.ready());
//     if (first.index() == 0) break;   // the read stays in flight
//     handle(reading.take());
//   }
//   co_await reading.stop();           // cancels it and waits for its end
#pragma once

#include <memory>
#include <stdexcept>
#include <utility>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/task.hpp"

namespace kelvo_base {

// Holds at most one operation. Used by one task at a time; the operation's
// outcome is handed over under a lock, so it may finish on any thread.
template <typename T>
class Pending {
 public:
  Pending() = default;
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  Pending(Pending&&) noexcept = default;
  Pending& operator=(Pending&& other) noexcept {
    if (this != &other) {
      abandon();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  // An operation still running is cancelled and left to unwind on its own:
  // what it uses must outlive that (let it own it, or stop() first).
  ~Pending() { abandon(); }

  // Starts `operation` on `executor`, which should be the caller's own strand:
  // the operation then only ever runs while the caller is suspended, as if
  // the caller had awaited it. std::logic_error while another one is held.
  void start(const Executor& executor, Task<T> operation) {
    if (state_) throw std::logic_error("Pending::start while an operation is held");
    auto state = std::make_shared<detail::TaskState<T>>();
    auto strand = std::make_shared<const Executor>(executor);
    state->set_strand(strand);
    detail::launch(executor, detail::run_task(std::move(operation), state, std::move(strand)), state);
    state_ = std::move(state);
  }

  // An operation is held: started and its outcome not yet taken.
  bool active() const noexcept { return state_ != nullptr; }
  bool finished() const { return state_ != nullptr && state_->is_finished(); }

  // Completes once the held operation has finished (at once when it has).
  // Cancelling this wait leaves the operation running and its outcome in
  // place. std::logic_error when nothing is held.
  Task<void> ready() const {
    if (!state_) throw std::logic_error("Pending::ready with no operation held");
    return wait_finished(state_);
  }

  // The finished operation's value, or its exception rethrown; nothing is
  // held afterwards. std::logic_error before it has finished.
  T take() {
    if (!finished()) throw std::logic_error("Pending::take before the operation finished");
    auto state = std::move(state_);
    return state->take();
  }

  // Cancels the held operation (if any), waits for it to end and drops its
  // outcome; nothing is held afterwards.
  Task<void> stop() {
    auto state = std::move(state_);
    if (!state) co_return;
    state->abort();
    co_await state->wait_finished();
  }

 private:
  static Task<void> wait_finished(std::shared_ptr<detail::TaskState<T>> state) { co_await state->wait_finished(); }

  void abandon() noexcept {
    if (auto state = std::move(state_)) state->abort();
  }

  std::shared_ptr<detail::TaskState<T>> state_;
};

}  // namespace kelvo_base
