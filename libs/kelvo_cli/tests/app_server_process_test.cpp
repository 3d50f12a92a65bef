// `kelvo app-server` as a child process under `env -i`: a whole mock turn
// over its standard input and output.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "kelvo_base/json.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "child_lines.hpp"
#include "program_path.hpp"

namespace {

#ifdef KELVO_PROGRAM

class AppServerProcess {
 public:
  explicit AppServerProcess(const std::filesystem::path& root) {
    int in[2];
    int out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::string home = "HOME=" + (root / "home").string();
    std::string config = "KELVO_CONFIG_DIR=" + (root / "config").string();
    std::string data = "KELVO_DATA_DIR=" + (root / "config").string();
    std::string work = (root / "work").string();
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
    from_child_ = out[0];
    lines_.reset(from_child_);
  }
  ~AppServerProcess() {
    if (to_child_ >= 0) ::close(to_child_);
    if (from_child_ >= 0) ::close(from_child_);
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  void send(const std::string& line) {
    std::string text = line + "\n";
    ASSERT_EQ(::write(to_child_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  std::string read_line() { return lines_.read_line(); }
  kelvo_base::Json response(const kelvo_base::Json& id) { return lines_.response(id); }
  int finish() {
    ::close(to_child_);
    to_child_ = -1;
    while (!read_line().empty()) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    waited_ = true;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  bool waited_ = false;
  kelvo_cli_test::FdLineReader lines_;
};

TEST(AppServerProcess, MockTurnOverStdio) {
  kelvo_base::testing::TempDir scratch;
  for (const char* dir : {"home", "config", "work"}) std::filesystem::create_directories(scratch.path() / dir);
  const auto root = std::filesystem::canonical(scratch.path());
  {
    AppServerProcess server(root);
    server.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
    auto init = server.response(1);
    ASSERT_TRUE(init.is_object());
    EXPECT_EQ(init.at("result").at("backend"), kelvo_base::Json("kelvo"));

    std::string work = (root / "work").string();
    server.send(R"({"jsonrpc":"2.0","id":2,"method":"workspace/create","params":{"roots":[{"path":")" + work +
                R"("}],"defaultRootPath":")" + work + R"("}})");
    auto ws = server.response(2);
    ASSERT_TRUE(ws.find("result")) << kelvo_base::to_json_string(ws);
    std::string ws_id = ws.at("result").at("workspace").at("id").get_string();

    server.send(R"({"jsonrpc":"2.0","id":3,"method":"thread/start","params":{"workspaceId":")" + ws_id + R"("}})");
    auto started = server.response(3);
    ASSERT_TRUE(started.find("result")) << kelvo_base::to_json_string(started);
    std::string thread_id = started.at("result").at("thread").at("id").get_string();

    server.send(R"({"jsonrpc":"2.0","id":4,"method":"turn/start","params":{"threadId":")" + thread_id +
                R"(","prompt":"say hi"}})");
    std::string text;
    bool completed = false;
    bool answered = false;
    for (std::string line = server.read_line(); !line.empty(); line = server.read_line()) {
      auto value = kelvo_base::parse_json(line);
      if (value.find("id") && value.at("id") == kelvo_base::Json(4)) answered = value.find("result") != nullptr;
      const auto* method = value.find("method");
      if (!method) continue;
      if (*method == kelvo_base::Json("item/agentMessage/delta")) {
        text += value.at("params").at("event").at("delta").at("delta").get_string();
      }
      if (*method == kelvo_base::Json("turn/completed")) {
        completed = true;
        EXPECT_EQ(value.at("params").at("turn").at("status"), kelvo_base::Json("completed"));
        break;
      }
    }
    EXPECT_TRUE(answered);
    EXPECT_TRUE(completed);
    EXPECT_EQ(text, "hello from kelvo");
    int status = server.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

#endif

}  // namespace
