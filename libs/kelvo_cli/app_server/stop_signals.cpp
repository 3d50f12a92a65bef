#include "kelvo_cli/app_server/stop_signals.hpp"

#include <csignal>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "kelvo_base/async/notify.hpp"

namespace kelvo::app_server {

namespace {

std::atomic<int> stop_signal_seen{0};

}  // namespace

struct StopSignals::State {
  explicit State(const boost::asio::any_io_executor& executor) : signals(executor, SIGINT, SIGTERM, SIGHUP) {}
  boost::asio::signal_set signals;
  std::atomic<int> received{0};
  kelvo_base::Notify notify;
};

namespace {

kelvo_base::Task<void> take_signal(std::shared_ptr<StopSignals::State> state) {
  boost::system::error_code ec;
  const int number =
      co_await state->signals.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) co_return;
  state->received.store(number, std::memory_order_release);
  state->notify.notify_waiters();
}

}  // namespace

std::shared_ptr<StopSignals> StopSignals::install(const boost::asio::any_io_executor& executor) {
  auto state = std::make_shared<State>(executor);
  boost::asio::co_spawn(executor, take_signal(state), boost::asio::detached);
  return std::make_shared<StopSignals>(std::move(state));
}

namespace {

// A coroutine of its own that holds the state: the StopSignals that made the
// task need not outlive it. False when cancelled (the usual end of a select
// that the input wins), nothing thrown.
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

int app_server_stop_signal() noexcept { return stop_signal_seen.load(std::memory_order_acquire); }

void note_app_server_stop_signal(int signal_number) noexcept {
  stop_signal_seen.store(signal_number, std::memory_order_release);
}

}  // namespace kelvo::app_server
