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
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "kelvo_base/testing/sanitizer_env.hpp"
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
    for (const auto& [name, value] : kelvo_base::testing::sanitizer_settings()) {
      env += " " + name + "=" + shell_quoted(value);
    }
    return env + extra_env_;
  }

  // Starts kelvo with `words` in a detached 100x30 session named "ui". The
  // pane's environment is emptied as a user's would be, but keeps what tmux
  // gives every pane (TMUX, TMUX_PANE), so that the program sees it runs in tmux.
  void start(const std::vector<std::string>& words) {
    std::string command = "cd " + shell_quoted((root_ / "work").string()) + " && exec " + user_env() + " " +
                          tmux_env_ + " " + shell_quoted(kelvo_program_path());
    for (const std::string& word : words) command += " " + shell_quoted(word);
    std::ofstream(root_ / "run.sh") << command << "\n";
    tmux("new-session -d -s ui -x 100 -y 30 " + shell_quoted("sh " + (root_ / "run.sh").string()) +
         " \\; set-option -g remain-on-exit on");
  }

  // A config.toml whose model is "fake-model" of the provider "fake" at the
  // scripted model server, spoken to in `protocol`; `extra` is appended.
  void use_fake_provider(const std::string& base_url, const std::string& protocol = "chat_completions",
                         const std::string& extra = "") const {
    std::ofstream(root_ / "config" / "config.toml")
        << "model = \"kelvo/fake/fake-model\"\n\n[providers.fake]\nbase_url = \"" << base_url
        << "/v1\"\nprotocol = \"" << protocol << "\"\nmodels = [\"fake-model\"]\n"
        << extra;
  }
  // Whether the UI came up: its welcome logo is drawn.
  bool started() const { return shows("────✦────"); }
  // Whether the program ended: tmux marks the pane dead when its terminal
  // closes and fills the status once it has reaped the process, so both are
  // waited for. When it does not end, says what still holds the terminal.
  bool exited() const {
    int dead_unreaped = 0;
    const bool ended = eventually([&] {
      const std::string state = pane("#{pane_dead} #{pane_dead_status}");
      if (state.size() > 2) return true;
      // Under load the tmux server now and then leaves a dead pane's process
      // unreaped (a zombie) for good, as if it missed that SIGCHLD: after 5 s
      // it is sent another, which makes it reap.
      if (state == "1 " && ++dead_unreaped % 50 == 0) {
        std::cerr << "the pane's process is not reaped after " << dead_unreaped / 10 << " s: SIGCHLD to tmux\n";
        output_of("kill -CHLD " + shell_quoted(pane("#{pid}")));
      }
      return false;
    });
    if (ended) return true;
    const std::string pid = pane("#{pane_pid}");
    std::cerr << "the pane did not end: " << pane("pid #{pane_pid} dead=#{pane_dead} status=#{pane_dead_status}")
              << "\n"
              << output_of("ps -o pid,ppid,pgid,stat,etime,wchan:20,args -p " + shell_quoted(pid) + " --ppid " +
                           shell_quoted(pid) + " 2>&1; ps -eo pid,ppid,pgid,stat,etime,args | grep -E 'kelvo|tmux' "
                           "| grep -v grep")
              << "\n";
    return false;
  }
  std::string exit_status() const { return pane("#{pane_dead_status}"); }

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

  // More `NAME=value` words for the program's environment, each after a space.
  std::string extra_env_;
  // What the program is told of the tmux it runs in.
  std::string tmux_env_ = "TMUX=\"$TMUX\" TMUX_PANE=\"$TMUX_PANE\"";
  kelvo_base::testing::TempDir scratch_;
  std::filesystem::path root_;
  std::string socket_;
};

}  // namespace kelvo_cli_test
