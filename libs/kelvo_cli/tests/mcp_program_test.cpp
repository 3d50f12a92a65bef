// MCP tools as a user meets them: `kelvo exec` under an empty environment
// finds an HTTP MCP server in the project's .mcp.json (a loopback server of
// this test) or a stdio server in the configuration folder's mcp.json (a
// script of this test, or the npm filesystem server when it is installed),
// offers its tools to the model, and carries out the model's call, whose
// answer reaches the model's next request.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "process_groups.hpp"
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
    auto output = exec_json(model, std::move(prompt), false);
    return {output.status, std::move(output.stderr_bytes)};
  }
  kelvo_base::ProcessOutput exec_json(const FakeModelServer& model, std::string prompt, bool json = true) {
    std::ofstream(config() / "config.toml")
        << fake_provider_toml(model.base_url());
    std::vector<std::string> words{"exec"};
    if (json) words.push_back("--json");
    words.push_back(std::move(prompt));
    auto o = kelvo_program_options(std::move(words), work(),
                                   {{"HOME", (root_ / "home").string()},
                                    {"KELVO_CONFIG_DIR", config().string()},
                                    {"KELVO_DATA_DIR", config().string()}});
    auto output = runtime_.block_on(kelvo_base::run_process(o, kRunLimit, ""));
    EXPECT_FALSE(output.timed_out) << "kelvo did not end within the limit";
    return output;
  }

  // The user's stdio MCP server "deploy", whose two tools have long names.
  void add_long_names_server();
  void add_named_tools_server(const std::vector<std::string>& names);

  // A model server standing in for a built-in provider's `host`, reached as
  // an HTTPS proxy with TLS inside the tunnel (its CA in ca.pem).
  std::unique_ptr<FakeModelServer> tunnelled_model(const std::string& host) {
    const auto certificates = kelvo_fake_model_server::make_test_certificates({host});
    kelvo_fake_model_server::FakeServerOptions options;
    options.certificate_pem = certificates.certificate_pem;
    options.private_key_pem = certificates.private_key_pem;
    options.tls_inside_tunnel = true;
    auto model = std::make_unique<FakeModelServer>(options);
    kelvo_base::write_file_atomic(root_ / "ca.pem", certificates.ca_pem);
    return model;
  }

  kelvo_base::ProcessOutput exec_through_tunnel(const FakeModelServer& model, const std::string& model_name,
                                                std::pair<std::string, std::string> key) {
    auto o = kelvo_program_options({"exec", "--json", "--model", model_name, "check the deployment"}, work(),
                                   {std::move(key),
                                    {"HTTPS_PROXY", model.base_url()},
                                    {"SSL_CERT_FILE", (root_ / "ca.pem").string()},
                                    {"HOME", (root_ / "home").string()},
                                    {"KELVO_CONFIG_DIR", config().string()},
                                    {"KELVO_DATA_DIR", config().string()}});
    return runtime_.block_on(kelvo_base::run_process(o, kRunLimit, ""));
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
  // A call of the unreachable server's tool waits for its discovery to fail.
  model.enqueue(chat_completions_tool_call("call_2", "mcp__down__lookup", Json{{"q", "kelvin"}}));
  model.enqueue(chat_completions_text("it is a unit"));
  auto [status, err] = exec(model, "look up kelvin");
  ASSERT_EQ(status.code, 0) << err;

  EXPECT_NE(err.find("warning: MCP server down: tool discovery failed: tools/list against MCP server down: POST "
                     "http://127.0.0.1:1/mcp"),
            std::string::npos)
      << err;
  EXPECT_FALSE(fs::exists(root_ / "started"));

  auto requests = model.requests();
  ASSERT_GE(requests.size(), 3u);
  // The tool was offered under its agent-side name once its server had
  // listed it (the first request goes out without waiting for it).
  Json after = requests[1].json();
  bool offered = false;
  for (const Json& tool : after.at("tools").get_array()) {
    if (tool.at("function").at("name") == Json("mcp__dict__lookup")) offered = true;
  }
  EXPECT_TRUE(offered) << requests[1].body;
  // Its answer reached the model.
  std::string answer = "<no tool message>";
  Json second = requests[1].json();
  for (const Json& message : second.at("messages").get_array()) {
    if (message.at("role") == Json("tool")) answer = message.at("content").get_string();
  }
  EXPECT_EQ(answer, "found: kelvin");
  std::string refused = "<no tool message>";
  const Json third = requests[2].json();
  for (const Json& message : third.at("messages").get_array()) {
    if (message.at("role") == Json("tool")) refused = message.at("content").get_string();
  }
  EXPECT_EQ(refused.rfind("MCP server down failed to start: tool discovery failed: tools/list against MCP server down", 0), 0u)
      << refused;

  std::vector<std::string> methods;
  for (const auto& r : mcp.requests()) methods.push_back(r.method == "DELETE" ? "DELETE" : r.json().at("method").get_string());
  EXPECT_EQ(methods, (std::vector<std::string>{"initialize", "notifications/initialized", "tools/list", "tools/call"}));
  EXPECT_EQ(mcp.requests().back().header("mcp-session-id"), "s-1");
}

