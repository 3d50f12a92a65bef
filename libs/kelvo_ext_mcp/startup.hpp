// What the program's start-up does with MCP: read the HTTP servers of the
// MCP files and turn the tools they list into the MCP tools extension.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "kelvo_base/async/task.hpp"
#include "kelvo_ext_mcp/tools.hpp"

namespace kelvo_ext_mcp {

// The servers of "mcp.json" in `config_dir` and then ".mcp.json" in `cwd`
// (each when given). Files that cannot be read or are not JSON are skipped,
// as are entries of the "sse" transport ("type", else "transport") and
// entries that do not parse; command-line servers are never started from
// here. A later entry of the same name replaces an earlier one.
std::vector<McpServerConfig> http_servers_from_files(const std::optional<std::filesystem::path>& config_dir,
                                                     const std::optional<std::filesystem::path>& cwd);

// Discovers the servers' tools; the extension when at least one tool was
// found, else null.
kelvo_base::Task<std::shared_ptr<const McpToolsExtension>> discover_http_mcp_extension(
    std::vector<McpServerConfig> servers, WarningSink warn = warn_to_stderr);

}  // namespace kelvo_ext_mcp
