// Support for benchmarks that time a `kelvo` program against a fake peer of
// their own: children spoken to by lines over pipes, and the few statistics
// they report.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo_base::testing::line_child {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The text of "key":"…" in a JSON line, without parsing it.
inline std::string text_member(std::string_view line, std::string_view key) {
  // Matches the compact form only, with no space around the colon. For the key id the needle is
  // six characters long, and the value starts right after it. A missing key gives "", just as an
  // empty value does.
  const std::string needle = "\"" + std::string(key) + "\":\"";
  const auto at = line.find(needle);
  if (at == std::string_view::npos) return {};
  const auto begin = at + needle.size();
  const auto end = line.find('"', begin);
  return std::string(line.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin));
}

inline void write_all(int fd, std::string_view text) {
  // A pipe may take only part of the text, so the rest is offered again. A failed write ends the
  // whole program.
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) std::exit(1);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Children spoken to by lines.

struct Child {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  // Bytes read from the child but not yet returned, which may end in an unfinished line.
  std::string buffer;

  // The next line that holds `needle`; throws past the deadline.
  std::string line_with(std::string_view needle, std::chrono::seconds within = std::chrono::seconds(20)) {
    const auto deadline = Clock::now() + within;
    for (;;) {
      // Lines without the needle are dropped for good, so wait for lines in the order the child
      // writes them. Those after the match stay for the next call.
      for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
        std::string line = buffer.substr(0, end);
        buffer.erase(0, end + 1);
        if (line.find(needle) != std::string::npos) return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) throw std::runtime_error("no line with " + std::string(needle));
      pollfd p{out, POLLIN, 0};
      // A timeout or an interrupted wait goes back to the deadline check, which decides.
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(out, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("output ended before a line with " + std::string(needle));
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }
  void send(const std::string& line) { write_all(in, line + "\n"); }
  // Closing the input first tells the child to end. Its output is then drained, since a child
  // blocked on a full pipe would never exit. Returns the raw wait status: exit code 3 comes back
  // as 768.
  int finish() {
    if (in >= 0) ::close(in);
    in = -1;
    char chunk[4096];
    while (::read(out, chunk, sizeof chunk) > 0) {
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(out);
    return status;
  }
};

// The first word is a path, not looked up in PATH, and the child gets `env` alone, inheriting no
// variables. The caller ends the child with finish(), as Child has no destructor.
inline Child spawn_child(const std::vector<std::string>& words, const std::vector<std::string>& env, const fs::path& cwd) {
  int to_child[2];
  int from_child[2];
  // Close-on-exec keeps these ends out of other children, where a stray copy of the write end
  // would hold off end of input. The copies made on 0 and 1 stay open.
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<std::string> words_copy = words;
  std::vector<std::string> env_copy = env;
  std::vector<char*> argv;
  for (auto& w : words_copy) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  Child child;
  const int failed = posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  // The child's ends are closed here too, or reading its output would never reach the end.
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  if (failed != 0) throw std::runtime_error("spawn " + words.front());
  child.in = to_child[1];
  child.out = from_child[0];
  return child;
}

inline fs::path kelvo_binary() {
  if (const char* given = std::getenv("KELVO_BIN")) return given;
  // Without the variable, a test at /b/libs/x/test finds /b/apps/kelvo/kelvo.
  return fs::canonical("/proc/self/exe").parent_path().parent_path().parent_path() / "apps" / "kelvo" / "kelvo";
}

inline std::vector<std::string> read_lines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Needs at least one value. An even count gives the upper middle one: 3 for 1, 2, 3, 4.
inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

inline double percentile(std::vector<double> values, double share) {
  std::sort(values.begin(), values.end());
  // With ten values, a share of 0.5 picks index 5, and 1.0 is capped to index 9.
  return values[std::min(values.size() - 1, static_cast<std::size_t>(share * static_cast<double>(values.size())))];
}

inline double ms_since(Clock::time_point begin) {
  return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
}

}  // namespace kelvo_base::testing::line_child
