// Copying text to the user's clipboard without holding up the UI.
//
// A copy runs as a task of its own: in the voma terminal outside tmux it
// writes an OSC 52 escape sequence to the terminal; otherwise it pipes the
// text into the first clipboard program that works, and inside tmux also
// into tmux's paste buffer. The whole copy is bounded by ten seconds; the
// programs it gave up on are killed.
//
// The UI holds at most one ClipboardJob. It starts one with start_copy()
// (a text offered while a copy runs is dropped without a word) and, on each
// pass of its loop, collects the finished one with take_finished() and
// applies report_copy() to what it shows:
//
//   clipboard::start_copy(copy_job, std::move(text), source_copy_open,
//                         source_copy_generation, focused_thread_id());
//   ...
//   auto taking = clipboard::take_finished(copy_job);
//   if (auto finished = co_await std::move(taking)) {
//     auto report = clipboard::report_copy(*finished, focused_thread_id(), ...);
//     ...
//   }
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_config/env.hpp"
#include "kelvo_tui/clock.hpp"

namespace kelvo_tui::app::clipboard {

inline constexpr std::chrono::seconds kCopyTimeLimit{10};
inline constexpr std::string_view kCopiedStatus = "selection copied";

struct ClipboardProgram {
  std::string_view program;
  std::vector<std::string_view> args;
};

// The platform's clipboard programs, in the order they are tried.
std::span<const ClipboardProgram> platform_programs();

// Where a copy looks and writes. The defaults are the process's own.
struct CopyContext {
  kelvo_config::EnvLookup env = kelvo_config::process_env();
  // The terminal OSC 52 goes to, used only when it is a terminal.
  int terminal_fd = 1;
  std::chrono::steady_clock::duration time_limit = kCopyTimeLimit;
};

// A sink of bytes; failures throw kelvo_base::Error.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual void write(std::string_view bytes) = 0;
  virtual void flush() = 0;
};

// Writes straight to a descriptor (nothing is buffered), resuming after
// interruptions and short writes. Errors carry the OS message.
class FdWriter final : public ByteWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  void write(std::string_view bytes) override;
  void flush() override {}

 private:
  int fd_;
};

// Held while the OSC 52 sequence is written, so that the sequence reaches
// the terminal in one piece; whatever else writes to the UI's terminal
// outside its frames takes it too.
std::mutex& terminal_write_mutex();

// ESC "]52;c;" + Base64 of `text` + BEL, in one write, then a flush. The
// writer's first error propagates.
void write_terminal_clipboard(ByteWriter& writer, std::string_view text);

// Runs `program` with `args` (no shell), `text` on its standard input and
// its output discarded. Throws kelvo_base::Error: the start failure, the
// write or wait failure, or "<program> exited with <status>" (for example
// "exit status: 1" or "signal: 9 (SIGKILL)"). Cancelling kills the program.
kelvo_base::Task<void> pipe_to_command(std::string program, std::vector<std::string> args, std::string text);

// One copy as described at the top. Throws kelvo_base::Error whose message
// is the reason: "sending text to the Voma clipboard", or the collected
// failures joined with "; " ("no clipboard command available" and the tmux
// step's error).
kelvo_base::Task<void> copy_selection_to_clipboards(std::string text, CopyContext context);

// What a finished copy task gives: no error on success.
struct CopyResult {
  std::optional<std::string> error;
  bool ok() const { return !error.has_value(); }
};

// copy_selection_to_clipboards under the context's time limit; "clipboard
// command timed out" when it runs out. Never throws an application error.
kelvo_base::Task<CopyResult> run_copy(std::string text, CopyContext context);

// The running copy and what the UI knew when it started it. Dropping it
// aborts the copy (and kills its programs).
struct ClipboardJob {
  bool source_copy = false;
  std::uint64_t generation = 0;
  std::string thread_id;
  kelvo_base::JoinHandle<CopyResult> task;

  ClipboardJob() = default;
  ClipboardJob(ClipboardJob&&) = default;
  ClipboardJob& operator=(ClipboardJob&& other) noexcept;
  ClipboardJob(const ClipboardJob&) = delete;
  ClipboardJob& operator=(const ClipboardJob&) = delete;
  ~ClipboardJob();
};

// Spawns run_copy on the calling task's runtime (or `executor` when given)
// into `slot`, unless a job is there already: then the text is dropped and
// the result is false.
bool start_copy(std::optional<ClipboardJob>& slot, std::string text, bool source_copy, std::uint64_t generation,
                std::string thread_id, CopyContext context = {});
bool start_copy(std::optional<ClipboardJob>& slot, const kelvo_base::Executor& executor, std::string text,
                bool source_copy, std::uint64_t generation, std::string thread_id, CopyContext context = {});

struct FinishedCopy {
  bool source_copy = false;
  std::uint64_t generation = 0;
  std::string thread_id;
  CopyResult result;
};

// When the job in `slot` has finished, takes it out and gives its outcome (a
// task that ended without a result gives "clipboard task failed: <why>");
// otherwise nothing, and the job stays. Never suspends for long: it only
// joins a finished task.
kelvo_base::Task<std::optional<FinishedCopy>> take_finished(std::optional<ClipboardJob>& slot);

// What the UI does with a finished copy.
struct CopyReport {
  // The UI now targets another thread: nothing at all is shown.
  bool discarded = false;
  // Success of a copy made in the current opening of source copy mode.
  bool close_source_copy = false;
  // Success: arm the copied indicator.
  bool arm_copied = false;
  // Failure in the current opening: clear its copying flag and show this.
  std::optional<std::string> source_copy_error;
  // For the recent status messages, unless discarded.
  std::string status;
};
CopyReport report_copy(const FinishedCopy& finished, std::string_view focused_thread_id, bool source_copy_open,
                       std::uint64_t current_generation);

// The "Copied to clipboard" indicator, shown for two seconds after a copy.
struct CopiedHelper {
  std::optional<Instant> copied_at;

  void arm(Instant now) { copied_at = now; }
  // Less than two whole seconds since the copy (a clock that went back
  // counts as none).
  bool visible(Instant now) const;
};

}  // namespace kelvo_tui::app::clipboard
