// The MCP servers an editor names for a session: the checks before anything
// starts, the binding of their tools, and the closing on failure.
#include <gtest/gtest.h>

#include <cstdlib>

#include "acp_fakes.hpp"
#include "kelvo_app_server/acp/session_mcp.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/testing/scratch.hpp"

namespace kelvo_app_server::acp {
namespace {

using kelvo_base::Json;
using kelvo_base::parse_json;
using testing::FakeMcpConnector;

// Runs the connection of the servers against a fake connector whose log shows, in order, what was
// started, listed and stopped.
class SessionMcpTest : public ::testing::Test {
 protected:
  // The error message of a failed connect, or "ok".
  std::string connect(std::string servers) {
    // The parsed value is const, so the entries are copied into a list that can be moved into
    // connect().
    std::vector<Json> list;
    const Json parsed = parse_json(servers);
    for (const Json& entry : parsed.get_array()) list.push_back(entry);
    try {
      // When connect() throws, the assignment does not happen and mcp_ keeps its earlier value.
      // Errors other than AcpFailure are not caught and fail the test.
      mcp_ = loop_.block_on(SessionMcp::connect(connector_, "/tmp", std::move(list)));
      return "ok";
    } catch (const AcpFailure& failure) {
      return failure.error().message;
    }
  }

