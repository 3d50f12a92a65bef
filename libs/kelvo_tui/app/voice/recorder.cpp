/*
 * Finds a recording program on PATH, runs it through a shell and collects what it writes.
 * Recorder::spawn starts two reader tasks that drain the child's output and error pipes while it
 * runs. finish_recording takes the Recorder over, stops the child with ever stronger signals, and
 * only then collects the readers' bytes. The status taken before the first signal separates a
 * recorder that failed by itself from one that was stopped.
 */
#include "kelvo_tui/app/voice/recorder.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <span>
#include <vector>

#include "kelvo_base/async/time.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_tui::app::voice {
namespace {

// The pipe and the flag are taken by value, so the coroutine owns them and can outlive the
// Recorder. `limit` may be null, as it is for standard error.
kelvo_base::Task<std::string> read_pipe(kelvo_base::PipeReader pipe, std::shared_ptr<std::atomic<bool>> limit,
                                        std::size_t cap) {
  std::string out;
  std::vector<char> buffer(65536);
  for (;;) {
    auto reading = pipe.read_some(std::span<char>(buffer));
    const std::size_t n = co_await std::move(reading);
    if (n == 0) break;
    // Past the cap the pipe is still drained, so the recorder never blocks.
    if (out.size() < cap) out.append(buffer.data(), std::min(n, cap - out.size()));
    // With a cap of 100 and 90 bytes held, a read of 30 keeps 10 and sets the flag; landing on
    // exactly 100 sets it too.
    if (out.size() >= cap && limit) limit->store(true);
  }
  co_return out;
}

// A reader's bytes, or nothing when it does not finish within `wait` (it is
// left running on its own then).
kelvo_base::Task<std::string> read_pipe_task(kelvo_base::JoinHandle<std::string>& task,
                                             std::chrono::milliseconds wait) {
  // A handle without a task gives the same empty string as a timeout, so the caller cannot tell
  // the two apart.
  if (!task.valid()) co_return std::string();
  try {
    auto joining = kelvo_base::timeout(wait, task.join());
    co_return co_await std::move(joining);
  } catch (const kelvo_base::TimeoutError&) {
    co_return std::string();
  }
}

// INT or TERM to the recorder; a failure counts only while it still runs.
void send_recorder_signal(kelvo_base::ChildProcess& child, int signal) {
  try {
    child.signal(signal);
  } catch (const kelvo_base::Error&) {
    if (child.try_wait()) return;
    throw;
  }
}

// Only the timeout turns into false; other errors from the wait reach the caller.
kelvo_base::Task<bool> exited_within(kelvo_base::ChildProcess& child, std::chrono::milliseconds wait) {
  try {
    auto waiting = kelvo_base::timeout(wait, child.wait());
    co_await std::move(waiting);
    co_return true;
  } catch (const kelvo_base::TimeoutError&) {
    co_return false;
  }
}

// The bytes come from an outside program, so invalid UTF-8 is replaced instead of failing the
// message.
std::string stderr_message(const std::string& bytes) {
  return std::string(kelvo_base::trim(kelvo_base::from_utf8_lossy(bytes)));
}

}  // namespace

