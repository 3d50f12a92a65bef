#include "kelvo_base/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>
#include <mutex>
#include <thread>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/child_signals.hpp"
#include "kelvo_base/error.hpp"

extern char** environ;

namespace kelvo_base {

namespace asio = boost::asio;
using Descriptor = asio::posix::stream_descriptor;

namespace {

// Writing to a pipe whose reader is gone must fail with EPIPE, not kill the
// whole server. Children get the default disposition back (SETSIGDEF).
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

class FdCloser {
 public:
  FdCloser() = default;
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  ~FdCloser() {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  int add(int fd) {
    fds_.push_back(fd);
    return fd;
  }
  // Keeps `fd` open past this closer.
  int release(int fd) {
    for (int& f : fds_) {
      if (f == fd) f = -1;
    }
    return fd;
  }

 private:
  std::vector<int> fds_;
};

// What a child does between vfork and exec, prepared beforehand: it runs on
// this process's memory and stack and makes only system calls.
struct ChildPlan {
  int stdin_fd = -1;  // -1: /dev/null
  int stdout_fd = -1;
  int stderr_fd = -1;
  const char* cwd = nullptr;
  std::vector<const char*> programs;  // paths tried in order (PATH lookup)
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  bool die_with_parent = true;
  pid_t parent = 0;
  int report_fd = -1;  // where a failure's errno goes; closed by the exec
};

// `from` (or /dev/null when -1) as descriptor `target`.
bool place_descriptor(int from, int target, int null_flags) noexcept {
  if (from < 0) {
    const int fd = ::open("/dev/null", null_flags);
    if (fd < 0) return false;
    if (fd == target) return true;
    const bool ok = ::dup2(fd, target) >= 0;
    ::close(fd);
    return ok;
  }
  // Our pipes are close-on-exec; one already standing at its number keeps
  // that flag unless cleared.
  if (from == target) return ::fcntl(target, F_SETFD, 0) == 0;
  return ::dup2(from, target) >= 0;
}

void close_from(unsigned first, unsigned last) noexcept {
  if (first > last) return;
  if (::syscall(SYS_close_range, first, last, 0) == 0) return;
  // A kernel before close_range: every number up to the descriptor limit.
  struct rlimit limit {};
  unsigned end = std::min(last, 65535U);
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur - 1 < static_cast<rlim_t>(end)) {
    end = static_cast<unsigned>(limit.rlim_cur - 1);
  }
  for (unsigned fd = first; fd <= end && fd >= first; ++fd) ::close(static_cast<int>(fd));
}

// The child tells its parent why it did not start, and ends.
[[noreturn]] void fail_child(int report_fd, int error) noexcept {
  while (::write(report_fd, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// glibc's own two signals (thread cancellation and set*id), which its
// sigaction will not touch: ignored in the child as posix_spawn leaves them,
// since the handlers this process has for them would run on its memory.
void ignore_libc_signals_in_child() noexcept {
  struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
  };
  KernelSigaction ignored{SIG_IGN, 0, nullptr, 0};
  for (int sig = 32; sig < SIGRTMIN; ++sig) {
    (void)::syscall(SYS_rt_sigaction, sig, &ignored, nullptr, sizeof ignored.mask);
  }
}

[[noreturn]] void run_child(const ChildPlan& plan) noexcept {
  auto fail = [&plan](int error) { fail_child(plan.report_fd, error); };
  ignore_libc_signals_in_child();
  reset_signals_in_child();
  if (::setsid() < 0) fail(errno);
  if (plan.die_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    // This process died before the signal was set: nobody waits for us.
    if (::getppid() != plan.parent) ::_exit(127);
  }
  if (!place_descriptor(plan.stdin_fd, 0, O_RDONLY) || !place_descriptor(plan.stdout_fd, 1, O_WRONLY) ||
      !place_descriptor(plan.stderr_fd, 2, O_WRONLY)) {
    fail(errno);
  }
  // Descriptors that other code opened without close-on-exec (Asio's
  // sockets, the model connection among them) must not reach commands,
  // which could write into them or hold them open after this process
  // closed them.
  const auto report = static_cast<unsigned>(plan.report_fd);
  close_from(3, report - 1);
  close_from(report + 1, ~0U);
  if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) fail(errno);
  int error = ENOENT;
  bool denied = false;
  for (const char* program : plan.programs) {
    ::execve(program, plan.argv, plan.envp);
    if (errno == EACCES) {
      denied = true;
    } else if (errno != ENOENT && errno != ENOTDIR && errno != ESTALE && errno != ENODEV && errno != ETIMEDOUT) {
      error = errno;
      denied = false;
      break;
    }
  }
  fail_child(plan.report_fd, denied ? EACCES : error);
}

// The thread that starts every child that dies with this process: the
// kernel sends the parent-death signal when the thread that started a child
// ends, not only the process, and this one lives as long as the process.
// Worker and blocking-pool threads may end while their children run.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* spawner = new Spawner();  // never destroyed: it must outlive every caller
    return *spawner;
  }

