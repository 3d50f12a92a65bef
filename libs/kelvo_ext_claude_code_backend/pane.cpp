/*
 * Runs Claude Code on a private pseudo-terminal and keeps a parsed copy of its screen. Pane::start
 * makes the state folder, the terminal and the child, then starts two threads: a reader that feeds
 * output into Screen, and a writer that pushes what the terminal could not take at once from
 * Outbox. Key, paste and text input are checked, turned into bytes and passed to Pane::write,
 * which waits until the terminal has taken them. Screen and Outbox each have their own mutex,
 * shared between their thread and the Pane methods. The child is reaped once, by check_exit or
 * else by the destructor of Impl, which also ends the writer and deletes the folder.
 */
#include "kelvo_ext_claude_code_backend/pane.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vterm.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "kelvo_base/async/time.hpp"
#include "kelvo_base/child_signals.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/thread.hpp"

extern char** environ;

namespace kelvo_ext_claude_code_backend {

using kelvo_base::Error;
using kelvo_base::Task;
namespace fs = std::filesystem;

namespace {

constexpr char kEsc = '\x1b';

// Takes the error number as a parameter because ptsname_r and posix_spawn return it instead of
// setting errno. With err 2 on Linux the text ends in "No such file or directory (os error 2)".
std::string os_error(const std::string& what, int err) {
  return what + ": " + std::strerror(err) + " (os error " + std::to_string(err) + ")";
}

// The modes a program turns on with DECSET/DECRST that the pane needs but
// libvterm does not report: scanned from the same bytes the parser gets.
struct ModeScanner {
  // The state outlives one feed call, so an escape sequence split between two reads is still
  // recognised.
  enum class State { Ground, Escape, Csi };
  State state = State::Ground;
  bool private_mode = false;
  std::vector<unsigned> params;
  unsigned current = 0;
  bool have_digit = false;

  // Makes Pane::key send the arrow keys as ESC O A instead of ESC [ A.
  bool application_cursor = false;
  bool cursor_hidden = false;
  bool alternate_screen = false;
  // Pane::paste wraps its text in markers while this is set, and refuses line feeds while it is
  // not.
  bool bracketed_paste = false;

  void set(unsigned mode, bool on) {
    switch (mode) {
      case 1: application_cursor = on; break;
      // Mode 25 means "cursor visible", so the flag is the inverse: ESC[?25l hides the cursor and
      // sets it to true.
      case 25: cursor_hidden = !on; break;
      case 47:
      case 1047:
      case 1049: alternate_screen = on; break;
      case 2004: bracketed_paste = on; break;
      default: break;
    }
  }

  void feed(std::string_view bytes) {
    for (char ch : bytes) {
      const auto c = static_cast<unsigned char>(ch);
      switch (state) {
        case State::Ground:
          if (c == 0x1b) state = State::Escape;
          break;
        case State::Escape:
          if (c == '[') {
            state = State::Csi;
            private_mode = false;
            params.clear();
            current = 0;
            have_digit = false;
          } else if (c == 'c') {  // full reset
            application_cursor = cursor_hidden = alternate_screen = bracketed_paste = false;
            state = State::Ground;
          } else if (c != 0x1b) {
            state = State::Ground;
          }
          break;
        case State::Csi:
          if (c == 0x1b) {
            // Counts as the private marker only directly after ESC[, before a digit or a
            // semicolon. Without it, 'h' and 'l' set ordinary modes, which use the same numbers
            // for other things and must not reach set().
            state = State::Escape;
          } else if (c == '?' && params.empty() && !have_digit) {
            private_mode = true;
          } else if (c >= '0' && c <= '9') {
            // Stops growing once the value has six digits: the largest result is 99999 * 10 + 9 =
            // 999999, so a long run of digits cannot overflow or wrap round to a known mode
            // number.
            if (current < 100000) current = current * 10 + (c - '0');
            have_digit = true;
          } else if (c == ';') {
            params.push_back(current);
            current = 0;
            have_digit = false;
          } else if (c >= 0x40 && c <= 0x7e) {
            // The last parameter has no semicolon after it, so the final byte stores it. For
            // ESC[?1;2004h the list becomes 1, 2004, and both modes are turned on.
            params.push_back(current);
            if (private_mode && (c == 'h' || c == 'l')) {
              for (unsigned p : params) set(p, c == 'h');
            }
            state = State::Ground;
          }
          break;
      }
    }
  }
};

// The parsed screen, shared with the reader thread.
struct Screen {
  // Held for every use of vt, screen, modes and output_ended once the reader runs, because the
  // reader changes them while Pane methods read them.
  std::mutex mutex;
  VTerm* vt = nullptr;
  VTermScreen* screen = nullptr;
  ModeScanner modes;
  bool output_ended = false;  // the reader took the terminal's last byte

