#include "kelvo_tui/app/terminal_input.hpp"

#include <exception>

#include "kelvo_base/async/time.hpp"
#include "kelvo_base/thread.hpp"

namespace kelvo_tui::app {

namespace {
// How long one poll of the thread lasts when the poll cannot be interrupted:
// the bound on how late it notices that it should stop or wake the loop.
constexpr std::chrono::milliseconds kPollSlice(50);

kelvo_base::Task<TerminalInputItem> receive(kelvo_base::MpscReceiver<TerminalInputItem>* rx) {
  std::optional<TerminalInputItem> item = co_await rx->recv();
  if (!item) co_return surface_input::Closed{};
  co_return std::move(*item);
}
}  // namespace

TerminalInput::TerminalInput(Poll poll, Read read, WakeCheck wake, Interrupt interrupt)
    : interrupt_(std::move(interrupt)), channel_(kelvo_base::unbounded_channel<TerminalInputItem>()) {
  thread_ = kelvo_base::Thread({"kelvo-tui-input", 512 * 1024},
                              [this, poll = std::move(poll), read = std::move(read), wake = std::move(wake)]() mutable {
                                run(std::move(poll), std::move(read), std::move(wake));
                              });
}

TerminalInput::~TerminalInput() {
  stop_.store(true);
  if (interrupt_) interrupt_();
  if (thread_.joinable()) thread_.join();
}

namespace {
// A wait counts as over this close to its end: the thread's guess of the
// next deadline (the last time-out again, from when it sent the Idle) is
// that much early, and one poll more would cost a wake-up for nothing.
constexpr auto kInputDeadlineSlack = std::chrono::milliseconds(1);

std::chrono::milliseconds input_poll_time(std::chrono::steady_clock::time_point until) {
  if (until == std::chrono::steady_clock::time_point::max()) return std::chrono::milliseconds::max();
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}
}  // namespace

void TerminalInput::run(Poll poll, Read read, WakeCheck wake) {
  bool woken = false;
  while (!stop_.load()) {
    if (!woken && wake && wake()) {
      woken = true;
      woken_.store(true);
      channel_.first.send(surface_input::Wake{});
      woken_notify_.notify_waiters();
    }
    // Without an interrupt: short slices, to look at the wake check and the
    // stop. With one: until the armed time-out or the expected next one.
    std::chrono::milliseconds slice = kPollSlice;
    if (interrupt_) {
      bool send_idle = false;
      std::uint64_t round = 0;
      const Clock::time_point until = thread_step(send_idle, round);
      if (send_idle) {
        channel_.first.send(surface_input::Idle{round});
        continue;
      }
      slice = input_poll_time(until);
    }
    try {
      if (poll(slice)) channel_.first.send(read());
    } catch (const std::exception& error) {
      channel_.first.send(surface_input::Error{error.what()});
      return;
    }
  }
}

TerminalInput::Clock::time_point TerminalInput::thread_step(bool& send_idle, std::uint64_t& idle_round) {
  std::lock_guard lock(wait_mutex_);
  const Clock::time_point now = Clock::now();
  if (armed_ && now + kInputDeadlineSlack >= armed_->deadline) {
    send_idle = true;
    idle_round = armed_->round;
    armed_.reset();
    // The loop mostly waits as long again: polled until then, its next wait
    // needs no interrupt.
    thread_until_ = now + last_timeout_;
    return thread_until_;
  }
  if (armed_) {
    thread_until_ = armed_->deadline;
  } else if (thread_until_ <= now) {
    thread_until_ = Clock::time_point::max();
  }
  return thread_until_;
}

kelvo_base::Task<TerminalInputItem> TerminalInput::next_kept_by_thread(Clock::duration timeout) {
  // An Idle still queued belongs to a wait that ended otherwise.
  while (auto ready = channel_.second.try_recv()) {
    if (!std::holds_alternative<surface_input::Idle>(*ready)) co_return std::move(*ready);
  }
  std::uint64_t round = 0;
  bool interrupt = false;
  {
    std::lock_guard lock(wait_mutex_);
    round = ++round_;
    const Clock::time_point deadline =
        timeout >= std::chrono::hours(24 * 365) ? Clock::time_point::max() : Clock::now() + timeout;
    armed_ = Armed{deadline, round};
    last_timeout_ = timeout;
    // A poll that ends later would be late for this time-out; one that ends
    // first sees the new deadline when it does.
    interrupt = deadline + kInputDeadlineSlack < thread_until_;
  }
  if (interrupt) interrupt_();
  for (;;) {
    std::optional<TerminalInputItem> item = co_await channel_.second.recv();
    if (!item) co_return surface_input::Closed{};
    if (const auto* idle = std::get_if<surface_input::Idle>(&*item)) {
      if (idle->round != round) continue;
    } else {
      std::lock_guard lock(wait_mutex_);
      if (armed_ && armed_->round == round) armed_.reset();
    }
    co_return std::move(*item);
  }
}

kelvo_base::Task<bool> TerminalInput::woken_or_cancelled() {
  // Armed before the flag is read: a wake in between is not missed.
  auto notified = woken_notify_.notified_or_cancelled();
  if (woken_.load()) co_return true;
  co_return co_await std::move(notified);
}

kelvo_base::Task<TerminalInputItem> TerminalInput::next(std::chrono::steady_clock::duration timeout) {
  if (interrupt_) {
    auto waiting = next_kept_by_thread(timeout);
    co_return co_await std::move(waiting);
  }
  if (auto ready = channel_.second.try_recv()) co_return std::move(*ready);
  auto waiting = kelvo_base::select(receive(&channel_.second), kelvo_base::sleep(timeout));
  auto first = co_await std::move(waiting);
  if (first.index() == 1) co_return surface_input::Idle{};
  co_return std::move(std::get<0>(first));
}

}  // namespace kelvo_tui::app
