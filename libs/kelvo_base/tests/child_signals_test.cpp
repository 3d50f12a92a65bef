// Programs started by a launcher other than run_process (git through
// run_blocking, a forked browser) start with SIGPIPE and SIGXFSZ at their
// defaults and nothing blocked, although this process ignores and blocks.
#include "kelvo_base/child_signals.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>

#include "kelvo_base/blocking_process.hpp"

namespace {

// The hexadecimal mask of `field` ("SigIgn", "SigBlk") in a status text.
std::uint64_t status_mask(const std::string& status, const std::string& field) {
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1), nullptr, 16);
  }
  ADD_FAILURE() << "no " << field << " in " << status;
  return ~std::uint64_t{0};
}

std::uint64_t bit(int signal) { return std::uint64_t{1} << (signal - 1); }

// `cat /proc/self/status` (cat sets no signal of its own) started by fork,
// the reset and exec; its output.
std::string forked_status() {
  int fds[2];
  if (::pipe(fds) != 0) return "";
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    kelvo_base::reset_signals_in_child();
    char cat[] = "/bin/cat";
    char path[] = "/proc/self/status";
    char* argv[] = {cat, path, nullptr};
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return out;
}

std::string blocking_status() {
  kelvo_base::BlockingRunOptions options;
  options.argv = {"cat", "/proc/self/status"};
  options.stdout_mode = kelvo_base::BlockingRunOptions::Stream::Pipe;
  return kelvo_base::run_blocking(options).output;
}

TEST(ChildSignals, LaunchedChildrenStartWithDefaultsAndNothingBlocked) {
  struct sigaction ignored {};
  ignored.sa_handler = SIG_IGN;
  struct sigaction old_pipe {};
  struct sigaction old_size {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignored, &old_pipe), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignored, &old_size), 0);
  sigset_t blocked;
  sigset_t old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask), 0);

  const std::pair<const char*, std::function<std::string()>> launchers[] = {
      {"run_blocking", blocking_status},
      {"fork", forked_status},
  };
  for (const auto& [name, launch] : launchers) {
    const std::string status = launch();
    EXPECT_EQ(status_mask(status, "SigIgn") & (bit(SIGPIPE) | bit(SIGXFSZ)), 0u) << name << ":\n" << status;
    EXPECT_EQ(status_mask(status, "SigBlk"), 0u) << name << ":\n" << status;
  }

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::sigaction(SIGXFSZ, &old_size, nullptr);
}

}  // namespace
