// The desktop tests' X display: a private Xvfb (its display number chosen by
// the server) with the tests' notepad window on it, both stopped with their
// process groups when the fixture goes. The launcher and the notepad are
// built beside the test binary.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace cua_x_test {

namespace fs = std::filesystem;

inline fs::path beside_tests(const char* name) { return fs::canonical("/proc/self/exe").parent_path() / name; }
inline fs::path launcher() { return beside_tests("kelvo-test-cua-x"); }
inline fs::path notepad() { return beside_tests("kelvo-test-x-notepad"); }

// Why the desktop tests cannot run here, or "" when they can.
inline std::string missing() {
  if (::access("/usr/bin/Xvfb", X_OK) != 0) return "Xvfb is not installed; scripts/install-deps installs it";
  if (::access("/usr/bin/xdotool", X_OK) != 0) return "xdotool is not installed; scripts/install-deps installs it";
  if (::access(launcher().c_str(), X_OK) != 0) return "the X launcher was not built (no XCB or Xlib headers)";
  return "";
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The file's text once `done` accepts it, polled; the last text after 20 s.
template <class Done>
std::string wait_for_text(const fs::path& path, Done done) {
  std::string text;
  for (int i = 0; i < 400; ++i) {
    text = read_text(path);
    if (done(text)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return text;
}

// A child in a process group of its own; output to `log`, `fd` as descriptor 3.
inline pid_t spawn_grouped(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& log,
                           int fd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (fd >= 0) posix_spawn_file_actions_adddup2(&actions, fd, 3);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

// SIGTERM first: a killed Xvfb would leave its lock file and socket behind.
inline void stop_group(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  for (int i = 0; i < 150; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      ::kill(-pid, SIGKILL);  // anything the leader left in its group
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

// Xvfb on a free display and one notepad window titled "Kelvo notepad"
// writing into `dir`. `error()` says what failed to start.
class XDesktop {
 public:
  explicit XDesktop(fs::path dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
      error_ = "pipe failed";
      return;
    }
    xvfb_ = spawn_grouped({"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
                          {"PATH=/usr/bin:/bin"}, dir_ / "xvfb.log", p[1]);
    ::close(p[1]);
    std::string number;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (xvfb_ > 0 && std::chrono::steady_clock::now() < end && number.find('\n') == std::string::npos) {
      pollfd pf{p[0], POLLIN, 0};
      if (::poll(&pf, 1, 100) <= 0) continue;
      char c;
      if (::read(p[0], &c, 1) != 1) break;
      number.push_back(c);
    }
    ::close(p[0]);
    if (number.find('\n') == std::string::npos) {
      error_ = "Xvfb did not start: " + read_text(dir_ / "xvfb.log");
      return;
    }
    display_ = ":" + number.substr(0, number.find('\n'));
    notepad_ = spawn_grouped({notepad().string(), dir_.string(), "Kelvo notepad"},
                             {"PATH=/usr/bin:/bin", "DISPLAY=" + display_}, dir_ / "notepad.log");
    for (int i = 0; i < 400 && !fs::exists(dir_ / "ready"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (!fs::exists(dir_ / "ready")) error_ = "the notepad did not show: " + read_text(dir_ / "notepad.log");
  }
  ~XDesktop() {
    stop_group(notepad_);
    stop_group(xvfb_);
  }
  XDesktop(const XDesktop&) = delete;
  XDesktop& operator=(const XDesktop&) = delete;

  const std::string& error() const { return error_; }
  const std::string& display() const { return display_; }
  pid_t notepad_pid() const { return notepad_; }
  // What reached the notepad: typed characters, and pointer button lines.
  fs::path typed() const { return dir_ / "typed"; }
  fs::path pointer() const { return dir_ / "pointer"; }

 private:
  fs::path dir_;
  pid_t xvfb_ = -1;
  pid_t notepad_ = -1;
  std::string display_;
  std::string error_;
};

}  // namespace cua_x_test
