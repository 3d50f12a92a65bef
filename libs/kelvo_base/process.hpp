// Child processes: the one way this system starts programs (tool commands,
// hooks, helpers).
//
//   ProcessOptions options{.program = "sh", .args = {"-c", "echo hi"}};
//   ProcessOutput out = co_await run_process(options, std::chrono::seconds(5));
//   // out.stdout_bytes == "hi\n", out.status.code == 0
//
// Or, for a long-lived child whose pipes other tasks read:
//
//   auto ex = co_await boost::asio::this_coro::executor;
//   ChildProcess child = ChildProcess::spawn(ex, options);
//   PipeReader out = child.take_stdout();       // read from any one task
//   ExitStatus status = co_await child.wait();  // reaps
//
// Guarantees:
// - vfork and exec (no copy of a large parent), PATH lookup when the
//   program has no "/".
// - A child dies with this process (a parent-death signal, set before its
//   exec), unless die_with_parent is off: what it left running on purpose
//   in its group (a daemon) is not touched.
// - Every child leads a new session and process group (setsid), so that it
//   and whatever it starts can be killed together with kill_group().
// - A child never sees this process's standard input: its stdin is a pipe
//   or /dev/null. Stdout and stderr are pipes or /dev/null.
// - A child gets descriptors 0 to 2 only: this helper's pipes are
//   close-on-exec, and whatever else is open in this process (sockets,
//   descriptors of other libraries) is closed in the child before it starts.
// - Dropping an unreaped ChildProcess kills its group with SIGKILL and reaps
//   it (in the background if it does not die at once): no zombie is left.
//   A reaped child's group is killed on drop too, unless keep_group_on_drop()
//   was called (for commands whose background children may outlive them).
// - Waiting never blocks a runtime thread: exits are watched through a
//   pidfd, pipes are read through Asio.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_base/async/task.hpp"

namespace kelvo_base {

enum class OutputStream : std::uint8_t { Stdout, Stderr };

struct ProcessOptions {
  std::string program;            // searched on PATH when it holds no "/"
  std::vector<std::string> args;  // after argv[0], which is `program`
  std::optional<std::filesystem::path> cwd;
  bool inherit_env = true;
  // Set on top of the inherited environment (or alone without it).
  std::vector<std::pair<std::string, std::string>> env;
  bool pipe_stdin = false;  // else /dev/null
  bool pipe_stdout = true;  // else /dev/null
  bool pipe_stderr = true;  // else /dev/null
  // run_process keeps at most the last this-many bytes of each output, so a
  // command that prints without end cannot exhaust memory.
  std::size_t max_output_bytes = static_cast<std::size_t>(-1);
  // run_process hands every piece it reads from stdout or stderr here as it
  // arrives, before keeping it; for a live view of a command that is still
  // running. The two pipes are read by tasks of their own, which may be on
  // different threads, so pieces of the two come in no fixed order: it must
  // be safe for that and must not block.
  std::function<void(OutputStream, std::string_view)> on_output;
  // Once the child has exited, how long run_process still waits for its
  // pipes to close. A process the child left running (a command's `cmd &`)
  // may hold them for good; past this wait the run ends with what was read
  // and output_left_open set. None waits for them up to the time limit.
  std::optional<std::chrono::steady_clock::duration> output_wait_after_exit;
  // The child (the leader of its group) is killed when this process dies,
  // also by SIGKILL, which leaves no chance to stop it in order. Off for a
  // child that has a guard of its own that stops it more gently.
  bool die_with_parent = true;
};

struct ExitStatus {
  std::optional<int> code;    // the exit code of a normal exit
  std::optional<int> signal;  // the signal that ended it
  bool success() const noexcept { return code == 0; }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// The read end of a child's output pipe. One task reads at a time.
class PipeReader {
 public:
  PipeReader();
  PipeReader(PipeReader&&) noexcept;
  PipeReader& operator=(PipeReader&&) noexcept;
  ~PipeReader();
  bool is_open() const noexcept;
  // The pipe's inode, as /proc names it ("pipe:[N]"); 0 when closed.
  std::uint64_t pipe_inode() const noexcept;

  // Up to buffer.size() bytes; 0 at end of stream. Throws Error on a read
  // failure. Cancellable.
  Task<std::size_t> read_some(std::span<char> buffer);
  // Everything until end of stream. Cancellable.
  Task<std::string> read_to_end();

 private:
  friend class ChildProcess;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The write end of a child's stdin pipe.
class PipeWriter {
 public:
  PipeWriter();
  PipeWriter(PipeWriter&&) noexcept;
  PipeWriter& operator=(PipeWriter&&) noexcept;
  ~PipeWriter();
  bool is_open() const noexcept;

