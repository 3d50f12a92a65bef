// SIGINT, SIGTERM and SIGHUP as a request to stop the server in order: the
// running turns end as interrupted (the shutdown drain) before the process
// goes, instead of being left "running" in their threads.
//
//   auto stop = StopSignals::install(executor);   // before anything is built
//   co_await stop->wait();                         // the first signal that came
#pragma once

#include <atomic>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "kelvo_base/async/task.hpp"

namespace kelvo::app_server {

class StopSignals {
 public:
  // Takes the three signals from now on; one task of its own keeps the
  // first, so that a waiter dropped by a select does not lose it.
  static std::shared_ptr<StopSignals> install(const boost::asio::any_io_executor& executor);
  // Completes once a stop signal arrived (at once when one already did).
  kelvo_base::Task<void> wait();
  // As wait(), but true once a stop signal arrived and false when the wait
  // is cancelled, throwing nothing: for a select's QuietWait.
  kelvo_base::Task<bool> wait_or_cancelled();
  // The signal that arrived, or 0.
  int received() const noexcept;

  struct State;
  explicit StopSignals(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

// The signal that stopped this process's app server, or 0. After an orderly
// stop the caller ends the process by that signal, as its sender expects.
int app_server_stop_signal() noexcept;
void note_app_server_stop_signal(int signal_number) noexcept;

}  // namespace kelvo::app_server
