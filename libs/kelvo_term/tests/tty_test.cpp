#include "kelvo_term/tty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <sys/wait.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <variant>
#include <cstdlib>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kelvo_base/error.hpp"
#include "kelvo_base/unique_fd.hpp"

namespace kelvo_term {
namespace {

using namespace std::chrono_literals;
using kelvo_base::UniqueFd;

// Long enough for loopback I/O on a loaded machine; tests return as soon as
// the event is there.
constexpr auto kPatience = 5000ms;

struct Pty {
  UniqueFd master;
  UniqueFd slave;
};

Pty open_pty(std::uint16_t cols, std::uint16_t rows) {
  int master = -1, slave = -1;
  winsize ws{};
  ws.ws_col = cols;
  ws.ws_row = rows;
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) throw kelvo_base::Error("openpty failed");
  return Pty{UniqueFd(master), UniqueFd(slave)};
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    ASSERT_GT(n, 0);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Pipe open_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw kelvo_base::Error("pipe failed");
  return Pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

Event next_event(TerminalReader& reader) {
  if (!reader.poll(kPatience)) throw kelvo_base::Error("no event in time");
  return reader.read();
}

Event key_of(KeyCode code, std::uint8_t mods = kNone) { return KeyEvent{code, mods, KeyEventKind::Press}; }

TEST(TtyTest, TerminalSizeOfAPty) {
  Pty pty = open_pty(100, 30);
  EXPECT_EQ(terminal_size(pty.slave.get()), (std::pair<std::uint16_t, std::uint16_t>{100, 30}));
  Pipe pipe = open_pipe();
  try {
    terminal_size(pipe.read.get());
    ADD_FAILURE() << "a pipe has no size";
  } catch (const kelvo_base::Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("cannot read the terminal size: ", 0), 0u) << e.what();
  }
}

TEST(TtyTest, RawModeDeliversControlBytesAsKeysAndRestores) {
  Pty pty = open_pty(80, 24);
  termios before{};
  ASSERT_EQ(::tcgetattr(pty.slave.get(), &before), 0);
  ASSERT_TRUE(before.c_lflag & ICANON);  // a fresh pty is cooked

  {
    RawMode raw;
    raw.enable(pty.slave.get());
    EXPECT_TRUE(raw.enabled());
    raw.enable(pty.slave.get());  // again on the same terminal: nothing changes
    termios now{};
    ASSERT_EQ(::tcgetattr(pty.slave.get(), &now), 0);
    EXPECT_EQ(now.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
    EXPECT_EQ(now.c_iflag & (IXON | ICRNL), 0u);
    EXPECT_EQ(now.c_oflag & OPOST, 0u);
    EXPECT_EQ(now.c_cc[VMIN], 1);
    EXPECT_EQ(now.c_cc[VTIME], 0);

    // Ctrl+C, Ctrl+S, Ctrl+Q, Ctrl+Z and CR: in cooked mode these would be
    // a signal, flow control and a line feed; raw, they are keys.
    TerminalReader reader(pty.slave.get(), pty.slave.get());
    write_all(pty.master.get(), "\x03\x13\x11\x1a\r");
    EXPECT_EQ(next_event(reader), key_of(KeyCode::character('c'), kControl));
    EXPECT_EQ(next_event(reader), key_of(KeyCode::character('s'), kControl));
    EXPECT_EQ(next_event(reader), key_of(KeyCode::character('q'), kControl));
    EXPECT_EQ(next_event(reader), key_of(KeyCode::character('z'), kControl));
    EXPECT_EQ(next_event(reader), key_of(KeyCode::of(KeyCode::Kind::Enter)));

    raw.disable();
    EXPECT_FALSE(raw.enabled());
    ASSERT_EQ(::tcgetattr(pty.slave.get(), &now), 0);
    EXPECT_EQ(now.c_lflag, before.c_lflag);
    EXPECT_EQ(now.c_iflag, before.c_iflag);
    EXPECT_EQ(now.c_oflag, before.c_oflag);

    raw.enable(pty.slave.get());
  }
  // The destructor puts back what raw mode changed.
  termios after{};
  ASSERT_EQ(::tcgetattr(pty.slave.get(), &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
}

TEST(TtyTest, RawModeFailsOnANonTerminalAndChangesNothing) {
  Pipe pipe = open_pipe();
  RawMode raw;
  EXPECT_THROW(raw.enable(pipe.read.get()), kelvo_base::Error);
  EXPECT_FALSE(raw.enabled());
  EXPECT_NO_THROW(raw.disable());

  Pty a = open_pty(80, 24);
  Pty b = open_pty(80, 24);
  raw.enable(a.slave.get());
  EXPECT_THROW(raw.enable(b.slave.get()), kelvo_base::Error);
  termios t{};
  ASSERT_EQ(::tcgetattr(b.slave.get(), &t), 0);
  EXPECT_TRUE(t.c_lflag & ICANON);
}

TEST(TtyTest, ReaderTimesOutThenDecodesWhatArrives) {
  Pty pty = open_pty(80, 24);
  RawMode raw;
  raw.enable(pty.slave.get());
  TerminalReader reader(pty.slave.get(), pty.slave.get());
  EXPECT_FALSE(reader.poll(0ms));
  EXPECT_FALSE(reader.poll(10ms));
  EXPECT_FALSE(reader.poll(-5ms));

  // A sequence in one write is one key, at once.
  write_all(pty.master.get(), "\x1b[A\x1b" "b");
  EXPECT_EQ(next_event(reader), key_of(KeyCode::of(KeyCode::Kind::Up)));
  EXPECT_EQ(next_event(reader), key_of(KeyCode::character('b'), kAlt));

  // An Esc with nothing after it is the Esc key once the short wait is over.
  write_all(pty.master.get(), "\x1b");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(next_event(reader), key_of(KeyCode::of(KeyCode::Kind::Esc)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, TerminalReader::kEscDelay);
}

std::atomic<std::int64_t> g_fake_ns{1'000'000'000};
std::chrono::steady_clock::time_point fake_now() {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(g_fake_ns.load()));
}
void advance_fake(std::chrono::nanoseconds by) { g_fake_ns += by.count(); }

// A loaded machine: the reader thread ran again only after the Esc delay,
// and the rest of what the terminal sent is already waiting unread. The
// terminal's reports (focus, mouse, late replies to queries) are then what
// they are, never an Esc key that nobody pressed and a few typed characters.
TEST(TtyTest, TheRestOfASequenceWaitingUnreadIsNoEsc) {
  struct Case {
    const char* name;
    const char* first;
    const char* rest;
    std::function<bool(const Event&)> expected;  // empty: the bytes are skipped whole
  };
  const auto is = [](Event e) { return [e](const Event& got) { return got == e; }; };
  const Case cases[] = {
      {"focus report", "\x1b", "[I", is(Event(FocusGained{}))},
      {"arrow key", "\x1b", "[A", is(key_of(KeyCode::of(KeyCode::Kind::Up)))},
      {"mouse report split after the bracket", "\x1b[", "<0;10;5M",
       [](const Event& got) { return std::holds_alternative<MouseEvent>(got); }},
      {"colour reply", "\x1b", "]11;rgb:1e1e/1e1e/1e1e\x1b\\", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe = open_pipe();
    TerminalReader reader(pipe.read.get(), pipe.read.get(), fake_now);
    write_all(pipe.write.get(), c.first);
    EXPECT_FALSE(reader.poll(0ms));
    advance_fake(1s);
    write_all(pipe.write.get(), c.rest);
    if (c.expected) {
      ASSERT_TRUE(reader.poll(0ms));
      EXPECT_TRUE(c.expected(reader.read()));
    }
    EXPECT_FALSE(reader.poll(0ms)) << "more than the one report";
    // An Esc with nothing after it is still the Esc key once the delay is over.
    write_all(pipe.write.get(), "\x1b");
    EXPECT_FALSE(reader.poll(0ms));
    advance_fake(1s);
    ASSERT_TRUE(reader.poll(0ms));
    EXPECT_EQ(reader.read(), key_of(KeyCode::of(KeyCode::Kind::Esc)));
  }
}

// A terminal that reads nothing without hanging up has not closed: here a
// pty left in cooked mode (by another program on it) gets its end-of-file
// character, which reads as 0 bytes. Typing goes on afterwards.
TEST(TtyTest, AnEmptyReadOfATerminalThatDidNotHangUpIsNoEnd) {
  Pty pty = open_pty(80, 24);
  TerminalReader reader(pty.slave.get(), pty.slave.get());
  write_all(pty.master.get(), "\x04" "a\r");
  EXPECT_EQ(next_event(reader), key_of(KeyCode::character('a')));
}

TEST(TtyTest, ReaderReportsAResize) {
  Pty pty = open_pty(80, 24);
  TerminalReader reader(pty.slave.get(), pty.slave.get());
  winsize ws{};
  ws.ws_col = 132;
  ws.ws_row = 43;
  ASSERT_EQ(::ioctl(pty.master.get(), TIOCSWINSZ, &ws), 0);
  // The test process is not the pty's foreground group, so the kernel sends
  // it no SIGWINCH: raise one as the terminal would.
  ASSERT_EQ(::raise(SIGWINCH), 0);
  ASSERT_EQ(::raise(SIGWINCH), 0);
  EXPECT_EQ(next_event(reader), Event(ResizeEvent{132, 43}));
  // Two signals before the read are one resize.
  EXPECT_FALSE(reader.poll(0ms));
}

void custom_winch(int) {}

TEST(TtyTest, ReaderPutsBackThePreviousResizeHandler) {
  struct sigaction mine {}, old {};
  mine.sa_handler = custom_winch;
  sigemptyset(&mine.sa_mask);
  ASSERT_EQ(::sigaction(SIGWINCH, &mine, &old), 0);
  {
    Pipe pipe = open_pipe();
    TerminalReader first(pipe.read.get());
    TerminalReader second(pipe.read.get());
  }
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGWINCH, &old, &now), 0);
  EXPECT_EQ(now.sa_handler, &custom_winch);
}

TEST(TtyTest, EndOfInputIsAnError) {
  Pipe pipe = open_pipe();
  TerminalReader reader(pipe.read.get());
  write_all(pipe.write.get(), "a");
  pipe.write.reset();
  EXPECT_EQ(next_event(reader), key_of(KeyCode::character('a')));
  try {
    reader.poll(kPatience);
    ADD_FAILURE() << "poll returned at the end of input";
  } catch (const kelvo_base::Error& e) {
    EXPECT_STREQ(e.what(), "terminal input closed");
  }

  // A pty whose terminal side went away ends the same way.
  Pty pty = open_pty(80, 24);
  TerminalReader pty_reader(pty.slave.get(), pty.slave.get());
  pty.master.reset();
  EXPECT_THROW(pty_reader.poll(kPatience), kelvo_base::Error);
}

void on_usr1(int) {}

TEST(TtyTest, SignalEndsTheWaitWithFalse) {
  struct sigaction action {}, old {};
  action.sa_handler = on_usr1;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &old), 0);
  Pipe pipe = open_pipe();
  TerminalReader reader(pipe.read.get());
  std::atomic<bool> done{false};
  const pthread_t waiter = ::pthread_self();
  // Signal until the poll has returned, so that no signal lands before it starts.
  std::thread signaller([&] {
    while (!done.load()) {
      ::pthread_kill(waiter, SIGUSR1);
      std::this_thread::sleep_for(5ms);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  const bool ready = reader.poll(60s);
  const auto waited = std::chrono::steady_clock::now() - start;
  done = true;
  signaller.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_FALSE(ready);
  EXPECT_LT(waited, 30s);
}

// The program's exit handler interrupts the readers from whichever thread
// takes the signal, which need not have synchronised with the thread that
// opened them: the interrupt must still reach the reader's pipe (and, under
// ThreadSanitizer, use the descriptor only after its creation is visible).
TEST(TtyTest, AnInterruptFromAnUnrelatedThreadEndsThePoll) {
  std::atomic<bool> done{false};
  // Started before the reader exists, so that starting it orders nothing.
  std::thread interrupter([&] {
    while (!done.load(std::memory_order_relaxed)) {
      interrupt_terminal_readers();
      std::this_thread::yield();
    }
  });
  Pipe pipe = open_pipe();
  TerminalReader reader(pipe.read.get());
  const bool ready = reader.poll(60s);
  done.store(true, std::memory_order_relaxed);
  interrupter.join();
  EXPECT_FALSE(ready);
}

// Readers come and go while another thread keeps interrupting them: each
// closes its pipe only after an interrupt that found it has written.
TEST(TtyTest, ReadersCloseSafelyWhileAnotherThreadInterrupts) {
  std::atomic<bool> done{false};
  std::thread interrupter([&] {
    while (!done.load(std::memory_order_relaxed)) interrupt_terminal_readers();
  });
  Pipe pipe = open_pipe();
  for (int i = 0; i < 200; ++i) {
    TerminalReader reader(pipe.read.get());
    EXPECT_FALSE(reader.poll(60s));
  }
  done.store(true, std::memory_order_relaxed);
  interrupter.join();
}

TEST(TtyTest, ReaderTakesAPasteLargerThanOneRead) {
  Pipe pipe = open_pipe();
  TerminalReader reader(pipe.read.get());
  std::string text;
  while (text.size() < 3 * TerminalReader::kReadChunk) text += "0123456789abcdef\xc3\xa9\n";
  std::thread writer([&] { write_all(pipe.write.get(), "\x1b[200~" + text + "\x1b[201~x"); });
  const Event first = next_event(reader);
  writer.join();
  ASSERT_TRUE(std::holds_alternative<PasteEvent>(first));
  EXPECT_TRUE(std::get<PasteEvent>(first).text == text);
  EXPECT_EQ(next_event(reader), key_of(KeyCode::character('x')));
}


// Reads the master side until `marker` shows up (or the child's side closes).
std::string read_until(int master, std::string_view marker, std::string& seen) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (seen.find(marker) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  return seen;
}

// A child process with the pty as its controlling terminal, as the terminal
// UI runs: Ctrl+C must reach it as a key (not kill it), and the kernel's own
// SIGWINCH after a size change must become a resize event.
TEST(TtyTest, ChildOnItsControllingTerminal) {
  int master = -1;
  winsize ws{};
  ws.ws_col = 80;
  ws.ws_row = 24;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    try {
      RawMode raw;
      raw.enable(0);
      TerminalReader reader(0, 1);
      auto say = [](const std::string& line) {
        const std::string out = line + "\r\n";
        [[maybe_unused]] const ssize_t n = ::write(1, out.data(), out.size());
      };
      say("ready");
      for (;;) {
        const Event e = reader.read();
        if (const auto* k = std::get_if<KeyEvent>(&e)) {
          if (k->code == KeyCode::character('q')) break;
          say("key " + std::to_string(static_cast<std::uint32_t>(k->code.ch)) + " mods " +
              std::to_string(k->modifiers));
        } else if (const auto* r = std::get_if<ResizeEvent>(&e)) {
          say("resize " + std::to_string(r->cols) + "x" + std::to_string(r->rows));
        }
      }
      raw.disable();
      say("done");
      ::_exit(0);
    } catch (...) {
      ::_exit(2);
    }
  }
  UniqueFd master_fd(master);
  std::string seen;
  read_until(master, "ready\r\n", seen);
  ASSERT_NE(seen.find("ready"), std::string::npos) << seen;
  write_all(master, "\x03");
  read_until(master, "key 99 mods 2\r\n", seen);
  ws.ws_col = 90;
  ws.ws_row = 20;
  ASSERT_EQ(::ioctl(master, TIOCSWINSZ, &ws), 0);
  read_until(master, "resize 90x20\r\n", seen);
  write_all(master, "q");
  read_until(master, "done", seen);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_NE(seen.find("key 99 mods 2\r\nresize 90x20\r\ndone"), std::string::npos) << seen;
}

}  // namespace
}  // namespace kelvo_term
