#include "kelvo_base/async/time.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <limits>
#include <memory>
#include <tuple>

namespace kelvo_base {

std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::duration limit) {
  return deadline_after(std::chrono::steady_clock::now(), limit);
}

std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point from,
                                                     std::chrono::steady_clock::duration limit) {
  const auto left = std::chrono::steady_clock::time_point::max() - from;
  return limit >= left ? std::chrono::steady_clock::time_point::max() : from + limit;
}

Task<void> sleep(std::chrono::steady_clock::duration duration) { return sleep_until(deadline_after(duration)); }

Task<bool> sleep_or_cancelled(std::chrono::steady_clock::duration duration) {
  return sleep_until_or_cancelled(deadline_after(duration));
}

Task<bool> sleep_until_or_cancelled(std::chrono::steady_clock::time_point deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  std::tuple<boost::system::error_code> waited =
      co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return !std::get<0>(waited);
}

Task<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

Task<void> yield_now() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

namespace detail {

Task<void> run_quiet_branch(Task<bool> wait, BranchResult<void>* out) {
  try {
    // Named, not awaited inside the condition: g++ 12 then traps (SIGILL)
    // destroying this frame unstarted.
    const bool ended = co_await std::move(wait);
    if (ended) {
      out->value.emplace();
    } else {
      // What the throwing waits raise.
      out->error = std::make_exception_ptr(
          boost::system::system_error(boost::asio::error::make_error_code(boost::asio::error::operation_aborted)));
    }
  } catch (...) {
    out->error = std::current_exception();
  }
}

namespace {

constexpr std::size_t kNoWinner = std::numeric_limits<std::size_t>::max();

// Everything here runs on the caller's executor (the task's strand): the
// branches, their completions and the caller's cancellation, so the counters
// and signals need no lock of their own.
struct RaceState {
  explicit RaceState(std::size_t n)
      : signals(std::make_unique<boost::asio::cancellation_signal[]>(n)),
        done(n, false),
        remaining(n) {}

  void cancel_all_but(std::size_t keep, boost::asio::cancellation_type_t type) {
    for (std::size_t i = 0; i < done.size(); ++i) {
      if (i != keep && !done[i]) signals[i].emit(type);
    }
  }

  // Called from inside the branch as its task ends, in the same step that
  // produced its value: the completion handler below may come only after a
  // posted hop, by which time a later branch may have finished too.
  void body_finished(std::size_t i) {
    if (winner != kNoWinner) return;
    winner = i;
    cancel_all_but(i, boost::asio::cancellation_type::terminal);
  }

  void branch_done(std::size_t i) {
    body_finished(i);
    count_done(i);
  }

  void count_done(std::size_t i) {
    done[i] = true;
    if (--remaining == 0) {
      boost::asio::post(executor, [h = std::move(handler), w = winner]() mutable { std::move(h)(w); });
    }
  }

  std::unique_ptr<boost::asio::cancellation_signal[]> signals;
  std::vector<bool> done;
  std::size_t remaining;
  std::size_t winner = kNoWinner;
  Executor executor;
  boost::asio::any_completion_handler<void(std::size_t)> handler;
};

struct CancelRace {
  void operator()(boost::asio::cancellation_type_t type) {
    if (auto live = state.lock()) live->cancel_all_but(kNoWinner, type);
  }
  std::weak_ptr<RaceState> state;
};

Task<void> reporting(Task<void> branch, std::shared_ptr<RaceState> state, std::size_t i) {
  co_await std::move(branch);  // run_branch keeps every outcome, failures too
  state->body_finished(i);
}

}  // namespace

Task<std::size_t> race(std::vector<Task<void>> branches) {
  Executor ex = co_await boost::asio::this_coro::executor;
  // Named rather than a temporary inside the co_await: g++ 12 destroys a
  // capturing lambda temporary there twice.
  auto start = [ex, branches = std::move(branches)](auto handler) mutable {
    // The branches own the state (and through it the caller's handler), so
    // a shutdown that destroys them all destroys the caller too.
    auto state = std::make_shared<RaceState>(branches.size());
    state->executor = ex;
    // Not assigned: Boost 1.81's any_completion_handler move assignment
    // recurses without end; swap is safe.
    boost::asio::any_completion_handler<void(std::size_t)> erased(std::move(handler));
    state->handler.swap(erased);
    // The erased handler's own slot: erasing attaches a cancellation state to
    // the original slot, replacing whatever was installed there.
    auto slot = state->handler.get_cancellation_slot();
    if (slot.is_connected()) slot.template emplace<CancelRace>(CancelRace{state});
    if (branches.empty()) {
      boost::asio::post(ex, [h = std::move(state->handler)]() mutable { std::move(h)(kNoWinner); });
      return;
    }
    for (std::size_t i = 0; i < branches.size(); ++i) {
      // A branch that finished while it was being started has won: the later
      // ones are never started, so a receive among them takes nothing.
      if (state->winner != kNoWinner) {
        // Destroyed by a move out: Asio's move assignment leaks the frame.
        { Task<void> unstarted = std::move(branches[i]); }
        state->count_done(i);
        continue;
      }
      boost::asio::co_spawn(
          ex, reporting(std::move(branches[i]), state, i),
          boost::asio::bind_cancellation_slot(
              state->signals[i].slot(),
              [state, i](std::exception_ptr) { state->branch_done(i); }));
    }
  };
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::size_t)>(
      std::move(start), boost::asio::use_awaitable);
}

}  // namespace detail
}  // namespace kelvo_base
