#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_term/event.hpp"
#include "kelvo_tui/app/notice_relay.hpp"
#include "kelvo_tui/app/terminal_input.hpp"

namespace kelvo_tui::app {
namespace {

using namespace std::chrono_literals;

// A terminal whose poll sleeps until a key is typed, its time runs out or it
// is interrupted, and counts the interrupts.
class FakeTerminal {
 public:
  bool poll(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    const auto until = timeout == std::chrono::milliseconds::max() ? std::chrono::steady_clock::time_point::max()
                                                                 : std::chrono::steady_clock::now() + timeout;
    ++polls_;
    const auto ready = [&] { return !keys_.empty() || interrupted_; };
    if (until == std::chrono::steady_clock::time_point::max()) {
      changed_.wait(lock, ready);
    } else {
      changed_.wait_until(lock, until, ready);
    }
    interrupted_ = false;
    return !keys_.empty();
  }
  kelvo_term::Event read() {
    std::lock_guard lock(mutex_);
    kelvo_term::Event key = kelvo_term::key(kelvo_term::KeyCode::character(keys_.front()));
    keys_.pop_front();
    return key;
  }
  void type(char c) {
    std::lock_guard lock(mutex_);
    keys_.push_back(c);
    changed_.notify_all();
  }
  void interrupt() {
    std::lock_guard lock(mutex_);
    interrupted_ = true;
    ++interrupts_;
    changed_.notify_all();
  }
  int interrupts() {
    std::lock_guard lock(mutex_);
    return interrupts_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<char> keys_;
  bool interrupted_ = false;
  int interrupts_ = 0;
  int polls_ = 0;
};

char typed(const TerminalInputItem& item) {
  const auto* event = std::get_if<kelvo_term::Event>(&item);
  const auto* key = event ? std::get_if<kelvo_term::KeyEvent>(event) : nullptr;
  return key ? static_cast<char>(key->code.ch) : '\0';
}

// The thread keeps the wait's time-out: a time-out passes as Idle, a key
// before it ends the wait, and an idle loop's equal waits need no interrupt
// after the first.
TEST(TerminalInputThread, KeepsTheTimeOutOfEachWait) {
  FakeTerminal terminal;
  TerminalInput input([&](std::chrono::milliseconds t) { return terminal.poll(t); }, [&] { return terminal.read(); },
                      [] { return false; }, [&] { terminal.interrupt(); });
  kelvo_base::Runtime runtime;
  const auto next = [&](std::chrono::milliseconds timeout) { return runtime.block_on(input.next(timeout)); };

  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(std::holds_alternative<surface_input::Idle>(next(30ms)));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 29ms);
  const int after_first = terminal.interrupts();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(std::holds_alternative<surface_input::Idle>(next(30ms)));
  EXPECT_LE(terminal.interrupts() - after_first, 1) << "equal idle waits should not interrupt the poll";

  // A key typed during a long wait ends it at once.
  std::thread typist([&] {
    std::this_thread::sleep_for(20ms);
    terminal.type('a');
  });
  const auto waiting = std::chrono::steady_clock::now();
  EXPECT_EQ(typed(next(10s)), 'a');
  EXPECT_LT(std::chrono::steady_clock::now() - waiting, 5s);
  typist.join();

  // A shorter wait after a longer one interrupts the poll and still ends on
  // time; an Idle of an earlier wait never ends a later one early.
  (void)next(50ms);
  std::thread second([&] {
    std::this_thread::sleep_for(20ms);
    terminal.type('b');
  });
  EXPECT_EQ(typed(next(5s)), 'b');
  second.join();
  const auto short_wait = std::chrono::steady_clock::now();
  EXPECT_TRUE(std::holds_alternative<surface_input::Idle>(next(40ms)));
  const auto took = std::chrono::steady_clock::now() - short_wait;
  EXPECT_GE(took, 39ms);
  EXPECT_LT(took, 3s) << "the poll kept the earlier wait's time-out";
}

// An item posted from outside (the server's events) ends a long wait as a
// key does, and the next wait still keeps its own time-out.
TEST(TerminalInputThread, APostedItemEndsTheWait) {
  FakeTerminal terminal;
  TerminalInput input([&](std::chrono::milliseconds t) { return terminal.poll(t); }, [&] { return terminal.read(); },
                      [] { return false; }, [&] { terminal.interrupt(); });
  kelvo_base::Runtime runtime;
  auto sender = input.sender();
  std::thread poster([&] {
    std::this_thread::sleep_for(20ms);
    sender.send(surface_input::Events{});
  });
  const auto waiting = std::chrono::steady_clock::now();
  EXPECT_TRUE(std::holds_alternative<surface_input::Events>(runtime.block_on(input.next(10s))));
  EXPECT_LT(std::chrono::steady_clock::now() - waiting, 5s);
  poster.join();
  EXPECT_TRUE(std::holds_alternative<surface_input::Idle>(runtime.block_on(input.next(30ms))));
}

// While a terminal run is attached, a post is one notice for the loop (its
// further lines kept with it) and ends the loop's wait; before and after,
// and for what the loop never took, it goes to standard error.
TEST(NoticeRelay, QueuesWhileAttachedAndLosesNothingAtDetach) {
  NoticeRelay relay;
  auto [sender, receiver] = kelvo_base::unbounded_channel<TerminalInputItem>();
  ::testing::internal::CaptureStderr();
  relay.post("before\n");
  relay.attach(sender);
  relay.post("warning: one\n");
  relay.post("warning: two\nserver stderr (last lines):\nboom\n");
  relay.post("\n");
  EXPECT_EQ(relay.take(), (std::vector<std::string>{"warning: one", "warning: two\nserver stderr (last lines):\nboom"}));
  EXPECT_TRUE(relay.take().empty());
  relay.post("warning: late\n");
  relay.detach();
  relay.post("after\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "before\nwarning: late\nafter\n");
  int wakes = 0;
  while (auto item = receiver.try_recv()) {
    EXPECT_TRUE(std::holds_alternative<surface_input::Events>(*item));
    ++wakes;
  }
  EXPECT_EQ(wakes, 3);
}

// Held while the resume picker is up: posts wait unseen and wake nobody,
// the UI's attach takes them with one wake, and a session that ends before
// the UI came up writes them to standard error.
TEST(NoticeRelay, HeldPostsWaitForTheUiOrGoToStderrAtDetach) {
  auto [sender, receiver] = kelvo_base::unbounded_channel<TerminalInputItem>();
  ::testing::internal::CaptureStderr();
  NoticeRelay shown;
  shown.hold();
  shown.post("warning: held\n");
  EXPECT_FALSE(receiver.try_recv());
  shown.attach(sender);
  shown.post("warning: attached\n");
  EXPECT_EQ(shown.take(), (std::vector<std::string>{"warning: held", "warning: attached"}));
  shown.detach();
  int wakes = 0;
  while (receiver.try_recv()) ++wakes;
  EXPECT_EQ(wakes, 2);

  NoticeRelay left;
  left.hold();
  left.post("warning: a\n");
  left.post("warning: b");
  left.detach();
  left.post("after\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "warning: a\nwarning: b\nafter\n");
}

}  // namespace
}  // namespace kelvo_tui::app
