// The tools of MCP servers as tools of the agent: discovery at start-up, one
// McpRemoteTool per tool of a server reached over streamable HTTP and one
// McpStdioTool per tool of a server run as a child process (both named
// "mcp__{server}__{tool}"), all registered by one contributor of the
// extension "kelvo-ext-mcp".
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_api/extension.hpp"
#include "kelvo_api/late_tools.hpp"
#include "kelvo_api/tools.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_ext_mcp/http_client.hpp"
#include "kelvo_ext_mcp/stdio_client.hpp"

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
  // Read-only when its server sets the read-only hint and not the
  // destructive one; any other tool of a server may change anything.
  kelvo_api::tools::ToolSource source() const override;
  kelvo_base::Task<kelvo_api::tools::ToolResult> execute(kelvo_api::tools::ToolCall call,
                                                         kelvo_api::tools::ToolExecutionContext context) const override;

  const McpToolDescriptor& descriptor() const noexcept { return tool_; }

 private:
  McpHttpClient client_;
  McpToolDescriptor tool_;
};

// A started stdio server with what discovery learnt of it.
struct StdioServer {
  std::shared_ptr<McpStdioClient> client;
  // MCP tool names whose read-only hint is believed.
  std::vector<std::string> trusted_read_only_tools;
  std::chrono::nanoseconds call_timeout{std::chrono::seconds(120)};
};

// One tool of a stdio server; the tools of a server share its process. A
// call never fails: every problem reaches the model as an error result, and
// the secrets of the server's launch are masked in what the model sees.
class McpStdioTool final : public kelvo_api::tools::ToolExecutor {
 public:
  McpStdioTool(std::shared_ptr<const StdioServer> server, McpToolDescriptor tool);

  kelvo_api::tools::ToolSpec spec() const override;
  // The same rule as McpRemoteTool's.
  kelvo_api::tools::ToolExecutionMode execution_mode() const override;
  // Read-only when its server sets the read-only hint and not the
  // destructive one; any other tool of a server may change anything.
  kelvo_api::tools::ToolSource source() const override;
  kelvo_base::Task<kelvo_api::tools::ToolResult> execute(kelvo_api::tools::ToolCall call,
                                                         kelvo_api::tools::ToolExecutionContext context) const override;

  const McpToolDescriptor& descriptor() const noexcept { return tool_; }

 private:
  std::shared_ptr<const StdioServer> server_;
  McpToolDescriptor tool_;
};

class McpToolContributor final : public kelvo_api::tools::ToolContributor {
 public:
  explicit McpToolContributor(std::vector<std::shared_ptr<McpRemoteTool>> tools,
                              std::vector<std::shared_ptr<McpStdioTool>> stdio_tools = {})
      : tools_(std::move(tools)), stdio_tools_(std::move(stdio_tools)) {}
  std::string id() const override { return "mcp-tools"; }
  void contribute(kelvo_api::tools::ToolRegistry& registry) const override;

 private:
  std::vector<std::shared_ptr<McpRemoteTool>> tools_;
  std::vector<std::shared_ptr<McpStdioTool>> stdio_tools_;
};

using DiscoveredServer = std::pair<McpHttpClient, std::vector<McpToolDescriptor>>;
using DiscoveredStdioServer = std::pair<std::shared_ptr<const StdioServer>, std::vector<McpToolDescriptor>>;

// Where discovery writes its warning lines (each ends with "\n").
using WarningSink = std::function<void(const std::string&)>;

class McpToolsExtension final : public kelvo_api::extension::KelvoExtension {
 public:
  // One tool per descriptor, servers in the order given. A tool whose
  // agent-side name an earlier one took is left out, so that one odd server
  // cannot stop the registry from being built.
  static McpToolsExtension from_discovered(const std::vector<DiscoveredServer>& servers);
  // The HTTP servers' tools first, then the stdio servers', under the same
  // rule for names taken twice; each tool left out so gives one line to
  // `warn` naming both tools.
  static McpToolsExtension from_discovered(const std::vector<DiscoveredServer>& servers,
                                           const std::vector<DiscoveredStdioServer>& stdio_servers,
                                           const WarningSink& warn = {});

  kelvo_api::extension::ExtensionManifest manifest() const override;
  void install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const override;

  const std::vector<std::shared_ptr<McpRemoteTool>>& tools() const noexcept { return tools_; }
  const std::vector<std::shared_ptr<McpStdioTool>>& stdio_tools() const noexcept { return stdio_tools_; }
  bool empty() const noexcept { return tools_.empty() && stdio_tools_.empty(); }

 private:
  std::vector<std::shared_ptr<McpRemoteTool>> tools_;
  std::vector<std::shared_ptr<McpStdioTool>> stdio_tools_;
};

// Writes to standard error.
void warn_to_stderr(const std::string& line);
// `warn` behind a lock of its own, for tasks that warn at once.
WarningSink serialise_warnings(WarningSink warn);

