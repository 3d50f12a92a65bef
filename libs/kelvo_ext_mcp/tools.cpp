#include "kelvo_ext_mcp/tools.hpp"

#include <algorithm>
#include <cstdio>
#include <set>

#include "kelvo_api/extension_manifest.hpp"
#include "kelvo_api/mcp_auth.hpp"
#include "kelvo_api/registry.hpp"

namespace kelvo_ext_mcp {

using kelvo_base::Json;
using kelvo_base::Task;
namespace tools = kelvo_api::tools;

std::string mcp_tool_name(std::string_view server, std::string_view tool) {
  std::string out = "mcp__";
  out += server;
  out += "__";
  out += tool;
  return out;
}

McpRemoteTool::McpRemoteTool(McpHttpClient client, McpToolDescriptor tool)
    : client_(std::move(client)), tool_(std::move(tool)) {}

namespace {

// A server's hints alone never make a tool read-only: the configuration has
// to trust it as well.
tools::ToolExecutionMode mode_of(const McpToolDescriptor& tool, const std::vector<std::string>& trusted) {
  bool read_only = tool.annotations && tool.annotations->read_only_hint == true &&
                   tool.annotations->destructive_hint != true &&
                   std::find(trusted.begin(), trusted.end(), tool.name) != trusted.end();
  return read_only ? tools::ToolExecutionMode::Parallel : tools::ToolExecutionMode::Serial;
}

tools::ToolSource source_of(const McpToolDescriptor& tool) {
  const bool read_only = tool.annotations && tool.annotations->read_only_hint == true &&
                         tool.annotations->destructive_hint != true;
  return read_only ? tools::ToolSource::ReadOnlyExtension : tools::ToolSource::Extension;
}

tools::ToolSpec spec_of(std::string_view server, const McpToolDescriptor& tool) {
  tools::ToolSpec spec;
  spec.name = mcp_tool_name(server, tool.name);
  spec.description = tool.description.value_or("MCP tool " + tool.name);
  spec.parameters = tool.input_schema.value_or(Json{{"type", "object"}, {"properties", Json::object()}});
  return spec;
}

}  // namespace

tools::ToolSpec McpRemoteTool::spec() const { return spec_of(client_.config().name, tool_); }

tools::ToolExecutionMode McpRemoteTool::execution_mode() const {
  return mode_of(tool_, client_.config().trusted_read_only_tools);
}

tools::ToolSource McpRemoteTool::source() const { return source_of(tool_); }

Task<tools::ToolResult> McpRemoteTool::execute(tools::ToolCall call, tools::ToolExecutionContext context) const {
  // Copies: the coroutine must not depend on this tool past its first
  // suspension.
  McpHttpClient shared_client = client_;
  std::string mcp_name = tool_.name;
  const McpServerConfig& config = shared_client.config();

  tools::ToolResult result;
  result.call_id = call.id;
  result.name = call.name;
  result.data = nullptr;
  auto refuse = [&result](std::string text) {
    result.output = std::move(text);
    result.is_error = true;
    return result;
  };

  Json arguments = call.arguments.is_object() ? std::move(call.arguments) : Json::object();
  std::optional<McpHttpClient> one_call;
  if (auto token = kelvo_api::mcp_auth::thread_token(context.thread_id)) {
    one_call = shared_client.with_auth_token_override(std::move(*token));
  } else if (config.require_thread_token) {
    co_return refuse("MCP tool call blocked: server " + config.name +
                     " requires a thread-scoped authentication token");
  } else if (config.bearer_token_file) {
    auto token = config.resolve_auth_token();
    if (!token) co_return refuse("MCP credential unavailable for " + config.name);
    one_call = shared_client.with_auth_token_override(std::move(*token));
  }

  const McpHttpClient& client = one_call ? *one_call : shared_client;
  std::optional<McpToolOutcome> outcome;
  std::string failure;
  try {
    auto calling = client.call_tool(mcp_name, std::move(arguments));
    outcome = co_await std::move(calling);
  } catch (const kelvo_base::TaskAborted&) {
    throw;
  } catch (const kelvo_base::Error& error) {
    failure = error.format_chain();
  }
  if (one_call) {
    // A client made for this call alone ends its session, so that servers
    // do not keep one per call.
    try {
      auto ending = one_call->shutdown();
      co_await std::move(ending);
    } catch (const kelvo_base::Error&) {
    }
  }
  if (!outcome) co_return refuse("MCP tool call failed: " + failure);
  result.output = std::move(outcome->text);
  result.is_error = outcome->is_error;
  if (outcome->structured_content) result.data = std::move(*outcome->structured_content);
  co_return result;
}

McpStdioTool::McpStdioTool(std::shared_ptr<const StdioServer> server, McpToolDescriptor tool)
    : server_(std::move(server)), tool_(std::move(tool)) {}

tools::ToolSpec McpStdioTool::spec() const { return spec_of(server_->client->config().name, tool_); }

tools::ToolExecutionMode McpStdioTool::execution_mode() const {
  return mode_of(tool_, server_->trusted_read_only_tools);
}

tools::ToolSource McpStdioTool::source() const { return source_of(tool_); }

Task<tools::ToolResult> McpStdioTool::execute(tools::ToolCall call, tools::ToolExecutionContext) const {
  // Copies: the coroutine must not depend on this tool past its first
  // suspension.
  std::shared_ptr<const StdioServer> server = server_;
  std::string mcp_name = tool_.name;

  tools::ToolResult result;
  result.call_id = call.id;
  result.name = call.name;
  result.data = nullptr;
  Json arguments = call.arguments.is_object() ? std::move(call.arguments) : Json::object();
  std::optional<McpToolOutcome> outcome;
  std::string failure;
  try {
    auto calling = server->client->call_tool(mcp_name, std::move(arguments), server->call_timeout);
    outcome = co_await std::move(calling);
  } catch (const kelvo_base::TaskAborted&) {
    throw;
  } catch (const kelvo_base::Error& error) {
    failure = error.format_chain();
  }
  // What the server was given to keep (its environment's keys) stays out of
  // the model's context.
  const auto& secrets = server->client->config().secrets;
  if (!outcome) {
    result.output = redact_secrets("MCP tool call failed: " + failure, secrets);
    result.is_error = true;
    co_return result;
  }
  result.output = redact_secrets(outcome->text, secrets);
  result.is_error = outcome->is_error;
  if (outcome->structured_content) result.data = std::move(*outcome->structured_content);
  co_return result;
}

void McpToolContributor::contribute(tools::ToolRegistry& registry) const {
  for (const auto& tool : tools_) registry.register_tool(tool);
  for (const auto& tool : stdio_tools_) registry.register_tool(tool);
}

McpToolsExtension McpToolsExtension::from_discovered(const std::vector<DiscoveredServer>& servers) {
  return from_discovered(servers, {});
}

McpToolsExtension McpToolsExtension::from_discovered(const std::vector<DiscoveredServer>& servers,
                                                     const std::vector<DiscoveredStdioServer>& stdio_servers) {
  McpToolsExtension extension;
  std::set<std::string, std::less<>> names;
  for (const auto& [client, descriptors] : servers) {
    for (const McpToolDescriptor& descriptor : descriptors) {
      if (!names.insert(mcp_tool_name(client.config().name, descriptor.name)).second) continue;
      extension.tools_.push_back(std::make_shared<McpRemoteTool>(client, descriptor));
    }
  }
  for (const auto& [server, descriptors] : stdio_servers) {
    for (const McpToolDescriptor& descriptor : descriptors) {
      if (!names.insert(mcp_tool_name(server->client->config().name, descriptor.name)).second) continue;
      extension.stdio_tools_.push_back(std::make_shared<McpStdioTool>(server, descriptor));
    }
  }
  return extension;
}

kelvo_api::extension::ExtensionManifest McpToolsExtension::manifest() const {
  using kelvo_api::extension::ExtensionManifest;
  using kelvo_api::extension::ProvidedService;
  using kelvo_api::extension::ServiceKind;
  return ExtensionManifest::builder("kelvo-ext-mcp", "MCP Tools", "0.1.0")
      .description("Exposes tools from MCP servers (streamable HTTP) to the agent")
      .provides(ProvidedService{ServiceKind::ToolProvider, "mcp-tools"})
      .network_capability("mcp")
      .build();
}

void McpToolsExtension::install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const {
  builder.tool_contributor(std::make_shared<McpToolContributor>(tools_, stdio_tools_));
}

void warn_to_stderr(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

Task<std::vector<DiscoveredServer>> discover_servers(std::vector<McpServerConfig> servers, WarningSink warn,
                                                     McpHttpClientOptions options) {
  std::vector<DiscoveredServer> out;
  for (McpServerConfig& server : servers) {
    std::string name = server.name;
    std::optional<McpHttpClient> client;
    try {
      client.emplace(std::move(server), options);
    } catch (const kelvo_base::Error& error) {
      warn("warning: MCP server " + name + ": failed to build client: " + error.format_chain() + "\n");
      continue;
    }
    std::string failure;
    std::optional<std::vector<McpToolDescriptor>> tools;
    try {
      auto listing = client->list_tools();
      tools = co_await std::move(listing);
    } catch (const kelvo_base::TaskAborted&) {
      throw;
    } catch (const kelvo_base::Error& error) {
      failure = error.format_chain();
    }
    if (!tools) {
      warn("warning: MCP server " + name + ": tool discovery failed: " + failure + "\n");
      continue;
    }
    out.emplace_back(std::move(*client), std::move(*tools));
  }
  co_return out;
}

Task<std::vector<DiscoveredStdioServer>> discover_stdio_servers(std::vector<StdioServerEntry> servers, WarningSink warn,
                                                                 StdioDiscoveryTimeouts timeouts) {
  std::vector<DiscoveredStdioServer> out;
  for (StdioServerEntry& entry : servers) {
    std::string name = entry.launch.name;
    std::shared_ptr<McpStdioClient> client;
    std::string failure;
    try {
      auto starting = McpStdioClient::start(std::move(entry.launch), timeouts.start);
      client = co_await std::move(starting);
    } catch (const kelvo_base::TaskAborted&) {
      throw;
    } catch (const kelvo_base::Error& error) {
      failure = error.format_chain();
    }
    if (!client) {
      // A failed start has stopped the server already.
      warn("warning: MCP server " + name + ": failed to start: " + failure + "\n");
      continue;
    }
    std::optional<std::vector<McpToolDescriptor>> listed;
    try {
      auto listing = client->list_tools(timeouts.list);
      listed = co_await std::move(listing);
    } catch (const kelvo_base::TaskAborted&) {
      throw;
    } catch (const kelvo_base::Error& error) {
      failure = error.format_chain();
    }
    if (!listed) {
      auto stopping = client->shutdown();
      co_await std::move(stopping);
      warn("warning: MCP server " + name + ": tool discovery failed: " + failure + "\n");
      continue;
    }
    auto server = std::make_shared<StdioServer>();
    server->client = std::move(client);
    server->trusted_read_only_tools = std::move(entry.trusted_read_only_tools);
    out.emplace_back(std::move(server), std::move(*listed));
  }
  co_return out;
}

}  // namespace kelvo_ext_mcp