  // Runs `job` on the spawner's thread and waits for it.
  void run(const std::function<void()>& job) {
    Request request{&job};
    std::unique_lock lock(mutex_);
    queue_.push_back(&request);
    wake_.notify_all();
    done_.wait(lock, [&] { return request.done; });
  }

 private:
  struct Request {
    const std::function<void()>* job;
    bool done = false;
  };

  Spawner() {
    std::thread([this] {
      ::pthread_setname_np(::pthread_self(), "kelvo-spawner");
      std::unique_lock lock(mutex_);
      for (;;) {
        wake_.wait(lock, [&] { return !queue_.empty(); });
        Request* request = queue_.front();
        queue_.pop_front();
        lock.unlock();
        (*request->job)();  // catches its own failures
        lock.lock();
        request->done = true;
        done_.notify_all();
      }
    }).detach();
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Request*> queue_;
};

// Starts the child of `plan` (its report_fd filled in here); its pid, or the
// errno of what failed, the child reaped then.
struct Started {
  pid_t pid = -1;
  int error = 0;
};

Started start_child(ChildPlan plan) {
  int report[2] = {-1, -1};
  if (::pipe2(report, O_CLOEXEC) != 0) return {-1, errno};
  // Above the standard numbers, where the child's placements cannot land.
  for (int& fd : report) {
    if (fd > 2) continue;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    fd = moved;
  }
  if (report[0] < 0 || report[1] < 0) {
    const int error = errno;
    for (int fd : report) {
      if (fd >= 0) ::close(fd);
    }
    return {-1, error};
  }
  plan.report_fd = report[1];
  Started started;
  auto launch = [&] {
    // No handler of this process may run in the child before its signals
    // are reset.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    const pid_t pid = ::vfork();
    if (pid == 0) run_child(plan);
    const int error = errno;
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    started = pid < 0 ? Started{-1, error} : Started{pid, 0};
  };
  if (plan.die_with_parent) {
    Spawner::instance().run(launch);
  } else {
    launch();
  }
  ::close(report[1]);
  if (started.pid > 0) {
    int error = 0;
    ssize_t n = 0;
    while ((n = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof error)) {
      int raw = 0;
      while (::waitpid(started.pid, &raw, 0) < 0 && errno == EINTR) {
      }
      started = {-1, error};
    }
  }
  ::close(report[0]);
  return started;
}

// The paths to try for `program`: itself when it names a folder, else each
// folder of this process's PATH (as posix_spawnp looks it up).
std::vector<std::string> program_candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr ? std::string_view(path) : std::string_view("/bin:/usr/bin");
  std::vector<std::string> out;
  for (;;) {
    const std::size_t colon = folders.find(':');
    std::string_view folder = folders.substr(0, colon);
    // An empty entry is the working folder.
    out.push_back(folder.empty() ? program : std::string(folder) + "/" + program);
    if (colon == std::string_view::npos) break;
    folders.remove_prefix(colon + 1);
  }
  return out;
}

ExitStatus decode_status(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) {
    status.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    status.signal = WTERMSIG(raw);
  }
  return status;
}

// Reaps `pid` without blocking; the status when it had ended, and then its
// resident peak in `peak_kib` when given.
std::optional<ExitStatus> reap_now(int pid, long* peak_kib = nullptr) {
  int raw = 0;
  for (;;) {
    struct rusage usage {};
    pid_t got = ::wait4(pid, &raw, WNOHANG, &usage);
    if (got == pid) {
      if (peak_kib != nullptr) *peak_kib = usage.ru_maxrss;
      return decode_status(raw);
    }
    if (got == 0) return std::nullopt;
    if (errno == EINTR) continue;
    // ECHILD: someone else reaped it; nothing is left to wait for.
    return ExitStatus{};
  }
}

