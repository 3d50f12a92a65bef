#include "kelvo_ext_mcp/tools.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "kelvo_api/extension_manifest.hpp"
#include "kelvo_api/mcp_auth.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_ext_mcp/startup.hpp"
#include "loopback_mcp.hpp"

namespace {

using kelvo_base::Json;
using kelvo_base::Task;
using kelvo_ext_mcp::McpHttpClient;
using kelvo_ext_mcp::McpRemoteTool;
using kelvo_ext_mcp::McpToolDescriptor;
using kelvo_ext_mcp_test::LoopbackMcp;
namespace tools = kelvo_api::tools;

Task<tools::ToolResult> run(std::shared_ptr<McpRemoteTool> tool, tools::ToolCall call, std::string thread) {
  tools::ToolExecutionContext context(std::move(thread), "turn-1");
  auto executing = tool->execute(std::move(call), std::move(context));
  co_return co_await std::move(executing);
}

tools::ToolCall make_call(std::string name, Json arguments) {
  tools::ToolCall call;
  call.id = "call-1";
  call.name = std::move(name);
  call.arguments = std::move(arguments);
  return call;
}

class McpTools : public ::testing::Test {
 protected:
  std::shared_ptr<McpRemoteTool> tool(kelvo_ext_mcp::McpServerConfig config, std::string name = "search") {
    McpToolDescriptor d;
    d.name = std::move(name);
    return std::make_shared<McpRemoteTool>(McpHttpClient(std::move(config), LoopbackMcp::options()), d);
  }
  tools::ToolResult execute(std::shared_ptr<McpRemoteTool> t, Json args, std::string thread = "thread-plain") {
    return runtime_.block_on(run(std::move(t), make_call("mcp__docs__search", std::move(args)), std::move(thread)));
  }

