// `kelvo app-server` as a child process under `env -i`: a whole mock turn
// over its standard input and output.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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

#endif

}  // namespace
