// `kelvo app-server` as a child under `env -i`, driven over its standard
// input and output: HOME is <root>/home, the configuration and data folders
// <root>/config, the working folder <root>/work. Only in test files built
// with the program (KELVO_PROGRAM).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "child_lines.hpp"
#include "kelvo_base/json.hpp"
#include "program_path.hpp"

#ifdef KELVO_PROGRAM

namespace kelvo_cli_test {

class AppServerChild {
 public:
  explicit AppServerChild(const std::filesystem::path& root) {
    int in[2];
    int out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const std::string home = "HOME=" + (root / "home").string();
    const std::string config = "KELVO_CONFIG_DIR=" + (root / "config").string();
    const std::string data = "KELVO_DATA_DIR=" + (root / "config").string();
    const std::string work = (root / "work").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      if (::chdir(work.c_str()) != 0) ::_exit(126);
      const char* env[] = {home.c_str(), "PATH=/usr/bin:/bin", config.c_str(), data.c_str(), nullptr};
      const char* argv[] = {KELVO_PROGRAM, "app-server", nullptr};
      ::execve(KELVO_PROGRAM, const_cast<char* const*>(argv), const_cast<char* const*>(env));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_child_ = in[1];
    lines_.reset(out[0]);
    from_child_ = out[0];
  }
  ~AppServerChild() {
    if (to_child_ >= 0) ::close(to_child_);
    if (from_child_ >= 0) ::close(from_child_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  AppServerChild(const AppServerChild&) = delete;
  AppServerChild& operator=(const AppServerChild&) = delete;

  // Sends one request and reads up to its answer.
  kelvo_base::Json call(int id, const std::string& method, const std::string& params) {
    const std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method +
                             R"(","params":)" + params + "}\n";
    EXPECT_EQ(::write(to_child_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    return lines_.response(kelvo_base::Json(id));
  }
  // The same with the next id of this child's own count.
  kelvo_base::Json call(const std::string& method, const std::string& params) {
    return call(++next_id_, method, params);
  }
  std::string read_line() { return lines_.read_line(); }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  int next_id_ = 0;
  FdLineReader lines_;
};

}  // namespace kelvo_cli_test

#endif
