/*
 * Copies text in a background task and turns the outcome into what the UI shows. start_copy fills
 * the caller's slot with a job running run_copy, which puts a time limit around
 * copy_selection_to_clipboards; that function chooses between an escape sequence on the terminal
 * and piping into external programs. Failures travel up as exceptions until run_copy stores them
 * in a CopyResult, while an abort passes through. The caller then polls take_finished, which
 * empties the slot for the next copy, and gives the outcome to report_copy with the thread,
 * generation and source-copy state of that moment.
 */
#include "kelvo_tui/app/clipboard.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <system_error>
#include <utility>

#include "kelvo_base/async/time.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_tui::app::clipboard {
namespace {

// "exit status: 1", "signal: 9 (SIGKILL)": the wording users know from other
// tools' messages.
std::string describe_status(const kelvo_base::ExitStatus& status) {
  if (status.code) return "exit status: " + std::to_string(*status.code);
  if (status.signal) {
    // sigabbrev_np gives the name without its prefix, or null for a number it does not know: 9
    // gives "KILL", hence "signal: 9 (SIGKILL)".
    const char* name = sigabbrev_np(*status.signal);
    if (name != nullptr) return "signal: " + std::to_string(*status.signal) + " (SIG" + name + ")";
    return "signal: " + std::to_string(*status.signal);
  }
  return "unknown status";
}

}  // namespace

std::span<const ClipboardProgram> platform_programs() {
#if defined(__APPLE__)
  static const ClipboardProgram programs[] = {{"pbcopy", {}}};
#else
  static const ClipboardProgram programs[] = {
      {"wl-copy", {}},
      {"xclip", {"-selection", "clipboard"}},
      {"xsel", {"--clipboard", "--input"}},
  };
#endif
  return programs;
}

void FdWriter::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      // An interrupted call wrote nothing, so the same bytes are tried again; a short write
      // instead drops what went out and loops for the rest.
      if (errno == EINTR) continue;
      throw kelvo_base::Error(std::system_category().message(errno) + " (os error " + std::to_string(errno) + ")");
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::mutex& terminal_write_mutex() {
  // Built on first use, and the language makes that initialisation safe across threads; every
  // caller gets the same mutex.
  static std::mutex mutex;
  return mutex;
}

void write_terminal_clipboard(ByteWriter& writer, std::string_view text) {
  std::string sequence = "\x1b]52;c;";
  // The Base64 alphabet has neither ESC nor BEL, so no byte of the text can end the sequence
  // early: "hi" is sent as "aGk=".
  sequence += kelvo_base::base64_encode(text);
  sequence += '\x07';
  writer.write(sequence);
  writer.flush();
}

kelvo_base::Task<void> pipe_to_command(std::string program, std::vector<std::string> args, std::string text) {
  kelvo_base::ProcessOptions options;
  // Copied, not moved, because the error message at the end still needs the name.
  options.program = program;
  options.args = std::move(args);
  options.pipe_stdin = true;
  options.pipe_stdout = false;
  options.pipe_stderr = false;
  auto executor = co_await boost::asio::this_coro::executor;
  // Dropping the child (a failure, a time-out, an abort) kills its group.
  kelvo_base::ChildProcess child = kelvo_base::ChildProcess::spawn(executor, options);
  kelvo_base::PipeWriter input = child.take_stdin();
  auto writing = input.write_all(std::move(text));
  co_await std::move(writing);
  // Closing the pipe is what tells the program its input is complete; one that reads to end of
  // file would otherwise never exit, and the wait below would last until the time limit.
  input.close();
  auto waiting = child.wait();
  kelvo_base::ExitStatus status = co_await std::move(waiting);
  if (!status.success()) throw kelvo_base::Error(program + " exited with " + describe_status(status));
}

kelvo_base::Task<void> copy_selection_to_clipboards(std::string text, CopyContext context) {
  const bool in_tmux = context.env("TMUX").has_value();
  const bool voma = context.env("TERM_PROGRAM") == std::optional<std::string>("voma") ||
                    context.env("TERM") == std::optional<std::string>("xterm-voma");
  // isatty keeps the escape bytes out of redirected output. If any of the three conditions fails,
  // the copy goes through the programs below.
  if (voma && !in_tmux && ::isatty(context.terminal_fd) == 1) {
    // A write to a slow terminal blocks: keep it off the runtime's workers.
    auto writing = kelvo_base::spawn_blocking([fd = context.terminal_fd, text = std::move(text)] {
      // The lock is taken inside the blocking closure, so waiting for another writer does not hold
      // up a coroutine thread either.
      std::lock_guard lock(terminal_write_mutex());
      FdWriter writer(fd);
      write_terminal_clipboard(writer, text);
    });
    std::optional<kelvo_base::Error> failure;
    try {
      co_await std::move(writing);
    } catch (const kelvo_base::Error& error) {
      failure = error;
    }
    // This branch is final: a failed terminal write ends the copy without trying the clipboard
    // programs.
    if (failure) throw std::move(failure->context("sending text to the Voma clipboard"));
    co_return;
  }

  std::vector<std::string> errors;
  bool copied = false;
  for (const ClipboardProgram& entry : platform_programs()) {
    std::vector<std::string> args(entry.args.begin(), entry.args.end());
    // `text` is passed as a copy because the next program, or the tmux step, may still need it.
    auto piping = pipe_to_command(std::string(entry.program), std::move(args), text);
    try {
      co_await std::move(piping);
      copied = true;
    } catch (const kelvo_base::Error&) {
      // The next program may work; only the overall failure is reported.
    }
    if (copied) break;
  }
  if (!copied) errors.emplace_back("no clipboard command available");

  // This step runs whether or not a program above worked, and its failure alone makes the copy
  // fail. With no working program and tmux exiting with 1, the message is "no clipboard command
  // available; tmux exited with exit status: 1".
  if (in_tmux) {
    auto piping = pipe_to_command("tmux", {"load-buffer", "-"}, std::move(text));
    try {
      co_await std::move(piping);
    } catch (const kelvo_base::Error& error) {
      errors.emplace_back(error.what());
    }
  }
  if (!errors.empty()) throw kelvo_base::Error(kelvo_base::join(errors, "; "));
}

