// Sleeping, time limits, and waiting for the first of several tasks.
//
//   co_await kelvo_base::sleep(std::chrono::milliseconds(50));
//   auto reply = co_await kelvo_base::timeout(std::chrono::seconds(30), fetch());  // may throw TimeoutError
//   auto body = co_await kelvo_base::timeout_at(deadline, response.read_all());  // one limit for several steps
//   auto first = co_await kelvo_base::select(rx.recv(), stop.notified());
//   if (first.index() == 1) co_return;
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kelvo_base/async/task.hpp"

namespace kelvo_base {

Task<void> sleep(std::chrono::steady_clock::duration duration);
Task<void> sleep_until(std::chrono::steady_clock::time_point deadline);
// now() + limit, held at the clock's end when that lies beyond it: a huge
// limit means no limit in practice, never a moment already past.
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::duration limit);
// The same from `from`, for a clock a test moves by hand.
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point from,
                                                     std::chrono::steady_clock::duration limit);
// As sleep(), but a cancelled wait gives false where sleep() throws, so a
// task that is stopped while it waits (its usual end) unwinds nothing; true
// once the time has passed. A cancellation that comes before the wait starts
// still throws.
Task<bool> sleep_or_cancelled(std::chrono::steady_clock::duration duration);
Task<bool> sleep_until_or_cancelled(std::chrono::steady_clock::time_point deadline);

// A count of `Unit`s from outside (a model, a peer, the environment, a config
// file) as a steady-clock duration, held at the longest the clock holds: a
// count past that would wrap into a negative duration, a limit already past.
template <typename Unit>
constexpr std::chrono::steady_clock::duration count_limit(std::uint64_t count) {
  constexpr auto most = std::chrono::duration_cast<Unit>(std::chrono::steady_clock::duration::max()).count();
  if (count >= static_cast<std::uint64_t>(most)) return std::chrono::steady_clock::duration::max();
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      Unit(static_cast<typename Unit::rep>(count)));
}
constexpr std::chrono::steady_clock::duration seconds_limit(std::uint64_t seconds) {
  return count_limit<std::chrono::seconds>(seconds);
}
constexpr std::chrono::steady_clock::duration milliseconds_limit(std::uint64_t milliseconds) {
  return count_limit<std::chrono::milliseconds>(milliseconds);
}
// Lets the other work queued on this executor run first.
Task<void> yield_now();

// What select() gives for a task of type T: T itself, std::monostate for void.
template <typename T>
using SelectValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// A select() branch whose usual end is being cancelled: a wait for something
// that mostly never comes (a signal, a stop) or that mostly loses. Its task
// gives true once the wait ended as waited for and false when it was
// cancelled, raising nothing (Notify::notified_or_cancelled,
// sleep_or_cancelled). select() counts the branch as a void task, a cancelled
// one as failed with operation_aborted, recorded but never thrown: every
// coroutine frame an exception leaves reads the unwind tables, a few hundred
// KiB of the program mapped by any run that raises once.
class QuietWait {
 public:
  explicit QuietWait(Task<bool> wait) : wait_(std::move(wait)) {}
  Task<bool> take() && { return std::move(wait_); }

 private:
  Task<bool> wait_;
};

namespace detail {

// Runs the branches on the caller's executor; gives the index of the first to
// finish (with a value or an exception) once every branch has finished, the
// others having been cancelled. Cancelling the caller cancels them all.
Task<std::size_t> race(std::vector<Task<void>> branches);

template <typename T>
struct BranchResult {
  std::optional<SelectValue<T>> value;
  std::exception_ptr error;
};

template <typename T>
Task<void> run_branch(Task<T> task, BranchResult<T>* out) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      out->value.emplace();
    } else {
      out->value.emplace(co_await std::move(task));
    }
  } catch (...) {
    out->error = std::current_exception();
  }
}

