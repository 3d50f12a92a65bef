#include "kelvo_term/tty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>
#include <string>
#include <thread>

#include "kelvo_base/error.hpp"

namespace kelvo_term {
namespace {

using Clock = std::chrono::steady_clock;

kelvo_base::Error os_error(const std::string& what, int error_number) {
  return kelvo_base::Error(what + ": " + kelvo_base::os_error_message(error_number));
}

int set_attributes(int fd, const termios& t) {
  int rc;
  do {
    rc = ::tcsetattr(fd, TCSANOW, &t);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

constexpr tcflag_t kInputOff = IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON;
constexpr tcflag_t kLocalOff = ECHO | ECHONL | ICANON | ISIG | IEXTEN;

termios raw_settings(termios t) {
  t.c_iflag &= ~kInputOff;
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~kLocalOff;
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  t.c_cflag |= CS8;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return t;
}

bool is_raw(const termios& t) {
  return (t.c_iflag & kInputOff) == 0 && (t.c_oflag & OPOST) == 0 && (t.c_lflag & kLocalOff) == 0 &&
         t.c_cc[VMIN] == 1 && t.c_cc[VTIME] == 0;
}

// The SIGWINCH handler writes one byte to the wake pipe of every open
// reader. The slots hold the pipe's write end plus one, so that the zero a
// static starts with means "free"; lock-free atomics are safe to read in a
// signal handler.
constexpr std::size_t kSlots = 8;
std::atomic<int> g_wake_slots[kSlots];
static_assert(std::atomic<int>::is_always_lock_free);

// Handlers inside write_every_slot: a reader closes its pipe only once none
// is, so that a handler never writes to a descriptor closed (and perhaps
// reused for a file or socket) after it read the slot.
std::atomic<int> g_slot_writers{0};
static_assert(std::atomic<int>::is_always_lock_free);

std::mutex g_readers_mutex;
int g_readers = 0;
struct sigaction g_previous_action;

// The bytes a wake pipe carries: a resize, or a plain wake-up.
constexpr char kResizedByte = 1;
constexpr char kInterruptByte = 2;

void write_every_slot(char byte) noexcept {
  const int saved_errno = errno;
  // Sequentially consistent with the reader's clearing of its slot and its
  // look at this count: either the reader waits for this handler, or the
  // handler sees the slot already free.
  g_slot_writers.fetch_add(1);
  for (auto& slot : g_wake_slots) {
    // Also orders the reader's making of the pipe, perhaps on another
    // thread, before its use here.
    const int fd = slot.load() - 1;
    if (fd >= 0) {
      // A full pipe already holds a wake-up; nothing is lost.
      [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
    }
  }
  g_slot_writers.fetch_sub(1);
  errno = saved_errno;
}

void on_sigwinch(int) { write_every_slot(kResizedByte); }

}  // namespace

std::pair<std::uint16_t, std::uint16_t> terminal_size(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) throw os_error("cannot read the terminal size", errno);
  return {ws.ws_col, ws.ws_row};
}

// ---- RawMode ------------------------------------------------------------------

struct RawMode::Saved {
  termios settings;
};

RawMode::RawMode() = default;

RawMode::~RawMode() {
  if (enabled_) set_attributes(fd_, saved_->settings);
}

void RawMode::enable(int fd) {
  if (enabled_) {
    if (fd == fd_) return;
    throw kelvo_base::Error("raw mode is already on for another terminal");
  }
  auto saved = std::make_unique<Saved>();
  if (::tcgetattr(fd, &saved->settings) != 0) throw os_error("cannot read the terminal settings", errno);
  const termios raw = raw_settings(saved->settings);
  if (set_attributes(fd, raw) != 0) throw os_error("cannot put the terminal into raw mode", errno);
  // tcsetattr succeeds when any one of the changes took; make sure all did.
  termios now{};
  if (::tcgetattr(fd, &now) != 0 || !is_raw(now)) {
    const int error_number = errno;
    set_attributes(fd, saved->settings);
    if (error_number != 0) throw os_error("cannot put the terminal into raw mode", error_number);
    throw kelvo_base::Error("cannot put the terminal into raw mode: the terminal kept some of its settings");
  }
  saved_ = std::move(saved);
  fd_ = fd;
  enabled_ = true;
}

void RawMode::disable() {
  if (!enabled_) return;
  if (set_attributes(fd_, saved_->settings) != 0) throw os_error("cannot restore the terminal settings", errno);
  enabled_ = false;
}

// ---- TerminalReader ---------------------------------------------------------

TerminalReader::TerminalReader(int fd, int size_fd, Now now)
    : fd_(fd), size_fd_(size_fd), terminal_(::isatty(fd) == 1), now_(now), chunk_(kReadChunk) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) throw os_error("cannot create the resize pipe", errno);
  wake_read_.reset(ends[0]);
  wake_write_.reset(ends[1]);

  std::lock_guard lock(g_readers_mutex);
  for (std::size_t i = 0; i < kSlots; ++i) {
    if (g_wake_slots[i].load() == 0) {
      slot_ = static_cast<int>(i);
      break;
    }
  }
  if (slot_ < 0) throw kelvo_base::Error("too many terminal readers are open");
  if (g_readers == 0) {
    struct sigaction action {};
    action.sa_handler = on_sigwinch;
    sigemptyset(&action.sa_mask);
    // Other blocking calls carry on; poll() is never restarted and wakes.
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGWINCH, &action, &g_previous_action) != 0) {
      throw os_error("cannot install the resize handler", errno);
    }
  }
  ++g_readers;
  g_wake_slots[slot_].store(wake_write_.get() + 1);
}

