// MCP tools as a user meets them: `kelvo exec` under an empty environment
// finds an HTTP MCP server in the project's .mcp.json (a loopback server of
// this test), offers its tools to the model, and carries out the model's
// call, whose answer reaches the model's next request.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "program_path.hpp"

namespace {

#ifdef KELVO_PROGRAM

namespace fs = std::filesystem;
using kelvo_base::Json;
using kelvo_fake_model_server::chat_completions_text;
using kelvo_fake_model_server::chat_completions_tool_call;
using kelvo_fake_model_server::FakeModelServer;
using kelvo_fake_model_server::RecordedRequest;
using kelvo_fake_model_server::ScriptedResponse;

// A streamable-HTTP MCP server with one tool, "lookup", that answers
// "found: " and its "q" argument; an event stream for tools/call.
class HttpMcpServer {
 public:
  HttpMcpServer() {
    server_.set_fallback([](const RecordedRequest& request) {
      if (request.method == "DELETE") return ScriptedResponse::text(200, "");
      Json body = request.json();
      if (!body.contains("id")) return ScriptedResponse::text(202, "");
      const std::string& method = body.at("method").get_string();
      Json result;
      if (method == "initialize") {
        result = Json{{"protocolVersion", "2025-06-18"}, {"capabilities", Json::object()}};
      } else if (method == "tools/list") {
        result = Json{{"tools", Json::array({Json{{"name", "lookup"},
                                                  {"description", "Looks a word up"},
                                                  {"inputSchema", Json{{"type", "object"},
                                                                       {"properties", Json{{"q", Json{{"type", "string"}}}}}}}}})}};
      } else if (method == "tools/call") {
        std::string q = body.at("params").at("arguments").at("q").get_string();
        result = Json{{"content", Json::array({Json{{"type", "text"}, {"text", "found: " + q}}})}};
        Json message{{"jsonrpc", "2.0"}, {"id", body.at("id")}, {"result", result}};
        return ScriptedResponse::event_stream({kelvo_fake_model_server::sse_frame(kelvo_base::to_json_string(message))})
            .header("content-type", "text/event-stream")
            .header("mcp-session-id", "s-1");
      } else {
        return ScriptedResponse::text(200, kelvo_base::to_json_string(Json{
                                               {"jsonrpc", "2.0"},
                                               {"id", body.at("id")},
                                               {"error", Json{{"code", -32601}, {"message", "no"}}}}));
      }
      Json message{{"jsonrpc", "2.0"}, {"id", body.at("id")}, {"result", result}};
      return ScriptedResponse::text(200, kelvo_base::to_json_string(message)).header("mcp-session-id", "s-1");
    });
  }
  std::string url() const { return server_.base_url() + "/mcp"; }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }

 private:
  FakeModelServer server_;
};

class McpProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"home", "config", "work"}) fs::create_directories(scratch_.path() / dir);
    root_ = fs::canonical(scratch_.path());
  }
  fs::path work() const { return root_ / "work"; }
  fs::path config() const { return root_ / "config"; }

  std::pair<kelvo_base::ExitStatus, std::string> exec(const FakeModelServer& model, std::string prompt) {
    std::ofstream(config() / "config.toml")
        << fake_provider_toml(model.base_url());
    auto o = kelvo_program_options({"exec", std::move(prompt)}, work(),
                                   {{"HOME", (root_ / "home").string()},
                                    {"KELVO_CONFIG_DIR", config().string()},
                                    {"KELVO_DATA_DIR", config().string()}});
    auto output = runtime_.block_on(kelvo_base::run_process(o, kRunLimit, ""));
    EXPECT_FALSE(output.timed_out) << "kelvo did not end within the limit";
    return {output.status, std::move(output.stderr_bytes)};
  }

  kelvo_base::testing::TempDir scratch_;
  fs::path root_;
  kelvo_base::Runtime runtime_{{.worker_threads = 2}};
};

TEST_F(McpProgram, TheModelCallsAToolOfAProjectMcpServer) {
  HttpMcpServer mcp;
  // A second, unreachable server only warns; a command-line server is never started.
  std::ofstream(work() / ".mcp.json") << R"({"mcpServers": {"dict": {"url": ")" << mcp.url() << R"("},
      "down": {"url": "http://127.0.0.1:1/mcp"},
      "local": {"command": "touch", "args": [")" << (root_ / "started").string() << R"("]}}})";
  FakeModelServer model;
  model.enqueue(chat_completions_tool_call("call_1", "mcp__dict__lookup", Json{{"q", "kelvin"}}));
  model.enqueue(chat_completions_text("it is a unit"));
  auto [status, err] = exec(model, "look up kelvin");
  ASSERT_EQ(status.code, 0) << err;

  EXPECT_NE(err.find("warning: MCP server down: tool discovery failed: tools/list against MCP server down: POST "
                     "http://127.0.0.1:1/mcp"),
            std::string::npos)
      << err;
  EXPECT_FALSE(fs::exists(root_ / "started"));

  auto requests = model.requests();
  ASSERT_GE(requests.size(), 2u);
  // The tool was offered under its agent-side name.
  Json first = requests[0].json();
  bool offered = false;
  for (const Json& tool : first.at("tools").get_array()) {
    if (tool.at("function").at("name") == Json("mcp__dict__lookup")) offered = true;
  }
  EXPECT_TRUE(offered) << requests[0].body;
  // Its answer reached the model.
  std::string answer = "<no tool message>";
  Json second = requests[1].json();
  for (const Json& message : second.at("messages").get_array()) {
    if (message.at("role") == Json("tool")) answer = message.at("content").get_string();
  }
  EXPECT_EQ(answer, "found: kelvin");

  std::vector<std::string> methods;
  for (const auto& r : mcp.requests()) methods.push_back(r.method == "DELETE" ? "DELETE" : r.json().at("method").get_string());
  EXPECT_EQ(methods, (std::vector<std::string>{"initialize", "notifications/initialized", "tools/list", "tools/call"}));
  EXPECT_EQ(mcp.requests().back().header("mcp-session-id"), "s-1");
}

#else

TEST(McpProgram, NeedsTheProgram) { GTEST_SKIP() << "the kelvo program is not part of this build"; }

#endif

}  // namespace
