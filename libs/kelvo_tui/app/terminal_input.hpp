// Terminal input read on a thread of its own, so that the UI's wait for
// input never holds a runtime worker: the thread polls and reads the
// terminal and queues each event; the loop awaits the queue with a time-out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "kelvo_base/async/notify.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_base/channel/mpsc.hpp"
#include "kelvo_base/thread.hpp"
#include "kelvo_term/event.hpp"

namespace kelvo_tui::app {

namespace surface_input {
// The time-out passed (`round`: which wait of the terminal's input it ends).
struct Idle {
  std::uint64_t round = 0;
};
struct Closed {};  // no more input will come
struct Error {
  std::string message;
};
// Something outside the input asks the loop to look again (an exit signal).
struct Wake {};
// Server events wait for the loop (posted by its event forwarder).
struct Events {};
}  // namespace surface_input

using TerminalInputItem = std::variant<kelvo_term::Event, surface_input::Idle, surface_input::Closed,
                                       surface_input::Error, surface_input::Wake, surface_input::Events>;

class TerminalInput {
 public:
  // Whether an event is ready within the time-out; throws on failure.
  using Poll = std::function<bool(std::chrono::milliseconds)>;
  using Read = std::function<kelvo_term::Event()>;
  // Polled between reads; true once makes the thread queue one Wake.
  using WakeCheck = std::function<bool()>;
  // Ends a poll under way early (from another thread). With one, a poll
  // waits without end and the thread sleeps until input, an interrupt or
  // the end; without one it polls in short slices to look at the wake check
  // and the stop.
  using Interrupt = std::function<void()>;

  TerminalInput(Poll poll, Read read, WakeCheck wake, Interrupt interrupt = {});
  ~TerminalInput();
  TerminalInput(const TerminalInput&) = delete;
  TerminalInput& operator=(const TerminalInput&) = delete;

  // The next queued item, or Idle when none comes within `timeout`.
  kelvo_base::Task<TerminalInputItem> next(std::chrono::steady_clock::duration timeout);
  // Queues items from outside the terminal, from any thread: each ends the
  // wait under way, in turn with the terminal's own items. Sending after the
  // input is gone drops the item.
  kelvo_base::UnboundedSender<TerminalInputItem> sender() const { return channel_.first; }
  // True once the wake check has fired (it also queues the Wake), false when
  // cancelled first: a select() branch (QuietWait) for whatever the loop
  // awaits outside its input, which an exit signal must still end.
  kelvo_base::Task<bool> woken_or_cancelled();

 private:
  using Clock = std::chrono::steady_clock;
  void run(Poll poll, Read read, WakeCheck wake);
  // With an interrupt the thread also keeps the time-out: an idle UI's
  // wait then wakes the thread once and one worker, where racing a timer
  // against the queue woke several workers each time.
  kelvo_base::Task<TerminalInputItem> next_kept_by_thread(Clock::duration timeout);
  Clock::time_point thread_step(bool& send_idle, std::uint64_t& idle_round);
  std::atomic<bool> stop_{false};
  std::atomic<bool> woken_{false};
  kelvo_base::Notify woken_notify_;
  std::mutex wait_mutex_;
  struct Armed {
    Clock::time_point deadline;
    std::uint64_t round = 0;
  };
  std::optional<Armed> armed_;                      // the waiting next()'s time-out
  std::uint64_t round_ = 0;                         // the last next() that armed one
  Clock::duration last_timeout_{};                  // the thread expects the next wait to be as long
  Clock::time_point thread_until_ = Clock::time_point::max();  // when the thread's poll ends
  Interrupt interrupt_;
  std::pair<kelvo_base::UnboundedSender<TerminalInputItem>, kelvo_base::MpscReceiver<TerminalInputItem>> channel_;
  kelvo_base::Thread thread_;
};

}  // namespace kelvo_tui::app
