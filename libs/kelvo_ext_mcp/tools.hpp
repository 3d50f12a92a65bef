// The tools of MCP servers reached over streamable HTTP as tools of the
// agent: discovery at start-up, one McpRemoteTool per listed tool (named
// "mcp__{server}__{tool}"), all registered by one contributor of the
// extension "kelvo-ext-mcp".
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_api/extension.hpp"
#include "kelvo_api/tools.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_ext_mcp/http_client.hpp"

namespace kelvo_ext_mcp {

// "mcp__" + server + "__" + tool, unchanged.
std::string mcp_tool_name(std::string_view server, std::string_view tool);

// One tool of one server. Tools of a server share its client, so one
// handshake serves them all. A call never fails: every problem reaches the
// model as an error result.
class McpRemoteTool final : public kelvo_api::tools::ToolExecutor {
 public:
  McpRemoteTool(McpHttpClient client, McpToolDescriptor tool);

  kelvo_api::tools::ToolSpec spec() const override;
  // Parallel only for a tool whose read-only hint is set, whose destructive
  // hint is not, and which the configuration trusts as read-only.
  kelvo_api::tools::ToolExecutionMode execution_mode() const override;
  kelvo_base::Task<kelvo_api::tools::ToolResult> execute(kelvo_api::tools::ToolCall call,
                                                         kelvo_api::tools::ToolExecutionContext context) const override;

  const McpToolDescriptor& descriptor() const noexcept { return tool_; }

 private:
  McpHttpClient client_;
  McpToolDescriptor tool_;
};

class McpToolContributor final : public kelvo_api::tools::ToolContributor {
 public:
  explicit McpToolContributor(std::vector<std::shared_ptr<McpRemoteTool>> tools) : tools_(std::move(tools)) {}
  std::string id() const override { return "mcp-tools"; }
  void contribute(kelvo_api::tools::ToolRegistry& registry) const override;

 private:
  std::vector<std::shared_ptr<McpRemoteTool>> tools_;
};

using DiscoveredServer = std::pair<McpHttpClient, std::vector<McpToolDescriptor>>;

class McpToolsExtension final : public kelvo_api::extension::KelvoExtension {
 public:
  // One tool per descriptor, servers in the order given. A tool whose
  // agent-side name an earlier one took is left out, so that one odd server
  // cannot stop the registry from being built.
  static McpToolsExtension from_discovered(const std::vector<DiscoveredServer>& servers);

  kelvo_api::extension::ExtensionManifest manifest() const override;
  void install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const override;

  const std::vector<std::shared_ptr<McpRemoteTool>>& tools() const noexcept { return tools_; }

 private:
  std::vector<std::shared_ptr<McpRemoteTool>> tools_;
};

// Where discovery writes its warning lines (each ends with "\n").
using WarningSink = std::function<void(const std::string&)>;
// Writes to standard error.
void warn_to_stderr(const std::string& line);

// Lists every server's tools, one server after the other. A server that
// fails leaves the line "warning: MCP server {name}: failed to build
// client: ..." or "...: tool discovery failed: ..." (the error's whole
// chain) and contributes nothing.
kelvo_base::Task<std::vector<DiscoveredServer>> discover_servers(std::vector<McpServerConfig> servers,
                                                                 WarningSink warn = warn_to_stderr,
                                                                 McpHttpClientOptions options = {});

}  // namespace kelvo_ext_mcp