  // Writes every byte. Throws Error with the OS message (for example a
  // broken pipe once the child has exited; SIGPIPE is never raised).
  Task<void> write_all(std::string data);
  void close() noexcept;

 private:
  friend class ChildProcess;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class ChildProcess {
 public:
  // Starts the child with its pipes bound to `executor`. Throws Error
  // "failed to start <program>: <os message>" (a missing program, a missing
  // working folder, ...); nothing is left running then.
  static ChildProcess spawn(const Executor& executor, const ProcessOptions& options);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ~ChildProcess();

  int pid() const noexcept;
  // Each pipe can be taken once; an unpiped or taken one is closed.
  PipeWriter take_stdin();
  PipeReader take_stdout();
  PipeReader take_stderr();

  // Waits for the child to end and reaps it; later calls give the same
  // status at once. Cancellable (the child keeps running). One waiter at a
  // time.
  Task<ExitStatus> wait();
  // As wait(), but a cancelled wait gives nothing where wait() throws, for a
  // wait that is often cancelled as a matter of course (a race the output
  // may win); a cancellation that comes before the wait starts still throws.
  Task<std::optional<ExitStatus>> wait_or_cancelled();
  // The status when the child has ended (reaping it), else none. Never
  // blocks.
  std::optional<ExitStatus> try_wait();
  bool has_exited() const noexcept;
  // Once reaped here: the child's resident peak in KiB, the descendants it
  // waited for included (getrusage's ru_maxrss); 0 before. The kernel
  // counts this process's own peak at the child's start in it too (the
  // child shares this memory until its exec).
  long peak_resident_kib() const noexcept;

  // SIGKILL to the whole process group. Safe to call at any time.
  void kill_group() noexcept;
  // Sends `signal` (SIGINT, SIGTERM, ...) to the child alone, by kill(2).
  // False, with nothing sent, once the child has been reaped. Throws Error
  // "failed to send signal <n> to process <pid>: <os message>" when kill fails.
  bool signal(int signal);
  void keep_group_on_drop() noexcept;

 private:
  ChildProcess();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Ends what is left of a started child's process group (SIGKILL) once the
// child itself has exited: a program that dies while processes it started
// still hold its output pipe open would otherwise never show its reader the
// end of its output. Watching stops when the watch is dropped, which must
// come before the child is reaped (its pid may then name another group):
// declare the watch after the ChildProcess it watches.
class ChildGroupWatch {
 public:
  ChildGroupWatch() = default;
  // Starts watching on `executor`; an empty watch where the system cannot
  // tell of the child's exit.
  static ChildGroupWatch start(const Executor& executor, const ChildProcess& child);
  ChildGroupWatch(ChildGroupWatch&& other) noexcept = default;
  ChildGroupWatch& operator=(ChildGroupWatch&& other) noexcept;
  ~ChildGroupWatch();

 private:
  struct State;
  static Task<void> end_group_after_exit(std::shared_ptr<State> state, Executor executor, int pidfd);
  void stop() noexcept;
  std::shared_ptr<State> state_;
};

struct ProcessOutput {
  ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool output_truncated = false;  // older output was dropped over max_output_bytes
  bool timed_out = false;  // the group was killed when the time ran out
  // The child exited, but its pipes were still open after
  // options.output_wait_after_exit: what came later was not read.
  bool output_left_open = false;
  // The child's resident peak in KiB, as ChildProcess::peak_resident_kib.
  long peak_resident_kib = 0;
};

// Clock ticks since boot, the unit in which /proc gives a process's start
// time: taken just before a child starts, it bounds end_pipe_holders to the
// processes started since.
std::uint64_t process_clock_ticks() noexcept;
// SIGKILLs every process started since `since` (this one and its own
// children excepted) that holds one of the pipes named by `inodes`
// (PipeReader::pipe_inode): what a command left holding its output in a
// session of its own (`setsid server &`), out of reach of its group's kill.
void end_pipe_holders(const std::vector<std::uint64_t>& inodes, std::uint64_t since) noexcept;

// Starts the child, writes `stdin_data` (when options.pipe_stdin) and closes
// its stdin, collects both outputs until the child has exited and both pipes
// are closed (or options.output_wait_after_exit after its exit), or the time
// runs out: then the whole group is killed and
// reaped, and what was read so far is returned with timed_out set. Being
// cancelled kills the group too. Throws the spawn error.
Task<ProcessOutput> run_process(ProcessOptions options,
                                std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt,
                                std::string stdin_data = {});

}  // namespace kelvo_base
