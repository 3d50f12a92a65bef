#include "kelvo_cli/stop_signals.hpp"

#include <atomic>
#include <csignal>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "kelvo_base/async/notify.hpp"

namespace kelvo {

struct StopSignals::State {
  State(const boost::asio::any_io_executor& executor, Later then, std::function<void()> hook)
      : strand(executor), signals(std::in_place, executor, SIGINT, SIGTERM, SIGHUP), later(then),
        on_signal(std::move(hook)) {}
  boost::asio::any_io_executor strand;
  // Used on the signal task's strand only.
  std::optional<boost::asio::signal_set> signals;
  const Later later;
  std::function<void()> on_signal;
  std::atomic<int> received{0};
  kelvo_base::Notify notify;
};

namespace {

// On the strand: the first stop, whether a signal or a request, is kept.
// The hook runs before the stop is told: a waiter that starts its wait now
// reads `received` without being woken, so it must not see the stop early.
void take(StopSignals::State& state, int number) {
  if (state.received.load(std::memory_order_acquire) != 0) return;
  if (state.on_signal) state.on_signal();
  state.received.store(number, std::memory_order_release);
  state.notify.notify_waiters();
  // Unregistered, the signals get their default action back.
  if (state.later == StopSignals::Later::Default) state.signals.reset();
}

kelvo_base::Task<void> take_signal(std::shared_ptr<StopSignals::State> state) {
  boost::system::error_code ec;
  const int number =
      co_await state->signals->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) co_return;
  take(*state, number);
}

// A strand of its own over the same io_context.
boost::asio::any_io_executor own_strand(const boost::asio::any_io_executor& executor) {
  using IoExecutor = boost::asio::io_context::executor_type;
  if (const auto* strand = executor.target<boost::asio::strand<IoExecutor>>()) {
    return boost::asio::make_strand(strand->get_inner_executor());
  }
  if (const auto* io = executor.target<IoExecutor>()) return boost::asio::make_strand(*io);
  return executor;
}

}  // namespace

std::shared_ptr<StopSignals> StopSignals::install(const boost::asio::any_io_executor& executor, Later later,
                                                  std::function<void()> on_signal) {
  const boost::asio::any_io_executor strand = own_strand(executor);
  auto state = std::make_shared<State>(strand, later, std::move(on_signal));
  boost::asio::co_spawn(strand, take_signal(state), boost::asio::detached);
  return std::make_shared<StopSignals>(std::move(state));
}

namespace {

// A coroutine of its own that holds the state: the StopSignals that made the
// task need not outlive it. False when cancelled (the usual end of a select
// that the input or the turn wins), nothing thrown.
kelvo_base::Task<bool> wait_for_stop(std::shared_ptr<StopSignals::State> state) {
  for (;;) {
    // Taken before the check, so that a signal in between still wakes it.
    auto woken = state->notify.notified_or_cancelled();
    if (state->received.load(std::memory_order_acquire) != 0) co_return true;
    const bool notified = co_await std::move(woken);
    if (!notified) co_return false;
  }
}

kelvo_base::Task<void> wait_until_stopped(std::shared_ptr<StopSignals::State> state) {
  const bool stopped = co_await wait_for_stop(std::move(state));
  if (!stopped) throw boost::system::system_error(boost::asio::error::operation_aborted);
}

}  // namespace

kelvo_base::Task<void> StopSignals::wait() { return wait_until_stopped(state_); }

kelvo_base::Task<bool> StopSignals::wait_or_cancelled() { return wait_for_stop(state_); }

int StopSignals::received() const noexcept { return state_->received.load(std::memory_order_acquire); }

void StopSignals::request(int signal_number) {
  boost::asio::post(state_->strand, [state = state_, signal_number] { take(*state, signal_number); });
}

namespace app_server {

namespace {

std::atomic<int> stop_signal_seen{0};

}  // namespace

int app_server_stop_signal() noexcept { return stop_signal_seen.load(std::memory_order_acquire); }

void note_app_server_stop_signal(int signal_number) noexcept {
  stop_signal_seen.store(signal_number, std::memory_order_release);
}

}  // namespace app_server

}  // namespace kelvo