std::optional<std::string> find_recorder(std::string_view name, const kelvo_config::EnvLookup& env) {
  const std::optional<std::string> path = env("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = *path;
  for (;;) {
    const std::size_t colon = rest.find(':');
    // At the last entry `colon` is npos and substr takes all that is left, so that entry is still
    // tried before the loop ends.
    const std::string_view folder = rest.substr(0, colon);
    // An empty entry is the current folder.
    const std::filesystem::path candidate = std::filesystem::path(folder.empty() ? "." : std::string(folder)) / name;
    struct stat st{};
    // stat follows links, so a link to a regular file counts, while a folder of that name does
    // not.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return std::string(name);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::optional<std::string> auto_record_command(const kelvo_config::EnvLookup& env) {
  if (find_recorder("rec", env)) return "rec -q -t wav -";
  // Without a file name arecord writes to standard output, as the final "-" makes rec do.
  if (find_recorder("arecord", env)) return "arecord -q -f S16_LE -r 16000 -c 1 -t wav -";
  return std::nullopt;
}

std::string exit_status_text(const kelvo_base::ExitStatus& status) {
  if (status.code) return "exit status: " + std::to_string(*status.code);
  if (status.signal) return "signal: " + std::to_string(*status.signal);
  return "unknown status";
}

Recorder Recorder::spawn(const kelvo_base::Executor& executor, std::string_view command,
                         const kelvo_config::EnvLookup& env) {
  std::optional<std::string> shell = env("SHELL");
  if (!shell || !kelvo_base::is_valid_utf8(*shell)) shell = "/bin/sh";
  kelvo_base::ProcessOptions options;
  options.program = *shell;
  // exec puts the command in the shell's place, so the signals sent later reach the recorder
  // itself, not a shell waiting for it.
  options.args = {"-lc", "exec " + std::string(command)};
  options.pipe_stdin = true;
  Recorder recorder(kelvo_base::ChildProcess::spawn(executor, options));
  recorder.stdin_ = recorder.child_.take_stdin();
  kelvo_base::PipeReader out = recorder.child_.take_stdout();
  if (!out.is_open()) throw kelvo_base::Error("recording command stdout unavailable");
  kelvo_base::PipeReader err = recorder.child_.take_stderr();
  if (!err.is_open()) throw kelvo_base::Error("recording command stderr unavailable");
  // The flag is shared, not a plain member, so the reader's copy stays good when the Recorder is
  // moved.
  recorder.stdout_task_ = kelvo_base::spawn(executor, read_pipe(std::move(out), recorder.limit_, kMaxRecordingBytes));
  // A chatty recorder's standard error is kept to its first MiB.
  recorder.stderr_task_ = kelvo_base::spawn(executor, read_pipe(std::move(err), nullptr, std::size_t{1} << 20));
  return recorder;
}

std::optional<kelvo_base::ExitStatus> Recorder::exit_status() {
  try {
    return child_.try_wait();
  } catch (const std::exception&) {
    // the status cannot be read: still unknown
    return std::nullopt;
  }
}

kelvo_base::Task<std::string> finish_recording(Recorder recorder, RecorderTimings timings) {
  // This must come before the first signal: afterwards a failing status could be the result of the
  // stop itself.
  const std::optional<kelvo_base::ExitStatus> early = recorder.exit_status();
  const bool exited_with_failure = early && !early->success();
  recorder.stdin_.close();
  kelvo_base::ChildProcess& child = recorder.child_;
  // Sent even if the recorder has already exited; send_recorder_signal ignores the failure in that
  // case.
  send_recorder_signal(child, SIGINT);
  auto interrupted = exited_within(child, timings.after_interrupt);
  if (!co_await std::move(interrupted)) {
    send_recorder_signal(child, SIGTERM);
    auto terminated = exited_within(child, timings.after_terminate);
    if (!co_await std::move(terminated)) {
      // Reached after 3000 + 1000 ms by default. SIGKILL cannot be caught, so the wait after it
      // has no time limit.
      child.kill_group();
      auto killed = child.wait();
      co_await std::move(killed);
    }
  }
  const std::optional<kelvo_base::ExitStatus> status = child.try_wait();
  // The readers end when the pipes close, which is why they are joined after the exit. The time
  // limit covers a pipe that some other process still holds open.
  auto reading_out = read_pipe_task(recorder.stdout_task_, timings.reader);
  const std::string out = co_await std::move(reading_out);
  auto reading_err = read_pipe_task(recorder.stderr_task_, timings.reader);
  const std::string err = co_await std::move(reading_err);

  // A failure before the stop wins over any bytes recorded: they are dropped and the error is
  // thrown.
  if (exited_with_failure) {
    if (err.empty()) throw kelvo_base::Error("recording command exited with " + exit_status_text(*early));
    throw kelvo_base::Error(stderr_message(err));
  }
  // Recorded bytes count more than the status, as a recorder stopped by a signal may report
  // failure. With no bytes, a successful or silent exit gives an empty string.
  if (!out.empty() || (status && status->success()) || err.empty()) co_return out;
  throw kelvo_base::Error(stderr_message(err));
}

}  // namespace kelvo_tui::app::voice