TerminalReader::~TerminalReader() {
  std::lock_guard lock(g_readers_mutex);
  g_wake_slots[slot_].store(0);
  if (--g_readers == 0) ::sigaction(SIGWINCH, &g_previous_action, nullptr);
  // A handler that read the slot before it was cleared still writes to the
  // pipe; the members close it once that write is done. Handlers never block.
  while (g_slot_writers.load() != 0) std::this_thread::yield();
}

Clock::time_point TerminalReader::now() const { return now_ != nullptr ? now_() : Clock::now(); }

bool TerminalReader::poll(std::chrono::milliseconds timeout) {
  using std::chrono::milliseconds;
  // Past ten years counts as no limit (and keeps the deadline from overflowing).
  const bool forever = timeout > std::chrono::hours(24 * 365 * 10);
  if (timeout.count() < 0) timeout = milliseconds(0);
  const auto deadline = forever ? Clock::time_point::max() : now() + timeout;
  bool waited = false;
  for (;;) {
    if (take_ready()) return true;
    const auto now = this->now();
    if (decoder_.has_pending() && now - last_byte_ >= kEscDelay) {
      // The delay may have passed while this thread was not running (a
      // loaded machine), with the rest of the sequence waiting unread: only
      // an Esc with nothing after it is the Esc key. Taking the first byte
      // of a mouse or focus report for Esc would open the stop or quit
      // question with no key pressed.
      const std::uint64_t before = bytes_read_;
      if (wait_and_read(0) == Wait::Interrupted) return take_ready();
      if (bytes_read_ == before) decoder_.flush_pending();
      continue;
    }
    if (waited && now >= deadline) return false;
    auto until = deadline;
    if (decoder_.has_pending()) until = std::min(until, last_byte_ + kEscDelay);
    int timeout_ms = -1;
    if (until != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<milliseconds>(until - now).count();
      timeout_ms = static_cast<int>(std::clamp<std::int64_t>(left, 0, INT_MAX));
    }
    waited = true;
    if (wait_and_read(timeout_ms) == Wait::Interrupted) return take_ready();
    if (interrupted_) {
      interrupted_ = false;
      return take_ready();
    }
  }
}

Event TerminalReader::read() {
  for (;;) {
    if (poll(std::chrono::milliseconds::max())) {
      Event event = std::move(*ready_);
      ready_.reset();
      return event;
    }
  }
}

TerminalReader::Wait TerminalReader::wait_and_read(int timeout_ms) {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
  const int n = ::poll(fds, 2, timeout_ms);
  if (n < 0) {
    if (errno != EINTR) throw os_error("cannot wait for terminal input", errno);
    // The signal may have been the resize itself.
    drain_wake();
    return Wait::Interrupted;
  }
  if (n == 0) return Wait::TimedOut;
  if (fds[1].revents != 0) drain_wake();
  if (fds[0].revents & POLLNVAL) throw os_error("cannot wait for terminal input", EBADF);
  if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) read_input(fds[0].revents);
  return Wait::Ready;
}

namespace {
// Empty reads in a row after which a terminal that never reports a hang-up
// counts as closed all the same, rather than being polled in a busy loop.
constexpr std::uint32_t kMaxEmptyReads = 64;
}  // namespace

void TerminalReader::read_input(short revents) {
  ssize_t n;
  do {
    n = ::read(fd_, chunk_.data(), chunk_.size());
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    empty_reads_ = 0;
    decoder_.feed(std::string_view(chunk_.data(), static_cast<std::size_t>(n)));
    bytes_read_ += static_cast<std::uint64_t>(n);
    last_byte_ = now();
    return;
  }
  // End of input on a pipe or file; a terminal closes with a hang-up, and
  // one that reads nothing without it is still there.
  if (n == 0 && terminal_ && (revents & (POLLHUP | POLLERR)) == 0 && ++empty_reads_ < kMaxEmptyReads) return;
  // A pseudo-terminal whose other side has closed reads as EIO.
  if (n == 0 || errno == EIO) throw kelvo_base::Error("terminal input closed");
  if (errno == EAGAIN || errno == EWOULDBLOCK) return;
  throw os_error("cannot read terminal input", errno);
}

void TerminalReader::drain_wake() {
  char bytes[64];
  ssize_t n;
  while ((n = ::read(wake_read_.get(), bytes, sizeof bytes)) > 0) {
    for (ssize_t i = 0; i < n; ++i) {
      if (bytes[i] == kInterruptByte) {
        interrupted_ = true;
      } else {
        resized_ = true;
      }
    }
  }
}

void TerminalReader::interrupt() noexcept {
  const char byte = kInterruptByte;
  [[maybe_unused]] const ssize_t n = ::write(wake_write_.get(), &byte, 1);
}

void interrupt_terminal_readers() noexcept { write_every_slot(kInterruptByte); }

bool TerminalReader::take_ready() {
  if (ready_) return true;
  if (auto event = decoder_.next()) {
    ready_ = std::move(*event);
    return true;
  }
  if (!resized_) return false;
  resized_ = false;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> size;
  for (const int fd : {size_fd_, fd_}) {
    try {
      size = terminal_size(fd);
      break;
    } catch (const kelvo_base::Error&) {
      // Try the next descriptor; with neither a terminal there is no size to report.
    }
  }
  if (!size) return false;
  ready_ = ResizeEvent{size->first, size->second};
  return true;
}

}  // namespace kelvo_term
