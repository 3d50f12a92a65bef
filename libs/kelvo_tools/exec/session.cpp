#include "kelvo_tools/exec/session.hpp"

#include <signal.h>

#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "kelvo_base/async.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_config/credential_env.hpp"
#include "kelvo_tools/command_shell.hpp"

namespace kelvo_tools {

using kelvo_base::Json;
using kelvo_base::Task;

namespace {

class SteadyExecClock final : public ExecClock {
 public:
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
  Task<bool> sleep_until(std::chrono::steady_clock::time_point when) const override {
    return kelvo_base::sleep_until_or_cancelled(when);
  }
};

// Far enough for any wait a model asks for, near enough that adding it to
// the clock cannot overflow.
constexpr std::uint64_t kLongestWaitMs = 100ull * 365 * 24 * 3600 * 1000;

std::chrono::steady_clock::time_point after(std::chrono::steady_clock::time_point from, std::uint64_t ms) {
  return from + std::chrono::milliseconds(std::min(ms, kLongestWaitMs));
}

}  // namespace

std::shared_ptr<const ExecClock> steady_exec_clock() {
  static const auto clock = std::make_shared<const SteadyExecClock>();
  return clock;
}

ExecSession::ExecSession(std::string thread_id, std::string command, std::string cwd, std::string shell,
                         std::optional<std::uint64_t> effective_timeout_ms, bool tty,
                         std::shared_ptr<const ExecClock> clock)
    : thread_id_(std::move(thread_id)),
      command_(std::move(command)),
      cwd_(std::move(cwd)),
      shell_(std::move(shell)),
      effective_timeout_ms_(effective_timeout_ms),
      tty_(tty),
      clock_(std::move(clock)),
      started_at_(clock_->now()) {}

std::optional<ExecExit> ExecSession::exit() const {
  std::lock_guard lock(mutex_);
  return exit_;
}

void ExecSession::attach(kelvo_base::PipeWriter stdin_pipe, int pid, std::vector<std::uint64_t> output_pipes,
                         std::uint64_t started_ticks) {
  stdin_ = std::move(stdin_pipe);
  std::lock_guard lock(mutex_);
  pid_ = pid;
  output_pipes_ = std::move(output_pipes);
  started_ticks_ = started_ticks;
}

void HeldOutput::end() const noexcept {
  if (!inodes.empty()) kelvo_base::end_pipe_holders(inodes, since);
}

void ExecSession::kill() noexcept {
  HeldOutput held;
  kill(held);
  held.end();
}

void ExecSession::kill(HeldOutput& held) noexcept {
  {
    std::lock_guard lock(mutex_);
    if (pid_ > 0 && !exit_) ::kill(-pid_, SIGKILL);
  }
  note_output(held);
}

bool ExecSession::output_open() const {
  std::lock_guard lock(mutex_);
  return open_streams_ > 0;
}

void ExecSession::note_output(HeldOutput& held) const noexcept {
  // Looked for only while a stream is open: once both have closed nobody
  // holds them, and their inodes may name other pipes by then.
  if (!output_open() || output_pipes_.empty()) return;
  try {
    held.inodes.insert(held.inodes.end(), output_pipes_.begin(), output_pipes_.end());
    held.since = std::min(held.since, started_ticks_);
  } catch (...) {
    // Out of memory: the group's own kill has been sent.
  }
}

void ExecSession::end_output_holders() noexcept {
  HeldOutput held;
  note_output(held);
  held.end();
}

void ExecSession::append_output(std::string_view text) {
  std::lock_guard lock(mutex_);
  output_.append(text);
  if (output_.size() > kSessionOutputLimit) {
    std::size_t cut = output_.size() - kSessionOutputLimit;
    while (cut < output_.size() && !kelvo_base::is_char_boundary(output_, cut)) ++cut;
    output_.erase(0, cut);
    read_offset_ = read_offset_ > cut ? read_offset_ - cut : 0;
    read_offset_ = std::min(read_offset_, output_.size());
  }
}

void ExecSession::mark_reaped() noexcept {
  std::lock_guard lock(mutex_);
  pid_ = -1;
}

void ExecSession::stream_closed() {
  {
    std::lock_guard lock(mutex_);
    --open_streams_;
  }
  streams_notify_.notify_waiters();
}

Task<void> ExecSession::drain_streams(std::chrono::milliseconds bound) {
  auto deadline = clock_->now() + bound;
  for (;;) {
    // Whichever loses ends quietly: a wait that loses is the usual case.
    kelvo_base::QuietWait woken(streams_notify_.notified_or_cancelled());
    {
      std::lock_guard lock(mutex_);
      if (open_streams_ <= 0) co_return;
    }
    if (clock_->now() >= deadline) co_return;
    kelvo_base::QuietWait limit(clock_->sleep_until(deadline));
    (void)co_await kelvo_base::select(std::move(woken), std::move(limit));
  }
}

Task<void> ExecSession::conclude(ExecExit exit) {
  // The exit must not be seen before the output the command wrote: a
  // snapshot that sees it forgets the session, and later output with it.
  co_await drain_streams(kDrainBound);
  record_exit(exit);
}

void ExecSession::record_exit(ExecExit exit) {
  {
    std::lock_guard lock(mutex_);
    exit_ = exit;
  }
  exit_notify.notify_waiters();
}

Task<void> ExecSession::write_stdin(std::string chars) {
  auto guard = co_await stdin_mutex_.lock();
  if (!stdin_.is_open()) co_return;
  // A command that never reads would otherwise hold the call (and the tool
  // lock) for ever once the pipe is full.
  bool timed_out = false;
  try {
    auto write = stdin_.write_all(std::move(chars));
    co_await kelvo_base::timeout(std::chrono::seconds(30), std::move(write));
  } catch (const kelvo_base::TimeoutError&) {
    timed_out = true;
  }
  if (timed_out) throw kelvo_base::Error("timed out writing to the command's standard input");
}

ExecSnapshot ExecSession::snapshot(std::uint64_t id, std::optional<std::uint64_t> token_limit) {
  std::optional<ExecExit> exit;
  std::string fresh;
  {
    std::lock_guard lock(mutex_);
    exit = exit_;
    std::size_t start = std::min(read_offset_, output_.size());
    fresh = output_.substr(start);
    read_offset_ = output_.size();
  }
  std::string status = !exit ? "running" : exit->timed_out ? "timed_out" : exit->exit_code == 0 ? "completed" : "failed";
  bool is_error = status == "timed_out" || status == "failed";
  std::string text;
  if (!fresh.empty()) {
    text = truncate_output(fresh, token_limit, kDefaultOutputTokens);
  } else if (exit) {
    text = "(no output)";
  }
  auto duration = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - started_at_).count());
  std::optional<std::int32_t> code;
  if (exit) code = exit->exit_code;
  ExecSnapshot snap;
  snap.text = format_exec_output(code, status, duration, id, text);
  snap.data = Json{{"command", command_},
                   {"cwd", cwd_},
                   {"shell", shell_},
                   {"session_id", id},
                   {"aggregated_output", text},
                   {"exit_code", exit ? Json(exit->exit_code) : Json()},
                   {"duration_ms", duration},
                   {"effective_timeout_ms", effective_timeout_ms_ ? Json(*effective_timeout_ms_) : Json()},
                   {"status", status},
                   {"timed_out", exit ? exit->timed_out : false},
                   {"tty", tty_}};
  snap.is_error = is_error;
  return snap;
}