  Screen(int rows, int columns) {
    vt = vterm_new(rows, columns);
    if (vt == nullptr) throw Error("could not create the terminal screen");
    vterm_set_utf8(vt, 1);
    screen = vterm_obtain_screen(vt);
    // Keeps a separate buffer for full-screen programs, so that leaving the alternate screen
    // brings the earlier content back.
    vterm_screen_enable_altscreen(screen, 1);
    vterm_screen_reset(screen, 1);
  }
  ~Screen() { vterm_free(vt); }
  // The destructor frees vt, so a copy would free it twice.
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // Both parsers get the same bytes under one lock, so the modes and the cells a Pane method sees
  // belong to the same point in the output.
  void feed(std::string_view bytes) {
    modes.feed(bytes);
    vterm_input_write(vt, bytes.data(), bytes.size());
  }
};

// The master side (non-blocking): writes and resizes go through it. Closed
// with the last share.
struct Master {
  int fd = -1;
  ~Master() {
    if (fd >= 0) ::close(fd);
  }
};

// What is written to the terminal and not yet taken by it. A Claude Code
// that stops reading (stopped, hung) must hold neither a thread nor the
// session's later commands, its end included: what does not fit at once
// waits here, in order, for the writer thread, and a write waits for its
// bytes while the terminal keeps taking some: a second with none taken ends
// the wait (they stay queued after).
constexpr std::size_t kMaxUnread = 4 * kMaxTerminalText;
// Pane::write looks at the count of taken bytes at this interval. The one-second limit below
// starts again whenever the count has grown, so a long paste may take more than a second in all.
constexpr auto kTakenPoll = std::chrono::milliseconds(5);
constexpr auto kTakenWait = std::chrono::seconds(1);

struct Outbox {
  std::mutex mutex;
  std::string pending;
  std::optional<std::string> failure;  // once a write failed, later ones report it
  // Until a failure, queued equals taken plus pending.size(). With 100 bytes taken and 10 pending,
  // sending 5 more gives an end of 115, and that send is complete when taken reaches 115.
  std::uint64_t queued = 0;  // bytes ever sent, and of those taken by the terminal
  std::uint64_t taken = 0;
  bool stopping = false;
  int wake = -1;  // eventfd: new bytes, or stop