  LoopbackMcp mcp_;
  kelvo_base::Runtime runtime_{{.worker_threads = 2}};
};

TEST_F(McpTools, SpecNamesTheServerAndFillsWhatTheServerLeftOut) {
  McpToolDescriptor bare;
  bare.name = "search";
  McpRemoteTool plain(McpHttpClient(mcp_.config("docs"), LoopbackMcp::options()), bare);
  tools::ToolSpec spec = plain.spec();
  EXPECT_EQ(spec.name, "mcp__docs__search");
  EXPECT_EQ(spec.description, "MCP tool search");
  EXPECT_EQ(spec.parameters, (Json{{"type", "object"}, {"properties", Json::object()}}));

  McpToolDescriptor full = kelvo_ext_mcp::tool_descriptor_from_json(kelvo_base::parse_json(
      R"({"name":"a b","description":"D","inputSchema":{"type":"object","required":["q"]},"annotations":null,"x":1})"));
  EXPECT_FALSE(full.annotations);
  McpRemoteTool named(McpHttpClient(mcp_.config("my.srv"), LoopbackMcp::options()), full);
  EXPECT_EQ(named.spec().name, "mcp__my.srv__a b");
  EXPECT_EQ(named.spec().description, "D");
  EXPECT_EQ(named.spec().parameters, (Json{{"type", "object"}, {"required", Json::array({"q"})}}));
}

TEST_F(McpTools, OnlyTrustedReadOnlyToolsRunInParallel) {
  struct Case {
    const char* annotations;
    bool trusted;
    tools::ToolExecutionMode mode;
  };
  using M = tools::ToolExecutionMode;
  const Case cases[] = {
      {R"({"readOnlyHint":true})", true, M::Parallel},
      {R"({"readOnlyHint":true})", false, M::Serial},
      {R"({"readOnlyHint":true,"destructiveHint":true})", true, M::Serial},
      {R"({"readOnlyHint":true,"destructiveHint":false})", true, M::Parallel},
      {R"({"readOnlyHint":false})", true, M::Serial},
      {R"({})", true, M::Serial},
      {R"(null)", true, M::Serial},
  };
  for (const Case& c : cases) {
    McpToolDescriptor d = kelvo_ext_mcp::tool_descriptor_from_json(
        kelvo_base::parse_json(std::string(R"({"name":"search","annotations":)") + c.annotations + "}"));
    auto config = mcp_.config();
    if (c.trusted) config.trusted_read_only_tools = {"search"};
    McpRemoteTool t(McpHttpClient(config, LoopbackMcp::options()), d);
    EXPECT_EQ(t.execution_mode(), c.mode) << c.annotations << " trusted=" << c.trusted;
  }
}

TEST_F(McpTools, CallsForwardObjectArgumentsAndReportTheOutcome) {
  mcp_.call_result = [](const std::string&, const Json& args) {
    if (args.contains("fail")) {
      return kelvo_base::parse_json(R"({"content":[{"type":"text","text":"it broke"}],"isError":true})");
    }
    return Json{{"content", Json::array({Json{{"type", "text"}, {"text", kelvo_base::to_json_string(args)}}})},
                {"structuredContent", Json{{"n", 1}}}};
  };
  auto t = tool(mcp_.config());
  tools::ToolResult ok = execute(t, Json::array({1, 2}));
  EXPECT_EQ(ok.call_id, "call-1");
  EXPECT_EQ(ok.name, "mcp__docs__search");
  EXPECT_EQ(ok.output, "{}") << "a non-object is sent as an empty object";
  EXPECT_EQ(ok.data, (Json{{"n", 1}}));
  EXPECT_FALSE(ok.is_error);
  tools::ToolResult failed = execute(t, Json{{"fail", true}});
  EXPECT_EQ(failed.output, "it broke");
  EXPECT_TRUE(failed.is_error);
  EXPECT_TRUE(failed.data.is_null());
}

TEST_F(McpTools, ProblemsBecomeErrorResults) {
  mcp_.override_reply = [](const kelvo_fake_model_server::RecordedRequest&, const Json& body) -> std::optional<kelvo_fake_model_server::ScriptedResponse> {
    if (body.at("method") == Json("tools/call")) return kelvo_fake_model_server::ScriptedResponse::text(503, "busy");
    return std::nullopt;
  };
  tools::ToolResult failed = execute(tool(mcp_.config()), Json::object());
  EXPECT_TRUE(failed.is_error);
  EXPECT_EQ(failed.output, "MCP tool call failed: tools/call search against MCP server docs: MCP server docs returned "
                           "HTTP 503 Service Unavailable: busy");

  auto strict = mcp_.config();
  strict.require_thread_token = true;
  tools::ToolResult blocked = execute(tool(strict), Json::object());
  EXPECT_EQ(blocked.output, "MCP tool call blocked: server docs requires a thread-scoped authentication token");
  EXPECT_TRUE(blocked.is_error);

  kelvo_base::testing::TempDir dir;
  auto filed = mcp_.config();
  filed.bearer_token_file = dir.path() / "missing-token";
  EXPECT_EQ(execute(tool(filed), Json::object()).output, "MCP credential unavailable for docs");
}

TEST_F(McpTools, AThreadTokenWinsAndItsOneCallSessionIsEnded) {
  kelvo_base::testing::TempDir dir;
  auto config = mcp_.config();
  config.bearer_token_file = dir.path() / "token";
  config.require_thread_token = true;
  std::ofstream(*config.bearer_token_file) << "file-token\n";
  kelvo_api::mcp_auth::set_thread_token("thread-tok", "thread-secret");
  tools::ToolResult result = execute(tool(config), Json{{"a", 1}}, "thread-tok");
  kelvo_api::mcp_auth::clear_thread_token("thread-tok");
  EXPECT_FALSE(result.is_error) << result.output;
  auto requests = mcp_.requests();
  ASSERT_EQ(mcp_.methods(), (std::vector<std::string>{"initialize", "notifications/initialized", "tools/call", "DELETE"}));
  for (const auto& r : requests) EXPECT_EQ(r.header("authorization"), "Bearer thread-secret") << r.method;

  // The token file: a fresh client per call, which ends its session too.
  config.require_thread_token = false;
  tools::ToolResult filed = execute(tool(config), Json::object());
  EXPECT_FALSE(filed.is_error) << filed.output;
  EXPECT_EQ(mcp_.requests().back().method, "DELETE");
  EXPECT_EQ(mcp_.requests().back().header("authorization"), "Bearer file-token");
}

TEST_F(McpTools, DiscoveryWarnsAboutFailingServersAndKeepsTheOthers) {
  LoopbackMcp broken;
  broken.override_reply = [](const kelvo_fake_model_server::RecordedRequest&, const Json&) -> std::optional<kelvo_fake_model_server::ScriptedResponse> {
    return kelvo_fake_model_server::ScriptedResponse::text(500, "down");
  };
  auto good = mcp_.config("docs");
  good.enabled_tools = {"write"};
  std::vector<kelvo_ext_mcp::McpServerConfig> servers{broken.config("broken"), good};
  std::string warnings;
  auto discovering = kelvo_ext_mcp::discover_servers(servers, [&warnings](const std::string& line) { warnings += line; },
                                                     LoopbackMcp::options());
  auto found = runtime_.block_on(std::move(discovering));
  EXPECT_EQ(warnings, "warning: MCP server broken: tool discovery failed: tools/list against MCP server broken: MCP "
                      "server broken returned HTTP 500 Internal Server Error: down\n");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].first.config().name, "docs");

  auto extension = kelvo_ext_mcp::McpToolsExtension::from_discovered(found);
  ASSERT_EQ(extension.tools().size(), 1u);
  tools::ToolRegistry registry;
  kelvo_ext_mcp::McpToolContributor(extension.tools()).contribute(registry);
  EXPECT_TRUE(registry.get("mcp__docs__write"));
  EXPECT_EQ(registry.size(), 1u);

  auto manifest = extension.manifest();
  EXPECT_EQ(manifest.id, "kelvo-ext-mcp");
  EXPECT_EQ(manifest.name, "MCP Tools");
  EXPECT_EQ(manifest.description, "Exposes tools from MCP servers (streamable HTTP) to the agent");
  EXPECT_EQ(kelvo_base::to_json_string(kelvo_base::to_json(manifest.provides)), R"([{"ToolProvider":"mcp-tools"}])");
  ASSERT_EQ(manifest.required_capabilities.size(), 1u);
  EXPECT_EQ(kelvo_base::to_json_string(kelvo_base::to_json(manifest.required_capabilities[0])).find("network.mcp") !=
                std::string::npos,
            true);
}