std::vector<std::string> build_environment(const ProcessOptions& options) {
  std::vector<std::string> env;
  auto overridden = [&](std::string_view entry) {
    auto eq = entry.find('=');
    std::string_view name = entry.substr(0, eq);
    for (const auto& [key, value] : options.env) {
      if (key == name) return true;
    }
    return false;
  };
  if (options.inherit_env && environ != nullptr) {
    for (char** e = environ; *e != nullptr; ++e) {
      if (!overridden(*e)) env.emplace_back(*e);
    }
  }
  for (const auto& [key, value] : options.env) env.push_back(key + "=" + value);
  return env;
}

[[noreturn]] void throw_start_error(const ProcessOptions& options, int error_number) {
  throw Error("failed to start " + options.program + ": " + os_error_message(error_number));
}

}  // namespace

// ---------------------------------------------------------------------------
// Pipes

struct PipeReader::Impl {
  explicit Impl(Descriptor d) : descriptor(std::move(d)) {}
  Descriptor descriptor;
};

PipeReader::PipeReader() = default;
PipeReader::PipeReader(PipeReader&&) noexcept = default;
PipeReader& PipeReader::operator=(PipeReader&&) noexcept = default;
PipeReader::~PipeReader() = default;
bool PipeReader::is_open() const noexcept { return impl_ && impl_->descriptor.is_open(); }

std::uint64_t PipeReader::pipe_inode() const noexcept {
  if (!is_open()) return 0;
  struct stat st {};
  if (::fstat(impl_->descriptor.native_handle(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_ino);
}

Task<std::size_t> PipeReader::read_some(std::span<char> buffer) {
  if (!is_open()) co_return 0;
  auto [ec, n] = co_await impl_->descriptor.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                            asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::eof) co_return 0;
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) throw Error("failed to read from child process: " + ec.message());
  co_return n;
}

Task<std::string> PipeReader::read_to_end() {
  std::string out;
  std::vector<char> buffer(8192);
  for (;;) {
    std::size_t n = co_await read_some(buffer);
    if (n == 0) break;
    out.append(buffer.data(), n);
  }
  co_return out;
}

struct PipeWriter::Impl {
  explicit Impl(Descriptor d) : descriptor(std::move(d)) {}
  Descriptor descriptor;
};

PipeWriter::PipeWriter() = default;
PipeWriter::PipeWriter(PipeWriter&&) noexcept = default;
PipeWriter& PipeWriter::operator=(PipeWriter&&) noexcept = default;
PipeWriter::~PipeWriter() = default;
bool PipeWriter::is_open() const noexcept { return impl_ && impl_->descriptor.is_open(); }

Task<void> PipeWriter::write_all(std::string data) {
  if (!is_open()) throw Error("failed to write to child process: " + os_error_message(EPIPE));
  auto [ec, n] = co_await asio::async_write(impl_->descriptor, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) {
    int number = ec.category() == boost::system::system_category() ? ec.value() : EIO;
    throw Error("failed to write to child process: " + os_error_message(number));
  }
}

void PipeWriter::close() noexcept {
  if (!is_open()) return;
  boost::system::error_code ignored;
  impl_->descriptor.close(ignored);
}

// ---------------------------------------------------------------------------
// ChildProcess

struct ChildProcess::Impl {
  Executor executor;
  int pid = -1;
  std::optional<Descriptor> pidfd;  // readable once the child has ended
  std::optional<ExitStatus> status;
  long peak_kib = 0;
  bool keep_group = false;
  PipeWriter stdin_pipe;
  PipeReader stdout_pipe;
  PipeReader stderr_pipe;

  ~Impl() {
    if (pid <= 0) return;
    if (!status) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      if (!reap_now(pid)) {
        // SIGKILL cannot be caught, so this wait is short; it runs apart so
        // that no runtime thread blocks on it.
        int child = pid;
        std::thread([child] {
          int raw = 0;
          while (::waitpid(child, &raw, 0) < 0 && errno == EINTR) {
          }
        }).detach();
      }
    } else if (!keep_group) {
      ::kill(-pid, SIGKILL);
    }
  }
};

