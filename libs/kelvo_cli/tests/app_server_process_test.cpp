// `kelvo app-server` as a child process under `env -i`: a whole mock turn
// over its standard input and output.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_base/json.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "app_server_child.hpp"
#include "program_path.hpp"

namespace {

#ifdef KELVO_PROGRAM

// Lines are sent as they stand.
class AppServerProcess : public kelvo_cli_test::AppServerChild {
 public:
  using AppServerChild::AppServerChild;
  void send(const std::string& line) { send_line(line); }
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

// A client that ends its input once its turn completed still gets the
// thread's last status, idle, before the output ends. Repeated: the status
// follows the completion at once, and the end of input races it.
TEST(AppServerProcess, TheThreadsLastStatusComesBeforeTheOutputEnds) {
  kelvo_base::testing::TempDir scratch;
  for (const char* dir : {"home", "config", "work"}) std::filesystem::create_directories(scratch.path() / dir);
  const auto root = std::filesystem::canonical(scratch.path());
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    kelvo_cli_test::AppServerChild server(root);
    ASSERT_TRUE(server.call("initialize", "{}").find("result"));
    const std::string thread_id = kelvo_cli_test::start_thread_in_work(server, root);
    ASSERT_FALSE(thread_id.empty());
    server.send(100, "turn/start", R"({"threadId":")" + thread_id + R"(","prompt":"say hi"})");
    const auto before = server.until("turn/completed");
    ASSERT_FALSE(before.empty());
    ASSERT_EQ(before.back().at("method"), kelvo_base::Json("turn/completed"));
    server.close_input();
    std::vector<kelvo_base::Json> after;
    for (std::string line = server.read_line(); !line.empty(); line = server.read_line()) {
      after.push_back(kelvo_base::parse_json(line));
    }
    std::optional<std::string> last_status;
    for (const auto& message : after) {
      const kelvo_base::Json* method = message.find("method");
      if (method && *method == kelvo_base::Json("thread/status/changed") &&
          message.at("params").at("threadId") == kelvo_base::Json(thread_id)) {
        last_status = message.at("params").at("status").at("type").get_string();
      }
    }
    EXPECT_EQ(last_status, std::optional<std::string>("idle"));
    const auto status = server.wait_within(std::chrono::seconds(20));
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  }
}

#endif

}  // namespace
