// `kelvo app-server` driven over its standard input and output under
// `env -i`, as a client program would: request lines the reader refuses, a
// setting the runtime refuses, a prompt far larger than a page, and a client
// that sends requests without reading their answers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kelvo_base/json.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "child_lines.hpp"
#include "program_path.hpp"

namespace {

#ifdef KELVO_PROGRAM

namespace fs = std::filesystem;

// One `kelvo app-server` child with home, configuration and data folders in
// a scratch folder, and any extra environment entries.
class ServerChild {
 public:
  ServerChild(const fs::path& root, std::vector<std::string> extra_env = {}) : root_(root) {
    for (const char* dir : {"home", "config", "work"}) fs::create_directories(root / dir);
    int in[2];
    int out[2];
    int err[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    std::vector<std::string> env = {"HOME=" + (root / "home").string(), "PATH=/usr/bin:/bin",
                                    "KELVO_CONFIG_DIR=" + (root / "config").string(),
                                    "KELVO_DATA_DIR=" + (root / "config").string()};
    for (auto& entry : extra_env) env.push_back(std::move(entry));
    std::vector<const char*> envp;
    for (const auto& entry : env) envp.push_back(entry.c_str());
    envp.push_back(nullptr);
    std::string work = (root / "work").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      if (::chdir(work.c_str()) != 0) ::_exit(126);
      const char* argv[] = {KELVO_PROGRAM, "app-server", nullptr};
      ::execve(KELVO_PROGRAM, const_cast<char* const*>(argv), const_cast<char* const*>(envp.data()));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    to_child_ = in[1];
    from_child_ = out[0];
    lines_.reset(from_child_);
    errors_ = err[0];
  }
  ~ServerChild() {
    close_input();
    if (from_child_ >= 0) ::close(from_child_);
    if (errors_ >= 0) ::close(errors_);
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  void send(std::string_view line) {
    std::string text(line);
    text += '\n';
    std::string_view rest = text;
    while (!rest.empty()) {
      ssize_t n = ::write(to_child_, rest.data(), rest.size());
      ASSERT_GT(n, 0) << "the server stopped reading";
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  std::string read_line() { return lines_.read_line(); }
  pid_t pid() const noexcept { return pid_; }
  kelvo_base::Json response(const kelvo_base::Json& id) { return lines_.response(id); }
  void close_input() {
    if (to_child_ >= 0) ::close(to_child_);
    to_child_ = -1;
  }
  // Ends input, drains the output and returns the exit status.
  int finish() {
    close_input();
    while (!read_line().empty()) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    waited_ = true;
    return status;
  }
  std::string standard_error() {
    std::string text;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(errors_, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(n));
    return text;
  }

 private:
  fs::path root_;
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  int errors_ = -1;
  bool waited_ = false;
  kelvo_cli_test::FdLineReader lines_;
};

TEST(ServerProgram, ShortRequestArraysNameTheCountGiven) {
  kelvo_base::testing::TempDir scratch;
  ServerChild server(fs::canonical(scratch.path()));
  const std::pair<const char*, const char*> cases[] = {
      {"[]", "invalid length 0, expected struct JsonRpcRequest with 4 elements"},
      {"[\"2.0\"]", "invalid length 1, expected struct JsonRpcRequest with 4 elements"},
      {"[\"2.0\",7,\"initialize\"]", "invalid length 3, expected struct JsonRpcRequest with 4 elements"},
  };
  for (const auto& [line, reason] : cases) {
    server.send(line);
    EXPECT_EQ(server.read_line(),
              std::string(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: )") + reason +
                  R"("}})")
        << line;
  }
  // The loop goes on: a request after them is served.
  server.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
  EXPECT_TRUE(server.response(1).find("result"));
  int status = server.finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A client may number its requests past 64 bits: the answer carries the
// number it sent, digit for digit, or the client cannot match it. Such a
// number elsewhere in a request is still refused, as in any stored value.
TEST(ServerProgram, AnIdBeyondSixtyFourBitsIsAnsweredWithItsOwnDigits) {
  kelvo_base::testing::TempDir scratch;
  ServerChild server(fs::canonical(scratch.path()));
  // The next answer, past any notification.
  const auto answer = [&server] {
    std::string line;
    do {
      line = server.read_line();
    } while (!line.empty() && line.rfind(R"({"jsonrpc":"2.0","id":)", 0) != 0);
    return line;
  };
  for (const char* id : {"18446744073709551616", "-1180591620717411303424", "123456789012345678901234567890"}) {
    server.send(std::string(R"({"jsonrpc":"2.0","id":)") + id + R"(,"method":"no/such"})");
    EXPECT_EQ(answer(), std::string(R"({"jsonrpc":"2.0","id":)") + id +
                                      R"(,"error":{"code":-32601,"message":"Method not found"}})");
  }
  server.send(R"({"jsonrpc":"2.0","id":1180591620717411303424,"method":"initialize"})");
  EXPECT_EQ(answer().rfind(R"({"jsonrpc":"2.0","id":1180591620717411303424,"result":{)", 0), 0u);
  server.send(R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{"n":18446744073709551616}})");
  EXPECT_EQ(answer().rfind(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: )"
                                     R"(number out of range)",
                                     0),
            0u);
  int status = server.finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(ServerProgram, ALoneSignAsTheToolTimeoutIsAnInvalidDigit) {
  kelvo_base::testing::TempDir scratch;
  for (const char* value : {"+", "-"}) {
    ServerChild server(fs::canonical(scratch.path()), {std::string("KELVO_EXTERNAL_TOOL_TIMEOUT_SECONDS=") + value});
    int status = server.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
    EXPECT_NE(server.standard_error().find(std::string("KELVO_EXTERNAL_TOOL_TIMEOUT_SECONDS must be a whole number of "
                                                       "seconds, got \"") +
                                           value + "\": invalid digit found in string"),
              std::string::npos);
  }
}

// The number of times `needle` occurs in the file.
std::size_t occurrences(const fs::path& file, const std::string& needle) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  std::size_t count = 0;
  for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + needle.size())) ++count;
  return count;
}

