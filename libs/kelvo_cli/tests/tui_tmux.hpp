// The terminal UI driven as a user would: `kelvo` in a private tmux
// server with an emptied environment, its screen read back with
// capture-pane.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kelvo_base/testing/scratch.hpp"
#include "program_path.hpp"

namespace kelvo_cli_test {

inline std::string shell_quoted(const std::string& word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Standard output of a shell command, trailing newline removed.
inline std::string output_of(const std::string& command) {
  std::string out;
  if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

inline bool have_tmux() { return std::system("command -v tmux >/dev/null 2>&1") == 0; }

class TuiTmuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = scratch_.path();
    for (const char* dir : {"home", "config", "work"}) std::filesystem::create_directories(root_ / dir);
    socket_ = (root_ / "tmux.sock").string();
  }
  void TearDown() override { tmux("kill-server"); }

  std::string tmux(const std::string& args) const {
    return output_of("tmux -S " + shell_quoted(socket_) + " -f /dev/null " + args + " 2>/dev/null");
  }
  std::string screen() const { return tmux("capture-pane -p -t ui"); }
  // Whether `text` is on screen, or gone from it, within the wait of eventually().
  bool shows(const std::string& text) const {
    return eventually([&] { return screen().find(text) != std::string::npos; });
  }
  bool hides(const std::string& text) const {
    return eventually([&] { return screen().find(text) == std::string::npos; });
  }
  void type(const std::string& text) const { tmux("send-keys -t ui -l " + shell_quoted(text)); }
  void keys(const std::string& names) const { tmux("send-keys -t ui " + names); }
  std::string pane(const std::string& format) const { return tmux("display -p -t ui " + shell_quoted(format)); }

  // The environment of a user's run, as `env -i` words.
  std::string user_env() const {
    std::string env = "env -i HOME=" + shell_quoted((root_ / "home").string()) +
                      " PATH=/usr/bin:/bin TERM=xterm-256color" +
                      " KELVO_CONFIG_DIR=" + shell_quoted((root_ / "config").string()) +
                      " KELVO_DATA_DIR=" + shell_quoted((root_ / "config").string());
    if (const char* asan = std::getenv("ASAN_OPTIONS")) env += " ASAN_OPTIONS=" + shell_quoted(asan);
    return env;
  }

  // Starts kelvo with `words` in a detached 100x30 session named "ui". The
  // pane's environment is emptied as a user's would be, but keeps what tmux
  // gives every pane (TMUX, TMUX_PANE), so that the program sees it runs in tmux.
  void start(const std::vector<std::string>& words) {
    std::string command = "cd " + shell_quoted((root_ / "work").string()) + " && exec " + user_env() +
                          " TMUX=\"$TMUX\" TMUX_PANE=\"$TMUX_PANE\" " + shell_quoted(kelvo_program_path());
    for (const std::string& word : words) command += " " + shell_quoted(word);
    std::ofstream(root_ / "run.sh") << command << "\n";
    tmux("new-session -d -s ui -x 100 -y 30 " + shell_quoted("sh " + (root_ / "run.sh").string()) +
         " \\; set-option -g remain-on-exit on");
  }

  // Polls until `ok` holds or 60 s pass (the sanitizer build starts slowly).
  template <typename F>
  bool eventually(F ok) const {
    for (int i = 0; i < 600; ++i) {
      if (ok()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  std::size_t stored_threads() const { return stored_thread_count(root_ / "config"); }

  kelvo_base::testing::TempDir scratch_;
  std::filesystem::path root_;
  std::string socket_;
};

}  // namespace kelvo_cli_test
