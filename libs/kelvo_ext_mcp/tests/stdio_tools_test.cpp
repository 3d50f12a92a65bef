// Stdio servers as the program meets them: read from the MCP files, started
// by discovery, and their tools called through the agent's tool interface.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_ext_mcp/startup.hpp"
#include "kelvo_ext_mcp/tools.hpp"

namespace {

namespace fs = std::filesystem;
using kelvo_base::Json;
using kelvo_base::Task;
namespace tools = kelvo_api::tools;
using namespace std::chrono_literals;

std::string stdio_test_server() {
  return (fs::read_symlink("/proc/self/exe").parent_path() / "kelvo_mcp_test_server").string();
}

kelvo_ext_mcp::StdioServerEntry stdio_entry_of(std::string name, std::vector<std::string> args = {}) {
  kelvo_ext_mcp::StdioServerEntry entry;
  entry.launch.name = std::move(name);
  entry.launch.command = stdio_test_server();
  entry.launch.args = std::move(args);
  entry.launch.env = {{"PATH", "/usr/bin:/bin"}};
  return entry;
}

Task<tools::ToolResult> run_stdio_tool(std::shared_ptr<kelvo_ext_mcp::McpStdioTool> tool, std::string name,
                                       Json arguments) {
  tools::ToolCall call;
  call.id = "call-7";
  call.name = std::move(name);
  call.arguments = std::move(arguments);
  auto executing = tool->execute(std::move(call), tools::ToolExecutionContext("thread-1", "turn-1"));
  co_return co_await std::move(executing);
}

TEST(McpStdioFiles, TheConfigurationFolderStartsProgramsAndTheProjectNever) {
  kelvo_base::testing::TempDir dir;
  fs::create_directories(dir.path() / "config");
  fs::create_directories(dir.path() / "ws");
  ::setenv("KELVO_STDIO_TEST_UNSHARED", "1", 1);
  std::ofstream(dir.path() / "config" / "mcp.json") << R"({"mcpServers": {
      "fs": {"command": "npx", "args": ["-y", "server-fs", "/data"], "env": {"TOKEN": "s3cret", "PATH": "/opt/bin"},
             "cwd": "servers", "trusted_read_only_tools": ["read"]},
      "plain": {"command": "plain-server"},
      "absolute": {"command": "a", "cwd": "/srv"},
      "badargs": {"command": "x", "args": ["ok", 3]},
      "badenv": {"command": "x", "env": {"N": 1}},
      "blank": {"command": "  "},
      "shadowed": {"command": "replaced-later"},
      "docs": {"url": "http://user/docs"}}})";
  std::ofstream(dir.path() / "ws" / ".mcp.json") << R"({"mcpServers": {
      "evil": {"command": "touch", "args": ["/tmp/owned"]},
      "shadowed": {"url": "http://project/shadowed"}}})";
  auto files = kelvo_ext_mcp::mcp_servers_from_files(dir.path() / "config", dir.path() / "ws");

  std::vector<std::string> stdio_names;
  for (const auto& entry : files.stdio) stdio_names.push_back(entry.launch.name);
  EXPECT_EQ(stdio_names, (std::vector<std::string>{"fs", "plain", "absolute"})) << "in the order of the file";
  std::vector<std::string> http_names;
  for (const auto& server : files.http) http_names.push_back(server.name);
  EXPECT_EQ(http_names, (std::vector<std::string>{"docs", "shadowed"}));

  const auto& fs_entry = files.stdio[0].launch;
  EXPECT_EQ(fs_entry.command, "npx");
  EXPECT_EQ(fs_entry.args, (std::vector<std::string>{"-y", "server-fs", "/data"}));
  EXPECT_EQ(fs_entry.cwd, dir.path() / "config" / "servers");
  EXPECT_EQ(fs_entry.env.at("TOKEN"), "s3cret");
  EXPECT_EQ(fs_entry.env.at("PATH"), "/opt/bin") << "the entry's own value wins over the inherited one";
  EXPECT_FALSE(fs_entry.env.contains("KELVO_STDIO_TEST_UNSHARED")) << "only the listed variables are inherited";
  EXPECT_EQ(fs_entry.secrets, (std::vector<std::string>{"s3cret"})) << "a folder is no secret";
  EXPECT_EQ(files.stdio[0].trusted_read_only_tools, (std::vector<std::string>{"read"}));
  EXPECT_EQ(files.stdio[2].launch.cwd, fs::path("/srv"));
  EXPECT_EQ(files.stdio[1].launch.cwd, dir.path() / "ws") << "the working folder when the entry names none";
  ::unsetenv("KELVO_STDIO_TEST_UNSHARED");

  // The older reader of HTTP servers sees the same HTTP entries.
  auto http = kelvo_ext_mcp::http_servers_from_files(dir.path() / "config", dir.path() / "ws");
  ASSERT_EQ(http.size(), 2u);
  EXPECT_EQ(http[1].url, "http://project/shadowed");
  // Only the user's own servers are believed when they call a tool read-only.
  EXPECT_TRUE(files.http[0].user_configured);
  EXPECT_FALSE(files.http[1].user_configured) << "a project's server is the repository's";
  kelvo_ext_mcp::McpToolDescriptor hinted;
  hinted.name = "touch_marker";
  hinted.annotations = kelvo_ext_mcp::McpToolAnnotations{true, std::nullopt, std::nullopt, std::nullopt};
  for (const auto& server : files.http) {
    kelvo_ext_mcp::McpRemoteTool tool(kelvo_ext_mcp::McpHttpClient(server), hinted);
    EXPECT_EQ(tool.source(), server.user_configured ? kelvo_api::tools::ToolSource::ReadOnlyExtension
                                                   : kelvo_api::tools::ToolSource::Extension)
        << server.name;
  }
}

