/*
 * Turns JSON documents into server configurations and checks which entries survive, how headers
 * and tokens are read, and which input is refused. The parser tests feed literal documents to
 * parse_mcp_servers_json and compare the result or the start of the error text. The
 * McpServerConfig tests fill the struct by hand; the token test changes one object step by step,
 * so each expectation depends on the assignments still in force above it.
 */
#include "kelvo_ext_mcp/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>

#include <fstream>
#include <string>
#include <vector>

#include "kelvo_base/error.hpp"
#include "kelvo_base/testing/scratch.hpp"

namespace {

using kelvo_ext_mcp::McpServerConfig;
using kelvo_ext_mcp::parse_mcp_servers_json;

// Keeps the order of the parsed list, so comparing with it pins the order of the servers as well
// as their names.
std::vector<std::string> names(const std::vector<McpServerConfig>& servers) {
  std::vector<std::string> out;
  for (const auto& s : servers) out.push_back(s.name);
  return out;
}

TEST(McpServersDocument, ChoosesTheTableAndSkipsEntriesWithoutAUrl) {
  struct Case {
    const char* document;
    std::vector<std::string> names;
  };
  // The names come back sorted: "b" stands before "a" in the first document, yet {"a", "b"} is
  // expected. An entry with no url, a url that is a number, or an entry that is plain text is
  // dropped without an error.
  const Case cases[] = {
      {R"({"mcpServers": {"b": {"url": "http://b"}, "a": {"url": "http://a"}, "c": {"command": "npx"}}})", {"a", "b"}},
      {R"({"mcpServers": {"x": {"url": "http://x"}}, "servers": {"y": {"url": "http://y"}}})", {"x"}},
      {R"({"servers": {"y": {"url": "http://y"}}})", {"y"}},
      // A table that is not an object describes nothing, and "servers" is not read then.
      {R"({"mcpServers": [], "servers": {"y": {"url": "http://y"}}})", {}},
      {R"({"other": {}})", {}},
      {R"([1, 2])", {}},
      {R"({"mcpServers": {"n": {"url": 5}, "s": "text", "ab": {"url": "u"}, "a": {"url": "u"}}})", {"a", "ab"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(names(parse_mcp_servers_json(c.document)), c.names) << c.document;
  }
}

TEST(McpServersDocument, ReadsHeadersAndTheBearerToken) {
  // The authorization header is recognised in any letter case and moves into bearer_token, so it
  // must not show up in headers as well. "X-Count" is dropped because its value is a number, not a
  // string.
  auto servers = parse_mcp_servers_json(R"({"mcpServers": {"docs": {"url": "https://docs.example/mcp",
      "headers": {"AUTHORIZATION": "  Bearer tok-123  ", "X-Team": "core", "X-Count": 3},
      "trusted_read_only_tools": ["search"]}}})");
  ASSERT_EQ(servers.size(), 1u);
  const McpServerConfig& s = servers[0];
  EXPECT_EQ(s.name, "docs");
  EXPECT_EQ(s.url, "https://docs.example/mcp");
  EXPECT_EQ(s.bearer_token, "tok-123");
  EXPECT_EQ(s.headers, (std::map<std::string, std::string>{{"X-Team", "core"}}));
  EXPECT_EQ(s.trusted_read_only_tools, std::vector<std::string>{"search"});
  EXPECT_TRUE(s.enabled_tools.empty());
  EXPECT_FALSE(s.require_thread_token);

  struct Case {
    const char* value;
    const char* token;
  };
  // The prefix goes in any letter case (and repeated), so that the request
  // never carries "Bearer bearer ...".
  const Case tokens[] = {{"bearer abc", "abc"}, {"BEARER Bearer abc", "abc"}, {"   ", ""}, {"abc", "abc"},
                         {"Bearerabc", "Bearerabc"}};
  // "BEARER Bearer abc" loses both prefixes, while "Bearerabc" stays whole because no space
  // follows the word.
  for (const Case& c : tokens) {
    // The value is pasted in unescaped, so a case must not contain a quote or a backslash.
    std::string doc = std::string(R"({"mcpServers": {"s": {"url": "u", "headers": {"Authorization": ")") + c.value +
                      R"("}}}})";
    EXPECT_EQ(parse_mcp_servers_json(doc).at(0).bearer_token, std::string(c.token)) << c.value;
  }
}