// Lists every server's tools, all servers at once (the result keeps their
// order). A server that fails leaves the line "warning: MCP server {name}: failed to build
// client: ..." or "...: tool discovery failed: ..." (the error's whole
// chain) and contributes nothing.
kelvo_base::Task<std::vector<DiscoveredServer>> discover_servers(std::vector<McpServerConfig> servers,
                                                                 WarningSink warn = warn_to_stderr,
                                                                 McpHttpClientOptions options = {});

// What one server may put before the model: a listing past either bound
// would make every request of every turn too big to send.
inline constexpr std::size_t kMaxToolsPerServer = 10000;
inline constexpr std::size_t kMaxToolBytesPerServer = std::size_t{4} << 20;

// The tools of `listed` that stay within those bounds, in the order listed:
// a tool past the count, or one whose definition (name, description, schema)
// no longer fits in what is left of the bytes, is left out, and one line to
// `warn` names the server `name` and says how many were and why. Every
// listing of a server's tools passes here before its tools are offered.
std::vector<McpToolDescriptor> within_bounds(const std::string& name, std::vector<McpToolDescriptor> listed,
                                             const WarningSink& warn);

// After this long without an answer, discovery says on its warning sink
// which servers it still waits for.
inline constexpr std::chrono::milliseconds kAwaitedNotice{1000};
// How long discovery waits for a server's tools unless its entry says; a
// turn's first model request waits as long for a server still starting.
inline constexpr std::chrono::seconds kDefaultStartupTimeout{10};

// How long discovery gives a stdio server to start and to list its tools.
struct StdioDiscoveryTimeouts {
  std::chrono::nanoseconds start{kDefaultStartupTimeout};
  std::chrono::nanoseconds list{kDefaultStartupTimeout};
};

// A stdio server to start, with the read-only tools its entry trusts.
struct StdioServerEntry {
  McpStdioServerConfig launch;
  std::vector<std::string> trusted_read_only_tools;
  std::optional<std::chrono::milliseconds> call_timeout;     // "timeout_seconds"
  std::optional<std::chrono::milliseconds> startup_timeout;  // "startup_timeout_seconds"
};

// Starts every server and lists its tools, all at once (the result keeps
// their order). An entry's own time-outs replace `timeouts`. A server that
// fails leaves "warning: MCP server {name}: failed to start: ..." or
// "...: tool discovery failed: ..." and is stopped again.
kelvo_base::Task<std::vector<DiscoveredStdioServer>> discover_stdio_servers(std::vector<StdioServerEntry> servers,
                                                                            WarningSink warn = warn_to_stderr,
                                                                            StdioDiscoveryTimeouts timeouts = {});

// How long a server is given to start: its entry's "startup_timeout_seconds",
// else kDefaultStartupTimeout (an HTTP server's no longer than its requests).
std::chrono::nanoseconds startup_limit(const McpServerConfig& server);
std::chrono::nanoseconds startup_limit(const StdioServerEntry& entry);
// What a person reads while start-up waits for a server: "waiting for MCP
// server {name} to start (up to {whole seconds of limit} s)".
std::string awaited_notice(std::string_view name, std::chrono::nanoseconds limit);

// Starts every server at once and lets each server's tools join `late` as
// it lists them (prefix mcp_tool_name(server, "")); a server that fails
// leaves the warning discover_servers or discover_stdio_servers writes, and
// its reason in `late` for the model to read. Every server must have been
// expected in `late`. When two servers' tools map to one name, the server
// that comes first in `order` (server names in configuration order; those
// missing after, HTTP before stdio) keeps it, and a line names both; a
// stdio server that lists no tool is stopped again.
kelvo_base::Task<void> discover_late_tools(std::shared_ptr<kelvo_api::tools::LateTools> late,
                                           std::vector<McpServerConfig> servers,
                                           std::vector<StdioServerEntry> stdio_servers,
                                           WarningSink warn = warn_to_stderr, std::vector<std::string> order = {});

// A discovery still running, stopped when the last holder lets it go.
class LateDiscovery {
 public:
  explicit LateDiscovery(kelvo_base::JoinHandle<void> handle) : handle_(std::move(handle)) {}
  ~LateDiscovery();
  LateDiscovery(const LateDiscovery&) = delete;
  LateDiscovery& operator=(const LateDiscovery&) = delete;

 private:
  kelvo_base::JoinHandle<void> handle_;
};

// The MCP tools of servers that are still starting: its contributor attaches
// the late tools to the runtime's registry and keeps the discovery running
// as long as the registry holds it.
class McpLateToolsExtension final : public kelvo_api::extension::KelvoExtension {
 public:
  McpLateToolsExtension(std::shared_ptr<kelvo_api::tools::LateTools> late, kelvo_base::JoinHandle<void> discovery)
      : late_(std::move(late)), discovery_(std::make_shared<LateDiscovery>(std::move(discovery))) {}

  kelvo_api::extension::ExtensionManifest manifest() const override;
  void install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const override;

  const std::shared_ptr<kelvo_api::tools::LateTools>& late() const noexcept { return late_; }

 private:
  std::shared_ptr<kelvo_api::tools::LateTools> late_;
  std::shared_ptr<LateDiscovery> discovery_;
};

}  // namespace kelvo_ext_mcp