ExecSessionManager::~ExecSessionManager() { kill_all(); }

void ExecSessionManager::insert(std::uint64_t id, std::shared_ptr<ExecSession> session) {
  std::lock_guard lock(mutex_);
  sessions_[id] = std::move(session);
}

std::shared_ptr<ExecSession> ExecSessionManager::find(std::uint64_t id, std::string_view thread_id) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end() || it->second->thread_id() != thread_id) return nullptr;
  return it->second;
}

void ExecSessionManager::remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  // A command that exited leaving background work holding its output: that
  // work still goes with the thread or the program.
  if (it->second->output_open()) held_open_.push_back(it->second);
  sessions_.erase(it);
  std::erase_if(held_open_, [](const auto& weak) { return weak.expired(); });
}

void ExecSessionManager::kill_thread_sessions(std::string_view thread_id) {
  std::vector<std::shared_ptr<ExecSession>> doomed;
  {
    std::lock_guard lock(mutex_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (it->second->thread_id() == thread_id) {
        doomed.push_back(std::move(it->second));
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = held_open_.begin(); it != held_open_.end();) {
      auto session = it->lock();
      if (session && session->thread_id() != thread_id) {
        ++it;
        continue;
      }
      if (session) doomed.push_back(std::move(session));
      it = held_open_.erase(it);
    }
  }
  // Outside the lock: finding the holders reads /proc, once for them all.
  HeldOutput held;
  for (const auto& session : doomed) session->kill(held);
  held.end();
}

void ExecSessionManager::kill_all() {
  std::vector<std::shared_ptr<ExecSession>> doomed;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, session] : sessions_) doomed.push_back(std::move(session));
    sessions_.clear();
    for (const auto& weak : held_open_) {
      if (auto session = weak.lock()) doomed.push_back(std::move(session));
    }
    held_open_.clear();
  }
  HeldOutput held;
  for (const auto& session : doomed) session->kill(held);
  held.end();
}

