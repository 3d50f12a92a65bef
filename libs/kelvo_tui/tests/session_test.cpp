// The terminal session through a real pseudo-terminal: the exact bytes of
// enter and restore, the terminal settings they leave, a failed enter that
// takes itself back, and the exit signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <optional>
#include <thread>

#include "kelvo_tui/runtime_io.hpp"

namespace kelvo_tui::runtime_io {
namespace {

bool same_settings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag && a.c_cflag == b.c_cflag;
}

// Everything readable from `fd` until end of file (or EIO once a pty's
// other side is closed).
std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return out;
}

int wait_exit_code(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string entered_bytes() { return std::string(kEnterModes) + std::string(kPushKeyboardFlags); }
std::string restored_bytes() {
  return std::string(kLeaveModes) + std::string(kPopKeyboardFlags) + std::string(kLeaveAlternateScreen) +
         std::string(kShowCursor);
}

TEST(TerminalSession, EnterAndRestoreWriteTheModesInOrderAndRestoreOnce) {
  winsize size{};
  size.ws_col = 80;
  size.ws_row = 24;
  int master = -1;
  pid_t child = forkpty(&master, nullptr, nullptr, &size);
  ASSERT_GE(child, 0);
  if (child == 0) {
    unsetenv("TMUX");
    termios before{};
    tcgetattr(0, &before);
    try {
      TerminalSession session = TerminalSession::enter();
      termios raw{};
      tcgetattr(0, &raw);
      if ((raw.c_lflag & (ICANON | ECHO)) != 0) _exit(3);
      if (session.tmux_guard().active() || !session.keyboard_enhancement_pushed() || session.restored()) _exit(4);
      if (session.terminal().size().width != 80 || session.terminal().size().height != 24) _exit(5);
      session.restore();
      if (!session.restored()) _exit(6);
      session.restore();
    } catch (...) {
      _exit(2);
    }
    termios after{};
    tcgetattr(0, &after);
    _exit(same_settings(before, after) ? 0 : 7);
  }
  const std::string bytes = read_all(master);
  close(master);
  EXPECT_EQ(wait_exit_code(child), 0);
  EXPECT_EQ(bytes, entered_bytes() + restored_bytes());
}

// Inside tmux the session asks for the pane's extended key mode after its
// keyboard flags and gives it up before popping them; the pane's process
// is never replaced to get it.
TEST(TerminalSession, InsideTmuxTheSessionAsksForTheExtendedKeyModeItself) {
  char pattern[] = "/tmp/kelvo-session-tmux-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  const std::string fake = dir + "/tmux";
  {
    const int fd = open(fake.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0700);
    ASSERT_GE(fd, 0);
    const std::string script = "#!/bin/sh\nexit 0\n";
    ASSERT_EQ(write(fd, script.data(), script.size()), static_cast<ssize_t>(script.size()));
    close(fd);
  }
  winsize size{};
  size.ws_col = 80;
  size.ws_row = 24;
  int master = -1;
  pid_t child = forkpty(&master, nullptr, nullptr, &size);
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("PATH", (dir + ":/usr/bin:/bin").c_str(), 1);
    setenv("TMUX", "/tmp/fake-tmux-socket,1,0", 1);
    try {
      tmux::tmux_ensure_extended_keys_for_shift_enter();
      TerminalSession session = TerminalSession::enter();
      if (!session.tmux_guard().active()) _exit(3);
      session.restore();
    } catch (...) {
      _exit(2);
    }
    _exit(0);
  }
  const std::string bytes = read_all(master);
  close(master);
  unlink(fake.c_str());
  rmdir(dir.c_str());
  EXPECT_EQ(wait_exit_code(child), 0);
  EXPECT_EQ(bytes, entered_bytes() + std::string(tmux::kRequestExtendedKeys) + std::string(kLeaveModes) +
                       std::string(tmux::kResetExtendedKeys) + std::string(kPopKeyboardFlags) +
                       std::string(kLeaveAlternateScreen) + std::string(kShowCursor));
}

