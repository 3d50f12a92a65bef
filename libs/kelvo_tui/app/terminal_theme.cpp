#include "kelvo_tui/app/terminal_theme.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

#include "kelvo_base/text.hpp"

extern char** environ;

namespace kelvo_tui::app {
namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool names_true_color(std::string_view value) {
  std::string lower = kelvo_base::to_ascii_lower(value);
  return contains(lower, "truecolor") || contains(lower, "24bit");
}

bool all_ascii_digits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

constexpr std::size_t kMaxOutputBytes = 1 << 20;
constexpr auto kRunLimit = std::chrono::seconds(2);

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reaps the child, killing it first when `kill_first`; true when it exited
// with status 0.
bool reap(pid_t pid, bool kill_first) {
  if (kill_first) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return !kill_first && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::optional<std::string> run_captured(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::nullopt;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  int read_end = pipe_fds[0];
  int write_end = pipe_fds[1];

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close_fd(write_end);
  if (spawned != 0) {
    close_fd(read_end);
    return std::nullopt;
  }

  std::string out;
  bool failed = false;
  const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
  char chunk[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      failed = true;
      break;
    }
    pollfd pfd{read_end, POLLIN, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    if (ready == 0) continue;  // the deadline check above ends the wait
    ssize_t n = ::read(read_end, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      failed = true;
      break;
    }
    if (n == 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
    if (out.size() > kMaxOutputBytes) {
      failed = true;
      break;
    }
  }
  close_fd(read_end);
  bool ok = reap(pid, failed);
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace

const CommandRunner& system_command_runner() {
  static const CommandRunner runner = run_captured;
  return runner;
}

std::optional<bool> colorfgbg_is_dark(std::string_view value) {
  std::size_t semi = value.rfind(';');
  std::string_view part = semi == std::string_view::npos ? value : value.substr(semi + 1);
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  unsigned index = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    index = index * 10 + static_cast<unsigned>(c - '0');
    if (index > 255) return std::nullopt;
  }
  if (index <= 6 || index == 8) return true;
  if (index <= 15) return false;
  return std::nullopt;
}

std::optional<bool> detect_dark_background(const kelvo_config::EnvLookup& env) {
  std::optional<std::string> value = env("COLORFGBG");
  if (!value || !kelvo_base::is_valid_utf8(*value)) return std::nullopt;
  return colorfgbg_is_dark(*value);
}

bool tmux_info_reports_true_color(std::string_view info) {
  for (std::string_view raw : kelvo_base::split(info, "\n")) {
    std::string_view line = kelvo_base::trim(raw);
    // tmux numbers its capability lines: "197: Tc: (flag) true".
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && all_ascii_digits(kelvo_base::trim(line.substr(0, colon)))) {
      line = kelvo_base::trim(line.substr(colon + 1));
      colon = line.find(':');
    }
    if (colon == std::string_view::npos) continue;
    std::string_view key = kelvo_base::trim(line.substr(0, colon));
    if (key != "Tc" && key != "RGB") continue;
    std::string value = kelvo_base::to_ascii_lower(kelvo_base::trim(line.substr(colon + 1)));
    if (contains(value, "true") || contains(value, "enabled")) return true;
  }
  return false;
}

bool detect_terminal_color_depth(const kelvo_config::EnvLookup& env, const CommandRunner& run) {
  auto valid_or_empty = [&](std::string_view name) {
    std::optional<std::string> value = env(name);
    return value && kelvo_base::is_valid_utf8(*value) ? *value : std::string();
  };
  if (names_true_color(valid_or_empty("COLORTERM"))) return true;
  if (env("TMUX")) {
    std::optional<std::string> info = run({"tmux", "info"});
    if (info && kelvo_base::is_valid_utf8(*info) && tmux_info_reports_true_color(*info)) return true;
  }
  return names_true_color(valid_or_empty("TERM"));
}

}  // namespace kelvo_tui::app
