// A short child process run to its end from a thread that may block (the
// terminal UI before its loop, a blocking worker): an argument vector, no
// shell, the standard streams chosen per stream, output captured up to a
// limit, and a time limit after which the child is killed. The child gets
// descriptors 0 to 2 only.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace kelvo_base {

struct BlockingRunOptions {
  enum class Stream : unsigned char { Inherit, Null, Pipe };
  // argv[0] is looked up on PATH.
  std::vector<std::string> argv;
  // The child's working folder; empty: this process's.
  std::string cwd;
  // Pipe for stdin writes `input` and closes it; Pipe for stdout captures.
  Stream stdin_mode = Stream::Inherit;
  Stream stdout_mode = Stream::Inherit;
  Stream stderr_mode = Stream::Inherit;
  std::string input;
  // Output past this is read and dropped, so the child never blocks on a full pipe.
  std::size_t output_limit = std::size_t{1} << 20;
  // None: wait as long as the child runs.
  std::optional<std::chrono::milliseconds> time_limit;
};

struct BlockingRunResult {
  // errno of a failed start (0 when the child started).
  int spawn_error = 0;
  // The exit code; none when the child died of a signal or was killed.
  std::optional<int> exit_code;
  bool timed_out = false;
  std::string output;  // captured standard output
  bool ok() const { return spawn_error == 0 && exit_code == 0; }
};

// Blocks until the child ends (or is killed at the time limit). The child
// gets an empty signal mask and every signal at its default, whatever the
// caller blocks or ignores.
BlockingRunResult run_blocking(const BlockingRunOptions& options);

}  // namespace kelvo_base
