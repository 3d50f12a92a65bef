// What the program's start-up does with MCP: read the servers of the MCP
// files, start the stdio ones, and turn the tools they list into the MCP
// tools extension.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

struct McpServerFiles {
  std::vector<McpServerConfig> http;
  std::vector<StdioServerEntry> stdio;
  // Lines about entries read with a setting left at its default (each ends
  // with "\n"); discovery writes them first.
  std::vector<std::string> warnings;
  // Every server's name in configuration order: the first of two servers
  // whose tools map to one name keeps it.
  std::vector<std::string> order;
};

// The variables a stdio server gets from this process's environment (when
// set and valid UTF-8), beneath its entry's own "env": enough to find and
// run a program, nothing that holds a credential.
inline constexpr std::string_view kStdioInheritedEnv[] = {"PATH", "HOME",   "USER",   "LOGNAME", "SHELL",
                                                          "TERM", "LANG",   "LC_ALL", "TMPDIR"};

// The HTTP servers as http_servers_from_files reads them, and the servers
// run as child processes: entries of "mcp.json" in `config_dir` with a
// string "command" and no "url" ("args", "env", "cwd" relative to
// `config_dir`, "trusted_read_only_tools"). The project's ".mcp.json" never
// starts a program: a cloned repository could name any. An entry whose
// "args" or "env" is not of strings is skipped. Any entry may set
// "timeout_seconds" (one tool call, 120 by default) and
// "startup_timeout_seconds" (start and tool list, 10 by default); a value
// that is not a positive number is left at its default with a line in
// `warnings`. Names are unique across both
// lists: a later entry replaces an earlier one of the same name. `cwd`
// becomes the stdio servers' working folder when their entry names none.
McpServerFiles mcp_servers_from_files(const std::optional<std::filesystem::path>& config_dir,
                                      const std::optional<std::filesystem::path>& cwd);

// Starts the stdio servers and discovers every server's tools, all servers
// at once; the extension when at least one tool was found, else null (the
// stdio servers started are stopped again then).
kelvo_base::Task<std::shared_ptr<const McpToolsExtension>> discover_mcp_extension(McpServerFiles servers,
                                                                                 WarningSink warn = warn_to_stderr);

// Starts the stdio servers and discovers every server's tools without
// waiting for them: the extension at once (null when there is no server),
// each server's tools joining the runtime's registry as it lists them. A
// turn's first model request waits for a server still starting as long as
// its start-up limit, so a server that answers in time has its tools in it
// and one that hangs holds it no longer. A call of a tool of a server still
// starting waits for that server; one of a server that failed reads
// "MCP server {name} failed to start: {reason}".
kelvo_base::Task<std::shared_ptr<const McpLateToolsExtension>> start_mcp_extension(McpServerFiles servers,
                                                                                  WarningSink warn = warn_to_stderr);

}  // namespace kelvo_ext_mcp
