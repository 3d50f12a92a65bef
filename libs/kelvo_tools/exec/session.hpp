// Command sessions: a command started by exec_command or unified_exec keeps
// running in the background under a numeric id, with its output captured,
// so that later calls can write to its standard input and collect what it
// printed since the previous call.
//
// A session belongs to the thread that started it: another thread naming its
// id does not find it. Sessions are killed (whole process group) when the
// store is destroyed or their thread's sessions are killed; so is whatever
// the command left holding its output, in its group or out of it, even once
// the command itself has ended and its session was forgotten.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_base/async/mutex.hpp"
#include "kelvo_base/async/notify.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/process.hpp"

namespace kelvo_tools {

inline constexpr std::size_t kSessionOutputLimit = 1048576;
inline constexpr std::uint64_t kDefaultOutputTokens = 6000;
inline constexpr std::uint64_t kDefaultYieldMs = 1000;
// How long past the yield time a call still waits for an exit that is just
// being recorded.
inline constexpr std::chrono::milliseconds kExitGrace{250};
// How long an ended command's output streams may stay open (held by a
// background job) before its exit is recorded anyway.
inline constexpr std::chrono::milliseconds kDrainBound{1000};

// The time source of command sessions (the settle wait, the drain bound, the
// time-out and the reported wall time), so that tests can move time by hand.
class ExecClock {
 public:
  virtual ~ExecClock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  // True once `when` came, false when the wait was cancelled (its usual end:
  // the command or its output came first), throwing nothing.
  virtual kelvo_base::Task<bool> sleep_until(std::chrono::steady_clock::time_point when) const = 0;
};
std::shared_ptr<const ExecClock> steady_exec_clock();

struct ExecExit {
  std::int32_t exit_code = 0;
  bool timed_out = false;
};

// Output pipes of sessions being killed, gathered so that one look through
// /proc finds the processes still holding any of them.
struct HeldOutput {
  std::vector<std::uint64_t> inodes;
  std::uint64_t since = UINT64_MAX;  // clock ticks: the earliest start among them
  // SIGKILL to every process started since `since` that holds one of them.
  void end() const noexcept;
};

// What every command call answers: the text for the model, the data object
// and whether the call counts as failed.
struct ExecSnapshot {
  std::string text;
  kelvo_base::Json data;
  bool is_error = false;
};

class ExecSession {
 public:
  ExecSession(std::string thread_id, std::string command, std::string cwd, std::string shell,
              std::optional<std::uint64_t> effective_timeout_ms, bool tty,
              std::shared_ptr<const ExecClock> clock = steady_exec_clock());

  // Takes the output produced since the previous snapshot.
  ExecSnapshot snapshot(std::uint64_t id, std::optional<std::uint64_t> token_limit);
  std::optional<ExecExit> exit() const;
  // SIGKILL to the session's process group while it runs, and to every
  // process still holding its output.
  void kill() noexcept;
  // kill() with the search for the holders left to `held`, for many sessions
  // at once.
  void kill(HeldOutput& held) noexcept;
  // SIGKILL to the processes other than the command itself that still hold
  // its output (background work in a session of their own included).
  void end_output_holders() noexcept;
  // Whether one of the command's output streams is still open.
  bool output_open() const;
  // Writes every byte to the command's standard input. Throws the OS error.
  kelvo_base::Task<void> write_stdin(std::string chars);

  const std::string& thread_id() const noexcept { return thread_id_; }
  const ExecClock& clock() const noexcept { return *clock_; }
  // Gives the session its child's stdin and process id, once, at the start,
  // with the inodes of its output pipes and the clock ticks (since boot)
  // just before it started, by which their holders are found again.
  void attach(kelvo_base::PipeWriter stdin_pipe, int pid, std::vector<std::uint64_t> output_pipes = {},
              std::uint64_t started_ticks = 0);

 private:
  friend struct SessionTasks;
  friend struct ExecSessionTestPeer;  // feeds a session without a process
  void append_output(std::string_view text);
  // The command's process has been reaped: its pid may be reused, so kill()
  // leaves it alone from now on.
  void mark_reaped() noexcept;
  // Adds the output pipes to `held` while one of them is open.
  void note_output(HeldOutput& held) const noexcept;
  // One of the two output streams reached its end (or failed).
  void stream_closed();
  // Waits until both output streams have ended or `bound` has passed (a
  // background job may keep them open). Output written before the command
  // exited is then appended before the exit is recorded.
  kelvo_base::Task<void> drain_streams(std::chrono::milliseconds bound);
  void record_exit(ExecExit exit);
  // The command's process has ended with `exit`: drains its streams (at most
  // kDrainBound), then records the exit.
  kelvo_base::Task<void> conclude(ExecExit exit);