// Initializes the server and starts a thread in a workspace of the work
// folder, with ids 1 to 3: the thread's id, or "" after a refusal, which
// fails the test.
std::string thread_in_work(ServerChild& server, const fs::path& root) {
  server.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
  EXPECT_TRUE(server.response(1).find("result"));
  const std::string work = (root / "work").string();
  server.send(R"({"jsonrpc":"2.0","id":2,"method":"workspace/create","params":{"roots":[{"path":")" + work +
              R"("}],"defaultRootPath":")" + work + R"("}})");
  const kelvo_base::Json ws = server.response(2);
  if (!ws.find("result")) {
    ADD_FAILURE() << kelvo_base::to_json_string(ws);
    return "";
  }
  server.send(R"({"jsonrpc":"2.0","id":3,"method":"thread/start","params":{"workspaceId":")" +
              ws.at("result").at("workspace").at("id").get_string() + R"("}})");
  const kelvo_base::Json started = server.response(3);
  if (!started.find("result")) {
    ADD_FAILURE() << kelvo_base::to_json_string(started);
    return "";
  }
  return started.at("result").at("thread").at("id").get_string();
}

// A server lists and reads the store as it is now: a thread it started
// that a second server on the same data folder archived or deleted is gone
// from its list, paged or not, and from its reads.
TEST(ServerProgram, AThreadAnotherServerRemovedIsNoLongerListed) {
  for (const char* method : {"thread/archive", "thread/delete"}) {
    SCOPED_TRACE(method);
    kelvo_base::testing::TempDir scratch;
    const fs::path root = fs::canonical(scratch.path());
    ServerChild first(root);
    const std::string thread = thread_in_work(first, root);
    ASSERT_FALSE(thread.empty());
    // The ids of the threads `server` lists with these params.
    const auto listed = [](ServerChild& server, int id, const std::string& params) {
      server.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"thread/list","params":)" + params +
                  "}");
      std::vector<std::string> ids;
      const kelvo_base::Json answer = server.response(id);
      EXPECT_TRUE(answer.find("result")) << kelvo_base::to_json_string(answer);
      if (!answer.find("result")) return ids;
      for (const auto& t : answer.at("result").at("data").get_array()) ids.push_back(t.at("id").get_string());
      return ids;
    };
    EXPECT_EQ(listed(first, 4, "{}"), std::vector<std::string>{thread});

    ServerChild second(root);
    second.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
    EXPECT_TRUE(second.response(1).find("result"));
    second.send(std::string(R"({"jsonrpc":"2.0","id":2,"method":")") + method + R"(","params":{"threadId":")" +
                thread + R"("}})");
    const kelvo_base::Json removed = second.response(2);
    EXPECT_TRUE(removed.find("result")) << kelvo_base::to_json_string(removed);
    EXPECT_EQ(second.finish(), 0);

    EXPECT_EQ(listed(first, 5, "{}"), std::vector<std::string>{});
    EXPECT_EQ(listed(first, 6, R"({"limit":5})"), std::vector<std::string>{});
    first.send(R"({"jsonrpc":"2.0","id":7,"method":"thread/read","params":{"threadId":")" + thread + R"("}})");
    const kelvo_base::Json read = first.response(7);
    EXPECT_EQ(kelvo_base::to_json_string(read.at("result").at("thread")), "null") << kelvo_base::to_json_string(read);
    int status = first.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

