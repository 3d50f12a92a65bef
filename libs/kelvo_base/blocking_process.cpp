/*
 * Starts a child with posix_spawnp, feeds it input, collects its output and reaps it, all on the
 * calling thread. Pipes are made first and given to the child through spawn file actions; the
 * parent then drops the child's ends, writes the input, reads output until end of file or the
 * deadline, and lastly waits. A failure up to the spawn returns early with spawn_error set. After
 * it, a kill flag carries the time-out decision from the read loop into the wait loop.
 */
#include "kelvo_base/blocking_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "kelvo_base/child_signals.hpp"

extern char** environ;

namespace kelvo_base {

namespace {

// Closes its descriptor on every return from run_blocking, early ones included; reset() may be
// called again, as -1 marks it closed.
struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Inherit adds no action, so the child keeps the parent's descriptor. Null opens target 0 for
// reading and the others for writing.
void set_stream(posix_spawn_file_actions_t& actions, BlockingRunOptions::Stream mode, int target, int pipe_end) {
  if (mode == BlockingRunOptions::Stream::Null) {
    posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
  } else if (mode == BlockingRunOptions::Stream::Pipe) {
    posix_spawn_file_actions_adddup2(&actions, pipe_end, target);
  }
}

}  // namespace

BlockingRunResult run_blocking(const BlockingRunOptions& options) {
  BlockingRunResult result;
  if (options.argv.empty()) {
    result.spawn_error = EINVAL;
    return result;
  }
  using Stream = BlockingRunOptions::Stream;
  Fd in_read, in_write, out_read, out_write;
  int fds[2];
  if (options.stdin_mode == Stream::Pipe) {
    // Close-on-exec keeps these ends out of children that other threads may start meanwhile; the
    // dup2 in set_stream gives the child a copy without the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      result.spawn_error = errno;
      return result;
    }
    in_read.fd = fds[0];
    in_write.fd = fds[1];
  }
  if (options.stdout_mode == Stream::Pipe) {
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      result.spawn_error = errno;
      return result;
    }
    out_read.fd = fds[0];
    out_write.fd = fds[1];
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the child in the order added: the pipe ends must be duplicated to 0 and 1
  // before descriptors from 3 up are closed.
  set_stream(actions, options.stdin_mode, 0, in_read.fd);
  set_stream(actions, options.stdout_mode, 1, out_write.fd);
  set_stream(actions, options.stderr_mode, 2, -1);
  // Sockets and other descriptors opened without close-on-exec stay here.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  set_default_child_signals(attr);
  std::vector<char*> argv;
  argv.reserve(options.argv.size() + 1);
  for (const std::string& arg : options.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copies must go: while it held out_write, reading would never see end of file, and
  // while it held in_read, a write to an exited child would not fail with EPIPE.
  in_read.reset();
  out_write.reset();
  if (spawned != 0) {
    result.spawn_error = spawned;
    return result;
  }

  if (in_write.fd >= 0) {
    // A child that exits without reading all its input gives EPIPE here, not
    // a SIGPIPE for the whole process: the signal is blocked on this thread
    // for the writes and a pending one is taken back afterwards.
    sigset_t pipe_set, old_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    std::size_t done = 0;
    bool broke = false;
    while (done < options.input.size()) {
      const ssize_t n = ::write(in_write.fd, options.input.data() + done, options.input.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        broke = n < 0 && errno == EPIPE;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    in_write.reset();
    if (broke) {
      // Must run before the old mask returns, or the pending SIGPIPE would be delivered then; the
      // zero time-out makes it return at once.
      const timespec now{0, 0};
      sigtimedwait(&pipe_set, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  }

  // A plain time and a flag: g++ 12 at -O2 wrongly reports an optional
  // deadline as maybe uninitialised.
  const bool limited = options.time_limit.has_value();
  const auto deadline = std::chrono::steady_clock::now() + options.time_limit.value_or(std::chrono::milliseconds(0));
  bool kill = false;
  if (out_read.fd >= 0) {
    char chunk[8192];
    for (;;) {
      int wait_ms = -1;
      if (limited) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The count is truncated to whole milliseconds, so 0.6 ms left reads as 0 and counts as
        // expired.
        if (left.count() <= 0) {
          kill = true;
          break;
        }
        wait_ms = static_cast<int>(left.count());
      }
      pollfd pfd{out_read.fd, POLLIN, 0};
      const int ready = ::poll(&pfd, 1, wait_ms);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) break;
      if (ready == 0) continue;
      const ssize_t n = ::read(out_read.fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // With a limit of 10 and 8 bytes held, a read of 5 adds 2 and drops 3.
      const std::size_t room = options.output_limit > result.output.size() ? options.output_limit - result.output.size() : 0;
      result.output.append(chunk, std::min(room, static_cast<std::size_t>(n)));
    }
  }

  int status = 0;
  for (;;) {
    if (kill) ::kill(pid, SIGKILL);
    // Without a limit, or once SIGKILL was sent, waitpid may block; otherwise WNOHANG returns 0
    // while the child runs and the loop sleeps 2 ms between checks.
    const int flags = limited && !kill ? WNOHANG : 0;
    const pid_t got = ::waitpid(pid, &status, flags);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return result;
    if (got == pid) break;
    // Still running with a time limit: check again shortly.
    if (std::chrono::steady_clock::now() >= deadline) {
      kill = true;
      continue;
    }
    ::usleep(2000);
  }
  result.timed_out = kill;
  if (!kill && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

}  // namespace kelvo_base