  Outbox() {
    wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) throw Error(os_error("create the terminal writer", errno));
  }
  ~Outbox() { ::close(wake); }
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Adds one to the eventfd counter. Several signals before the writer wakes merge into one, which
  // is enough because the writer looks at the shared state again on each round.
  void signal() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake, &one, sizeof one);
  }

  // Writes what the terminal takes now; the mutex is held.
  void flush(int fd) {
    std::size_t done = 0;
    while (done < pending.size()) {
      const ssize_t n = ::write(fd, pending.data() + done, pending.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      // A real write error is final: the remaining bytes are dropped, and send and taken_so_far
      // throw this text from then on, so a waiting Pane::write ends too.
      if (n < 0) {
        failure = os_error("write to Claude Code's terminal", errno);
        pending.clear();
        return;
      }
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    // Only the accepted prefix is removed. If 6 of 10 bytes were taken, the other 4 stay in front
    // of anything sent later, which keeps the input in order.
    pending.erase(0, done);
    taken += done;
  }

  // Where the bytes end, against `taken_so_far`.
  std::uint64_t send(int fd, std::string_view bytes) {
    std::uint64_t end = 0;
    {
      std::lock_guard lock(mutex);
      if (failure) throw Error(*failure);
      // Checked before anything is appended, so a refused send leaves none of its bytes in the
      // queue.
      if (pending.size() + bytes.size() > kMaxUnread) {
        throw Error("Claude Code is not reading its terminal (" + std::to_string(pending.size()) +
                    " bytes are still waiting)");
      }
      pending.append(bytes);
      queued += bytes.size();
      end = queued;
      // Tries at once on the caller's thread, after appending, so older bytes go first. The writer
      // is woken only when something is left over.
      flush(fd);
      if (failure) throw Error(*failure);
      if (pending.empty()) return end;
    }
    signal();
    return end;
  }

  // How many bytes the terminal has taken so far.
  std::uint64_t taken_so_far() {
    std::lock_guard lock(mutex);
    if (failure) throw Error(*failure);
    return taken;
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    signal();
  }
};

// Holds a raw pointer to the Outbox, so the thread must be joined before the Outbox is destroyed;
// the destructor of Impl does this. The mutex is released during poll, so that senders are not
// held up by a terminal that takes nothing.
void writer_loop(std::shared_ptr<Master> master, Outbox* out) {
  kelvo_base::set_current_thread_name("kelvo-claude-pty-w");
  for (;;) {
    bool waiting = false;
    {
      std::lock_guard lock(out->mutex);
      if (out->stopping) return;
      waiting = !out->pending.empty();
    }
    pollfd fds[2] = {{out->wake, POLLIN, 0}, {master->fd, POLLOUT, 0}};
    // The terminal is watched only while bytes are pending. An idle terminal is nearly always
    // writable, so watching it with an empty queue would make poll return at once, over and over.
    if (::poll(fds, waiting ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      std::lock_guard lock(out->mutex);
      out->failure = os_error("wait for Claude Code's terminal", errno);
      out->pending.clear();
      return;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      // Reading resets the counter to zero; otherwise the descriptor would stay readable and the
      // loop would spin.
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t n = ::read(out->wake, &count, sizeof count);
    }
    if (!waiting || fds[1].revents == 0) continue;
    std::lock_guard lock(out->mutex);
    const std::size_t before = out->pending.size();
    out->flush(master->fd);
    // A hung-up terminal makes poll return immediately each time. If flush made no progress
    // either, the failure is recorded and the queue emptied, so the next round waits on the
    // eventfd alone.
    if (!out->failure && out->pending.size() == before && (fds[1].revents & (POLLHUP | POLLERR)) != 0) {
      out->failure = "write to Claude Code's terminal: the terminal was closed";
      out->pending.clear();
    }
  }
}

// Owns fd and closes it at the end. Its share of the Screen keeps the parser alive even when the
// Pane is destroyed before this detached thread has finished.
void reader_loop(int fd, std::shared_ptr<Screen> screen) {
  kelvo_base::set_current_thread_name("kelvo-claude-pty");
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {  // the terminal is non-blocking for the writer
      pollfd in{fd, POLLIN, 0};
      ::poll(&in, 1, -1);
      continue;
    }
    if (n <= 0) break;  // end of output, or EIO once the child side closed
    std::lock_guard lock(screen->mutex);
    screen->feed(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
  ::close(fd);
  // Set under the lock and after the last feed, so whoever sees it as true also sees all the
  // output on the screen.
  std::lock_guard lock(screen->mutex);
  screen->output_ended = true;
}

// Turns one row into UTF-8 text. Empty or unreadable cells become spaces to keep later columns in
// place, and trailing blanks are then trimmed. The caller holds the screen's mutex.
std::string render_row(const VTermScreen* screen, int row, int columns) {
  std::string line;
  for (int col = 0; col < columns; ++col) {
    VTermScreenCell cell{};
    if (vterm_screen_get_cell(screen, VTermPos{row, col}, &cell) == 0) {
      line += ' ';
      continue;
    }
    if (cell.chars[0] == static_cast<std::uint32_t>(-1)) continue;  // right half of a wide character
    if (cell.chars[0] == 0) {
      line += ' ';
      continue;
    }
    // A cell can hold a base character followed by combining marks; the list ends at a zero or at
    // the full array.
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) {
      kelvo_base::append_utf8(line, static_cast<char32_t>(cell.chars[i]));
    }
  }
  return std::string(kelvo_base::trim_end(line));
}

// Unset in the child: they would tell Claude Code it runs nested inside
// another agent or multiplexer.
constexpr const char* kRemovedEnv[] = {"CLAUDECODE", "CLAUDE_CODE_ENTRYPOINT", "TMUX", "TMUX_PANE", "STY"};

// Copies this process's environment without the removed names and without those set here, so that
// each name in the set list appears exactly once, with the value given here.
std::vector<std::string> child_environment(const fs::path& state) {
  const std::pair<const char*, std::string> set[] = {
      {"TERM", "xterm-256color"},
      {"CLAUDE_CODE_ENABLE_PROMPT_SUGGESTION", "false"},
      {"KELVO_CLAUDE_TERMINAL_STATE", state.string()},
  };
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // An entry without '=' gives npos, and the whole entry then counts as the name.
    const std::string_view name = entry.substr(0, entry.find('='));
    bool drop = false;
    for (const char* removed : kRemovedEnv) drop = drop || name == removed;
    for (const auto& [key, value] : set) drop = drop || name == key;
    if (!drop) env.emplace_back(entry);
  }
  for (const auto& [key, value] : set) env.push_back(std::string(key) + "=" + value);
  return env;
}

}  // namespace