  kelvo_base::Runtime loop_;
  std::shared_ptr<FakeMcpConnector> connector_ = std::make_shared<FakeMcpConnector>();
  std::shared_ptr<SessionMcp> mcp_;
};

// In the first case a valid server comes before an unsupported one, and the log must still be
// empty: the whole list is checked before the first start. In the second, the bad name of the
// first entry is reported and not the unsupported type of the next. A dot is refused in a server
// name, although tool names may contain one.
TEST_F(SessionMcpTest, BadDescriptionsStartNothing) {
  const std::pair<const char*, const char*> cases[] = {
      {R"([{"name":"ok","command":"x","args":[],"env":[]},{"type":"sse","name":"s","url":"http://x","headers":[]}])",
       "Invalid params: only stdio and streamable HTTP MCP servers are supported"},
      {R"([{"name":"a b","command":"x"},{"type":"sse","name":"s","url":"u","headers":[]}])",
       "Invalid params: MCP server names must be unique nonempty identifiers"},
      {R"([{"name":"docs","command":"x"},{"name":"docs","command":"y"}])",
       "Invalid params: MCP server names must be unique nonempty identifiers"},
      {R"([{"name":"","command":"x"}])", "Invalid params: MCP server names must be unique nonempty identifiers"},
      {R"([{"name":"a.b","command":"x"}])", "Invalid params: MCP server names must be unique nonempty identifiers"},
      {R"([{"name":"x"}])", "Invalid params: missing field `command`"},
      {R"([{"type":"http","name":"h"}])", "Invalid params: missing field `url`"},
  };
  for (const auto& [servers, message] : cases) {
    EXPECT_EQ(connect(servers), message) << servers;
  }
  EXPECT_TRUE(connector_->log->all().empty());
}

// A tool is exposed as mcp__, the server name, two underscores and the tool name. Sorting is by
// character code, so "mcp__Z__" comes before "mcp__fs__" although fs is named first.
TEST_F(SessionMcpTest, ToolsAreBoundUnderTheirExposedNamesAndSorted) {
  connector_->tools["fs"] = {{"write", std::nullopt, std::nullopt}, {"read", std::string(""), Json{{"type", "object"}}}};
  connector_->tools["Z"] = {{"t.x-1", std::string("zed"), std::nullopt}};
  ASSERT_EQ(connect(R"([{"name":"fs","command":"fs-server","args":["-v"],"env":[{"name":"TOKEN","value":"s3cret"}]},)"
                    R"({"type":"http","name":"Z","url":"http://127.0.0.1:9/mcp",)"
                    R"("headers":[{"name":"X","value":"1"},{"name":"X","value":"2"},{"name":"x","value":"3"}]}])"),
            "ok");
  std::vector<std::string> names;
  for (const auto& spec : mcp_->specs()) names.push_back(spec.name);
  EXPECT_EQ(names, (std::vector<std::string>{"mcp__Z__t.x-1", "mcp__fs__read", "mcp__fs__write"}));
  auto specs = mcp_->specs();
  // An empty description is kept as given; only a missing one is replaced by a general text. A
  // missing schema becomes an object without properties.
  EXPECT_EQ(specs[1].description, "");
  EXPECT_EQ(specs[2].description, "MCP tool write");
  EXPECT_EQ(kelvo_base::to_json_string(specs[2].parameters), R"({"type":"object","properties":{}})");
  const BoundTool* bound = mcp_->find("mcp__Z__t.x-1");
  ASSERT_NE(bound, nullptr);
  EXPECT_EQ(bound->remote_name, "t.x-1");
  // The index is the place of the server in the editor's list, 1 for Z, and is not affected by the
  // sorting of the tools.
  EXPECT_EQ(bound->client_index, 1u);

  const McpStdioLaunch& launch = connector_->launches.at(0);
  EXPECT_EQ(launch.command, "fs-server");
  EXPECT_EQ(launch.args, std::vector<std::string>{"-v"});
  // The values of the given environment are also passed as secrets, next to the environment
  // itself.
  EXPECT_EQ(launch.secrets, std::vector<std::string>{"s3cret"});
  EXPECT_EQ(launch.cwd, "/tmp");
  EXPECT_EQ(launch.env.at("TOKEN"), "s3cret");
  const McpHttpLaunch& http = connector_->http_launches.at(0);
  // Header names are compared with their case. The second "X" replaces the first, while "x" stays
  // a separate entry.
  EXPECT_EQ(http.headers, (std::map<std::string, std::string>{{"X", "2"}, {"x", "3"}}));
  // Each server is started and listed before the next one is touched.
  EXPECT_EQ(connector_->log->all(), (std::vector<std::string>{"start fs", "list fs", "open Z", "list Z"}));
}

// The child environment takes few variables from this process, and the editor's entries win: PATH
// is "/opt/bin" and not "/usr/bin". LANG holds two bytes that are not valid UTF-8 and must be
// missing, not passed on damaged.
TEST_F(SessionMcpTest, EnvironmentInheritsOnlyTheBasicVariables) {
  kelvo_base::testing::ScopedEnv key("OPENAI_API_KEY", std::string("sk-leak"));
  kelvo_base::testing::ScopedEnv path("PATH", std::string("/usr/bin"));
  kelvo_base::testing::ScopedEnv lang("LANG", std::string("\xff\xfe"));
  auto env = SessionMcp::stdio_environment(parse_json(R"([{"name":"PATH","value":"/opt/bin"},{"name":"A","value":"1"}])"));
  EXPECT_EQ(env.count("OPENAI_API_KEY"), 0u);
  EXPECT_EQ(env.count("LANG"), 0u);
  EXPECT_EQ(env.at("PATH"), "/opt/bin");
  EXPECT_EQ(env.at("A"), "1");
}

// The bad tool is on the second server, so one is already connected. Both must be stopped, in the
// order of their start, and the third must not be started at all. A duplicate is judged by the
// exposed name: both servers would give "mcp__a__b__c".
TEST_F(SessionMcpTest, ABadToolClosesEveryServerConnectedSoFar) {
  const std::pair<std::vector<McpToolDescriptor>, const char*> cases[] = {
      {{{"ok", std::nullopt, std::nullopt}, {"has space", std::nullopt, std::nullopt}}, "Invalid params: invalid MCP tool name"},
      {{{"", std::nullopt, std::nullopt}}, "Invalid params: invalid MCP tool name"},
      {{{"caf\xc3\xa9", std::nullopt, std::nullopt}}, "Invalid params: invalid MCP tool name"},
      {{{"c", std::nullopt, std::nullopt}}, "Invalid params: duplicate MCP tool name"},  // a__b + c = a + b__c
  };
  for (const auto& [tools, message] : cases) {
    // A new connector for each case, so that its log starts empty and can be compared as a whole.
    connector_ = std::make_shared<FakeMcpConnector>();
    connector_->tools["a"] = {{"b__c", std::nullopt, std::nullopt}};
    connector_->tools["a__b"] = tools;
    EXPECT_EQ(connect(R"([{"name":"a","command":"x"},{"name":"a__b","command":"y"},{"name":"never","command":"z"}])"),
              message);
    EXPECT_EQ(connector_->log->all(),
              (std::vector<std::string>{"start a", "list a", "start a__b", "list a__b", "stop a", "stop a__b"}));
  }
}

// A server that was opened but could not be listed still has to be stopped.
TEST_F(SessionMcpTest, ListingFailureAndCloseFailures) {
  connector_->server("h1")->fail_listing = true;
  EXPECT_EQ(connect(R"([{"type":"http","name":"h1","url":"http://x"}])"), "tools/list against MCP server h1");
  EXPECT_EQ(connector_->log->all(), (std::vector<std::string>{"open h1", "list h1", "stop h1"}));

  connector_ = std::make_shared<FakeMcpConnector>();
  ASSERT_EQ(connect(R"([{"type":"http","name":"one","url":"http://x"},{"type":"http","name":"two","url":"http://y"}])"),
            "ok");
  // Both shutdowns fail. The reported error is that of the second server, so a failure of the
  // first does not keep close() from going on.
  connector_->server("one")->fail_shutdown = true;
  connector_->server("two")->fail_shutdown = true;
  try {
    loop_.block_on(mcp_->close());
    // Reached only when close() returns normally; without it, a swallowed failure would let the
    // test pass.
    ADD_FAILURE() << "close succeeded";
  } catch (const AcpFailure& failure) {
    EXPECT_EQ(failure.error().message, "DELETE of two failed");
    EXPECT_EQ(failure.error().code, -32603);
  }
}

// An empty list is valid and leaves a usable object, so callers need no special case before
// specs() or close().
TEST_F(SessionMcpTest, NoServersMeansNoToolsAndANoOpClose) {
  ASSERT_EQ(connect("[]"), "ok");
  EXPECT_TRUE(mcp_->specs().empty());
  loop_.block_on(mcp_->close());
}

}  // namespace
}  // namespace kelvo_app_server::acp