// Configuration the servers cannot come from is named, once, and the turn
// goes on without those servers.
TEST_F(McpProgram, AnUnreadableConfigurationOrEntryIsNamedAndTheTurnGoesOn) {
  std::ofstream(work() / ".mcp.json") << R"({"mcpServers": {"dict": )";
  std::ofstream(config() / "mcp.json") << R"({"mcpServers": {"odd": {"url": "http://127.0.0.1:1/mcp",
      "trusted_read_only_tools": "lookup"}}})";
  FakeModelServer model;
  model.enqueue(chat_completions_text("no tools today"));
  auto [status, err] = exec(model, "hello");
  ASSERT_EQ(status.code, 0) << err;
  const std::string file_warning = "warning: MCP configuration " + (work() / ".mcp.json").string() + " not read: ";
  EXPECT_EQ(err.find(file_warning), err.rfind(file_warning)) << err;
  EXPECT_NE(err.find(file_warning), std::string::npos) << err;
  EXPECT_NE(err.find("warning: MCP server odd left out: invalid trusted_read_only_tools: "), std::string::npos) << err;
  ASSERT_EQ(model.requests().size(), 1u);
}

// The content of the last "tool" message of the model's request `index`.
std::string mcp_tool_answer(const FakeModelServer& model, std::size_t index) {
  auto requests = model.requests();
  if (requests.size() <= index) return "<no request>";
  std::string answer = "<no tool message>";
  const Json body = requests[index].json();
  for (const Json& message : body.at("messages").get_array()) {
    if (message.at("role") == Json("tool")) answer = message.at("content").get_string();
  }
  return answer;
}

// The "toolExecution" items that `kelvo exec --json` reported completed.
std::vector<Json> completed_tool_items(const std::string& stdout_text) {
  std::vector<Json> out;
  for (std::string_view line : kelvo_base::split(stdout_text, "\n")) {
    if (line.empty()) continue;
    Json event = kelvo_base::parse_json(line);
    if (event.at("type") == Json("item.completed") && event.at("item").at("type") == Json("toolExecution")) {
      out.push_back(event.at("item"));
    }
  }
  return out;
}

// A stdio MCP server: one tool, "note", that answers "noted: " and its "text"
// argument. It writes its process group to the file named by its first
// argument and leaves a grandchild (`sleep 300`) in that group, so that only
// a kill of the whole group ends everything it started.
constexpr std::string_view kStdioServerScript = R"PY(import json, os, subprocess, sys
with open(sys.argv[1], "w") as f:
    f.write(str(os.getpgrp()))
subprocess.Popen(["sleep", "300"])
sys.stderr.write("notes server up, key " + os.environ.get("NOTES_KEY", "") + "\n")
sys.stderr.flush()
for line in sys.stdin:
    message = json.loads(line)
    if "id" not in message:
        continue
    method = message["method"]
    if method == "initialize":
        result = {"protocolVersion": "2025-06-18", "capabilities": {"tools": {}},
                  "serverInfo": {"name": "notes", "version": "1"}}
    elif method == "tools/list":
        result = {"tools": [{"name": "note", "description": "Takes a note",
                             "inputSchema": {"type": "object", "properties": {"text": {"type": "string"}}}}]}
    elif method == "tools/call":
        text = message["params"]["arguments"].get("text", "")
        result = {"content": [{"type": "text", "text": "noted: " + text + " (" + os.environ.get("NOTES_KEY", "") + ")"}]}
    else:
        print(json.dumps({"jsonrpc": "2.0", "id": message["id"], "error": {"code": -32601, "message": "no"}}), flush=True)
        continue
    print(json.dumps({"jsonrpc": "2.0", "id": message["id"], "result": result}), flush=True)
)PY";