TEST(ServerProgram, ABigPromptRunsItsTurnAndIsLoggedOncePerLog) {
  kelvo_base::testing::TempDir scratch;
  const auto root = fs::canonical(scratch.path());
  ServerChild server(root);
  const std::string thread_id = thread_in_work(server, root);
  ASSERT_FALSE(thread_id.empty());

  // A few megabytes: past every buffer size on the way, quick to check.
  std::string prompt = "BEGIN-";
  for (int i = 0; prompt.size() < (std::size_t{3} << 20); ++i) {
    prompt += "line " + std::to_string(i) + " of the prompt ";
  }
  prompt += "-END";
  server.send(R"({"jsonrpc":"2.0","id":4,"method":"turn/start","params":{"threadId":")" + thread_id +
              R"(","input":[{"type":"text","text":")" + prompt + R"("}]}})");
  bool answered = false;
  bool completed = false;
  for (std::string line = server.read_line(); !line.empty(); line = server.read_line()) {
    auto value = kelvo_base::parse_json(line);
    if (value.find("id") && value.at("id") == kelvo_base::Json(4)) {
      answered = value.find("result") != nullptr;
      EXPECT_TRUE(answered) << line.substr(0, 400);
    }
    const auto* method = value.find("method");
    if (method && *method == kelvo_base::Json("turn/completed")) {
      completed = true;
      EXPECT_EQ(value.at("params").at("turn").at("status"), kelvo_base::Json("completed"));
      break;
    }
  }
  EXPECT_TRUE(answered);
  EXPECT_TRUE(completed);
  int status = server.finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // The runtime log carries the user message once (its transcript item),
  // the item log once (the completed user message item).
  const fs::path thread = root / "config" / "threads" / thread_id;
  EXPECT_EQ(occurrences(thread / "events.jsonl", prompt), 1u);
  EXPECT_EQ(occurrences(thread / "item_events.jsonl", prompt), 1u);
}

// The peak resident size of process `pid` in MiB, from /proc.
std::size_t peak_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) / 1024;
  }
  return 0;
}

// A client that sends many requests for a big thread and reads none of the
// answers: the server stops taking its requests while their answers wait,
// so its memory stays bounded, and once the client reads, every request is
// answered.
TEST(ServerProgram, AClientThatStopsReadingIsServedOnlyAsFastAsItReads) {
  kelvo_base::testing::TempDir scratch;
  const auto root = fs::canonical(scratch.path());
  ServerChild server(root);
  const std::string thread_id = thread_in_work(server, root);
  ASSERT_FALSE(thread_id.empty());
  server.send(R"({"jsonrpc":"2.0","id":4,"method":"turn/start","params":{"threadId":")" + thread_id +
              R"(","prompt":")" + std::string(std::size_t{4} << 20, 'p') + R"("}})");
  for (std::string line = server.read_line(); !line.empty(); line = server.read_line()) {
    if (line.find(R"("method":"turn/completed")") != std::string::npos) break;
  }

  // Each answer holds the 4 MiB prompt: 300 of them are 1.2 GiB unread.
  constexpr int kRequests = 300;
  const std::size_t before = peak_mib(server.pid());
  const std::string read = R"(","method":"thread/read","params":{"threadId":")" + thread_id +
                           R"(","includeTurns":true}})";
  for (int i = 0; i < kRequests; ++i) server.send(R"({"jsonrpc":"2.0","id":"r)" + std::to_string(i) + read);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_LT(peak_mib(server.pid()) - before, 500u) << "peak " << before << " MiB before the requests";

  // The answers come in any order; each is told by its head.
  int answered = 0;
  while (answered < kRequests) {
    const std::string line = server.read_line();
    if (line.empty()) break;
    if (line.rfind(R"({"jsonrpc":"2.0","id":"r)", 0) != 0) continue;
    const auto result = line.find(R"(","result":)");
    EXPECT_LT(result, 40u) << line.substr(0, 200);
    if (result < 40) ++answered;
  }
  EXPECT_EQ(answered, kRequests);
  int status = server.finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

#endif

}  // namespace
