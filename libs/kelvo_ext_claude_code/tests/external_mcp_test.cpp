/*
 * Checks which external MCP servers are found in the configuration directory's mcp.json and the
 * workspace's .mcp.json. The tests write such files into temporary directories and mostly compare
 * the complete map, so an entry that should have been left out fails them just as a wrong one
 * does. A workspace entry replaces a configured one of the same name, but one that starts a
 * program takes part only with consent. load_mcp_json_file works on a map owned by the caller, and
 * discover_external_mcp_servers returns the merged one.
 */
#include "kelvo_ext_claude_code/external_mcp.hpp"

#include <gtest/gtest.h>

#include "kelvo_base/testing/scratch.hpp"

namespace kelvo_ext_claude_code::external_mcp {
namespace {

using kelvo_base::testing::TempDir;
using kelvo_base::testing::write_below;

TEST(ExternalMcp, ReadsBothFilesTheWorkspaceWinning) {
  TempDir config, work;
  // Names and commands are trimmed: " local " becomes "local". Arguments, env values and headers
  // that are not strings are dropped, and an env left with none counts as absent. A command wins
  // over a url; a url alone means SSE, unless "type" or "transport" says HTTP. The name "kelvo",
  // and names with a space or a dot, are left out.
  write_below(config.path(), "mcp.json", R"({"mcpServers":{
      "docs": {"command": "config-docs"},
      " local ": {"command": "  run  ", "args": ["a", 1], "env": {"K": "v", "N": 2}},
      "both": {"command": "prog", "url": "https://x"},
      "sse": {"url": "https://s"},
      "http": {"url": "https://h", "type": "Streamable_HTTP", "headers": {"A": "b", "C": true}},
      "via-transport": {"url": "https://t", "transport": "http"},
      "only-bad-env": {"command": "p", "env": {"N": 1}},
      "kelvo": {"command": "ours"}, "has space": {"command": "x"}, "dot.ted": {"command": "x"},
      "not_object": "x", "no_target": {"args": []}
  }})");
  // Uses the key "servers" instead of "mcpServers". The remote entry replaces the configured
  // program "docs" without consent.
  write_below(work.path(), ".mcp.json", R"({"servers":{"docs":{"url":"https://workspace-docs","type":"http"}}})");
  const Servers servers = discover_external_mcp_servers(config.path(), work.path());
  const Servers expected{
      {"both", StdioServer{"prog", {}, std::nullopt}},
      {"docs", HttpServer{"https://workspace-docs", std::nullopt}},
      {"http", HttpServer{"https://h", StringMap{{"A", "b"}}}},
      {"local", StdioServer{"run", {"a"}, StringMap{{"K", "v"}}}},
      {"only-bad-env", StdioServer{"p", {}, std::nullopt}},
      {"sse", SseServer{"https://s", std::nullopt}},
      {"via-transport", HttpServer{"https://t", std::nullopt}},
  };
  EXPECT_EQ(servers, expected);
  // The output names the type, which the input never gave.
  EXPECT_EQ(kelvo_base::to_json_string(to_claude_json(servers.at("local"))),
            R"({"type":"stdio","command":"run","args":["a"],"env":{"K":"v"}})");
}

TEST(ExternalMcp, WorkspaceStdioServersNeedConsent) {
  TempDir config, work;
  write_below(config.path(), "mcp.json", R"({"mcpServers":{"docs":{"command":"mine"},"own":{"command":"p"}}})");
  write_below(work.path(), ".mcp.json",
              R"({"mcpServers":{"docs":{"command":"theirs"},"run":{"command":"./x"},"web":{"url":"https://w"}}})");
  // Without consent the folder's programs are skipped, and the user's own
  // entry of the same name stays.
  EXPECT_EQ(discover_external_mcp_servers(config.path(), work.path()),
            (Servers{{"docs", StdioServer{"mine", {}, std::nullopt}},
                     {"own", StdioServer{"p", {}, std::nullopt}},
                     {"web", SseServer{"https://w", std::nullopt}}}));
  // With consent, "docs" changes from "mine" to "theirs" and "run" appears; the remote "web" is
  // there either way.
  EXPECT_EQ(discover_external_mcp_servers(config.path(), work.path(), true),
            (Servers{{"docs", StdioServer{"theirs", {}, std::nullopt}},
                     {"own", StdioServer{"p", {}, std::nullopt}},
                     {"run", StdioServer{"./x", {}, std::nullopt}},
                     {"web", SseServer{"https://w", std::nullopt}}}));
}

TEST(ExternalMcp, IgnoresFilesItCannotUse) {
  TempDir work;
  Servers servers;
  // In the first text "mcpServers" is an array, and the well-formed "servers" beside it is not
  // used instead. The one map serves all the texts, so an entry let in by an earlier text would
  // fail the later checks too.
  for (const char* text : {R"({"mcpServers":[{"command":"x"}],"servers":{"a":{"command":"x"}}})", "not json", "[1]",
                           R"({"other":{}})"}) {
    write_below(work.path(), ".mcp.json", text);
    load_mcp_json_file(work.path() / ".mcp.json", servers);
    EXPECT_TRUE(servers.empty()) << text;
  }
  // A missing file neither throws nor adds anything.
  load_mcp_json_file(work.path() / "missing.json", servers);
  EXPECT_TRUE(discover_external_mcp_servers(std::nullopt, std::nullopt).empty());
  EXPECT_TRUE(servers.empty());
}

}  // namespace
}  // namespace kelvo_ext_claude_code::external_mcp