// Values above the largest signed 32-bit number become -1 instead of wrapping: 137 stays 137,
// while 2147483648 gives -1.
std::int32_t exit_code_from(std::uint32_t status) noexcept {
  return status > 2147483647u ? -1 : static_cast<std::int32_t>(status);
}

// Names are matched exactly, including case. Anything that is neither in the tables, a C- or M-
// combination nor a single printable ASCII character gives nullopt, which Pane::key reports as an
// error.
std::optional<std::string> key_bytes(std::string_view name, bool application_cursor_keys) {
  struct Named {
    std::string_view name;
    std::string_view bytes;
  };
  static constexpr Named kNamed[] = {
      {"Enter", "\r"},          {"Escape", "\x1b"},       {"Tab", "\t"},          {"BTab", "\x1b[Z"},
      {"BSpace", "\x7f"},       {"Space", " "},           {"Home", "\x1b[H"},     {"End", "\x1b[F"},
      {"Insert", "\x1b[2~"},    {"Delete", "\x1b[3~"},    {"PPage", "\x1b[5~"},   {"NPage", "\x1b[6~"},
      {"F1", "\x1bOP"},         {"F2", "\x1bOQ"},         {"F3", "\x1bOR"},       {"F4", "\x1bOS"},
      {"F5", "\x1b[15~"},       {"F6", "\x1b[17~"},       {"F7", "\x1b[18~"},     {"F8", "\x1b[19~"},
      {"F9", "\x1b[20~"},       {"F10", "\x1b[21~"},      {"F11", "\x1b[23~"},    {"F12", "\x1b[24~"},
  };
  for (const Named& n : kNamed) {
    if (n.name == name) return std::string(n.bytes);
  }
  static constexpr std::pair<std::string_view, char> kArrows[] = {{"Up", 'A'}, {"Down", 'B'}, {"Right", 'C'},
                                                                  {"Left", 'D'}};
  for (const auto& [arrow, final_byte] : kArrows) {
    if (arrow == name) return std::string{kEsc, application_cursor_keys ? 'O' : '[', final_byte};
  }
  // The range leaves out the space, which therefore has to be sent by its name, "Space".
  const auto printable = [](char c) { return c >= '!' && c <= '~'; };
  if (name.size() == 3 && name.substr(0, 2) == "C-") {
    const char c = name[2];
    // Keeping the low five bits gives the control code, and upper and lower case agree: 'c' is
    // 0x63 and 'C' is 0x43, and both become 0x03.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return std::string(1, static_cast<char>(c & 0x1f));
    return std::nullopt;
  }
  if (name.size() == 3 && name.substr(0, 2) == "M-") {
    if (printable(name[2])) return std::string{kEsc, name[2]};
    return std::nullopt;
  }
  if (name.size() == 1 && printable(name[0])) return std::string(name);
  return std::nullopt;
}

// The limit counts bytes, but the control check works on decoded characters. The second byte of
// U+00C0 is 0x80, which a check by byte would take for a control code. Escape is refused in either
// mode, so pasted text cannot contain the end marker of a bracketed paste. Carriage return is
// refused too, so only the submit option adds one.
void validate_text(std::string_view text, bool allow_line_feeds) {
  if (text.size() > kMaxTerminalText) {
    throw Error("terminal input exceeds " + std::to_string(kMaxTerminalText) + " bytes");
  }
  for (std::size_t i = 0; i < text.size();) {
    const kelvo_base::Utf8Char ch = kelvo_base::decode_utf8(text, i);
    const char32_t c = ch.value;
    const bool control = c <= 0x1f || (c >= 0x7f && c <= 0x9f);
    if (control && !(allow_line_feeds && (c == U'\t' || c == U'\n'))) {
      throw Error("terminal text contains control characters; use terminal keys for controls");
    }
    i += ch.length;
  }
}