  const std::string thread_id_;
  const std::string command_;
  const std::string cwd_;
  const std::string shell_;
  const std::optional<std::uint64_t> effective_timeout_ms_;
  const bool tty_;
  const std::shared_ptr<const ExecClock> clock_;
  const std::chrono::steady_clock::time_point started_at_;

  kelvo_base::AsyncMutex stdin_mutex_;
  kelvo_base::PipeWriter stdin_;
  mutable std::mutex mutex_;  // output_, read_offset_, exit_, pid_, open_streams_
  std::string output_;
  std::size_t read_offset_ = 0;
  std::optional<ExecExit> exit_;
  int pid_ = -1;
  int open_streams_ = 2;
  std::vector<std::uint64_t> output_pipes_;
  std::uint64_t started_ticks_ = 0;
  kelvo_base::Notify streams_notify_;

 public:
  kelvo_base::Notify exit_notify;
};

class ExecSessionManager {
 public:
  explicit ExecSessionManager(std::shared_ptr<const ExecClock> clock = steady_exec_clock())
      : clock_(std::move(clock)) {}
  ExecSessionManager(const ExecSessionManager&) = delete;
  ExecSessionManager& operator=(const ExecSessionManager&) = delete;
  // Kills every session still running.
  ~ExecSessionManager();

  // Ids start at 1 and are never reused; a failed start uses one up.
  std::uint64_t next_id() noexcept { return next_id_.fetch_add(1) + 1; }
  void insert(std::uint64_t id, std::shared_ptr<ExecSession> session);
  // The session when it exists and belongs to `thread_id`.
  std::shared_ptr<ExecSession> find(std::uint64_t id, std::string_view thread_id) const;
  // Forgets the session; one whose output is still held open (by what its
  // command left running) is still ended by the kills below.
  void remove(std::uint64_t id);
  // Kills and forgets the sessions of one thread (the thread is unloaded).
  void kill_thread_sessions(std::string_view thread_id);
  void kill_all();
  // The clock the sessions started in this store run on.
  const std::shared_ptr<const ExecClock>& clock() const noexcept { return clock_; }

 private:
  const std::shared_ptr<const ExecClock> clock_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<ExecSession>> sessions_;
  // Forgotten sessions whose output was still open when they were removed.
  std::vector<std::weak_ptr<ExecSession>> held_open_;
  std::atomic<std::uint64_t> next_id_{0};
};

struct SpawnedSession {
  std::uint64_t id = 0;
  std::shared_ptr<ExecSession> session;
};

struct ExecSessionSpec {
  std::string thread_id;
  std::string shell;
  std::string command;
  bool login = true;
  bool tty = false;
  std::filesystem::path workdir;
  std::string cwd_text;
  std::optional<std::uint64_t> effective_timeout_ms;
};

// Starts the command in a new process group with piped stdin, stdout and
// stderr, two output readers and a waiter that applies the time-out, and
// stores the session. Throws the start error.
kelvo_base::Task<SpawnedSession> spawn_exec_session(std::shared_ptr<ExecSessionManager> store, ExecSessionSpec spec);

// Waits until the session's exit is recorded (its process ended and its
// output drained) or the yield time (1000 ms when none) plus kExitGrace has
// passed, whichever comes first; then takes the snapshot and forgets the
// session once it has ended. A short command thus answers as soon as it ends.
kelvo_base::Task<ExecSnapshot> settle_and_snapshot(std::optional<std::uint64_t> yield_ms,
                                                   std::optional<std::uint64_t> token_limit,
                                                   std::shared_ptr<ExecSessionManager> store,
                                                   std::shared_ptr<ExecSession> session, std::uint64_t id);

// The text's last 4 bytes per token (moved to a character boundary) after
// "[N bytes omitted]\n", trailing white space removed.
std::string truncate_output(std::string_view text, std::optional<std::uint64_t> token_limit,
                            std::uint64_t default_limit);

std::string format_exec_output(std::optional<std::int32_t> exit_code, std::string_view status,
                               std::uint64_t duration_ms, std::optional<std::uint64_t> session_id,
                               std::string_view output);

// The command time-out a turn deadline allows: S s - 30 s, at least 1 s.
std::optional<std::uint64_t> deadline_timeout_cap_ms(std::optional<std::uint64_t> deadline_seconds);

}  // namespace kelvo_tools