ChildProcess::ChildProcess() : impl_(std::make_unique<Impl>()) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

ChildProcess ChildProcess::spawn(const Executor& executor, const ProcessOptions& options) {
  ignore_sigpipe_once();
  FdCloser closer;
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  auto make_pipe = [&](int (&fds)[2]) {
    if (::pipe2(fds, O_CLOEXEC) != 0) throw_start_error(options, errno);
    closer.add(fds[0]);
    closer.add(fds[1]);
  };
  if (options.pipe_stdin) make_pipe(in_pipe);
  if (options.pipe_stdout) make_pipe(out_pipe);
  if (options.pipe_stderr) make_pipe(err_pipe);

  std::vector<std::string> argv_text;
  argv_text.reserve(options.args.size() + 1);
  argv_text.push_back(options.program);
  argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = build_environment(options);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::vector<std::string> candidates = program_candidates(options.program);
  std::string cwd;

  ChildPlan plan;
  plan.stdin_fd = options.pipe_stdin ? in_pipe[0] : -1;
  plan.stdout_fd = options.pipe_stdout ? out_pipe[1] : -1;
  plan.stderr_fd = options.pipe_stderr ? err_pipe[1] : -1;
  if (options.cwd) {
    cwd = options.cwd->string();
    plan.cwd = cwd.c_str();
  }
  for (const std::string& candidate : candidates) plan.programs.push_back(candidate.c_str());
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.die_with_parent = options.die_with_parent;
  plan.parent = ::getpid();
  const Started started = start_child(std::move(plan));
  if (started.pid < 0) throw_start_error(options, started.error);
  const pid_t pid = started.pid;

  ChildProcess child;
  Impl& impl = *child.impl_;
  impl.executor = executor;
  impl.pid = pid;
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) impl.pidfd.emplace(executor, pidfd);
  if (options.pipe_stdin) {
    impl.stdin_pipe.impl_ = std::make_unique<PipeWriter::Impl>(Descriptor(executor, closer.release(in_pipe[1])));
  }
  if (options.pipe_stdout) {
    impl.stdout_pipe.impl_ = std::make_unique<PipeReader::Impl>(Descriptor(executor, closer.release(out_pipe[0])));
  }
  if (options.pipe_stderr) {
    impl.stderr_pipe.impl_ = std::make_unique<PipeReader::Impl>(Descriptor(executor, closer.release(err_pipe[0])));
  }
  // The closer now shuts the child's ends, which the parent must not hold:
  // otherwise the output pipes would never reach end of stream.
  return child;
}

int ChildProcess::pid() const noexcept { return impl_ ? impl_->pid : -1; }
PipeWriter ChildProcess::take_stdin() { return std::move(impl_->stdin_pipe); }
PipeReader ChildProcess::take_stdout() { return std::move(impl_->stdout_pipe); }
PipeReader ChildProcess::take_stderr() { return std::move(impl_->stderr_pipe); }
bool ChildProcess::has_exited() const noexcept { return impl_ && impl_->status.has_value(); }
void ChildProcess::keep_group_on_drop() noexcept { impl_->keep_group = true; }

void ChildProcess::kill_group() noexcept {
  if (!impl_ || impl_->pid <= 0) return;
  ::kill(-impl_->pid, SIGKILL);
  // A leader whose group could not be signalled (it already left its group)
  // is still stopped itself.
  if (!impl_->status) ::kill(impl_->pid, SIGKILL);
}

bool ChildProcess::signal(int signal) {
  // A reaped pid may already belong to another process.
  if (!impl_ || impl_->pid <= 0 || impl_->status) return false;
  if (::kill(impl_->pid, signal) != 0) {
    const int error = errno;
    throw Error("failed to send signal " + std::to_string(signal) + " to process " + std::to_string(impl_->pid) +
                ": " + std::system_category().message(error));
  }
  return true;
}

std::optional<ExitStatus> ChildProcess::try_wait() {
  if (impl_->status) return impl_->status;
  if (auto status = reap_now(impl_->pid, &impl_->peak_kib)) impl_->status = status;
  return impl_->status;
}