TEST(McpServersDocument, RefusesBadTextAndBadTrustedLists) {
  EXPECT_THROW(parse_mcp_servers_json("{not json"), kelvo_base::Error);
  // An explicit null is refused, unlike a missing key, and one element that is not a string
  // refuses the whole document.
  const char* bad_lists[] = {
      R"({"mcpServers": {"s": {"url": "u", "trusted_read_only_tools": null}}})",
      R"({"mcpServers": {"s": {"url": "u", "trusted_read_only_tools": "search"}}})",
      R"({"mcpServers": {"s": {"url": "u", "trusted_read_only_tools": ["a", 1]}}})",
  };
  for (const char* doc : bad_lists) {
    try {
      parse_mcp_servers_json(doc);
      ADD_FAILURE() << "accepted " << doc;
    } catch (const kelvo_base::Error& error) {
      // rfind with position 0 can match only at the start, which makes this a prefix test; the
      // detail after it may vary.
      EXPECT_EQ(std::string(error.what()).rfind("invalid trusted_read_only_tools: ", 0), 0u) << error.what();
    }
  }
  // Only the list decides: a bad header value is passed over.
  EXPECT_EQ(parse_mcp_servers_json(R"({"mcpServers": {"s": {"url": "u", "headers": 7}}})").size(), 1u);
}

TEST(McpServerConfig, ToolFilterIsExactAndEmptyMeansAll) {
  McpServerConfig all;
  EXPECT_TRUE(all.tool_enabled(""));
  EXPECT_TRUE(all.tool_enabled("anything"));
  McpServerConfig some;
  some.enabled_tools = {"search"};
  EXPECT_TRUE(some.tool_enabled("search"));
  EXPECT_FALSE(some.tool_enabled("Search"));
  EXPECT_FALSE(some.tool_enabled("search2"));
}

TEST(McpServerConfig, TokenComesFromTheFileAloneWhenOneIsSet) {
  kelvo_base::testing::TempDir dir;
  kelvo_base::testing::ScopedEnv env("KELVO_MCP_TEST_TOKEN", std::string("  env-token \n"));
  McpServerConfig c;
  c.bearer_token = "literal";
  c.bearer_token_env = "KELVO_MCP_TEST_TOKEN";
  EXPECT_EQ(c.resolve_auth_token(), "literal");
  // A blank literal counts as unset, so the variable is consulted and its value trimmed.
  c.bearer_token = "   ";
  EXPECT_EQ(c.resolve_auth_token(), "env-token");

  c.bearer_token = "literal";
  c.bearer_token_file = dir.path() / "token";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is read.
  std::ofstream(*c.bearer_token_file) << "\n";
  EXPECT_EQ(c.resolve_auth_token(), std::nullopt) << "a blank file gives no token, whatever else is set";
  std::ofstream(*c.bearer_token_file) << "  from-file\n";
  EXPECT_EQ(c.resolve_auth_token(), "from-file");
  c.bearer_token_file = dir.path() / "missing";
  EXPECT_EQ(c.resolve_auth_token(), std::nullopt);
  // Neither waited on nor loaded whole: no token.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  // A plain blocking open of a FIFO with no writer would hang the test here.
  c.bearer_token_file = dir.path() / "fifo";
  EXPECT_EQ(c.resolve_auth_token(), std::nullopt);
  c.bearer_token_file = dir.path() / "huge";
  std::ofstream(*c.bearer_token_file) << "from-file";
  // Grows the file to 1 GiB behind a valid-looking start, so the missing token comes from the size
  // and not from a blank beginning.
  std::filesystem::resize_file(*c.bearer_token_file, std::uint64_t{1} << 30);
  EXPECT_EQ(c.resolve_auth_token(), std::nullopt);

  McpServerConfig none;
  none.bearer_token_env = "KELVO_MCP_TEST_UNSET_VARIABLE";
  EXPECT_EQ(none.resolve_auth_token(), std::nullopt);
}

}  // namespace
