// The real kelvo-desktop under Xvfb, started afresh a few times in a new
// project: the time from its start to its first frame on the screen, its
// resident memory then and once the tab has attached, the time from a key
// press to the frame that shows it, and its resident memory and key-press
// frames once the window has been made 3840x2160 (with xdotool). The
// program appends a line per frame to KELVO_DESKTOP_FRAME_LOG; keys go
// through its test-control socket.
//
//   kelvo_desktop_desktop_start_bench PATH/TO/kelvo-desktop [RUNS]
//
// Build it in a Release tree: a sanitizer build measures the sanitizer.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kelvo_desktop/tests/desktop_process.hpp"

namespace {

namespace fs = std::filesystem;
namespace kdt = kelvo_desktop_test;

long long now_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// The frame times logged so far.
std::vector<long long> frames(const fs::path& log) {
  std::vector<long long> out;
  std::istringstream in(kdt::read_file(log));
  std::string word;
  long long t = 0;
  while (in >> word >> t) {
    if (word == "frame") out.push_back(t);
  }
  return out;
}

// The first frame after `after`, waiting up to `limit`.
std::optional<long long> frame_after(const fs::path& log, long long after, std::chrono::milliseconds limit) {
  const long long end = now_ns() + std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
  while (now_ns() < end) {
    for (long long t : frames(log)) {
      if (t > after) return t;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return std::nullopt;
}

long rss_kb(pid_t pid) {
  std::istringstream in(kdt::read_file("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: " << argv[0] << " PATH/TO/kelvo-desktop [RUNS]\n";
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  const fs::path program = fs::absolute(argv[1]);
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  char pattern[] = "/tmp/kelvo-desktop-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const fs::path dir = pattern;

  // One display for every run.
  const auto xvfb_program = kdt::find_xvfb();
  if (!xvfb_program) {
    std::cerr << "Xvfb is not installed\n";
    return 1;
  }
  // A screen as large as the largest window measured.
  const kdt::Xvfb server = kdt::start_xvfb(*xvfb_program, dir, dir, "3840x2160x24");
  if (server.pid <= 0) {
    std::cerr << "Xvfb did not start: " << kdt::read_file(dir / "xvfb.log");
    return 1;
  }
  const pid_t xvfb = server.pid;
  const std::string display = ":" + std::to_string(server.display);

  std::vector<double> starts, rss_first, rss_settled, echoes, rss_large, echoes_large;
  for (int run = 0; run < runs; ++run) {
    const fs::path home = dir / ("home" + std::to_string(run));
    const fs::path config = dir / ("config" + std::to_string(run));
    const fs::path project = dir / ("proj" + std::to_string(run));
    const fs::path log = dir / ("frames" + std::to_string(run) + ".log");
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    fs::create_directories(config);
    fs::create_directories(project);
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 1;
    const long long t0 = now_ns();
    const pid_t desktop = kdt::spawn({program.string()},
                                {"HOME=" + home.string(), "PATH=/usr/bin:/bin", "KELVO_CONFIG_DIR=" + config.string(),
                                 "XDG_RUNTIME_DIR=" + (home / "run").string(), "DISPLAY=" + display,
                                 "QT_QPA_PLATFORM=xcb", "KELVO_DESKTOP_TEST_CONTROL_FD=3",
                                 "KELVO_DESKTOP_FRAME_LOG=" + log.string()},
                                project, sv[1], dir / "desktop.log");
    ::close(sv[1]);
    const int control = sv[0];
    const auto first = frame_after(log, 0, std::chrono::seconds(30));
    if (!first) {
      std::cerr << "no frame within 30 s: " << kdt::read_file(dir / "desktop.log");
      kdt::stop(desktop);
      break;
    }
    starts.push_back(static_cast<double>(*first - t0) / 1e6);
    rss_first.push_back(static_cast<double>(rss_kb(desktop)) / 1024.0);
    // Once the composer is there the tab has attached to its session.
    for (int i = 0; i < 200 && kdt::control_ask(control, "a11y").find("Message") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    rss_settled.push_back(static_cast<double>(rss_kb(desktop)) / 1024.0);
    for (int k = 0; k < 20; ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
      const long long sent = now_ns();
      if (kdt::control_ask(control, "key a") != "ok\n") break;
      if (const auto shown = frame_after(log, sent, std::chrono::seconds(2))) {
        echoes.push_back(static_cast<double>(*shown - sent) / 1e6);
      }
    }
    // The window made 3840x2160: measured once that size has been drawn.
    if (::access("/usr/bin/xdotool", X_OK) == 0) {
      const std::string pid = std::to_string(desktop);
      const std::string sized = "/usr/bin/xdotool search --sync --onlyvisible --pid " + pid +
                                " . windowsize 3840 2160 >/dev/null 2>&1";
      const long long asked = now_ns();
      if (std::system(("DISPLAY=" + display + " " + sized).c_str()) == 0 &&
          frame_after(log, asked, std::chrono::seconds(5))) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        rss_large.push_back(static_cast<double>(rss_kb(desktop)) / 1024.0);
        for (int k = 0; k < 10; ++k) {
          std::this_thread::sleep_for(std::chrono::milliseconds(60));
          const long long sent = now_ns();
          if (kdt::control_ask(control, "key b") != "ok\n") break;
          if (const auto shown = frame_after(log, sent, std::chrono::seconds(2))) {
            echoes_large.push_back(static_cast<double>(*shown - sent) / 1e6);
          }
        }
      }
    }
    kdt::control_ask(control, "key ctrl+q");
    for (int i = 0; i < 100 && ::waitpid(desktop, nullptr, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kdt::stop(desktop);
    ::close(control);
    kdt::kill_daemons(config);
  }
  kdt::stop(xvfb);

  auto show = [](const char* what, const std::vector<double>& v, const char* unit) {
    if (v.empty()) return;
    std::printf("%-36s median %8.1f %s   min %8.1f   max %8.1f   (%zu)\n", what, median(v), unit,
                *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()), v.size());
  };
  show("start to first frame", starts, "ms");
  show("resident memory at the first frame", rss_first, "MB");
  show("resident memory once attached", rss_settled, "MB");
  show("key press to the frame showing it", echoes, "ms");
  show("resident memory at 3840x2160", rss_large, "MB");
  show("key press to its frame at 3840x2160", echoes_large, "ms");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return starts.empty() ? 1 : 0;
}