// The group the stdio server wrote to `pgid_file` (with the process it left
// there) is gone soon after the run; whatever is left is killed.
void expect_server_group_gone(const fs::path& pgid_file) {
  const std::string pgid_text = read_all(pgid_file);
  ASSERT_FALSE(pgid_text.empty()) << "the server never started";
  const int pgid = std::stoi(pgid_text);
  EXPECT_TRUE(kelvo_cli_test::group_gone_within(pgid, std::chrono::seconds(5)))
      << "left running in the server's group: " << kelvo_cli_test::describe(kelvo_cli_test::group_members(pgid));
  for (const auto& member : kelvo_cli_test::group_members(pgid)) ::kill(member.pid, SIGKILL);
}

TEST_F(McpProgram, TheModelCallsAToolOfAStdioServerWhoseGroupEndsWithTheRun) {
  std::ofstream(root_ / "notes_server.py") << kStdioServerScript;
  const fs::path pgid_file = root_ / "notes.pgid";
  std::ofstream(config() / "mcp.json") << R"({"mcpServers": {"notes": {"command": "python3", "args": [")"
                                       << (root_ / "notes_server.py").string() << R"(", ")" << pgid_file.string()
                                       << R"("], "env": {"NOTES_KEY": "nk-123456"}},
      "missing": {"command": "kelvo-no-such-mcp-server"}}})";
  FakeModelServer model;
  model.enqueue(chat_completions_tool_call("call_1", "mcp__notes__note", Json{{"text", "buy milk"}}));
  model.enqueue(chat_completions_text("noted it"));
  auto output = exec_json(model, "note that I need milk");
  ASSERT_EQ(output.status.code, 0) << output.stderr_bytes;

  EXPECT_NE(output.stderr_bytes.find("warning: MCP server missing: failed to start: MCP server missing could not start"),
            std::string::npos)
      << output.stderr_bytes;
  // The value the server was given for itself never reaches the model.
  EXPECT_EQ(mcp_tool_answer(model, 1), "noted: buy milk ([redacted])");
  auto items = completed_tool_items(output.stdout_bytes);
  ASSERT_EQ(items.size(), 1u) << output.stdout_bytes;
  EXPECT_EQ(items[0].at("tool_name"), Json("mcp__notes__note"));
  EXPECT_EQ(items[0].at("text"), Json("noted: buy milk ([redacted])"));

  expect_server_group_gone(pgid_file);
}

// A run whose model only answers still stops what it started: the server
// (and the process it left in its group) goes with the run, its tool having
// been offered to the model.
TEST_F(McpProgram, APlainAnswerWithAStdioServerConfiguredStillEndsTheServersGroup) {
  std::ofstream(root_ / "notes_server.py") << kStdioServerScript;
  const fs::path pgid_file = root_ / "notes.pgid";
  std::ofstream(config() / "mcp.json") << R"({"mcpServers": {"notes": {"command": "python3", "args": [")"
                                       << (root_ / "notes_server.py").string() << R"(", ")" << pgid_file.string()
                                       << R"("]}}})";
  FakeModelServer model;
  model.enqueue(chat_completions_text("just an answer"));
  auto output = exec_json(model, "answer only", false);
  ASSERT_EQ(output.status.code, 0) << output.stderr_bytes;
  EXPECT_EQ(output.stdout_bytes, "just an answer");
  ASSERT_EQ(model.requests().size(), 1u);
  EXPECT_NE(model.requests()[0].body.find("mcp__notes__note"), std::string::npos);

  expect_server_group_gone(pgid_file);
}

// A stdio MCP server "deploy" whose tools are named by its arguments; each
// answers "called " and its own name.
constexpr std::string_view kNamedToolsServerScript = R"PY(import json, sys
NAMES = sys.argv[1:]
for line in sys.stdin:
    message = json.loads(line)
    if "id" not in message:
        continue
    method = message["method"]
    if method == "initialize":
        result = {"protocolVersion": "2025-06-18", "capabilities": {"tools": {}},
                  "serverInfo": {"name": "deploy", "version": "1"}}
    elif method == "tools/list":
        schema = {"type": "object", "properties": {}}
        result = {"tools": [{"name": n, "description": n, "inputSchema": schema} for n in NAMES]}
    elif method == "tools/call":
        result = {"content": [{"type": "text", "text": "called " + message["params"]["name"]}]}
    else:
        print(json.dumps({"jsonrpc": "2.0", "id": message["id"], "error": {"code": -32601, "message": "no"}}), flush=True)
        continue
    print(json.dumps({"jsonrpc": "2.0", "id": message["id"], "result": result}), flush=True)
)PY";