kelvo_base::Task<CopyResult> run_copy(std::string text, CopyContext context) {
  // Read before the next line moves `context` away.
  const auto limit = context.time_limit;
  auto copying = copy_selection_to_clipboards(std::move(text), std::move(context));
  auto bounded = kelvo_base::timeout(limit, std::move(copying));
  CopyResult result;
  try {
    co_await std::move(bounded);
  } catch (const kelvo_base::TimeoutError&) {
    result.error = "clipboard command timed out";
  } catch (const kelvo_base::TaskAborted&) {
    // An abort is passed on instead of being stored, so the task ends without a CopyResult.
    throw;
  } catch (const kelvo_base::Error& error) {
    result.error = error.what();
  }
  co_return result;
}

ClipboardJob& ClipboardJob::operator=(ClipboardJob&& other) noexcept {
  // Without this check, assigning a job to itself would abort its own copy. The job being replaced
  // is aborted first, since nobody could collect it afterwards.
  if (this != &other) {
    if (task.valid() && !task.is_finished()) task.abort();
    source_copy = other.source_copy;
    generation = other.generation;
    thread_id = std::move(other.thread_id);
    task = std::move(other.task);
  }
  return *this;
}

ClipboardJob::~ClipboardJob() {
  // This also runs for moved-from jobs, such as the local one in start_copy, so it relies on a
  // move leaving `task` invalid; otherwise the copy just started would be aborted.
  if (task.valid() && !task.is_finished()) task.abort();
}

bool start_copy(std::optional<ClipboardJob>& slot, const kelvo_base::Executor& executor, std::string text,
                bool source_copy, std::uint64_t generation, std::string thread_id, CopyContext context) {
  // The slot counts as taken until take_finished empties it, even when the task in it has already
  // ended.
  if (slot) return false;
  ClipboardJob job;
  job.source_copy = source_copy;
  job.generation = generation;
  job.thread_id = std::move(thread_id);
  job.task = kelvo_base::spawn(executor, run_copy(std::move(text), std::move(context)));
  slot.emplace(std::move(job));
  return true;
}

bool start_copy(std::optional<ClipboardJob>& slot, std::string text, bool source_copy, std::uint64_t generation,
                std::string thread_id, CopyContext context) {
  // Tested before the runtime lookup, so a refused copy returns false instead of throwing when
  // there is no runtime.
  if (slot) return false;
  kelvo_base::Runtime* runtime = kelvo_base::Runtime::current();
  if (runtime == nullptr) throw std::logic_error("clipboard::start_copy outside a runtime");
  return start_copy(slot, runtime->executor(), std::move(text), source_copy, generation, std::move(thread_id),
                    std::move(context));
}

kelvo_base::Task<std::optional<FinishedCopy>> take_finished(std::optional<ClipboardJob>& slot) {
  if (!slot || !slot->task.is_finished()) co_return std::nullopt;
  // The job leaves the slot before the join, so the slot is free again even if the join throws.
  ClipboardJob job = std::move(*slot);
  slot.reset();
  FinishedCopy finished;
  finished.source_copy = job.source_copy;
  finished.generation = job.generation;
  finished.thread_id = std::move(job.thread_id);
  std::optional<std::string> failure;
  try {
    auto joining = job.task.join();
    finished.result = co_await std::move(joining);
  } catch (const std::exception& error) {
    failure = std::string("clipboard task failed: ") + error.what();
  }
  if (failure) finished.result.error = std::move(failure);
  co_return finished;
}

CopyReport report_copy(const FinishedCopy& finished, std::string_view focused_thread_id, bool source_copy_open,
                       std::uint64_t current_generation) {
  CopyReport report;
  // Checked before success or failure, so a discarded report carries no status and no flags.
  if (finished.thread_id != focused_thread_id) {
    report.discarded = true;
    return report;
  }
  // A copy started in generation 3 and finished in generation 4 still reports success and arms the
  // indicator, but must not close the newer opening.
  const bool current_opening = finished.source_copy && finished.generation == current_generation && source_copy_open;
  if (finished.result.ok()) {
    report.close_source_copy = current_opening;
    report.arm_copied = true;
    report.status = std::string(kCopiedStatus);
    return report;
  }
  report.status = "Clipboard copy failed: " + *finished.result.error;
  if (current_opening) report.source_copy_error = report.status;
  return report;
}

bool CopiedHelper::visible(Instant now) const {
  if (!copied_at) return false;
  if (now <= *copied_at) return true;
  // The cast drops fractions: 1999 ms counts as 1 second and is visible, 2000 ms counts as 2 and
  // is not.
  return std::chrono::duration_cast<std::chrono::seconds>(now - *copied_at).count() < 2;
}

}  // namespace kelvo_tui::app::clipboard
