#include "kelvo_ext_mcp/config.hpp"

#include <algorithm>
#include <cstdlib>

#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/regular_file.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_config/credential_env.hpp"

namespace kelvo_ext_mcp {

using kelvo_base::Json;

namespace {

std::optional<std::string> non_blank_trimmed(std::string_view text) {
  std::string_view trimmed = kelvo_base::trim(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Removes every leading "Bearer " whatever its letter case: users paste the
// header value as their tool showed it, and "bearer x" must not be sent as
// "Bearer bearer x".
std::string strip_bearer_prefixes(std::string_view value) {
  constexpr std::string_view kPrefix = "bearer ";
  while (value.size() >= kPrefix.size() && kelvo_base::equals_ignore_ascii_case(value.substr(0, kPrefix.size()), kPrefix)) {
    value.remove_prefix(kPrefix.size());
  }
  return std::string(value);
}

McpServerConfig read_entry(const std::string& name, const Json& entry) {
  McpServerConfig config;
  config.name = name;
  config.url = entry.at("url").get_string();
  if (const Json* headers = entry.find("headers"); headers && headers->is_object()) {
    for (const auto& [key, value] : headers->get_object()) {
      const std::string* text = value.if_string();
      if (text == nullptr) continue;
      if (kelvo_base::equals_ignore_ascii_case(key, "authorization")) {
        config.bearer_token = strip_bearer_prefixes(kelvo_base::trim(*text));
      } else {
        config.headers[key] = *text;
      }
    }
  }
  if (const Json* trusted = entry.find("trusted_read_only_tools")) {
    try {
      config.trusted_read_only_tools = kelvo_base::from_json<std::vector<std::string>>(*trusted);
    } catch (const kelvo_base::JsonError& error) {
      throw kelvo_base::Error(std::string("invalid trusted_read_only_tools: ") + error.what());
    }
  }
  return config;
}

}  // namespace

bool McpServerConfig::tool_enabled(std::string_view tool) const {
  return enabled_tools.empty() || std::find(enabled_tools.begin(), enabled_tools.end(), tool) != enabled_tools.end();
}

std::optional<std::string> McpServerConfig::resolve_auth_token() const {
  if (bearer_token_file) {
    // A token is a few kilobytes: a larger file is not one, and it is read
    // again for every call. Only a regular file, so a FIFO cannot hold a call.
    constexpr std::size_t kMaxTokenFileBytes = 64 * 1024;
    try {
      const std::optional<std::string> text =
          kelvo_base::read_bounded_regular_file(*bearer_token_file, kMaxTokenFileBytes);
      if (!text) return std::nullopt;
      return non_blank_trimmed(*text);
    } catch (const std::exception&) {
      // An unreadable file is no token: a tool call then refuses with "MCP
      // credential unavailable", and discovery meets the server's refusal.
      return std::nullopt;
    }
  }
  if (bearer_token) {
    if (auto token = non_blank_trimmed(*bearer_token)) return token;
  }
  if (bearer_token_env) {
    const char* value = std::getenv(bearer_token_env->c_str());
    if (value != nullptr && kelvo_base::is_valid_utf8(value)) return non_blank_trimmed(value);
  }
  return std::nullopt;
}

std::vector<McpServerConfig> parse_mcp_servers_json(std::string_view text) {
  Json document;
  try {
    document = kelvo_base::parse_json(text);
  } catch (const std::exception& error) {
    throw kelvo_base::Error(error.what());
  }
  std::vector<McpServerConfig> servers;
  if (!document.is_object()) return servers;
  const Json* table = document.find("mcpServers");
  if (table == nullptr) table = document.find("servers");
  if (table == nullptr || !table->is_object()) return servers;
  for (const auto& [name, entry] : table->get_object()) {
    if (!entry.is_object()) continue;
    const Json* url = entry.find("url");
    if (url == nullptr || !url->is_string()) continue;
    servers.push_back(read_entry(name, entry));
    // The server's token is Kelvo's to send, not the model's commands' to read.
    if (servers.back().bearer_token_env) kelvo_config::credential_env::withhold(*servers.back().bearer_token_env);
  }
  std::stable_sort(servers.begin(), servers.end(),
                   [](const McpServerConfig& a, const McpServerConfig& b) { return a.name < b.name; });
  return servers;
}

}  // namespace kelvo_ext_mcp