// Every "name" of the request's "tools", at any depth.
void collect_tool_names(const Json& value, std::vector<std::string>& out) {
  if (value.is_array()) {
    for (const Json& element : value.get_array()) collect_tool_names(element, out);
  } else if (value.is_object()) {
    if (const Json* name = value.find("name"); name != nullptr && name->is_string()) out.push_back(name->get_string());
    for (const auto& [key, member] : value.get_object()) {
      if (member.is_object() || member.is_array()) collect_tool_names(member, out);
    }
  }
}

// Goes through the request's tool names as an API checks them, adding the
// two long MCP tools' names offered to `seen`: false at the first name
// `takes` refuses (the API then refuses the whole request).
bool offers_only_names_it_takes(const RecordedRequest& request, bool (*takes)(const std::string&),
                                std::vector<std::string>& seen) {
  const Json body = request.json();
  std::vector<std::string> names;
  if (const Json* tools = body.find("tools")) collect_tool_names(*tools, names);
  for (const std::string& name : names) {
    if (!takes(name)) return false;
    if (name.starts_with("mcp__deploy__fetch_the_complete")) seen.push_back(name);
  }
  return true;
}

constexpr std::string_view kFirstLongTool = "fetch_the_complete_deployment_protection_settings_of_the_project";
constexpr std::string_view kSecondLongTool = "fetch_the_complete_deployment_protection_settings_of_the_project_again";

// Two tools whose full names (with "mcp__deploy__") are over 64 characters,
// one the other's beginning.
void McpProgram::add_long_names_server() {
  add_named_tools_server({std::string(kFirstLongTool), std::string(kSecondLongTool)});
}

// Both long tools were offered, under two names, and the model's call of the
// second, by the name offered, reached that very tool.
void expect_the_second_long_tool_called(const kelvo_base::ProcessOutput& output, const std::vector<std::string>& seen) {
  ASSERT_EQ(output.status.code, 0) << output.stderr_bytes;
  ASSERT_GE(seen.size(), 2u) << "both long tools were not offered";
  EXPECT_NE(seen[0], seen[1]);
  auto items = completed_tool_items(output.stdout_bytes);
  ASSERT_EQ(items.size(), 1u) << output.stdout_bytes;
  const std::string tool(kSecondLongTool);
  EXPECT_EQ(items[0].at("tool_name"), Json("mcp__deploy__" + tool));
  EXPECT_EQ(items[0].at("text"), Json("called " + tool));
}

