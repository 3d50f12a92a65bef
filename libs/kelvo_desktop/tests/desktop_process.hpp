// What the desktop program tests and benchmarks share, without a test
// framework: children in process groups of their own, an Xvfb server, the
// program's test-control socket, and the project daemons the program
// starts (in sessions of their own, so they outlive it and have to be
// stopped).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kelvo_desktop_test {

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The file's text once something was written to it (a fake opener's record,
// say), or "" when nothing was within `limit`.
inline std::string read_file_when_written(const std::filesystem::path& p, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::string text = read_file(p);
  while (text.empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    text = read_file(p);
  }
  return text;
}

inline std::optional<std::filesystem::path> find_xvfb() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    std::filesystem::path p = std::filesystem::path(dir) / "Xvfb";
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

// A child in a process group of its own, `fd` (when not -1) as descriptor 3,
// standard output and error appended to `output`.
inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::filesystem::path& cwd, int fd, const std::filesystem::path& output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (fd >= 0) posix_spawn_file_actions_adddup2(&actions, fd, 3);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  // ThreadSanitizer's settings pass on unless the child names its own: with
  // them a child's reports go where this run keeps its own (log_path), not
  // into a log that the scratch folder takes with it.
  const auto names_tsan = [](const std::string& e) { return e.starts_with("TSAN_OPTIONS="); };
  std::string tsan;
  if (const char* value = std::getenv("TSAN_OPTIONS"); value && std::none_of(env.begin(), env.end(), names_tsan)) {
    tsan = std::string("TSAN_OPTIONS=") + value;
    envp.push_back(tsan.data());
  }
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

// The exit status, none when it did not end in time.
inline std::optional<int> wait_exit(pid_t pid, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

// Kills the child's whole group and reaps it.
inline void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// An Xvfb started with -displayfd: its pid and display number, or a pid of
// -1 (the log names why).
struct Xvfb {
  pid_t pid = -1;
  int display = -1;
};
// `screen` is WIDTHxHEIGHTxDEPTH.
inline Xvfb start_xvfb(const std::filesystem::path& xvfb, const std::filesystem::path& home,
                       const std::filesystem::path& dir, const std::string& screen = "1280x800x24") {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return {};
  Xvfb out;
  out.pid = spawn({xvfb.string(), "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp"},
                  {"PATH=/usr/bin:/bin", "HOME=" + home.string()}, dir, p[1], dir / "xvfb.log");
  ::close(p[1]);
  std::string number;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (out.pid > 0 && std::chrono::steady_clock::now() < end && number.find('\n') == std::string::npos) {
    pollfd pf{p[0], POLLIN, 0};
    if (::poll(&pf, 1, 100) <= 0) continue;
    char c;
    if (::read(p[0], &c, 1) != 1) break;
    number.push_back(c);
  }
  ::close(p[0]);
  if (number.find('\n') == std::string::npos) {
    stop(out.pid);
    return {};
  }
  out.display = std::stoi(number);
  return out;
}

// The pids named by every "endpoint.json" under the configuration folder.
inline std::vector<pid_t> daemon_pids(const std::filesystem::path& config) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(config, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename() != "endpoint.json") continue;
    const std::string text = read_file(it->path());
    std::smatch m;
    if (std::regex_search(text, m, std::regex("\"pid\"\\s*:\\s*([0-9]+)"))) out.push_back(std::stoi(m[1]));
  }
  return out;
}

// The processes whose environment names `config` as their configuration
// folder: a daemon still starting has written no endpoint yet.
inline std::vector<pid_t> processes_with_config(const std::filesystem::path& config) {
  std::vector<pid_t> out;
  const std::string entry = "KELVO_CONFIG_DIR=" + config.string();
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (pid == ::getpid()) continue;
    std::ifstream in(it->path() / "environ", std::ios::binary);
    std::string variable;
    while (std::getline(in, variable, '\0')) {
      if (variable == entry) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

// Stops the project daemons of `config`, those that named themselves in an
// endpoint and those that had not yet: left running, one outlives the test and
// writes into its removed folder.
inline void kill_daemons(const std::filesystem::path& config) {
  for (pid_t pid : daemon_pids(config)) ::kill(pid, SIGKILL);
  for (pid_t pid : processes_with_config(config)) ::kill(pid, SIGKILL);
}

// One command over the program's test-control socket, and its answer (up to
// "ok", "end" or an "error …" line); what came within 20 s otherwise.
inline std::string control_ask(int fd, const std::string& command) {
  const std::string line = command + "\n";
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "";
  std::string got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    // "ok" and "end" close a reply only as lines of their own: a tree read
    // that stops after "button - Send" is not a whole reply.
    const auto last_line_is = [&](std::string_view word) {
      const std::string line = std::string(word) + "\n";
      return got == line || got.ends_with("\n" + line);
    };
    if (last_line_is("ok") || last_line_is("end") || (got.starts_with("error") && got.ends_with('\n'))) {
      return got;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// The accessibility tree once it holds every wanted line part, polled every
// `every`; the last tree read when `limit` runs out first.
inline std::string control_a11y_with(int fd, const std::vector<std::string>& wanted, std::chrono::seconds limit,
                                     std::chrono::milliseconds every) {
  std::string tree;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    tree = control_ask(fd, "a11y");
    bool all = true;
    for (const auto& w : wanted) all = all && tree.find(w) != std::string::npos;
    if (all) return tree;
    std::this_thread::sleep_for(every);
  }
  return tree;
}

}  // namespace kelvo_desktop_test