long ChildProcess::peak_resident_kib() const noexcept { return impl_->peak_kib; }

Task<ExitStatus> ChildProcess::wait() {
  std::optional<ExitStatus> status = co_await wait_or_cancelled();
  if (!status) throw boost::system::system_error(asio::error::operation_aborted);
  co_return *status;
}

Task<std::optional<ExitStatus>> ChildProcess::wait_or_cancelled() {
  Impl& impl = *impl_;
  for (;;) {
    if (auto status = try_wait()) co_return *status;
    if (impl.pidfd) {
      auto [ec] = co_await impl.pidfd->async_wait(Descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) co_return std::nullopt;
      if (ec) impl.pidfd.reset();  // fall back to polling
    } else {
      const bool slept = co_await sleep_or_cancelled(std::chrono::milliseconds(5));
      if (!slept) co_return std::nullopt;
    }
  }
}

struct ChildGroupWatch::State {
  std::mutex mutex;
  bool stopped = false;
  int pid = -1;
};

Task<void> ChildGroupWatch::end_group_after_exit(std::shared_ptr<State> state, Executor executor, int pidfd) {
  Descriptor exited(executor, pidfd);
  auto [ec] = co_await exited.async_wait(Descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  // Unreaped while the watch stands, the child's pid still names its group.
  std::lock_guard lock(state->mutex);
  if (!state->stopped) ::kill(-state->pid, SIGKILL);
}

ChildGroupWatch ChildGroupWatch::start(const Executor& executor, const ChildProcess& child) {
  ChildGroupWatch watch;
  if (child.pid() <= 0 || child.has_exited()) return watch;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0));
  if (pidfd < 0) return watch;
  watch.state_ = std::make_shared<State>();
  watch.state_->pid = child.pid();
  kelvo_base::spawn(executor, end_group_after_exit(watch.state_, executor, pidfd));
  return watch;
}

ChildGroupWatch& ChildGroupWatch::operator=(ChildGroupWatch&& other) noexcept {
  if (this != &other) {
    stop();
    state_ = std::move(other.state_);
  }
  return *this;
}

ChildGroupWatch::~ChildGroupWatch() { stop(); }

void ChildGroupWatch::stop() noexcept {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->stopped = true;
}

// ---------------------------------------------------------------------------
// run_process

namespace {

using namespace boost::asio::experimental::awaitable_operators;

Task<void> drain(PipeReader* reader, std::string* out, std::size_t limit, bool* truncated, OutputStream stream,
                 const std::function<void(OutputStream, std::string_view)>* on_output) {
  std::vector<char> buffer(8192);
  for (;;) {
    std::size_t n = co_await reader->read_some(buffer);
    if (n == 0) {
      // Closed now, while the command's exit is still on its way, rather than
      // after it, when the result waits for this.
      *reader = PipeReader();
      co_return;
    }
    if (*on_output) (*on_output)(stream, std::string_view(buffer.data(), n));
    out->append(buffer.data(), n);
    // Trimmed in steps of at least `limit` so that the copying stays linear.
    if (out->size() > limit && out->size() - limit >= std::min<std::size_t>(limit, 1 << 20)) {
      out->erase(0, out->size() - limit);
      *truncated = true;
    }
  }
}

Task<void> feed(PipeWriter* writer, std::string data) {
  if (writer->is_open()) {
    if (!data.empty()) {
      try {
        co_await writer->write_all(std::move(data));
      } catch (const Error&) {
        // A child that does not read its input is not a failure of the run.
      }
    }
    writer->close();
  }
}

Task<void> reap(ChildProcess* child, ExitStatus* status) { *status = co_await child->wait(); }

// Its usual end is being cancelled because the output closed first
// (`*output_closed`): it then ends quietly, where an exception would only be
// dropped. Cancelled otherwise, it fails as a cancelled wait does.
Task<void> reap_then_wait(ChildProcess* child, ExitStatus* status, std::chrono::steady_clock::duration wait,
                          const bool* output_closed) {
  std::optional<ExitStatus> exited = co_await child->wait_or_cancelled();
  if (exited) {
    *status = *exited;
    // Checked first: awaiting anything once cancelled throws at once.
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() == asio::cancellation_type::none) {
      const bool waited = co_await sleep_or_cancelled(wait);
      if (waited) co_return;
    }
  }
  if (!*output_closed) throw boost::system::system_error(asio::error::operation_aborted);
}

