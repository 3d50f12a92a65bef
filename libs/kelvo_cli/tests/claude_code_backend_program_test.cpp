// `kelvo app-server --backend claude-code` under `env -i`, with the scripted
// interactive `claude` first on PATH: the thread runs in a private
// terminal, its screen is read as text rows, a turn streams to
// "turn/completed", a permission is answered, a running turn is
// interrupted, the thread is kept in the store under the configuration
// folder, and no `claude` is left running once the server has gone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app_server_child.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_ext_claude_code_backend/tests/fake_claude.hpp"
#include "process_groups.hpp"
#include "program_path.hpp"

namespace {

#ifdef KELVO_PROGRAM

namespace fs = std::filesystem;
using kelvo_base::Json;
using kelvo_cli_test::completed_params;
using kelvo_cli_test::find_method;

class ClaudeServer : public kelvo_cli_test::AppServerChild {
 public:
  ClaudeServer(const fs::path& root, const fs::path& bin)
      : AppServerChild(root, {"app-server", "--backend", "claude-code"}, bin) {}
};

std::string streamed(const std::vector<Json>& messages) {
  std::string text;
  for (const Json& m : messages) {
    const Json* method = m.find("method");
    if (method && *method == Json("item/agentMessage/delta")) text += kelvo_base::to_json_string(m.at("params"));
  }
  return text;
}

TEST(ClaudeCodeBackendProgram, RunsTurnsInAPrivateTerminal) {
  kelvo_base::testing::TempDir scratch;
  for (const char* dir : {"home", "config", "work"}) fs::create_directories(scratch.path() / dir);
  const fs::path root = fs::canonical(scratch.path());
  kelvo_ext_claude_code_backend::testing::FakeClaude claude("../kelvo_ext_claude_code_backend");
  const fs::path log = root / "home" / ".fake-claude";  // the fake's log under the server's HOME
  std::string thread;
  {
    ClaudeServer server(root, claude.bin());
    ASSERT_TRUE(server.call(1, "initialize", "{}").find("result"));
    const std::string work = (root / "work").string();
    auto ws = server.call(2, "workspace/create",
                          R"({"roots":[{"path":")" + work + R"("}],"defaultRootPath":")" + work + R"("})");
    ASSERT_TRUE(ws.find("result")) << kelvo_base::to_json_string(ws);
    const std::string ws_id = ws.at("result").at("workspace").at("id").get_string();
    auto started = server.call(3, "thread/start", R"({"workspaceId":")" + ws_id + R"(","cwd":")" + work + R"("})");
    ASSERT_TRUE(started.find("result")) << kelvo_base::to_json_string(started);
    thread = started.at("result").at("thread").at("id").get_string();
    const std::string on_thread = R"({"threadId":")" + thread + R"(")";

    // The screen reaches the client as plain text rows.
    Json frame;
    for (int i = 0; i < 200; ++i) {
      auto read = server.call(10 + i, "thread/terminal/read", on_thread + "}");
      ASSERT_TRUE(read.find("result")) << kelvo_base::to_json_string(read);
      frame = read.at("result");
      if (frame.at("readyForTurn") == Json(true)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_EQ(frame.at("readyForTurn"), Json(true)) << kelvo_base::to_json_string(frame);
    EXPECT_EQ(frame.at("lines").get_array().front(), Json("fake claude default"));
    EXPECT_EQ(kelvo_base::to_json_string(frame).find("\\u001b"), std::string::npos);

    server.send(300, "turn/start", on_thread + R"(,"prompt":"hello"})");
    auto first = server.until("turn/completed");
    EXPECT_NE(completed_params(first).find(R"("status":"completed")"), std::string::npos) << completed_params(first);
    EXPECT_NE(streamed(first).find("Hello from fake claude"), std::string::npos) << streamed(first);

    server.send(301, "turn/start", on_thread + R"(,"prompt":"perm"})");
    auto asking = server.until("thread/approvalRequested");
    const Json* request = find_method(asking, "thread/approvalRequested");
    ASSERT_NE(request, nullptr);
    const Json* approval_id = request->at("params").find("approvalId");
    ASSERT_TRUE(approval_id && approval_id->is_string()) << kelvo_base::to_json_string(*request);
    auto approved = server.call(302, "thread/resolve_approval",
                                on_thread + R"(,"approvalId":")" + approval_id->get_string() + R"(","approved":true})");
    EXPECT_TRUE(approved.find("result")) << kelvo_base::to_json_string(approved);
    auto second = server.until("turn/completed");
    EXPECT_NE(completed_params(second).find(R"("status":"completed")"), std::string::npos) << completed_params(second);
    EXPECT_NE(streamed(second).find("wrote a.txt"), std::string::npos) << streamed(second);

    server.send(303, "turn/start", on_thread + R"(,"prompt":"hang"})");
    auto waiting = server.until("turn/started");
    const Json* turn = find_method(waiting, "turn/started");
    ASSERT_NE(turn, nullptr);
    const Json& params = turn->at("params");
    const std::string turn_id =
        params.find("turnId") ? params.at("turnId").get_string() : params.at("turn").at("id").get_string();
    server.send(304, "turn/interrupt", on_thread + R"(,"turnId":")" + turn_id + R"("})");
    auto interrupted = server.until("turn/completed");
    EXPECT_NE(completed_params(interrupted).find("interrupted"), std::string::npos) << completed_params(interrupted);
    EXPECT_EQ(server.finish(), 0);
  }
  // The thread is kept in the backend's own store.
  EXPECT_TRUE(fs::exists(root / "config" / "claude-code-threads" / (thread + ".json")));
  EXPECT_TRUE(fs::exists(root / "config" / "claude-code-threads" / (thread + ".turns.jsonl")));
  // Every `claude` the server started is gone with it.
  std::ifstream pids(log / "pids");
  int count = 0;
  for (std::string pid; std::getline(pids, pid); ++count) {
    EXPECT_TRUE(kelvo_cli_test::process_gone_within(std::stoi(pid), std::chrono::seconds(5)))
        << "claude " << pid << " still running";
  }
  EXPECT_GE(count, 1);
}

// A turn's record that does not fit (a file size limit on the running
// server; a full disk alike) fails its turn and leaves the history as it
// was: the next turn's record is not glued to half of it, and a turn that
// was running when the server died reads back as interrupted.
TEST(ClaudeCodeBackendProgram, AFailedHistoryWriteLosesNoLaterTurn) {
  kelvo_base::testing::TempDir scratch;
  for (const char* dir : {"home", "config", "work"}) fs::create_directories(scratch.path() / dir);
  const fs::path root = fs::canonical(scratch.path());
  kelvo_ext_claude_code_backend::testing::FakeClaude claude("../kelvo_ext_claude_code_backend");
  std::string thread;
  fs::path history;
  {
    ClaudeServer server(root, claude.bin());
    ASSERT_TRUE(server.call("initialize", "{}").find("result"));
    thread = server.start_thread_in((root / "work").string());
    ASSERT_FALSE(thread.empty());
    const std::string on_thread = R"({"threadId":")" + thread + R"(")";
    for (int i = 0; i < 200; ++i) {
      auto read = server.call("thread/terminal/read", on_thread + "}");
      if (read.find("result") && read.at("result").at("readyForTurn") == Json(true)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    server.send(300, "turn/start", on_thread + R"(,"prompt":"hello"})");
    auto first = server.until("turn/completed");
    ASSERT_NE(completed_params(first).find(R"("status":"completed")"), std::string::npos) << completed_params(first);
    history = root / "config" / "claude-code-threads" / (thread + ".turns.jsonl");
    EXPECT_EQ(fs::status(history).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    const std::string before = kelvo_base::read_file(history);

    rlimit saved{};
    ASSERT_EQ(::prlimit(server.pid(), RLIMIT_FSIZE, nullptr, &saved), 0);
    const rlimit small{before.size() + 5, saved.rlim_max};
    ASSERT_EQ(::prlimit(server.pid(), RLIMIT_FSIZE, &small, nullptr), 0);
    auto refused = server.call(301, "turn/start", on_thread + R"(,"prompt":"hello"})");
    ASSERT_TRUE(refused.find("error")) << kelvo_base::to_json_string(refused);
    EXPECT_NE(refused.at("error").at("message").get_string().find("File too large"), std::string::npos)
        << kelvo_base::to_json_string(refused);
    EXPECT_EQ(kelvo_base::read_file(history), before);
    ASSERT_EQ(::prlimit(server.pid(), RLIMIT_FSIZE, &saved, nullptr), 0);

    server.send(302, "turn/start", on_thread + R"(,"prompt":"hang"})");
    server.until("turn/started");
    server.signal(SIGKILL);
  }
  // The killed server's claude goes with its terminal; any left is ended here.
  std::ifstream pids(root / "home" / ".fake-claude" / "pids");
  for (std::string pid; std::getline(pids, pid);) ::kill(std::stoi(pid), SIGKILL);

  kelvo_cli_test::AppServerChild reader(root, {"app-server", "--backend", "claude-code"}, claude.bin());
  ASSERT_TRUE(reader.call("initialize", "{}").find("result"));
  auto read = reader.call("thread/read", R"({"threadId":")" + thread + R"(","includeTurns":true})");
  ASSERT_TRUE(read.find("result")) << kelvo_base::to_json_string(read);
  std::vector<std::string> statuses;
  for (const Json& turn : read.at("result").at("thread").at("turns").get_array()) {
    statuses.push_back(turn.at("status").get_string());
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"completed", "interrupted"})) << kelvo_base::to_json_string(read);
  EXPECT_EQ(reader.finish(), 0);
  for (std::string line : kelvo_base::split_jsonl(kelvo_base::read_file(history)).lines) {
    EXPECT_NO_THROW(kelvo_base::parse_json(line)) << line;
  }
}

// Claude Code refuses the default policy's bypass mode (as it does for
// root) and exits: "thread/start" fails with its words, and keeps nothing.
TEST(ClaudeCodeBackendProgram, AProgramThatRefusesToStartFailsTheThreadStart) {
  kelvo_base::testing::TempDir scratch;
  for (const char* dir : {"home", "config", "work"}) fs::create_directories(scratch.path() / dir);
  const fs::path root = fs::canonical(scratch.path());
  kelvo_ext_claude_code_backend::testing::FakeClaude claude("../kelvo_ext_claude_code_backend");
  const std::string refusal =
      "--dangerously-skip-permissions cannot be used with root/sudo privileges for security reasons";
  kelvo_cli_test::AppServerChild refusing(root, {"app-server", "--backend", "claude-code"}, claude.bin(),
                                          {"FAKE_CLAUDE_REFUSE_BYPASS=" + refusal});
  ASSERT_TRUE(refusing.call(1, "initialize", "{}").find("result"));
  const std::string work = (root / "work").string();
  auto ws = refusing.call(2, "workspace/create",
                          R"({"roots":[{"path":")" + work + R"("}],"defaultRootPath":")" + work + R"("})");
  ASSERT_TRUE(ws.find("result")) << kelvo_base::to_json_string(ws);
  const std::string ws_id = ws.at("result").at("workspace").at("id").get_string();
  auto started = refusing.call(3, "thread/start", R"({"workspaceId":")" + ws_id + R"(","cwd":")" + work + R"("})");
  ASSERT_TRUE(started.find("error")) << kelvo_base::to_json_string(started);
  const std::string message = started.at("error").at("message").get_string();
  EXPECT_NE(message.find("Claude Code exited while starting (exit code 1): " + refusal), std::string::npos)
      << message;
  auto listed = refusing.call(4, "thread/list", "{}");
  ASSERT_TRUE(listed.find("result")) << kelvo_base::to_json_string(listed);
  const Json* threads = listed.at("result").find("data");
  ASSERT_TRUE(threads && threads->is_array()) << kelvo_base::to_json_string(listed);
  EXPECT_TRUE(threads->get_array().empty()) << kelvo_base::to_json_string(listed);
  EXPECT_EQ(refusing.finish(), 0);
  const fs::path store = root / "config" / "claude-code-threads";
  EXPECT_TRUE(!fs::exists(store) || fs::is_empty(store));
}

// The claude program gone between the server's start and a thread's: the
// start fails, and the thread it was to be leaves no file behind, its lock
// included.
TEST(ClaudeCodeBackendProgram, AProgramGoneAtThreadStartLeavesNoThreadFiles) {
  kelvo_base::testing::TempDir scratch;
  for (const char* dir : {"home", "config", "work"}) fs::create_directories(scratch.path() / dir);
  const fs::path root = fs::canonical(scratch.path());
  kelvo_ext_claude_code_backend::testing::FakeClaude claude("../kelvo_ext_claude_code_backend");
  kelvo_cli_test::AppServerChild server(root, {"app-server", "--backend", "claude-code"}, claude.bin());
  ASSERT_TRUE(server.call(1, "initialize", "{}").find("result"));
  const std::string work = (root / "work").string();
  auto ws = server.call(2, "workspace/create",
                        R"({"roots":[{"path":")" + work + R"("}],"defaultRootPath":")" + work + R"("})");
  ASSERT_TRUE(ws.find("result")) << kelvo_base::to_json_string(ws);
  const std::string ws_id = ws.at("result").at("workspace").at("id").get_string();
  fs::remove(claude.program());
  auto started = server.call(3, "thread/start", R"({"workspaceId":")" + ws_id + R"(","cwd":")" + work + R"("})");
  ASSERT_TRUE(started.find("error")) << kelvo_base::to_json_string(started);
  EXPECT_EQ(server.finish(), 0);
  const fs::path store = root / "config" / "claude-code-threads";
  std::vector<std::string> left;
  if (fs::exists(store)) {
    for (const auto& entry : fs::directory_iterator(store)) left.push_back(entry.path().filename().string());
  }
  EXPECT_TRUE(left.empty()) << left.front();
}

#endif

}  // namespace
