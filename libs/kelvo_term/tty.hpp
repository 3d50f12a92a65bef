// The real terminal: raw mode, its size, and a reader of input events with
// a time-out (resizes reported through SIGWINCH).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "kelvo_base/unique_fd.hpp"
#include "kelvo_term/event.hpp"
#include "kelvo_term/input.hpp"

namespace kelvo_term {

// Columns and rows of the terminal on `fd` (TIOCGWINSZ); throws
// kelvo_base::Error with the OS error.
std::pair<std::uint16_t, std::uint16_t> terminal_size(int fd = 1);

// Puts the terminal on `fd` into raw mode and keeps the settings from
// before; disable() (and the destructor) puts them back. Raw mode: no echo,
// no line editing, no signals from keys (Ctrl+C arrives as a key), no
// flow control, no CR-to-LF translation on input, no output processing,
// reads return as soon as one byte is there. Not copyable.
class RawMode {
 public:
  RawMode();
  ~RawMode();
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  // Throws kelvo_base::Error with the OS error; nothing is changed then.
  // Enabling again on the same terminal does nothing.
  void enable(int fd = 0);
  // Throws kelvo_base::Error when the settings cannot be put back (raw mode
  // then stays on, so that a later call can try again).
  void disable();
  bool enabled() const { return enabled_; }

 private:
  struct Saved;
  int fd_ = -1;
  bool enabled_ = false;
  std::unique_ptr<Saved> saved_;
};

// Reads and decodes input from `fd` (standard input by default). A resize
// (SIGWINCH, through a self-pipe) becomes a ResizeEvent with the size of
// the terminal on `size_fd` (standard output by default), or of `fd` when
// that one has none. The SIGWINCH handler is installed while a reader
// exists and the previous one put back after the last reader goes.
// One reader per input stream; not thread-safe.
// Interrupts the poll of every open reader (TerminalReader::interrupt);
// async-signal-safe, for a handler that wants the input thread to look at a
// flag it set.
void interrupt_terminal_readers() noexcept;

class TerminalReader {
 public:
  // How long a lone Esc (or a partial sequence) waits for more bytes
  // before it is taken as it stands.
  static constexpr std::chrono::milliseconds kEscDelay{25};
  static constexpr std::size_t kReadChunk = 64 * 1024;

  // The monotonic clock the Esc delay is measured on; tests hand in their own.
  using Now = std::chrono::steady_clock::time_point (*)();

  explicit TerminalReader(int fd = 0, int size_fd = 1, Now now = nullptr);
  ~TerminalReader();
  TerminalReader(const TerminalReader&) = delete;
  TerminalReader& operator=(const TerminalReader&) = delete;

  // Whether an event is ready within `timeout` (a negative one counts as
  // zero; milliseconds::max() waits without end). False as well when a
  // signal interrupts the wait, so that the caller can look at what the
  // signal asked for. Throws kelvo_base::Error on a read or poll failure;
  // end of input is the error "terminal input closed". A terminal that
  // reads nothing without hanging up (its end-of-file character while
  // something else left it in cooked mode, or bytes another reader took
  // first) has not closed: the poll goes on.
  bool poll(std::chrono::milliseconds timeout);
  // The next event; blocks until there is one.
  Event read();
  // Ends a poll under way on another thread (or the next one) early, as a
  // signal would. Safe from any thread and from a signal handler.
  void interrupt() noexcept;

 private:
  enum class Wait : std::uint8_t { Ready, TimedOut, Interrupted };
  Wait wait_and_read(int timeout_ms);
  void read_input(short revents);
  std::chrono::steady_clock::time_point now() const;
  void drain_wake();
  bool take_ready();

  int fd_;
  int size_fd_;
  bool terminal_;  // fd_ is a terminal
  Now now_;
  std::uint64_t bytes_read_ = 0;
  std::uint32_t empty_reads_ = 0;  // in a row, on a terminal that did not hang up
  int slot_ = -1;
  InputDecoder decoder_;
  std::optional<Event> ready_;
  bool resized_ = false;
  bool interrupted_ = false;
  std::chrono::steady_clock::time_point last_byte_{};
  std::vector<char> chunk_;
  kelvo_base::UniqueFd wake_read_;
  kelvo_base::UniqueFd wake_write_;
};

}  // namespace kelvo_term
