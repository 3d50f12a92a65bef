#include "kelvo_cli/exec/stdout_writer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "kelvo_base/thread.hpp"

namespace kelvo::exec {

namespace {

using Clock = std::chrono::steady_clock;

// What may wait for the writer thread before a caller waits too (about a
// pipe's worth more than a reader holds), and the size of one waiting piece
// (a huge item is never copied whole).
constexpr std::size_t kMaxWaiting = std::size_t{64} << 10;
constexpr std::size_t kPieceSize = std::size_t{16} << 10;

// One write(2), retried when a signal cut it short of any byte.
ssize_t write_some(std::string_view text) {
  for (;;) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n >= 0 || errno != EINTR) return n;
  }
}

// What a pipe takes of `text` without waiting: the bytes written, 0 when it
// is full, -1 after an error (errno). A kernel whose pipes do not take
// RWF_NOWAIT gets writes of at most PIPE_BUF bytes while the pipe polls
// writable (such a write never waits).
ssize_t write_without_waiting(std::string_view text, bool& nowait_works) {
  for (;;) {
    if (nowait_works) {
      iovec piece{const_cast<char*>(text.data()), text.size()};
      const ssize_t n = ::pwritev2(STDOUT_FILENO, &piece, 1, -1, RWF_NOWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return 0;
      if (errno != EOPNOTSUPP && errno != EINVAL) return -1;
      nowait_works = false;
    }
    pollfd out{STDOUT_FILENO, POLLOUT, 0};
    if (::poll(&out, 1, 0) != 1 || (out.revents & POLLOUT) == 0) return 0;
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), std::min<std::size_t>(text.size(), PIPE_BUF));
    if (n >= 0 || errno != EINTR) return n;
  }
}

class StdoutWriter {
 public:
  void write(std::string_view text) {
    std::unique_lock lock(mutex_);
    if (kind_ == Kind::Unknown) kind_ = kind_of_stdout();
    if (dropped()) return;
    // A file or a device like /dev/null: its writes never wait on a reader.
    if (kind_ == Kind::Plain) {
      write_in_place(text);
      return;
    }
    // A pipe takes what fits at once, while nothing waits before it.
    while (kind_ == Kind::Pipe && waiting_ == 0 && !text.empty()) {
      const ssize_t n = write_without_waiting(text, nowait_works_);
      if (n < 0) {
        fail(errno);
        return;
      }
      if (n == 0) break;
      text.remove_prefix(static_cast<std::size_t>(n));
      progress_ = Clock::now();
    }
    while (!text.empty()) {
      wait_until(lock, [&] { return waiting_ < kMaxWaiting; });
      if (dropped()) return;
      const std::size_t size = std::min(text.size(), kPieceSize);
      pieces_.emplace_back(text.substr(0, size));
      waiting_ += size;
      text.remove_prefix(size);
      if (!thread_.joinable()) {
        progress_ = Clock::now();
        try {
          // Never joined: the process may end while a reader holds it.
          thread_ = kelvo_base::Thread({"kelvo-exec-out", 256 * 1024}, [this] { run(); });
        } catch (const std::system_error&) {
          // No thread to be had: the output is written in place, as it was.
          kind_ = Kind::Plain;
          for (const std::string& piece : pieces_) write_in_place(piece);
          pieces_.clear();
          waiting_ = 0;
          write_in_place(text);
          return;
        }
      }
      changed_.notify_all();
    }
  }

  bool flush() {
    std::unique_lock lock(mutex_);
    wait_until(lock, [&] { return waiting_ == 0; });
    return !given_up_;
  }

  std::optional<bool> flushed() {
    std::lock_guard lock(mutex_);
    if (waiting_ != 0 && !dropped()) return std::nullopt;
    return !given_up_;
  }

  int error() {
    std::lock_guard lock(mutex_);
    return error_;
  }

  void on_reader_gone(std::function<void()> on_gone) {
    std::lock_guard lock(mutex_);
    on_reader_gone_ = std::move(on_gone);
  }

  void stop_requested() {
    std::lock_guard lock(mutex_);
    if (!stop_requested_) stop_at_ = Clock::now();
    stop_requested_ = true;
    progress_ = Clock::now();  // the grace runs from now
    changed_.notify_all();
  }

  std::optional<Clock::duration> stop_requested_since() {
    std::lock_guard lock(mutex_);
    if (!stop_requested_) return std::nullopt;
    return Clock::now() - stop_at_;
  }

 private:
  enum class Kind { Unknown, Plain, Pipe, Other };

