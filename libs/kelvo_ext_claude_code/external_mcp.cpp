/*
 * Collects MCP servers from JSON configuration files and turns them back into the JSON form Claude
 * Code takes. discover_external_mcp_servers loads the user's file and then the workspace's into
 * one map; load_mcp_json_file checks names and passes each entry to parse_server_entry. Files and
 * entries that cannot be used are skipped without an error, so bad configuration does not stop a
 * session. to_claude_json is the way out, for one server at a time.
 */
#include "kelvo_ext_claude_code/external_mcp.hpp"

#include <fstream>
#include <sstream>

#include "kelvo_base/text.hpp"

namespace kelvo_ext_claude_code::external_mcp {

using kelvo_base::Json;

namespace {

// Files larger than this are not MCP configuration.
constexpr std::uintmax_t kMaxFileBytes = 4 * 1024 * 1024;

// Accepts ASCII letters, digits, '-' and '_', so "my.server" is refused. The name "kelvo" is
// reserved, in exactly this spelling.
bool valid_name(std::string_view name) {
  if (name.empty() || name == "kelvo") return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The pointer refers into the object and is valid only while that object lives unchanged. A value
// of another type counts as absent.
const std::string* text(const Json& object, std::string_view key) {
  const Json* value = object.find(key);
  return value && value->is_string() ? &value->get_string() : nullptr;
}

Json map_json(const StringMap& map) {
  Json out = Json::object();
  for (const auto& [k, v] : map) out.get_object().push_back_new(k, Json(v));
  return out;
}

}  // namespace

// Members that are not strings are dropped, and an empty result becomes nullopt so that the field
// is later omitted: {"A": "x", "PORT": 80} keeps only A, and {"PORT": 80} gives nothing.
std::optional<StringMap> string_map(const Json* value) {
  if (!value || !value->is_object()) return std::nullopt;
  StringMap out;
  for (const auto& [key, member] : value->get_object()) {
    if (member.is_string()) out[key] = member.get_string();
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<ServerConfig> parse_server_entry(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  std::string kind;
  if (const std::string* type = text(entry, "type")) {
    kind = kelvo_base::to_ascii_lower(kelvo_base::trim(*type));
  } else if (!entry.find("type")) {
    // "transport" is consulted only when "type" is absent; a "type" that is not a string leaves
    // kind empty.
    if (const std::string* transport = text(entry, "transport")) kind = kelvo_base::to_ascii_lower(kelvo_base::trim(*transport));
  }
  // A non-blank command decides for stdio whatever kind says, even if the entry also has a url.
  if (const std::string* command = text(entry, "command"); command && !kelvo_base::trim(*command).empty()) {
    StdioServer server{std::string(kelvo_base::trim(*command)), {}, string_map(entry.find("env"))};
    if (const Json* args = entry.find("args"); args && args->is_array()) {
      for (const Json& arg : args->get_array()) {
        if (arg.is_string()) server.args.push_back(arg.get_string());
      }
    }
    return server;
  }
  if (const std::string* url = text(entry, "url"); url && !kelvo_base::trim(*url).empty()) {
    std::string trimmed(kelvo_base::trim(*url));
    auto headers = string_map(entry.find("headers"));
    // Kind was trimmed and lowercased, so " HTTP " matches. A url entry with a missing or unlisted
    // kind becomes an SSE server.
    if (kind == "http" || kind == "streamable-http" || kind == "streamable_http") {
      return HttpServer{std::move(trimmed), std::move(headers)};
    }
    return SseServer{std::move(trimmed), std::move(headers)};
  }
  return std::nullopt;
}

void load_mcp_json_file(const std::filesystem::path& path, Servers& servers, bool stdio) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // A missing file sets ec too, so it simply adds no servers. The size is checked before the
  // content is read into memory.
  if (ec || size > kMaxFileBytes) return;
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (!in.good() && !in.eof()) return;
  Json root;
  try {
    root = kelvo_base::parse_json(buffer.str());
  } catch (const std::exception&) {
    // a settings file that is not JSON adds no servers
    return;
  }
  if (!root.is_object()) return;
  // "servers" is a fallback for an absent "mcpServers" only; one that is present but not an object
  // ends the load.
  const Json* members = root.find("mcpServers");
  if (!members) members = root.find("servers");
  if (!members || !members->is_object()) return;
  Servers file;
  for (const auto& [key, entry] : members->get_object()) {
    const std::string name(kelvo_base::trim(key));
    if (!valid_name(name)) continue;
    auto server = parse_server_entry(entry);
    // Without stdio, an entry that would start a command is skipped. A skipped entry also leaves a
    // server of the same name from an earlier file in place.
    if (!server || (!stdio && std::holds_alternative<StdioServer>(*server))) continue;
    file.insert_or_assign(name, std::move(*server));
  }
  for (auto& [name, server] : file) servers.insert_or_assign(name, std::move(server));
}

Servers discover_external_mcp_servers(const std::optional<std::filesystem::path>& config_dir,
                                      const std::optional<std::filesystem::path>& cwd, bool workspace_stdio) {
  Servers servers;
  // The order sets the precedence: the workspace file is loaded second, so its servers replace
  // those of the same name from config_dir. Only the workspace file is subject to workspace_stdio.
  if (config_dir) load_mcp_json_file(*config_dir / "mcp.json", servers);
  if (cwd) load_mcp_json_file(*cwd / ".mcp.json", servers, workspace_stdio);
  return servers;
}

// The type is written out explicitly, so an entry whose kind was inferred no longer depends on the
// rules of parse_server_entry. The args array is written even when empty, but env and headers only
// when they are set.
Json to_claude_json(const ServerConfig& server) {
  return std::visit(
      [](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        Json out = Json::object();
        if constexpr (std::is_same_v<T, StdioServer>) {
          out["type"] = "stdio";
          out["command"] = s.command;
          Json args = Json::array();
          for (const auto& a : s.args) args.get_array().push_back(Json(a));
          out["args"] = std::move(args);
          if (s.env) out["env"] = map_json(*s.env);
        } else {
          out["type"] = std::is_same_v<T, HttpServer> ? "http" : "sse";
          out["url"] = s.url;
          if (s.headers) out["headers"] = map_json(*s.headers);
        }
        return out;
      },
      server);
}

}  // namespace kelvo_ext_claude_code::external_mcp