Task<void> pipes(PipeWriter* in, PipeReader* out, PipeReader* err, ProcessOutput* result, std::string stdin_data,
                 std::size_t limit, const std::function<void(OutputStream, std::string_view)>* on_output,
                 bool* closed = nullptr) {
  co_await (feed(in, std::move(stdin_data)) &&
            drain(out, &result->stdout_bytes, limit, &result->output_truncated, OutputStream::Stdout, on_output) &&
            drain(err, &result->stderr_bytes, limit, &result->output_truncated, OutputStream::Stderr, on_output));
  if (closed != nullptr) *closed = true;
}

// Whether process `pid` holds one of the pipes named by `inodes`.
bool holds_pipe(long pid, const std::vector<std::uint64_t>& inodes) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = ::opendir(folder.c_str());
  if (fds == nullptr) return false;
  bool holds = false;
  char link[64];
  while (!holds) {
    const dirent* entry = ::readdir(fds);
    if (entry == nullptr) break;
    const ssize_t n = ::readlinkat(::dirfd(fds), entry->d_name, link, sizeof link - 1);
    if (n <= 0) continue;
    link[n] = '\0';
    unsigned long long inode = 0;
    if (std::sscanf(link, "pipe:[%llu]", &inode) != 1) continue;
    holds = std::find(inodes.begin(), inodes.end(), inode) != inodes.end();
  }
  ::closedir(fds);
  return holds;
}

// Clock ticks since boot, the unit of a process's start time in /proc.
std::uint64_t ticks_since_boot() noexcept {
  timespec now {};
  if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return 0;
  const auto hz = static_cast<std::uint64_t>(std::max(::sysconf(_SC_CLK_TCK), 1L));
  return static_cast<std::uint64_t>(now.tv_sec) * hz + static_cast<std::uint64_t>(now.tv_nsec) * hz / 1'000'000'000;
}

// A process's parent and start time (in clock ticks since boot).
struct ProcessStat {
  long parent = -1;
  std::uint64_t started = 0;
};

std::optional<ProcessStat> process_stat(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  // The name in parentheses may hold anything; the fields follow its end.
  const std::size_t end = text.rfind(')');
  if (end == std::string::npos) return std::nullopt;
  char state = 0;
  ProcessStat out;
  unsigned long long started = 0;
  if (std::sscanf(text.c_str() + end + 1,
                  " %c %ld %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu", &state,
                  &out.parent, &started) != 3) {
    return std::nullopt;
  }
  out.started = started;
  return out;
}

// A process the command started in a session of its own (`setsid server &`)
// is out of reach of its group's kill, yet still holds the output: every
// other process holding one of these pipes is ended too. Only the command's
// own descendants can hold them: the pipes are closed on exec here, and a
// child of this process starting at this moment, which holds a copy until
// its exec, is passed over. Only processes started since the run began
// (`since`, in clock ticks since boot) are looked into.
void kill_pipe_holders(const std::vector<std::uint64_t>& inodes, std::uint64_t since) {
  if (inodes.empty()) return;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return;
  const long self = ::getpid();
  const auto candidate = [&](long pid) {
    const std::optional<ProcessStat> stat = process_stat(pid);
    // A tick early, as the start time is rounded down.
    return stat && stat->parent != self && stat->started + 1 >= since && holds_pipe(pid, inodes);
  };
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == self || !candidate(pid)) continue;
    // Looked at again through a pidfd, so that a pid reused since the scan
    // is never signalled.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) continue;
    if (candidate(pid)) {
      (void)::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    }
    ::close(pidfd);
  }
  ::closedir(proc);
}

// Ends whoever still holds the output pipes `out` and `err` (those open).
void end_pipe_holders(const PipeReader* out, const PipeReader* err, std::uint64_t since) noexcept {
  try {
    std::vector<std::uint64_t> held;
    for (const PipeReader* pipe : {out, err}) {
      if (const std::uint64_t inode = pipe->pipe_inode()) held.push_back(inode);
    }
    kelvo_base::end_pipe_holders(held, since);
  } catch (...) {
    // Out of memory: the group's own kill still follows.
  }
}