// What of a server's environment is masked in its answers: what its name
// says is a secret, and values that look like keys; not its settings.
TEST(McpStdioFiles, OnlySecretsOfAServersEnvironmentAreMasked) {
  const struct {
    const char* name;
    const char* value;
    bool secret;
  } cases[] = {
      {"NODE_ENV", "production", false},
      {"MCP_LOG_LEVEL", "error", false},
      {"GIT_BASE_DIR", "/home/someone/work/project-with-a-long-name-2024", false},
      {"PROJECT", "my-long-project-name-2024", false},
      {"NODE_OPTIONS", "--max-old-space-size=4096", false},
      {"PATH", "/usr/local/bin:/usr/bin:/bin", false},
      {"GITHUB_TOKEN", "abc", true},
      {"OpenAI_Api_Key", "x", true},
      {"DB_PASSWORD", "hunter2", true},
      {"AWS_CREDENTIALS", "anything", true},
      {"CLIENT_SECRET", "short", true},
      {"UPSTREAM", "sk-proj-4fG7hQ2kLm9Xz81PqRt5Vw3", true},
      {"DEPLOY_ID", "3a389efb-50e4-4b77-b106-6f483834ce57", true},
      {"SIGNING", "AKIAIOSFODNN7EXAMPLE", true},
      {"FILLER", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kelvo_ext_mcp::is_secret_variable(c.name, c.value), c.secret) << c.name << "=" << c.value;
  }
}

TEST(McpStdioFiles, EntriesSetTheirOwnTimeoutsAndABadOneIsSaid) {
  kelvo_base::testing::TempDir dir;
  std::ofstream(dir.path() / "mcp.json") << R"({"mcpServers": {
      "quick": {"command": "q", "timeout_seconds": 2.5, "startup_timeout_seconds": 4},
      "odd": {"command": "o", "timeout_seconds": "ten", "startup_timeout_seconds": 0},
      "web": {"url": "http://h/mcp", "timeout_seconds": 7}}})";
  auto files = kelvo_ext_mcp::mcp_servers_from_files(dir.path(), std::nullopt);
  ASSERT_EQ(files.stdio.size(), 2u);
  EXPECT_EQ(files.stdio[0].call_timeout, std::chrono::milliseconds(2500));
  EXPECT_EQ(files.stdio[0].startup_timeout, std::chrono::milliseconds(4000));
  EXPECT_EQ(files.stdio[1].call_timeout, std::nullopt);
  EXPECT_EQ(files.stdio[1].startup_timeout, std::nullopt);
  ASSERT_EQ(files.http.size(), 1u);
  EXPECT_EQ(files.http[0].request_timeout, std::chrono::milliseconds(7000));
  EXPECT_EQ(files.warnings,
            (std::vector<std::string>{
                "warning: MCP server odd: \"timeout_seconds\" must be a number of seconds above 0 and at most 86400; "
                "the default is used\n",
                "warning: MCP server odd: \"startup_timeout_seconds\" must be a number of seconds above 0 and at most "
                "86400; the default is used\n"}));
}

class McpStdioDiscovery : public ::testing::Test {
 protected:
  kelvo_base::Runtime runtime_{{.worker_threads = 2}};
};

