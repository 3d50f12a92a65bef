// SIGINT, SIGTERM and SIGHUP as a request to stop in order: `kelvo exec`
// ends its turn as interrupted and the app server drains its running turns,
// instead of the process going with a turn left "running" in its thread.
//
//   auto stop = StopSignals::install(executor, StopSignals::Later::Ignored);  // before anything is built
//   co_await stop->wait();  // the first signal that came
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "kelvo_base/async/task.hpp"

namespace kelvo {

class StopSignals {
 public:
  // What the signals do once the first came.
  enum class Later {
    Ignored,  // taken and dropped while this lives: nothing cuts the orderly stop short
    Default,  // their default action again: a second Ctrl-C ends the process at once
  };

  // Takes the three signals from now on. One task of its own, on a strand
  // of its own, keeps the first: a waiter dropped by a select does not lose
  // it, and it is taken even while the caller's strand is held (a write
  // waiting for a reader that stopped). `on_signal`, when given, runs once
  // as the signal is taken, before any waiter wakes.
  static std::shared_ptr<StopSignals> install(const boost::asio::any_io_executor& executor, Later later,
                                              std::function<void()> on_signal = {});
  // Completes once a stop signal arrived (at once when one already did).
  kelvo_base::Task<void> wait();
  // As wait(), but true once a stop signal arrived and false when the wait
  // is cancelled, throwing nothing: for a select's QuietWait.
  kelvo_base::Task<bool> wait_or_cancelled();
  // The signal that arrived, or 0.
  int received() const noexcept;
  // Taken as if `signal_number` had come: a stop asked from inside (exec's
  // reader gone). Only handed on, so that it may be called under any lock.
  void request(int signal_number);

  struct State;
  explicit StopSignals(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

namespace app_server {

// The signal that stopped this process's app server, or 0. After an orderly
// stop the caller ends the process by that signal, as its sender expects.
int app_server_stop_signal() noexcept;
void note_app_server_stop_signal(int signal_number) noexcept;

}  // namespace app_server

}  // namespace kelvo