// A run that times out or is dropped ends the holders of its output with
// its group; one that ends with its output closed has none to look for.
struct PipeHolderSweep {
  const PipeReader* out;
  const PipeReader* err;
  std::uint64_t since;
  bool armed = true;
  ~PipeHolderSweep() { sweep(); }
  void sweep() noexcept {
    if (!armed) return;
    armed = false;
    end_pipe_holders(out, err, since);
  }
};

// The child's end is awaited beside its output: both come at about the same
// moment, and waiting for the exit only once the pipes closed would cost a
// wake-up of its own after every command.
Task<void> collect(ChildProcess* child, PipeWriter* in, PipeReader* out, PipeReader* err, ProcessOutput* result,
                   std::string stdin_data, std::size_t limit,
                   const std::function<void(OutputStream, std::string_view)>* on_output,
                   std::optional<std::chrono::steady_clock::duration> wait_after_exit, std::uint64_t since) {
  if (!wait_after_exit) {
    co_await (pipes(in, out, err, result, std::move(stdin_data), limit, on_output) && reap(child, &result->status));
    co_return;
  }
  bool output_closed = false;
  auto first = co_await (pipes(in, out, err, result, std::move(stdin_data), limit, on_output, &output_closed) ||
                         reap_then_wait(child, &result->status, *wait_after_exit, &output_closed));
  if (first.index() == 1) {
    result->output_left_open = true;
    child->kill_group();
    end_pipe_holders(out, err, since);
  }
  // The pipes may close before the exit is seen: its wait was dropped then.
  result->status = co_await child->wait();
}

// The time limit of a run. Cancelled because the command ended first, it
// ends quietly rather than by an exception (select drops a loser's outcome
// anyway), noting in `cancelled` that it did not run out.
Task<void> time_limit(std::chrono::steady_clock::duration duration, bool* cancelled) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline_after(duration));
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) *cancelled = true;
}

void cap_output(ProcessOutput& result, std::size_t limit) {
  for (std::string* s : {&result.stdout_bytes, &result.stderr_bytes}) {
    if (s->size() > limit) {
      s->erase(0, s->size() - limit);
      result.output_truncated = true;
    }
  }
}

}  // namespace

std::uint64_t process_clock_ticks() noexcept { return ticks_since_boot(); }

void end_pipe_holders(const std::vector<std::uint64_t>& inodes, std::uint64_t since) noexcept {
  try {
    kill_pipe_holders(inodes, since);
  } catch (...) {
    // Out of memory: the group's own kill still follows.
  }
}

Task<ProcessOutput> run_process(ProcessOptions options, std::optional<std::chrono::steady_clock::duration> timeout,
                                std::string stdin_data) {
  auto executor = co_await asio::this_coro::executor;
  const std::uint64_t began = ticks_since_boot();
  ChildProcess child = ChildProcess::spawn(executor, options);
  PipeWriter in = child.take_stdin();
  PipeReader out = child.take_stdout();
  PipeReader err = child.take_stderr();
  PipeHolderSweep sweep{&out, &err, began};
  ProcessOutput result;
  const std::size_t cap = options.max_output_bytes;
  if (!timeout) {
    co_await collect(&child, &in, &out, &err, &result, std::move(stdin_data), cap, &options.on_output,
                     options.output_wait_after_exit, sweep.since);
    sweep.armed = false;
    cap_output(result, cap);
    result.peak_resident_kib = child.peak_resident_kib();
    co_return result;
  }
  auto work = collect(&child, &in, &out, &err, &result, std::move(stdin_data), cap, &options.on_output,
                      options.output_wait_after_exit, sweep.since);
  bool limit_cancelled = false;
  auto limit = time_limit(*timeout, &limit_cancelled);
  auto first = co_await select(std::move(work), std::move(limit));
  if (first.index() == 1) {
    // Only a cancellation of the whole run lets a cancelled limit come first:
    // the run is aborted, not timed out.
    if (limit_cancelled) throw boost::system::system_error(asio::error::operation_aborted);
    child.kill_group();
    sweep.sweep();
    result.status = co_await child.wait();
    result.timed_out = true;
  }
  sweep.armed = false;
  cap_output(result, cap);
  result.peak_resident_kib = child.peak_resident_kib();
  co_return result;
}

}  // namespace kelvo_base