  static Kind kind_of_stdout() {
    struct stat st {};
    if (::fstat(STDOUT_FILENO, &st) != 0) return Kind::Other;
    if (S_ISFIFO(st.st_mode)) return Kind::Pipe;
    // A terminal may hold its writes (flow control); sockets go through the
    // thread too.
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode) || (S_ISCHR(st.st_mode) && ::isatty(STDOUT_FILENO) == 0)) {
      return Kind::Plain;
    }
    return Kind::Other;
  }

  bool dropped() const { return given_up_ || failed_; }

  // The output is dropped from here on; the first failure's errno is kept.
  void fail(int error) {
    if (failed_) return;
    error_ = error;
    failed_ = true;
    if (error == EPIPE && on_reader_gone_) on_reader_gone_();
  }

  // Blocking writes on the caller's thread; a failure drops the output.
  void write_in_place(std::string_view text) {
    while (!text.empty() && !failed_) {
      const ssize_t n = write_some(text);
      if (n <= 0) {
        fail(n < 0 ? errno : EIO);
      } else {
        text.remove_prefix(static_cast<std::size_t>(n));
      }
    }
  }

  // Waits for `done`, or until the output is dropped; once the run was asked
  // to stop, a reader that takes nothing for the grace has it given up.
  template <typename Done>
  void wait_until(std::unique_lock<std::mutex>& lock, Done done) {
    while (!done() && !dropped()) {
      if (!stop_requested_) {
        changed_.wait(lock);
        continue;
      }
      const auto idle = Clock::now() - progress_;
      if (idle >= kStalledReaderGrace) {
        given_up_ = true;
        drop_waiting();
        changed_.notify_all();
        return;
      }
      changed_.wait_for(lock, kStalledReaderGrace - idle);
    }
  }

  // The pieces not yet in the writer's hands; the one it holds is counted
  // until its write returns.
  void drop_waiting() {
    for (const std::string& piece : pieces_) waiting_ -= piece.size();
    pieces_.clear();
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return !pieces_.empty(); });
      std::string piece = std::move(pieces_.front());
      pieces_.pop_front();
      std::string_view rest = piece;
      bool failed = false;
      int error = 0;
      while (!rest.empty() && !failed) {
        lock.unlock();
        const ssize_t n = write_some(rest);
        error = n < 0 ? errno : EIO;
        lock.lock();
        if (n <= 0) {
          failed = true;
        } else {
          rest.remove_prefix(static_cast<std::size_t>(n));
          progress_ = Clock::now();
        }
      }
      waiting_ -= piece.size();
      if (failed && !given_up_) {
        fail(error);
        drop_waiting();
      }
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  Kind kind_ = Kind::Unknown;
  std::deque<std::string> pieces_;
  std::size_t waiting_ = 0;  // bytes of pieces_ and of the piece being written
  bool given_up_ = false;
  bool failed_ = false;
  int error_ = 0;  // errno of the write that failed
  bool stop_requested_ = false;
  bool nowait_works_ = true;
  std::function<void()> on_reader_gone_;
  Clock::time_point progress_;  // the reader's last progress, or the stop request
  Clock::time_point stop_at_;   // the first stop request
  kelvo_base::Thread thread_;
};

// Never destroyed: its thread may still be in a write at exit.
StdoutWriter& writer() {
  static StdoutWriter* const instance = new StdoutWriter;
  return *instance;
}

}  // namespace

void write_stdout(std::string_view text) { writer().write(text); }

bool flush_stdout() { return writer().flush(); }

std::optional<bool> flushed_stdout() { return writer().flushed(); }

int stdout_write_error() { return writer().error(); }

void on_stdout_reader_gone(std::function<void()> on_gone) { writer().on_reader_gone(std::move(on_gone)); }

void stdout_stop_requested() { writer().stop_requested(); }

std::optional<std::chrono::steady_clock::duration> stdout_stop_requested_since() {
  return writer().stop_requested_since();
}

int open_output_file(const std::function<int()>& open, const std::filesystem::path& path, bool& given_up) {
  for (;;) {
    const int fd = open();
    if (fd >= 0) {
      // Its writes wait for the reader again, as those of a plain open do.
      if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      return fd;
    }
    const int error = errno;
    if (error == EINTR) continue;
    // ENXIO: a FIFO that no one reads yet (or a device that is not there).
    struct stat st {};
    if (error != ENXIO || ::stat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) {
      errno = error;
      return -1;
    }
    if (const auto since = stdout_stop_requested_since(); since && *since >= kStalledReaderGrace) {
      given_up = true;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace kelvo::exec