TEST(McpStartupFiles, ReadsHttpServersOfBothFilesAndSkipsTheRest) {
  kelvo_base::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "config");
  std::filesystem::create_directories(dir.path() / "ws");
  std::ofstream(dir.path() / "config" / "mcp.json") << R"({"mcpServers": {
      "docs": {"url": "http://user/docs"},
      "events": {"url": "http://e", "type": " SSE "},
      "local": {"command": "npx", "args": ["server"]},
      "bad": {"url": "http://b", "trusted_read_only_tools": 5}}})";
  std::ofstream(dir.path() / "ws" / ".mcp.json") << R"({"servers": {"docs": {"url": "http://project/docs", "transport": "http"},
      "other": {"url": "http://o"}}})";
  auto servers = kelvo_ext_mcp::http_servers_from_files(dir.path() / "config", dir.path() / "ws");
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0].name, "docs");
  EXPECT_EQ(servers[0].url, "http://project/docs") << "the project's entry replaces the user's";
  EXPECT_EQ(servers[1].name, "other");

  std::ofstream(dir.path() / "ws" / ".mcp.json") << "{ not json";
  EXPECT_EQ(kelvo_ext_mcp::http_servers_from_files(std::nullopt, dir.path() / "ws").size(), 0u);
}

}  // namespace