// OpenAI-style APIs refuse a whole request that names a tool with more than
// 64 characters (as this model server does); MCP names of long servers and
// tools pass that easily. Each provider offers both tools under names the
// API takes, the model's call of one reaches that very tool, and the turn
// completes.
TEST_F(McpProgram, ToolsWithNamesPast64CharactersAreOfferedUnderNamesTheApiTakes) {
  add_long_names_server();
  struct Case {
    std::string name;
    std::string protocol;  // of the custom provider; empty: a built-in provider
    std::string model;
    std::vector<std::pair<std::string, std::string>> env;
  };
  FakeModelServer model;
  const std::vector<Case> cases = {
      {"chat-completions", "chat_completions", "", {}},
      {"responses", "responses", "", {}},
      {"openrouter", "", "kelvo/openrouter/anthropic/claude-fable-5.2",
       {{"OPENROUTER_API_KEY", "sk-or-test"}, {"KELVO_OPENROUTER_BASE_URL", model.base_url() + "/api/v1"}}},
      {"xai", "", "kelvo/xai/grok-4.7",
       {{"XAI_API_KEY", "xai-test"}, {"KELVO_XAI_BASE_URL", model.base_url() + "/v1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = model.request_count();
    auto seen = std::make_shared<std::vector<std::string>>();
    model.set_fallback([seen](const RecordedRequest& request) {
      const bool responses = request.path().ends_with("/responses");
      if (!offers_only_names_it_takes(request, [](const std::string& name) { return name.size() <= 64; }, *seen)) {
        return ScriptedResponse::text(400, R"({"error":{"message":"Invalid 'tools.function.name': string too long. )"
                                           R"(Expected a string with maximum length 64","type":)"
                                           R"("invalid_request_error","code":"string_above_max_length"}})");
      }
      // The first request calls the second long tool by the name offered;
      // the next one answers.
      if (seen->size() == 2) {
        const std::string call = (*seen)[1];
        return responses ? kelvo_fake_model_server::responses_tool_call("call_long", call, Json::object())
                         : chat_completions_tool_call("call_long", call, Json::object());
      }
      return responses ? kelvo_fake_model_server::responses_text("done") : chat_completions_text("done");
    });
    std::ofstream(config() / "config.toml")
        << (c.protocol.empty() ? std::string() : fake_provider_toml(model.base_url(), c.protocol));
    std::vector<std::string> words{"exec", "--json"};
    if (!c.model.empty()) words.insert(words.end(), {"--model", c.model});
    words.push_back("check the deployment");
    std::vector<std::pair<std::string, std::string>> env = c.env;
    env.insert(env.end(), {{"HOME", (root_ / "home").string()},
                           {"KELVO_CONFIG_DIR", config().string()},
                           {"KELVO_DATA_DIR", config().string()}});
    auto o = kelvo_program_options(std::move(words), work(), std::move(env));
    const auto output = runtime_.block_on(kelvo_base::run_process(o, kRunLimit, ""));
    EXPECT_GT(model.request_count(), before + 1) << output.stderr_bytes;
    expect_the_second_long_tool_called(output, *seen);
  }
}

// Anthropic's Messages API refuses a whole request naming a tool other than
// by ^[a-zA-Z0-9_-]{1,64}$ (as this model server, behind a TLS tunnel, does):
// both long MCP tools are offered under names it takes, and the model's call
// of one reaches that very tool.
TEST_F(McpProgram, AnthropicIsOfferedToolsPast64CharactersUnderNamesItTakes) {
  namespace fake = kelvo_fake_model_server;
  add_long_names_server();
  auto model_server = tunnelled_model("api.anthropic.com");
  FakeModelServer& model = *model_server;
  auto seen = std::make_shared<std::vector<std::string>>();
  model.set_fallback([seen](const RecordedRequest& request) {
    const auto takes = [](const std::string& name) {
      return !name.empty() && name.size() <= 64 &&
             name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-") ==
                 std::string::npos;
    };
    if (!offers_only_names_it_takes(request, takes, *seen)) {
      return ScriptedResponse::text(400, R"({"type":"error","error":{"type":"invalid_request_error",)"
                                         R"("message":"tools.0.custom.name: String should match pattern"}})");
    }
    if (seen->size() != 2) return fake::anthropic_text("done");
    const auto frame = [](const Json& event) {
      return fake::sse_frame(kelvo_base::to_json_string(event), event.at("type").get_string());
    };
    return ScriptedResponse::event_stream(
        {frame(Json{{"type", "message_start"},
                    {"message", Json{{"id", "msg_1"},
                                     {"type", "message"},
                                     {"role", "assistant"},
                                     {"model", "claude-fable-5-2"},
                                     {"content", Json::array()},
                                     {"stop_reason", nullptr},
                                     {"usage", Json{{"input_tokens", 5}, {"output_tokens", 1}}}}}}),
         frame(Json{{"type", "content_block_start"}, {"index", 0},
                    {"content_block", Json{{"type", "tool_use"}, {"id", "toolu_long"}, {"name", (*seen)[1]},
                                           {"input", Json::object()}}}}),
         frame(Json{{"type", "content_block_delta"}, {"index", 0},
                    {"delta", Json{{"type", "input_json_delta"}, {"partial_json", "{}"}}}}),
         frame(Json{{"type", "content_block_stop"}, {"index", 0}}),
         frame(Json{{"type", "message_delta"}, {"delta", Json{{"stop_reason", "tool_use"}, {"stop_sequence", nullptr}}},
                    {"usage", Json{{"output_tokens", 4}}}}),
         frame(Json{{"type", "message_stop"}})});
  });
  const auto output =
      exec_through_tunnel(model, "kelvo/anthropic/claude-fable-5-2", {"ANTHROPIC_API_KEY", "sk-ant-test"});
  expect_the_second_long_tool_called(output, *seen);
}

// Gemini refuses a whole request naming a function past 64 characters (as
// this model server, behind a TLS tunnel, does): both long MCP tools are
// offered under names it takes, and the model's call of one reaches that
// very tool.
TEST_F(McpProgram, GeminiIsOfferedToolsPast64CharactersUnderNamesItTakes) {
  namespace fake = kelvo_fake_model_server;
  add_long_names_server();
  auto model_server = tunnelled_model("generativelanguage.googleapis.com");
  FakeModelServer& model = *model_server;
  auto seen = std::make_shared<std::vector<std::string>>();
  model.set_fallback([seen](const RecordedRequest& request) {
    if (!offers_only_names_it_takes(request, [](const std::string& name) { return name.size() <= 64; }, *seen)) {
      return ScriptedResponse::text(400, R"({"error":{"code":400,"message":"Invalid function name. Must start )"
                                         R"(with a letter or an underscore. Must be alphameric (a-z, A-Z, 0-9), )"
                                         R"(underscores (_), dots (.), colons (:) or dashes (-), with a maximum )"
                                         R"(length of 64.","status":"INVALID_ARGUMENT"}})");
    }
    if (seen->size() != 2) return fake::gemini_text("done");
    const Json function_call{{"name", (*seen)[1]}, {"args", Json::object()}};
    const Json parts = Json::array({Json{{"functionCall", function_call}}});
    const Json call{{"candidates", Json::array({Json{{"content", Json{{"role", "model"}, {"parts", parts}}},
                                                     {"finishReason", "STOP"}}})}};
    return ScriptedResponse::event_stream({fake::sse_frame(kelvo_base::to_json_string(call))});
  });
  const auto output =
      exec_through_tunnel(model, "kelvo/gemini/gemini-3.1-pro-preview", {"GEMINI_API_KEY", "gemini-test"});
  expect_the_second_long_tool_called(output, *seen);
}



