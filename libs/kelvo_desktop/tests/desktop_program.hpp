// What the desktop program tests share: the program beside the test binary
// and a fixture that starts it under Xvfb in a scratch project (the process
// helpers are desktop_process.hpp's).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <utility>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop_process.hpp"
#include "kelvo_base/testing/scratch.hpp"

namespace kelvo_desktop_test {

inline std::filesystem::path program() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / KELVO_DESKTOP_FROM_TESTS).lexically_normal();
}

// A conversation test's fixture: a scratch home, configuration folder and
// project, an Xvfb display, the program started on a test-control socket, and
// the program, its daemons and the display stopped at the end.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A program that went away fails the next command rather than the test binary.
    ::signal(SIGPIPE, SIG_IGN);
    auto xvfb = find_xvfb();
    if (!xvfb) GTEST_SKIP() << "Xvfb is not installed: the desktop program test was skipped";
    std::filesystem::create_directories(home() / "run");
    std::filesystem::permissions(home() / "run", std::filesystem::perms::owner_all);
    std::filesystem::create_directories(project());
    std::filesystem::create_directories(config());
    const Xvfb server = start_xvfb(*xvfb, home(), dir.path());
    ASSERT_GT(server.pid, 0) << read_file(dir.path() / "xvfb.log");
    xvfb_ = server.pid;
    display_ = server.display;
  }
  void TearDown() override {
    stop(desktop_);
    if (fd_ >= 0) ::close(fd_);
    kill_daemons(config());
    stop(bus_);
    stop(xvfb_);
  }

  // A private session bus that activates nothing, named in the program's
  // environment; stopped with the fixture. False when it did not start.
  bool start_bus() {
    const std::filesystem::path socket = dir.path() / "bus";
    std::ofstream(dir.path() / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        << " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        << "<busconfig><type>session</type><listen>unix:path=" << socket.string() << "</listen>"
        << "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
        << "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    bus_ = spawn({"/usr/bin/dbus-daemon", "--nofork", "--config-file=" + (dir.path() / "bus.conf").string()},
                 {"PATH=/usr/bin:/bin", "HOME=" + home().string()}, dir.path(), -1, dir.path() / "bus.log");
    if (bus_ <= 0) return false;
    for (int i = 0; i < 200 && !std::filesystem::exists(socket); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    bus_address_ = "DBUS_SESSION_BUS_ADDRESS=unix:path=" + socket.string();
    extra_env.push_back(bus_address_);
    return std::filesystem::exists(socket);
  }

  std::filesystem::path home() const { return dir.path() / "home"; }
  std::filesystem::path config() const { return dir.path() / "config"; }
  std::filesystem::path project() const { return dir.path() / "proj"; }

  // config.toml naming the loopback model server at `base_url` as provider
  // "fake"; `sections` (whole TOML tables) go before the provider's.
  void use_provider(const std::string& base_url, std::string_view sections = "") {
    std::ofstream(config() / "config.toml") << "model = \"kelvo/fake/fake-model\"\n\n"
                                            << sections << "[providers.fake]\nbase_url = \"" << base_url
                                            << "/v1\"\nprotocol = \"chat_completions\"\nmodels = [\"fake-model\"]\n";
    std::filesystem::permissions(config() / "config.toml",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }

  void start() {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    fd_ = sv[0];
    std::vector<std::string> env = {"HOME=" + home().string(), "PATH=" + path, "KELVO_CONFIG_DIR=" + config().string(),
                                    "XDG_RUNTIME_DIR=" + (home() / "run").string(),
                                    "DISPLAY=:" + std::to_string(display_), "QT_QPA_PLATFORM=xcb",
                                    "KELVO_DESKTOP_TEST_CONTROL_FD=3"};
    // Mesa and D-Bus leave allocations at exit that no suppression can name;
    // a test that checks the program's own frees names its options.
    const auto names_asan = [](const std::string& e) { return e.starts_with("ASAN_OPTIONS="); };
    if (std::none_of(extra_env.begin(), extra_env.end(), names_asan)) env.push_back("ASAN_OPTIONS=detect_leaks=0");
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    // No session bus unless the test starts one: without an address the
    // D-Bus library tries to start a bus by forking a launcher, and a fork
    // of this many-threaded sanitized process can hang its child for good,
    // and the window's thread with it (it waits for the bus to set up
    // accessibility).
    const auto names_bus = [](const std::string& e) { return e.starts_with("DBUS_SESSION_BUS_ADDRESS="); };
    if (std::none_of(env.begin(), env.end(), names_bus)) {
      env.push_back("DBUS_SESSION_BUS_ADDRESS=disabled:");
    }
    std::vector<std::string> argv{program().string()};
    argv.insert(argv.end(), program_args.begin(), program_args.end());
    desktop_ = spawn(argv, env, project(), sv[1], dir.path() / "desktop.log");
    ::close(sv[1]);
    ASSERT_GT(desktop_, 0);
  }

  // One command's answer, up to "ok", "error …" or "end".
  std::string ask(const std::string& command) { return control_ask(fd_, command); }
  std::string a11y_with(const std::vector<std::string>& wanted, std::chrono::seconds limit = std::chrono::seconds(60)) {
    return control_a11y_with(fd_, wanted, limit, std::chrono::milliseconds(150));
  }
  // As a11y_with, and no turn running any more (no "Interrupt" button): a
  // reply's text shows before its turn is marked finished, and a prompt sent
  // in that gap would steer the turn instead of starting the next.
  std::string a11y_idle_with(const std::vector<std::string>& wanted,
                             std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::string tree;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      tree = control_a11y_with(fd_, wanted, std::chrono::seconds(1), std::chrono::milliseconds(150));
      bool all = tree.find("button - Interrupt\n") == std::string::npos;
      for (const auto& w : wanted) all = all && tree.find(w) != std::string::npos;
      if (all) return tree;
    }
    return tree;
  }
  void type(std::string_view text) {
    for (char c : text) ASSERT_EQ(ask(c == ' ' ? std::string("key space") : "key " + std::string(1, c)), "ok\n");
  }
  // The program's log and, while it runs, where each of its threads waits:
  // a program that stops answering shows what it is stuck in.
  std::string logs() {
    std::string out = read_file(dir.path() / "desktop.log");
    if (desktop_ <= 0) return out;
    const std::filesystem::path tasks = "/proc/" + std::to_string(desktop_) + "/task";
    std::error_code ec;
    std::string threads;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
      std::string comm = read_file(task.path() / "comm");
      if (!comm.empty() && comm.back() == '\n') comm.pop_back();
      threads += comm + " " + read_file(task.path() / "wchan") + "\n";
    }
    if (!threads.empty()) out += "\n-- the program's threads and where they wait --\n" + threads;
    return out;
  }

  // Where a real pointer finds the node so named: its centre on the screen.
  std::optional<std::pair<int, int>> where(const std::string& name) {
    std::istringstream in(ask("where " + name));
    std::string word;
    int x = 0, y = 0;
    in >> word >> x >> y;
    if (word != "where") return std::nullopt;
    return std::make_pair(x, y);
  }
  // One number of the node's "where" answer: 3 the window's top, 5 its
  // height, 7 the node's top and 9 its height, on the screen.
  std::optional<int> where_at(const std::string& name, std::size_t field) {
    std::istringstream in(ask("where " + name));
    std::string word;
    std::array<int, 10> v{};
    in >> word;
    for (int& n : v) in >> n;
    return word == "where" ? std::optional<int>(v[field]) : std::nullopt;
  }
  std::optional<int> top(const std::string& name) { return where_at(name, 7); }
  // Real X input through xdotool ("mousemove X Y", "click 1", "key ctrl+q");
  // false when xdotool is missing or failed.
  bool xdo(std::vector<std::string> args) {
    static const char* const xdotool = "/usr/bin/xdotool";
    if (::access(xdotool, X_OK) != 0) return false;
    args.insert(args.begin(), xdotool);
    const pid_t pid = spawn(args, {"PATH=/usr/bin:/bin", "DISPLAY=:" + std::to_string(display_)}, dir.path(), -1,
                            dir.path() / "xdotool.log");
    return pid > 0 && wait_exit(pid, std::chrono::seconds(20)) == 0;
  }
  // A real pointer's press and release at a screen point, paced as a hand's.
  bool real_click(int x, int y) {
    if (!xdo({"mousemove", std::to_string(x), std::to_string(y)})) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    if (!xdo({"mousedown", "1"})) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    return xdo({"mouseup", "1"});
  }
  bool real_click(const std::string& name) {
    const auto at = where(name);
    return at && real_click(at->first, at->second);
  }
  // Real keys go to the window under the pointer: the pointer over the node
  // so named.
  void point_at(const std::string& name) {
    const auto at = where(name);
    ASSERT_TRUE(at) << name << ask("a11y");
    ASSERT_TRUE(xdo({"mousemove", std::to_string(at->first), std::to_string(at->second)}));
  }

  // The window started on the loopback model server at `base_url`; the tree
  // once it shows each of `wanted`.
  std::string start_window(const std::string& base_url,
                           const std::vector<std::string>& wanted = {"input - Message"}) {
    use_provider(base_url);
    start();
    return a11y_with(wanted);
  }
  // `prompt` typed into the composer and sent.
  void send_prompt(std::string_view prompt) {
    type(prompt);
    ASSERT_EQ(ask("key enter"), "ok\n");
  }
  // Another project opened from the switcher by its folder.
  void open_project(const std::filesystem::path& folder) {
    ASSERT_EQ(ask("key ctrl+k"), "ok\n");
    a11y_with({"input - Switch to"});
    type(folder.string());
    a11y_with({"selected Open " + folder.string()});
    ASSERT_EQ(ask("key enter"), "ok\n");
  }
  // Ctrl+Q, and the program gone.
  void quit() {
    ASSERT_EQ(ask("key ctrl+q"), "ok\n");
    ASSERT_TRUE(wait_exit(desktop_, std::chrono::seconds(30))) << logs();
    desktop_ = -1;
  }
  // The window as drawn now, in a PNG that is also kept as shots/NAME.png
  // beside the test binary for a person to look at.
  std::filesystem::path shot(const std::string& name) {
    const std::filesystem::path file = dir.path() / (name + ".png");
    if (ask("grab " + file.string()) != "ok\n") return {};
    const std::filesystem::path kept = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "shots";
    std::error_code ec;
    std::filesystem::create_directories(kept, ec);
    std::filesystem::copy_file(file, kept / (name + ".png"), std::filesystem::copy_options::overwrite_existing, ec);
    return file;
  }

  kelvo_base::testing::TempDir dir;
  // The program's PATH (a test may put its own tools first).
  std::string path = "/usr/bin:/bin";
  // More of the program's environment ("NAME=value").
  std::vector<std::string> extra_env;
  // The program's arguments.
  std::vector<std::string> program_args;
  pid_t xvfb_ = -1;
  pid_t desktop_ = -1;
  pid_t bus_ = -1;
  std::string bus_address_;  // "DBUS_SESSION_BUS_ADDRESS=…" once started
  int fd_ = -1;
  int display_ = 0;
};

}  // namespace kelvo_desktop_test