TEST(TerminalSession, DroppedWithoutRestoreStillRestores) {
  winsize size{};
  size.ws_col = 40;
  size.ws_row = 10;
  int master = -1;
  pid_t child = forkpty(&master, nullptr, nullptr, &size);
  ASSERT_GE(child, 0);
  if (child == 0) {
    unsetenv("TMUX");
    termios before{};
    tcgetattr(0, &before);
    try {
      TerminalSession moved_from = TerminalSession::enter();
      TerminalSession session = std::move(moved_from);
      // Leaving the scope (as an exception would) drops both.
    } catch (...) {
      _exit(2);
    }
    termios after{};
    tcgetattr(0, &after);
    _exit(same_settings(before, after) ? 0 : 7);
  }
  const std::string bytes = read_all(master);
  close(master);
  EXPECT_EQ(wait_exit_code(child), 0);
  EXPECT_EQ(bytes, entered_bytes() + restored_bytes());
}

// Output to a pipe has no terminal size, so building the drawing terminal
// fails after every mode was written: enter must take them all back.
TEST(TerminalSession, FailedEnterUndoesWhatItDid) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(slave, 0);
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    close(master);
    unsetenv("TMUX");
    termios before{};
    tcgetattr(0, &before);
    try {
      TerminalSession session = TerminalSession::enter();
      _exit(3);
    } catch (const std::exception&) {
    }
    termios after{};
    tcgetattr(0, &after);
    _exit(same_settings(before, after) ? 0 : 7);
  }
  close(out[1]);
  close(slave);
  const std::string bytes = read_all(out[0]);
  close(out[0]);
  close(master);
  EXPECT_EQ(wait_exit_code(child), 0);
  EXPECT_EQ(bytes, entered_bytes() + std::string(kLeaveModes) + std::string(kPopKeyboardFlags) +
                       std::string(kLeaveAlternateScreen));
}

TEST(TerminalSession, EnterWithoutATerminalFailsBeforeWritingAnything) {
  // Never touch the options of a tmux that runs these tests.
  const char* tmux = std::getenv("TMUX");
  const std::optional<std::string> saved_tmux = tmux ? std::optional<std::string>(tmux) : std::nullopt;
  unsetenv("TMUX");
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  int in[2];
  ASSERT_EQ(pipe(in), 0);
  EXPECT_THROW(TerminalSession::enter_on(in[0], out[1]), std::exception);
  close(out[1]);
  EXPECT_EQ(read_all(out[0]), "");
  for (int fd : {out[0], in[0], in[1]}) close(fd);
  if (saved_tmux) setenv("TMUX", saved_tmux->c_str(), 1);
}

TEST(ExitSignals, TermAndHupSetTheFlagAndInterruptABlockingPoll) {
  struct sigaction before {};
  sigaction(SIGTERM, nullptr, &before);
  {
    ExitSignals signals;
    EXPECT_FALSE(exit_requested());
    raise(SIGTERM);
    EXPECT_TRUE(exit_requested());
    EXPECT_EQ(exit_signal(), SIGTERM);
  }
  struct sigaction after {};
  sigaction(SIGTERM, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);

  // A new installation starts clear; SIGHUP to the polling thread wakes it.
  ExitSignals signals;
  EXPECT_FALSE(exit_requested());
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::atomic<bool> done{false};
  const pthread_t poller = pthread_self();
  std::thread sender([&] {
    // Repeated, so that a signal sent before the poll began does not leave
    // the poll to its whole time-out.
    while (!done.load()) {
      pthread_kill(poller, SIGHUP);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  bool ready = false;
  {
    TerminalInputSource input(fds[0]);
    while (!exit_requested()) ready = ready || input.poll(std::chrono::milliseconds(60000));
  }
  done = true;
  sender.join();
  EXPECT_FALSE(ready);
  EXPECT_EQ(exit_signal(), SIGHUP);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace kelvo_tui::runtime_io