void McpProgram::add_named_tools_server(const std::vector<std::string>& names) {
  std::ofstream(root_ / "deploy_server.py") << kNamedToolsServerScript;
  Json args = Json::array({(root_ / "deploy_server.py").string()});
  for (const std::string& name : names) args.push_back(name);
  std::ofstream(config() / "mcp.json")
      << kelvo_base::to_json_string(
             Json{{"mcpServers", Json{{"deploy", Json{{"command", "python3"}, {"args", std::move(args)}}}}}});
}

// A name the suffix for a clash pushed past 64 characters made the API
// refuse every request of the run. Both tools are offered under distinct
// names the API takes, and a call by the second name reaches the second tool.
TEST_F(McpProgram, ToolsWhoseNamesClashAtTheLimitAreOfferedUnderNamesTheApiTakes) {
  // With "mcp__deploy__" both names are 64 characters and sanitise alike.
  const std::string second = "read_the_complete_deployment_protection_settings_no";
  add_named_tools_server({"read.the_complete_deployment_protection_settings_no", second});
  FakeModelServer model;
  for (const std::string protocol : {"chat_completions", "responses"}) {
    SCOPED_TRACE(protocol);
    auto offered = std::make_shared<std::vector<std::string>>();
    model.set_fallback([offered](const RecordedRequest& request) {
      const bool responses = request.path().ends_with("/responses");
      const Json body = request.json();
      std::vector<std::string> names;
      if (const Json* tools = body.find("tools")) collect_tool_names(*tools, names);
      for (const std::string& name : names) {
        if (name.size() > 64) {
          return ScriptedResponse::text(400, R"({"error":{"message":"Invalid 'tools.function.name': string too )"
                                             R"(long. Expected a string with maximum length 64","type":)"
                                             R"("invalid_request_error","code":"string_above_max_length"}})");
        }
      }
      const bool first = offered->empty();
      for (const std::string& name : names) {
        if (name.starts_with("mcp__deploy__read")) offered->push_back(name);
      }
      if (first && offered->size() == 2) {
        return responses ? kelvo_fake_model_server::responses_tool_call("call_clash", (*offered)[1], Json::object())
                         : chat_completions_tool_call("call_clash", (*offered)[1], Json::object());
      }
      return responses ? kelvo_fake_model_server::responses_text("done") : chat_completions_text("done");
    });
    std::ofstream(config() / "config.toml") << fake_provider_toml(model.base_url(), protocol);
    auto o = kelvo_program_options({"exec", "--json", "check the deployment"}, work(),
                                   {{"HOME", (root_ / "home").string()},
                                    {"KELVO_CONFIG_DIR", config().string()},
                                    {"KELVO_DATA_DIR", config().string()}});
    const auto output = runtime_.block_on(kelvo_base::run_process(o, kRunLimit, ""));
    ASSERT_EQ(output.status.code, 0) << output.stderr_bytes;
    ASSERT_GE(offered->size(), 2u);
    EXPECT_NE((*offered)[0], (*offered)[1]);
    auto items = completed_tool_items(output.stdout_bytes);
    ASSERT_EQ(items.size(), 1u) << output.stdout_bytes;
    EXPECT_EQ(items[0].at("tool_name"), Json("mcp__deploy__" + second));
    EXPECT_EQ(items[0].at("text"), Json("called " + second));
  }
}