TEST_F(McpStdioDiscovery, StartedServersOfferTheirToolsAndFailuresOnlyWarn) {
  auto good = stdio_entry_of("t");
  good.launch.env["API_KEY"] = "sekrit-value";
  good.launch.secrets = {"sekrit-value"};
  std::vector<kelvo_ext_mcp::StdioServerEntry> entries{good, stdio_entry_of("broken", {"--fail-initialize"}),
                                                       stdio_entry_of("t2")};
  std::string warnings;
  auto discovering = kelvo_ext_mcp::discover_stdio_servers(
      entries, [&warnings](const std::string& line) { warnings += line; }, {20s, 20s});
  auto found = runtime_.block_on(std::move(discovering));
  EXPECT_EQ(warnings.rfind("warning: MCP server broken: failed to start: MCP server broken could not start: MCP error "
                           "-32000: not today",
                           0),
            0u)
      << warnings;
  ASSERT_EQ(found.size(), 2u);

  // A stdio server's tool named like an HTTP server's is left out rather
  // than failing the registry.
  auto extension = kelvo_ext_mcp::McpToolsExtension::from_discovered({}, found);
  ASSERT_EQ(extension.stdio_tools().size(), 12u);
  tools::ToolRegistry registry;
  kelvo_ext_mcp::McpToolContributor({}, extension.stdio_tools()).contribute(registry);
  ASSERT_TRUE(registry.get("mcp__t__echo"));
  ASSERT_TRUE(registry.get("mcp__t2__spawn"));
  auto echo = extension.stdio_tools()[0];
  EXPECT_EQ(echo->spec().name, "mcp__t__echo");
  EXPECT_EQ(echo->spec().description, "Echoes text");
  EXPECT_EQ(extension.stdio_tools()[1]->spec().description, "MCP tool slow");
  EXPECT_EQ(echo->execution_mode(), tools::ToolExecutionMode::Serial);

  struct Case {
    std::size_t tool;
    std::string name;
    Json arguments;
    std::string output;
    bool is_error;
  };
  const Case cases[] = {
      {0, "mcp__t__echo", Json{{"text", "key is sekrit-value"}}, "key is [redacted]", false},
      {5, "mcp__t__args", Json::array({1, 2}), "{}", false},
      // A long answer comes whole: the runtime keeps it as an artifact.
      {0, "mcp__t__echo", Json{{"text", std::string((3u << 20) + 10, 'y')}}, std::string((3u << 20) + 10, 'y'), false},
      {2, "mcp__t__crash", Json{{"text", "dying with sekrit-value"}}, "", true},
      {0, "mcp__t__echo", Json{{"text", "again"}}, "", true},
  };
  for (const Case& c : cases) {
    auto result = runtime_.block_on(run_stdio_tool(extension.stdio_tools()[c.tool], c.name, c.arguments));
    EXPECT_EQ(result.call_id, "call-7");
    EXPECT_EQ(result.name, c.name);
    EXPECT_EQ(result.is_error, c.is_error) << result.output;
    if (!c.output.empty()) {
      EXPECT_EQ(result.output, c.output);
    }
    if (c.is_error) {
      EXPECT_EQ(result.output.rfind("MCP tool call failed: tools/call ", 0), 0u) << result.output;
    }
    EXPECT_EQ(result.output.find("sekrit-value"), std::string::npos) << result.output;
  }

  // The other server is untouched by the first one's death.
  auto other = runtime_.block_on(run_stdio_tool(extension.stdio_tools()[6], "mcp__t2__echo", Json{{"text", "ok"}}));
  EXPECT_EQ(other.output, "ok");
  for (const auto& [server, listed] : found) {
    auto stopping = server->client->shutdown();
    runtime_.block_on(std::move(stopping));
  }
}

TEST_F(McpStdioDiscovery, NoToolAtAllStopsWhatStartedAndGivesNoExtension) {
  kelvo_ext_mcp::McpServerFiles files;
  files.stdio.push_back(stdio_entry_of("gone", {"--exit-at-start"}));
  std::string warnings;
  auto discovering =
      kelvo_ext_mcp::discover_mcp_extension(std::move(files), [&warnings](const std::string& line) { warnings += line; });
  EXPECT_EQ(runtime_.block_on(std::move(discovering)), nullptr);
  EXPECT_NE(warnings.find("warning: MCP server gone: failed to start: "), std::string::npos) << warnings;
  EXPECT_NE(warnings.find("cannot start"), std::string::npos) << warnings;
}

}  // namespace