// The detached tasks of one session: two readers and the waiter.
struct SessionTasks {
  static Task<void> read(kelvo_base::PipeReader pipe, std::shared_ptr<ExecSession> session) {
    // Every way out of the loop, cancellation included, counts as the end.
    struct Closed {
      ExecSession& session;
      ~Closed() { session.stream_closed(); }
    } closed{*session};
    std::vector<char> buffer(65536);
    for (;;) {
      std::size_t n = 0;
      try {
        n = co_await pipe.read_some(buffer);
      } catch (const kelvo_base::Error&) {
        n = 0;
      }
      if (n == 0) co_return;
      // Each chunk is decoded on its own: a character split across two reads
      // shows as replacement characters rather than stalling the output.
      session->append_output(kelvo_base::from_utf8_lossy(std::string_view(buffer.data(), n)));
    }
  }

  static Task<void> wait(kelvo_base::ChildProcess child, std::shared_ptr<ExecSession> session,
                         std::optional<std::uint64_t> timeout_ms) {
    ExecExit exit;
    std::optional<kelvo_base::ExitStatus> status;
    bool timed_out = false;
    if (timeout_ms) {
      auto ended = child.wait();
      kelvo_base::QuietWait limit(session->clock().sleep_until(after(session->clock().now(), *timeout_ms)));
      auto first = co_await kelvo_base::select(std::move(ended), std::move(limit));
      if (first.index() == 0) {
        status = std::get<0>(first);
      } else if (auto done = child.try_wait()) {
        status = *done;
      } else {
        child.kill_group();
        session->end_output_holders();
        (void)co_await child.wait();
        timed_out = true;
      }
    } else {
      status = co_await child.wait();
    }
    if (timed_out) {
      exit = ExecExit{-1, true};
    } else if (status->code) {
      // A command that ended normally may leave background work running on
      // purpose; its group is left alone.
      exit = ExecExit{*status->code, false};
      child.keep_group_on_drop();
    } else {
      exit = ExecExit{1, false};
      child.kill_group();
      session->end_output_holders();
    }
    session->mark_reaped();
    co_await session->conclude(exit);
  }
};