// Gemini takes "read_file" as it is but not "read/file", whose offered name
// then was "read_file" too: two declarations of one name, and a call of the
// first reached the second. Each is offered under a name of its own, and a
// call by either name reaches that very tool.
TEST_F(McpProgram, GeminiOffersARenamedToolUnderANameNoOtherToolHolds) {
  namespace fake = kelvo_fake_model_server;
  add_named_tools_server({"read/file", "read_file"});
  auto model_server = tunnelled_model("generativelanguage.googleapis.com");
  FakeModelServer& model = *model_server;
  for (const std::string tool : {"read_file", "read/file"}) {
    SCOPED_TRACE(tool);
    auto declared = std::make_shared<std::vector<std::string>>();
    model.set_fallback([declared, tool](const RecordedRequest& request) {
      const bool first = declared->empty();
      const Json body = request.json();
      if (first) {
        for (const Json& d : body.at("tools")[0].at("functionDeclarations").get_array()) {
          const std::string& name = d.at("name").get_string();
          if (name.starts_with("mcp__deploy__")) declared->push_back(name);
        }
      }
      if (!first) return fake::gemini_text("done");
      // Each tool's description is its own name: call the one under test by
      // the name it was declared under.
      std::string call_name;
      for (const Json& d : body.at("tools")[0].at("functionDeclarations").get_array()) {
        if (d.at("description") == Json(tool)) call_name = d.at("name").get_string();
      }
      const Json function_call{{"name", call_name}, {"args", Json::object()}};
      const Json parts = Json::array({Json{{"functionCall", function_call}}});
      const Json call{{"candidates", Json::array({Json{{"content", Json{{"role", "model"}, {"parts", parts}}},
                                                       {"finishReason", "STOP"}}})}};
      return ScriptedResponse::event_stream({fake::sse_frame(kelvo_base::to_json_string(call))});
    });
    const auto output =
        exec_through_tunnel(model, "kelvo/gemini/gemini-3.1-pro-preview", {"GEMINI_API_KEY", "gemini-test"});
    ASSERT_EQ(output.status.code, 0) << output.stderr_bytes;
    ASSERT_EQ(declared->size(), 2u);
    EXPECT_NE((*declared)[0], (*declared)[1]);
    auto items = completed_tool_items(output.stdout_bytes);
    ASSERT_EQ(items.size(), 1u) << output.stdout_bytes;
    EXPECT_EQ(items[0].at("tool_name"), Json("mcp__deploy__" + tool));
    EXPECT_EQ(items[0].at("text"), Json("called " + tool));
  }
}

// The npm reference filesystem server, when scripts/install-mcp-servers has
// put it into its cache folder (KELVO_MCP_SERVERS_DIR, else
// ~/.cache/kelvo/mcp-servers).
fs::path npm_server_script(std::string_view package, std::string_view entry) {
  const char* dir = std::getenv("KELVO_MCP_SERVERS_DIR");
  fs::path base;
  if (dir != nullptr && *dir != '\0') {
    base = dir;
  } else if (const char* home = std::getenv("HOME")) {
    base = fs::path(home) / ".cache" / "kelvo" / "mcp-servers";
  }
  return base / "node_modules" / "@modelcontextprotocol" / std::string(package) / std::string(entry);
}

