// The MCP servers a Claude Code round gets besides "kelvo": those of
// "mcp.json" in the configuration folder, then of ".mcp.json" in the working
// folder (a later entry of the same name wins). Bad files and entries are
// skipped without a message.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kelvo_base/json.hpp"

namespace kelvo_ext_claude_code::external_mcp {

using StringMap = std::map<std::string, std::string>;

struct StdioServer {
  std::string command;
  std::vector<std::string> args;
  std::optional<StringMap> env;
  friend bool operator==(const StdioServer&, const StdioServer&) = default;
};
struct HttpServer {
  std::string url;
  std::optional<StringMap> headers;
  friend bool operator==(const HttpServer&, const HttpServer&) = default;
};
struct SseServer {
  std::string url;
  std::optional<StringMap> headers;
  friend bool operator==(const SseServer&, const SseServer&) = default;
};
using ServerConfig = std::variant<StdioServer, HttpServer, SseServer>;
using Servers = std::map<std::string, ServerConfig>;  // byte order of names

// A stdio server of the working folder's file would run a program that the
// folder (a cloned repository, say) names: it is taken only with
// `workspace_stdio`, which the user's configuration sets; without it such an
// entry is skipped and leaves an earlier one of its name in place.
Servers discover_external_mcp_servers(const std::optional<std::filesystem::path>& config_dir,
                                      const std::optional<std::filesystem::path>& cwd, bool workspace_stdio = false);
void load_mcp_json_file(const std::filesystem::path& path, Servers& servers, bool stdio = true);
std::optional<ServerConfig> parse_server_entry(const kelvo_base::Json& entry);
// The string-valued members; none when there are none.
std::optional<StringMap> string_map(const kelvo_base::Json* value);

// The entry as Claude Code's "--mcp-config" takes it.
kelvo_base::Json to_claude_json(const ServerConfig& server);

}  // namespace kelvo_ext_claude_code::external_mcp
