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

void TerminalInput::run(Poll poll, Read read, WakeCheck wake) {
  // An idle UI then costs this thread no wake-ups at all.
  const std::chrono::milliseconds slice = interrupt_ ? std::chrono::milliseconds::max() : kPollSlice;
  bool woken = false;
  while (!stop_.load()) {
    if (!woken && wake && wake()) {
      woken = true;
      channel_.first.send(surface_input::Wake{});
    }
    try {
      if (poll(slice)) channel_.first.send(read());
    } catch (const std::exception& error) {
      channel_.first.send(surface_input::Error{error.what()});
      return;
    }
  }
}

kelvo_base::Task<TerminalInputItem> TerminalInput::next(std::chrono::steady_clock::duration timeout) {
  if (auto ready = channel_.second.try_recv()) co_return std::move(*ready);
  auto waiting = kelvo_base::select(receive(&channel_.second), kelvo_base::sleep(timeout));
  auto first = co_await std::move(waiting);
  if (first.index() == 1) co_return surface_input::Idle{};
  co_return std::move(std::get<0>(first));
}

}  // namespace kelvo_tui::app