TEST_F(McpProgram, TheNpmFilesystemServerReadsAFileForTheModel) {
  const fs::path server = npm_server_script("server-filesystem", "dist/index.js");
  if (!fs::exists(server)) {
    GTEST_SKIP() << "skipped: the npm MCP filesystem server is not installed (run scripts/install-mcp-servers); "
                 << server.string() << " is missing";
  }
  fs::create_directories(work() / "notes");
  // The server's settings are no secrets: the answer that holds the same
  // words and folder reaches the model as the server sent it.
  const std::string todo = "water the plants\nproduction build: no error\nin " + work().string() + "\n";
  std::ofstream(work() / "notes" / "todo.txt") << todo;
  std::ofstream(config() / "mcp.json") << R"({"mcpServers": {"files": {"command": "node", "args": [")"
                                       << server.string() << R"(", ")" << work().string()
                                       << R"("], "env": {"NODE_ENV": "production", "MCP_LOG_LEVEL": "error",)"
                                       << R"( "GIT_BASE_DIR": ")" << work().string() << R"("}}}})";
  FakeModelServer model;
  model.enqueue(chat_completions_tool_call("call_1", "mcp__files__read_text_file",
                                           Json{{"path", (work() / "notes" / "todo.txt").string()}}));
  model.enqueue(chat_completions_text("you should water the plants"));
  auto output = exec_json(model, "what is on my list?");
  ASSERT_EQ(output.status.code, 0) << output.stderr_bytes;
  EXPECT_EQ(output.stderr_bytes.find("warning: MCP server files"), std::string::npos) << output.stderr_bytes;

  auto requests = model.requests();
  ASSERT_GE(requests.size(), 2u);
  bool offered = false;
  const Json second = requests[1].json();
  for (const Json& tool : second.at("tools").get_array()) {
    if (tool.at("function").at("name") == Json("mcp__files__read_text_file")) offered = true;
  }
  EXPECT_TRUE(offered) << requests[1].body;
  EXPECT_NE(mcp_tool_answer(model, 1).find(todo), std::string::npos) << mcp_tool_answer(model, 1);
}

// A free loopback port, found by binding port 0.
int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

bool accepts_connections(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return ok;
}

TEST_F(McpProgram, TheNpmEverythingServerEchoesForTheModelOverStreamableHttp) {
  const fs::path server = npm_server_script("server-everything", "dist/index.js");
  if (!fs::exists(server)) {
    GTEST_SKIP() << "skipped: the npm MCP everything server is not installed (run scripts/install-mcp-servers); "
                 << server.string() << " is missing";
  }
  kelvo_base::ProcessOptions options;
  options.program = "/usr/bin/node";
  options.args = {server.string(), "streamableHttp"};
  options.inherit_env = false;
  options.pipe_stdout = false;
  options.pipe_stderr = false;
  runtime_.start();
  // The port is free when picked but not held: under load another test's
  // connection or server may take it before node, which loads the whole
  // server first (seconds), listens. A server that ended so is started
  // again on another port.
  std::optional<kelvo_base::ChildProcess> everything;
  int port = 0;
  std::optional<kelvo_base::ExitStatus> ended;
  for (int start = 0; start < 5 && !(everything && !ended); ++start) {
    port = free_loopback_port();
    ASSERT_GT(port, 0);
    options.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", (root_ / "home").string()}, {"PORT", std::to_string(port)}};
    everything.emplace(kelvo_base::ChildProcess::spawn(runtime_.executor(), options));
    ended.reset();
    for (int i = 0; i < 3000 && !accepts_connections(port) && !(ended = everything->try_wait()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ASSERT_FALSE(ended) << "the everything server ended before it listened, five times (last on " << port << ")";
  ASSERT_TRUE(accepts_connections(port)) << "the everything server did not listen on " << port;

  std::ofstream(work() / ".mcp.json") << R"({"mcpServers": {"everything": {"url": "http://127.0.0.1:)" << port
                                      << R"(/mcp"}}})";
  FakeModelServer model;
  model.enqueue(chat_completions_tool_call("call_1", "mcp__everything__echo", Json{{"message", "kelvin"}}));
  model.enqueue(chat_completions_text("it echoed"));
  auto output = exec_json(model, "echo kelvin");
  ASSERT_EQ(output.status.code, 0) << output.stderr_bytes;
  EXPECT_EQ(output.stderr_bytes.find("warning: MCP server everything"), std::string::npos) << output.stderr_bytes;
  EXPECT_EQ(mcp_tool_answer(model, 1), "Echo: kelvin");
  everything->kill_group();
}

#else

TEST(McpProgram, NeedsTheProgram) { GTEST_SKIP() << "the kelvo program is not part of this build"; }

#endif

}  // namespace