struct Pane::Impl {
  fs::path state;
  std::shared_ptr<Master> master;
  std::shared_ptr<Screen> screen;
  std::unique_ptr<Outbox> outbox;
  std::thread writer;
  pid_t pid = -1;
  bool reaped = false;

  ~Impl() {
    // Bounded: the writer waits on nothing but the terminal and its stop.
    if (writer.joinable()) {
      outbox->stop();
      writer.join();
    }
    // The check on pid matters: with the initial -1, the second kill would signal every process
    // this user may signal. Once the child is reaped, its number may belong to another process, so
    // it is not signalled again.
    if (pid > 0 && !reaped) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    // Gone with the folder: hook commands still waiting for a reply stop.
    std::error_code ec;
    if (!state.empty()) fs::remove_all(state, ec);
  }
};

Pane::Pane(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Pane::~Pane() = default;

const fs::path& Pane::state_dir() const noexcept { return impl_->state; }
int Pane::pid() const noexcept { return impl_->pid; }

std::unique_ptr<Pane> Pane::start(const PaneStart& options) {
  auto impl = std::make_unique<Impl>();

  // The private state folder (0700, random name).
  std::string pattern = (fs::temp_directory_path() / "kelvo-claude-XXXXXX").string();
  // Replaces the X characters of pattern in place, so the string holds the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw Error(os_error("create " + pattern, errno));
  // Made absolute because the child runs in another working directory, where a relative path would
  // point elsewhere. Once it is stored in impl, a later throw removes the folder.
  impl->state = fs::absolute(pattern);

  // The pseudo-terminal, 32 rows by 100 columns.
  auto master = std::make_shared<Master>();
  master->fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master->fd < 0) throw Error(os_error("open a pseudo-terminal", errno));
  if (::grantpt(master->fd) != 0 || ::unlockpt(master->fd) != 0) {
    throw Error(os_error("open a pseudo-terminal", errno));
  }
  char slave_name[128];
  if (int err = ::ptsname_r(master->fd, slave_name, sizeof slave_name); err != 0) {
    throw Error(os_error("open a pseudo-terminal", err));
  }
  struct winsize size{kStartRows, kStartColumns, 0, 0};
  // Sized before the child starts, so that the first size it reads matches the parser.
  if (::ioctl(master->fd, TIOCSWINSZ, &size) != 0) throw Error(os_error("size the pseudo-terminal", errno));
  if (const int flags = ::fcntl(master->fd, F_GETFL); flags < 0 || ::fcntl(master->fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    throw Error(os_error("open a pseudo-terminal", errno));
  }
  impl->outbox = std::make_unique<Outbox>();
  // The reader gets its own descriptor, which it can close whenever the output ends. The duplicate
  // shares the non-blocking flag with the original, which is why reader_loop has to handle EAGAIN.
  const int reader_fd = ::fcntl(master->fd, F_DUPFD_CLOEXEC, 0);
  if (reader_fd < 0) throw Error(os_error("read the pseudo-terminal", errno));

  // 3-4. The command line and environment.
  std::vector<std::string> args{options.program.string(),
                                "--model=" + options.model,
                                "--permission-mode=" + options.permission_mode,
                                options.session_args.first,
                                options.session_args.second,
                                "--settings",
                                options.settings};
  if (options.effort) args.push_back("--effort=" + *options.effort);
  std::vector<std::string> env = child_environment(impl->state);
  // The pointers refer to the strings in args and env, so neither vector may change between here
  // and posix_spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The screen parser.
  std::shared_ptr<Screen> screen;
  // Until the reader thread has started, nothing owns reader_fd, so each failure from here on
  // closes it by hand.
  try {
    screen = std::make_shared<Screen>(kStartRows, kStartColumns);
  } catch (...) {
    ::close(reader_fd);
    throw;
  }

  // The child leads a new session; opening the subordinate side by name
  // there makes it the controlling terminal (no fork of this process).
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  // With its own session the child also leads a process group whose number is its pid; the kill
  // calls on -pid rely on that.
  kelvo_base::set_default_child_signals(attr, POSIX_SPAWN_SETSID);
  const std::string cwd = options.cwd.string();
  ::posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  ::posix_spawn_file_actions_addopen(&actions, 0, slave_name, O_RDWR, 0);
  ::posix_spawn_file_actions_adddup2(&actions, 0, 1);
  ::posix_spawn_file_actions_adddup2(&actions, 0, 2);
  // Claude Code and the commands it runs get none of this process's other
  // descriptors (sockets opened without close-on-exec among them).
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  const int err = ::posix_spawn(&pid, options.program.c_str(), &actions, &attr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (err != 0) {
    ::close(reader_fd);
    Error error(os_error("failed to start " + options.program.string(), err));
    throw std::move(error.context("launch Claude Code in a private PTY"));
  }
  // Stored before the threads are started, so that if either cannot be, the destructor of Impl has
  // a pid to kill and reap.
  impl->pid = pid;
  impl->master = master;
  impl->screen = screen;

  // The reader thread, never joined: it ends with the terminal's output.
  try {
    std::thread(reader_loop, reader_fd, screen).detach();
  } catch (const std::system_error& e) {
    ::close(reader_fd);
    throw Error(std::string("start the Claude Code terminal reader: ") + e.what());  // Impl kills and reaps
  }
  try {
    impl->writer = std::thread(writer_loop, master, impl->outbox.get());
  } catch (const std::system_error& e) {
    throw Error(std::string("start the Claude Code terminal writer: ") + e.what());  // Impl kills and reaps
  }
  return std::unique_ptr<Pane>(new Pane(std::move(impl)));
}

// Never blocks, and does nothing once the exit is known. Throws when the process cannot be
// checked.
void Pane::check_exit() {
  if (exit_ || impl_->reaped) return;
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(impl_->pid, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got < 0) throw Error(os_error("check Claude Code's process", errno));
  if (got == 0) return;
  impl_->reaped = true;
  std::uint32_t code = 1;
  if (WIFEXITED(status)) {
    code = static_cast<std::uint32_t>(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    // Follows the shell's convention for a death by signal: SIGKILL is 9, so the code is 137.
    code = 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  }
  exit_ = exit_code_from(code);
}

// Returns once the terminal has taken these bytes and all those queued before them. When it gives
// up, the bytes remain queued and may still arrive, so sending them again could enter them twice.
Task<void> Pane::write(std::string bytes) {
  const std::uint64_t end = impl_->outbox->send(impl_->master->fd, bytes);
  // A slow reader of a long paste is waited for; one that took nothing for
  // a while is not reading.
  auto deadline = std::chrono::steady_clock::now() + kTakenWait;
  for (std::uint64_t seen = impl_->outbox->taken_so_far(); seen < end;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      throw Error("Claude Code is not reading its terminal; the input waits for it");
    }
    auto pause = kelvo_base::sleep(kTakenPoll);
    co_await std::move(pause);
    if (const std::uint64_t now_taken = impl_->outbox->taken_so_far(); now_taken != seen) {
      seen = now_taken;
      deadline = std::chrono::steady_clock::now() + kTakenWait;
    }
  }
}

// Reads the cursor mode at the moment of sending and lets go of the screen lock before it waits.
Task<void> Pane::key(std::string name) {
  bool application = false;
  {
    std::lock_guard lock(impl_->screen->mutex);
    application = impl_->screen->modes.application_cursor;
  }
  std::optional<std::string> bytes = key_bytes(name, application);
  if (!bytes) throw Error("unsupported terminal key " + kelvo_base::debug_quote(name));
  auto writing = write(std::move(*bytes));
  co_await std::move(writing);
}

Task<void> Pane::paste(std::string text, bool submit) {
  validate_text(text, true);
  bool bracketed = false;
  {
    std::lock_guard lock(impl_->screen->mutex);
    bracketed = impl_->screen->modes.bracketed_paste;
  }
  // Without bracketed paste, a line feed would reach the program like a typed key, not as part of
  // one text.
  if (!bracketed && text.find('\n') != std::string::npos) throw Error("Claude Code has not enabled multiline paste");
  std::string bytes = bracketed ? "\x1b[200~" + text + "\x1b[201~" : std::move(text);
  // Added after the end marker, so it counts as the Enter key and not as pasted text.
  if (submit) bytes += '\r';
  auto writing = write(std::move(bytes));
  co_await std::move(writing);
}

Task<void> Pane::input(terminal::BackendTerminalInput input) {
  if (auto* text = std::get_if<terminal::input::Text>(&input)) {
    // Typed text may hold neither tabs nor line feeds; those go through a paste or a key.
    validate_text(text->text, false);
    auto writing = write(std::move(text->text));
    co_await std::move(writing);
  } else if (auto* paste_input = std::get_if<terminal::input::Paste>(&input)) {
    auto pasting = paste(std::move(paste_input->text), false);
    co_await std::move(pasting);
  } else if (auto* key_input = std::get_if<terminal::input::Key>(&input)) {
    auto pressing = key(std::move(key_input->key));
    co_await std::move(pressing);
  } else {
    throw Error("terminal commands require an idle Claude session");
  }
}

terminal::BackendTerminalFrame Pane::frame() {
  // Called before the lock is taken, since it needs only the process state. A frame is marked
  // closed once the child has been reaped, and then has an exit code and no cursor.
  check_exit();
  terminal::BackendTerminalFrame frame;
  frame.closed = exit_.has_value();
  std::lock_guard lock(impl_->screen->mutex);
  int rows = 0;
  int columns = 0;
  vterm_get_size(impl_->screen->vt, &rows, &columns);
  frame.rows = static_cast<std::uint16_t>(rows);
  frame.columns = static_cast<std::uint16_t>(columns);
  frame.lines.reserve(static_cast<std::size_t>(rows));
  for (int row = 0; row < rows; ++row) frame.lines.push_back(render_row(impl_->screen->screen, row, columns));
  if (!frame.closed && !impl_->screen->modes.cursor_hidden) {
    VTermPos pos{};
    vterm_state_get_cursorpos(vterm_obtain_state(impl_->screen->vt), &pos);
    frame.cursor = terminal::BackendTerminalCursor{static_cast<std::uint16_t>(pos.col),
                                                   static_cast<std::uint16_t>(pos.row)};
  }
  if (frame.closed) frame.exit_code = exit_;
  return frame;
}

// Separate from the process's exit: the child can be reaped while its last bytes are still on
// their way to the screen, and a process it left behind can keep the terminal open after it.
bool Pane::output_ended() const {
  std::lock_guard lock(impl_->screen->mutex);
  return impl_->screen->output_ended;
}

// Searches upwards from the bottom row, and gives an empty string when the whole screen is blank.
// It takes no lock itself, because frame() locks the same non-recursive mutex.
std::string Pane::last_output_line() {
  const terminal::BackendTerminalFrame shown = frame();
  for (auto row = shown.lines.rbegin(); row != shown.lines.rend(); ++row) {
    const std::string_view line = kelvo_base::trim(*row);
    if (!line.empty()) return std::string(line);
  }
  return {};
}

void Pane::resize(std::uint16_t columns, std::uint16_t rows) {
  if (columns < 20 || columns > 400 || rows < 8 || rows > 200) {
    throw Error("terminal size must be 20\u2013400 columns by 8\u2013200 rows");
  }
  // Held across both steps, so the reader cannot feed output drawn for the new size into a parser
  // that still has the old one.
  std::lock_guard lock(impl_->screen->mutex);
  vterm_set_size(impl_->screen->vt, rows, columns);
  struct winsize size{rows, columns, 0, 0};
  if (::ioctl(impl_->master->fd, TIOCSWINSZ, &size) != 0) throw Error(os_error("resize Claude Code's terminal", errno));
}

// Returns once the child is reaped, and at once if it had already ended. The state folder and the
// writer thread stay until the Pane is destroyed.
Task<void> Pane::stop() {
  check_exit();
  if (exit_) co_return;
  // The whole group: hook commands Claude Code started go with it.
  ::kill(-impl_->pid, SIGKILL);
  // ESRCH only means that the process is already gone, which is the wanted result.
  if (::kill(impl_->pid, SIGKILL) != 0 && errno != ESRCH) throw Error(os_error("stop Claude Code", errno));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      throw Error("Claude Code did not exit after closing its private terminal");
    }
    // Reaps the child as well as checking it, so a killed process does not remain as a zombie.
    // With a pause of 20 ms there are at most about 100 checks in the two seconds.
    check_exit();
    if (exit_) co_return;
    auto pause = kelvo_base::sleep(std::chrono::milliseconds(20));
    co_await std::move(pause);
  }
}

}  // namespace kelvo_ext_claude_code_backend