// A QuietWait's branch: a cancelled wait is recorded as the operation_aborted
// error that a throwing wait raises, without raising it. A cancellation that
// reaches the branch before its wait starts throws and is recorded as before.
Task<void> run_quiet_branch(Task<bool> wait, BranchResult<void>* out);
inline Task<void> run_branch(QuietWait wait, BranchResult<void>* out) {
  return run_quiet_branch(std::move(wait).take(), out);
}

// The task type of a select() branch: Task<T> gives T, a QuietWait void.
template <typename Branch>
struct BranchTask;
template <typename T>
struct BranchTask<Task<T>> {
  using type = T;
};
template <>
struct BranchTask<QuietWait> {
  using type = void;
};
template <typename Branch>
using BranchType = typename BranchTask<Branch>::type;

template <typename Variant, std::size_t I, typename Results>
Variant take_winner(Results& results, std::size_t winner) {
  if constexpr (I + 1 < std::tuple_size_v<Results>) {
    if (winner != I) return take_winner<Variant, I + 1>(results, winner);
  }
  auto& result = std::get<I>(results);
  if (result.error) std::rethrow_exception(std::move(result.error));
  return Variant(std::in_place_index<I>, std::move(*result.value));
}

}  // namespace detail

// Runs every task concurrently on the caller's executor and gives the result of
// the first to finish, as the variant alternative of its position; if that one
// failed, its exception is rethrown. The others are cancelled, and select
// returns only once they have all ended, so they may safely refer to the
// caller's locals. A task that finishes while it is being started wins at once
// and the tasks after it are never started. A loser that takes a value and is
// cancelled before handing it over loses it: the channel receives of this
// library never do (cancelled, they leave the item in the channel), and a read
// that may (a stream's next event) belongs in a Pending (pending.hpp). Each
// task is a Task<T> or a QuietWait.
template <typename... Branches>
Task<std::variant<SelectValue<detail::BranchType<Branches>>...>> select(Branches... tasks) {
  static_assert(sizeof...(Branches) >= 1, "select needs at least one task");
  std::tuple<detail::BranchResult<detail::BranchType<Branches>>...> results;
  std::vector<Task<void>> branches;
  branches.reserve(sizeof...(Branches));
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (branches.push_back(detail::run_branch(std::move(tasks), &std::get<I>(results))), ...);
  }(std::index_sequence_for<Branches...>{});
  std::size_t winner = co_await detail::race(std::move(branches));
  co_return detail::take_winner<std::variant<SelectValue<detail::BranchType<Branches>>...>, 0>(results, winner);
}

// timeout() against a fixed moment rather than a length of time, for several
// steps that share one limit. A deadline already past still lets a task that
// finishes as it starts win, as timeout() with no time left does.
template <typename T>
Task<T> timeout_at(std::chrono::steady_clock::time_point deadline, Task<T> task) {
  // select(task, sleep_until(deadline)), with the timer's own branch: a
  // cancelled timer ends without unwinding.
  std::tuple<detail::BranchResult<T>, detail::BranchResult<void>> results;
  std::vector<Task<void>> branches;
  branches.reserve(2);
  branches.push_back(detail::run_branch(std::move(task), &std::get<0>(results)));
  branches.push_back(detail::run_branch(QuietWait(sleep_until_or_cancelled(deadline)), &std::get<1>(results)));
  std::size_t winner = co_await detail::race(std::move(branches));
  auto result = detail::take_winner<std::variant<SelectValue<T>, std::monostate>, 0>(results, winner);
  if (result.index() == 1) throw TimeoutError();
  if constexpr (!std::is_void_v<T>) co_return std::move(std::get<0>(result));
}

// The task's result, or TimeoutError when `duration` passes first (the task is
// then cancelled and waited for).
template <typename T>
Task<T> timeout(std::chrono::steady_clock::duration duration, Task<T> task) {
  // The deadline is taken when the wait starts, as sleep() takes it.
  co_return co_await timeout_at(deadline_after(duration), std::move(task));
}

}  // namespace kelvo_base
