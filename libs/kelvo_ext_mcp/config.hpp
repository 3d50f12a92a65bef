// How one MCP server reached over streamable HTTP is described: the record
// the HTTP client and the tools share, the MCP servers JSON document it is
// read from, the per-tool filter and the bearer token lookup.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo_ext_mcp {

// Immutable once built; shared read-only by a client and every tool of its
// server.
struct McpServerConfig {
  std::string name;
  std::string url;  // not validated here; a bad URL fails the first send
  std::vector<std::string> enabled_tools;  // empty: every tool
  std::vector<std::string> trusted_read_only_tools;
  std::optional<std::string> bearer_token;
  std::optional<std::string> bearer_token_env;
  std::optional<std::filesystem::path> bearer_token_file;
  std::map<std::string, std::string> headers;  // sent in key order
  bool require_thread_token = false;
  // How long one request (a tool call included) may take; the client's own
  // when absent. Set by an entry's "timeout_seconds".
  std::optional<std::chrono::milliseconds> request_timeout;
  // How long discovery waits for the server's tool list ("startup_timeout_seconds").
  std::optional<std::chrono::milliseconds> startup_timeout;
  // From the user's own mcp.json. A project's .mcp.json comes with the
  // repository, so its servers' read-only hints never spare an approval.
  bool user_configured = true;

  // True when the allow list is empty or names `tool` exactly.
  bool tool_enabled(std::string_view tool) const;
  // The bearer token for the next request, looked up afresh each time: the
  // file alone when one is set (trimmed; empty or unreadable gives none),
  // else the literal token, else the environment variable, each trimmed and
  // only when not blank.
  std::optional<std::string> resolve_auth_token() const;

  friend bool operator==(const McpServerConfig&, const McpServerConfig&) = default;
};

// Reads {"mcpServers": {name: {"url", "headers", "trusted_read_only_tools"}}}
// ("servers" when "mcpServers" is absent). Entries without a string "url"
// (command-line servers among them) are skipped silently; an "authorization"
// header (any case) becomes the bearer token with leading "Bearer " removed
// in any letter case. Sorted by name as bytes. Throws kelvo_base::Error with
// the parser's message for text that is not JSON, and "invalid
// trusted_read_only_tools: ..." for a bad list.
std::vector<McpServerConfig> parse_mcp_servers_json(std::string_view text);

}  // namespace kelvo_ext_mcp
