// `kelvo app-server` (or other words) as a child under `env -i`, driven over
// its standard input and output: HOME is <root>/home, the configuration and
// data folders <root>/config, the working folder <root>/work, PATH
// /usr/bin:/bin after an optional folder of the test's own programs. Only in
// test files built with the program (KELVO_PROGRAM).
#pragma once

#include <fcntl.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_lines.hpp"
#include "kelvo_base/json.hpp"
#include "program_path.hpp"

#ifdef KELVO_PROGRAM

namespace kelvo_cli_test {

// The first of `messages` whose "method" is `method`, or null.
inline const kelvo_base::Json* find_method(const std::vector<kelvo_base::Json>& messages, const std::string& method) {
  for (const kelvo_base::Json& m : messages) {
    const kelvo_base::Json* got = m.find("method");
    if (got && *got == kelvo_base::Json(method)) return &m;
  }
  return nullptr;
}

// The status of the turn whose "turn/completed" is among `messages`
// ("completed", "interrupted", "failed"); "" when none is.
inline std::string turn_status(const std::vector<kelvo_base::Json>& messages) {
  const kelvo_base::Json* done = find_method(messages, "turn/completed");
  return done ? done->at("params").at("turn").at("status").get_string() : std::string();
}

// The params of that "turn/completed" as JSON text, for checks of what it
// carries and for a failure's message; "<no turn/completed>" when none is.
inline std::string completed_params(const std::vector<kelvo_base::Json>& messages) {
  const kelvo_base::Json* done = find_method(messages, "turn/completed");
  return done ? kelvo_base::to_json_string(done->at("params")) : std::string("<no turn/completed>");
}

class AppServerChild {
 public:
  // `extra_env`: further "NAME=value" entries of the child's environment;
  // `stderr_file`: where the child's standard error goes (the test's own
  // when empty).
  explicit AppServerChild(const std::filesystem::path& root, std::vector<std::string> words = {"app-server"},
                          const std::filesystem::path& bin = {}, std::vector<std::string> extra_env = {},
                          const std::filesystem::path& stderr_file = {}) {
    int in[2];
    int out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const std::string home = "HOME=" + (root / "home").string();
    const std::string config = "KELVO_CONFIG_DIR=" + (root / "config").string();
    const std::string data = "KELVO_DATA_DIR=" + (root / "config").string();
    const std::string path = "PATH=" + (bin.empty() ? std::string() : bin.string() + ":") + "/usr/bin:/bin";
    const std::string work = (root / "work").string();
    std::vector<const char*> argv{KELVO_PROGRAM};
    for (const auto& w : words) argv.push_back(w.c_str());
    argv.push_back(nullptr);
    // Built before the fork: the child only calls async-signal-safe functions.
    std::vector<const char*> env{home.c_str(), path.c_str(), config.c_str(), data.c_str()};
    for (const auto& entry : extra_env) env.push_back(entry.c_str());
    env.push_back(nullptr);
    const int err = stderr_file.empty()
                        ? -1
                        : ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      if (err >= 0) ::dup2(err, STDERR_FILENO);
      if (::chdir(work.c_str()) != 0) ::_exit(126);
      // As a shell starts it: this test's own ignored SIGPIPE is not passed on.
      ::signal(SIGPIPE, SIG_DFL);
      ::execve(KELVO_PROGRAM, const_cast<char* const*>(argv.data()), const_cast<char* const*>(env.data()));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    if (err >= 0) ::close(err);
    to_child_ = in[1];
    lines_.reset(out[0]);
    from_child_ = out[0];
  }
  ~AppServerChild() {
    if (to_child_ >= 0) ::close(to_child_);
    if (from_child_ >= 0) ::close(from_child_);
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  AppServerChild(const AppServerChild&) = delete;
  AppServerChild& operator=(const AppServerChild&) = delete;

  // Writes one line (a line feed is added).
  void send_line(const std::string& line) {
    const std::string text = line + "\n";
    EXPECT_EQ(::write(to_child_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void send(int id, const std::string& method, const std::string& params) {
    send_line(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","params":)" +
              params + "}");
  }
  // Reads up to the answer of `id`.
  kelvo_base::Json response(const kelvo_base::Json& id) { return lines_.response(id); }
  // Sends one request and reads up to its answer.
  kelvo_base::Json call(int id, const std::string& method, const std::string& params) {
    send(id, method, params);
    return response(kelvo_base::Json(id));
  }
  // The same with the next id of this child's own count.
  kelvo_base::Json call(const std::string& method, const std::string& params) {
    return call(++next_id_, method, params);
  }
  // A workspace of `folder` and a thread in it, with this child's own ids:
  // the thread's id, or "" after a refusal, which fails the test.
  std::string start_thread_in(const std::string& folder) {
    const kelvo_base::Json ws = call("workspace/create", R"({"roots":[{"path":")" + folder +
                                                             R"("}],"defaultRootPath":")" + folder + R"("})");
    if (!ws.find("result")) {
      ADD_FAILURE() << kelvo_base::to_json_string(ws);
      return {};
    }
    const kelvo_base::Json started =
        call("thread/start", R"({"workspaceId":")" + ws.at("result").at("workspace").at("id").get_string() + R"("})");
    if (!started.find("result")) {
      ADD_FAILURE() << kelvo_base::to_json_string(started);
      return {};
    }
    return started.at("result").at("thread").at("id").get_string();
  }
  std::string read_line() { return lines_.read_line(); }
  // Messages up to and including the first whose "method" is `method` (all
  // that came when the child's output ends first).
  std::vector<kelvo_base::Json> until(const std::string& method) {
    std::vector<kelvo_base::Json> seen;
    for (std::string line = read_line(); !line.empty(); line = read_line()) {
      seen.push_back(kelvo_base::parse_json(line));
      const kelvo_base::Json* m = seen.back().find("method");
      if (m && *m == kelvo_base::Json(method)) break;
    }
    return seen;
  }
  // Reads up to the next "turn/completed": its turn's status, "" when the
  // child's output ends first.
  std::string wait_turn_completed() { return turn_status(until("turn/completed")); }
  // Sends `signal` to the child (SIGINT as Ctrl-C would).
  void signal(int signal) { ::kill(pid_, signal); }
  // Bytes the child wrote that this side has not read yet.
  std::size_t unread_bytes() const {
    int n = 0;
    return ::ioctl(from_child_, FIONREAD, &n) == 0 && n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  // The child's wait status once it ended within `limit`, its output left
  // unread; nothing when it is still running then.
  std::optional<int> wait_within(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        waited_ = true;
        return status;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  pid_t pid() const noexcept { return pid_; }
  // The write end of the child's input, for a test that writes it its own way.
  int input_fd() const noexcept { return to_child_; }
  // Ends the child's input, as a client that goes away does.
  void close_input() {
    if (to_child_ >= 0) ::close(to_child_);
    to_child_ = -1;
  }
  // Stops reading the child's output, as `| head -1` does once satisfied:
  // every later write of the child finds nobody reading.
  void close_output() {
    if (from_child_ >= 0) ::close(from_child_);
    from_child_ = -1;
    lines_.reset(-1);
  }
  // Closes both ends, as a client that dies does: the output first.
  void close_both() {
    close_output();
    close_input();
  }
  // Closes the child's input, reads what is left and waits: its wait status.
  int finish() {
    close_input();
    while (!lines_.read_line().empty()) {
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
  int next_id_ = 0;
  bool waited_ = false;
  FdLineReader lines_;
};

// A thread in a new workspace over `root`'s work folder: its id, or "" after
// reporting the answer the server refused with.
inline std::string start_thread_in_work(AppServerChild& server, const std::filesystem::path& root) {
  const std::string work = (root / "work").string();
  auto ws = server.call("workspace/create", R"({"roots":[{"path":")" + work + R"("}],"defaultRootPath":")" + work + R"("})");
  if (!ws.find("result")) {
    ADD_FAILURE() << kelvo_base::to_json_string(ws);
    return "";
  }
  auto started =
      server.call("thread/start", R"({"workspaceId":")" + ws.at("result").at("workspace").at("id").get_string() + R"("})");
  if (!started.find("result")) {
    ADD_FAILURE() << kelvo_base::to_json_string(started);
    return "";
  }
  return started.at("result").at("thread").at("id").get_string();
}

}  // namespace kelvo_cli_test

#endif