Task<SpawnedSession> spawn_exec_session(std::shared_ptr<ExecSessionManager> store, ExecSessionSpec spec) {
  std::uint64_t id = store->next_id();
  kelvo_base::ProcessOptions options;
  options.program = spec.shell;
  options.args = command_shell::command_args_for_shell(spec.shell, spec.command, spec.login);
  options.cwd = spec.workdir;
  options.pipe_stdin = true;
  // As the shell tool's: this process's environment less the credential
  // variables, said here rather than left to a default.
  options.inherit_env = false;
  options.env = kelvo_config::credential_env::command_environment();
  auto executor = co_await boost::asio::this_coro::executor;
  const std::uint64_t started_ticks = kelvo_base::process_clock_ticks();
  kelvo_base::ChildProcess child = kelvo_base::ChildProcess::spawn(executor, options);
  auto session = std::make_shared<ExecSession>(spec.thread_id, spec.command, spec.cwd_text, spec.shell,
                                               spec.effective_timeout_ms, spec.tty, store->clock());
  kelvo_base::PipeReader out = child.take_stdout();
  kelvo_base::PipeReader err = child.take_stderr();
  std::vector<std::uint64_t> output_pipes;
  for (const kelvo_base::PipeReader* pipe : {&out, &err}) {
    if (const std::uint64_t inode = pipe->pipe_inode()) output_pipes.push_back(inode);
  }
  session->attach(child.take_stdin(), child.pid(), std::move(output_pipes), started_ticks);
  kelvo_base::spawn(executor, SessionTasks::read(std::move(out), session));
  kelvo_base::spawn(executor, SessionTasks::read(std::move(err), session));
  kelvo_base::spawn(executor, SessionTasks::wait(std::move(child), session, spec.effective_timeout_ms));
  store->insert(id, session);
  co_return SpawnedSession{id, session};
}

Task<ExecSnapshot> settle_and_snapshot(std::optional<std::uint64_t> yield_ms, std::optional<std::uint64_t> token_limit,
                                       std::shared_ptr<ExecSessionManager> store, std::shared_ptr<ExecSession> session,
                                       std::uint64_t id) {
  // The exit is recorded only once the output is drained, so waking on it
  // loses nothing; a command still running is looked at after the yield
  // time (and the grace) as it always was.
  const ExecClock& clock = session->clock();
  auto deadline = after(clock.now(), yield_ms.value_or(kDefaultYieldMs)) + kExitGrace;
  for (;;) {
    kelvo_base::QuietWait woken(session->exit_notify.notified_or_cancelled());
    if (session->exit() || clock.now() >= deadline) break;
    kelvo_base::QuietWait limit(clock.sleep_until(deadline));
    (void)co_await kelvo_base::select(std::move(woken), std::move(limit));
  }
  bool ended = session->exit().has_value();
  ExecSnapshot snap = session->snapshot(id, token_limit);
  if (ended) store->remove(id);
  co_return snap;
}

std::string truncate_output(std::string_view text, std::optional<std::uint64_t> token_limit,
                            std::uint64_t default_limit) {
  std::uint64_t limit = token_limit.value_or(default_limit);
  std::uint64_t budget = 0;
  bool overflow = __builtin_mul_overflow(limit, std::uint64_t{4}, &budget);
  if (!overflow && text.size() > budget) {
    std::size_t start = text.size() - budget;
    while (start < text.size() && !kelvo_base::is_char_boundary(text, start)) ++start;
    return "[" + std::to_string(start) + " bytes omitted]\n" + std::string(kelvo_base::trim_end(text.substr(start)));
  }
  return std::string(kelvo_base::trim_end(text));
}

std::string format_exec_output(std::optional<std::int32_t> exit_code, std::string_view status,
                               std::uint64_t duration_ms, std::optional<std::uint64_t> session_id,
                               std::string_view output) {
  char seconds[64];
  std::snprintf(seconds, sizeof seconds, "%.3f", static_cast<double>(duration_ms) / 1000.0);
  std::string out = "Exit code: " + (exit_code ? std::to_string(*exit_code) : std::string("still running")) +
                    "\nStatus: " + std::string(status) + "\nWall time: " + seconds + " seconds";
  if (status == "running" && session_id) out += "\nSession id: " + std::to_string(*session_id);
  out += "\nOutput:\n";
  out.append(output);
  return out;
}

std::optional<std::uint64_t> deadline_timeout_cap_ms(std::optional<std::uint64_t> deadline_seconds) {
  if (!deadline_seconds) return std::nullopt;
  std::uint64_t ms = kelvo_base::saturating_mul(*deadline_seconds, std::uint64_t{1000});
  ms = kelvo_base::saturating_sub(ms, std::uint64_t{30000});
  return std::max<std::uint64_t>(ms, 1000);
}

}  // namespace kelvo_tools
