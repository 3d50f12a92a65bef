#include "kelvo_ext_mcp/startup.hpp"

#include <algorithm>

#include "kelvo_base/files.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_ext_mcp {

using kelvo_base::Json;

namespace {

void read_file_servers(const std::filesystem::path& path, std::vector<McpServerConfig>& out) {
  Json document;
  try {
    document = kelvo_base::parse_json(kelvo_base::read_file(path));
  } catch (const std::exception&) {
    return;
  }
  if (!document.is_object()) return;
  const Json* table = document.find("mcpServers");
  if (table == nullptr) table = document.find("servers");
  if (table == nullptr || !table->is_object()) return;
  for (const auto& [name, entry] : table->get_object()) {
    const Json* transport = entry.find("type");
    if (transport == nullptr) transport = entry.find("transport");
    if (transport != nullptr && transport->is_string() &&
        kelvo_base::to_ascii_lower(kelvo_base::trim(transport->get_string())) == "sse") {
      continue;
    }
    Json single{{"mcpServers", Json{{name, entry}}}};
    std::vector<McpServerConfig> parsed;
    try {
      parsed = parse_mcp_servers_json(kelvo_base::to_json_string(single));
    } catch (const std::exception&) {
      continue;
    }
    for (McpServerConfig& server : parsed) {
      // Two servers of one name would give clashing tool names.
      std::erase_if(out, [&](const McpServerConfig& known) { return known.name == server.name; });
      out.push_back(std::move(server));
    }
  }
}

}  // namespace

std::vector<McpServerConfig> http_servers_from_files(const std::optional<std::filesystem::path>& config_dir,
                                                     const std::optional<std::filesystem::path>& cwd) {
  std::vector<McpServerConfig> out;
  if (config_dir) read_file_servers(*config_dir / "mcp.json", out);
  if (cwd) read_file_servers(*cwd / ".mcp.json", out);
  return out;
}

kelvo_base::Task<std::shared_ptr<const McpToolsExtension>> discover_http_mcp_extension(
    std::vector<McpServerConfig> servers, WarningSink warn) {
  if (servers.empty()) co_return nullptr;
  auto discovering = discover_servers(std::move(servers), std::move(warn));
  std::vector<DiscoveredServer> found = co_await std::move(discovering);
  auto extension = std::make_shared<McpToolsExtension>(McpToolsExtension::from_discovered(found));
  if (extension->tools().empty()) co_return nullptr;
  co_return extension;
}

}  // namespace kelvo_ext_mcp
