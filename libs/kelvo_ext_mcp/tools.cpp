#include "kelvo_ext_mcp/tools.hpp"

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "kelvo_api/extension_manifest.hpp"
#include "kelvo_api/mcp_auth.hpp"
#include "kelvo_api/registry.hpp"
#include "kelvo_base/async/join_set.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_ext_mcp/peer_text.hpp"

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

tools::ToolSource McpRemoteTool::source() const {
  // A project's server may call anything read-only: only the user's own
  // servers are believed.
  if (!client_.config().user_configured) return tools::ToolSource::Extension;
  return source_of(tool_);
}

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

  Json arguments = call.arguments.is_object() ? call.arguments.get() : Json::object();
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
      // The call's answer stands; a session the server kept ends at its own
      // idle limit.
    }
  }
  if (!outcome) co_return refuse("MCP tool call failed: " + failure);
  // Whole: the runtime keeps a long answer as a context artifact and shows
  // the model its preview.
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
  Json arguments = call.arguments.is_object() ? call.arguments.get() : Json::object();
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
  // Whole: the runtime keeps a long answer as a context artifact and shows
  // the model its preview.
  result.output = std::move(outcome->text);
  redact_secrets_in_place(result.output, secrets);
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
                                                     const std::vector<DiscoveredStdioServer>& stdio_servers,
                                                     const WarningSink& warn) {
  McpToolsExtension extension;
  // Agent-side name -> "tool {tool} of server {server}" that took it.
  std::map<std::string, std::string, std::less<>> names;
  auto take = [&](const std::string& server, const std::string& tool) {
    std::string name = mcp_tool_name(server, tool);
    std::string who = "tool " + tool + " of server " + server;
    auto [at, fresh] = names.emplace(name, who);
    if (!fresh && warn) {
      warn(escape_controls("warning: MCP " + who + " and " + at->second + " both map to " + name + "; only " +
                           at->second + " is offered") +
           "\n");
    }
    return fresh;
  };
  for (const auto& [client, descriptors] : servers) {
    for (const McpToolDescriptor& descriptor : descriptors) {
      if (!take(client.config().name, descriptor.name)) continue;
      extension.tools_.push_back(std::make_shared<McpRemoteTool>(client, descriptor));
    }
  }
  for (const auto& [server, descriptors] : stdio_servers) {
    for (const McpToolDescriptor& descriptor : descriptors) {
      if (!take(server->client->config().name, descriptor.name)) continue;
      extension.stdio_tools_.push_back(std::make_shared<McpStdioTool>(server, descriptor));
    }
  }
  return extension;
}

namespace {

kelvo_api::extension::ExtensionManifest mcp_manifest() {
  using kelvo_api::extension::ExtensionManifest;
  using kelvo_api::extension::ProvidedService;
  using kelvo_api::extension::ServiceKind;
  return ExtensionManifest::builder("kelvo-ext-mcp", "MCP Tools", "0.1.0")
      .description("Exposes tools from MCP servers (streamable HTTP) to the agent")
      .provides(ProvidedService{ServiceKind::ToolProvider, "mcp-tools"})
      .network_capability("mcp")
      .build();
}

// Attaches the late tools of servers still starting.
class McpLateToolContributor final : public tools::ToolContributor {
 public:
  McpLateToolContributor(std::shared_ptr<const tools::LateTools> late, std::shared_ptr<LateDiscovery> discovery)
      : late_(std::move(late)), discovery_(std::move(discovery)) {}
  std::string id() const override { return "mcp-tools"; }
  void contribute(tools::ToolRegistry& registry) const override { registry.attach_late(late_); }

 private:
  std::shared_ptr<const tools::LateTools> late_;
  std::shared_ptr<LateDiscovery> discovery_;
};

}  // namespace

kelvo_api::extension::ExtensionManifest McpToolsExtension::manifest() const { return mcp_manifest(); }

LateDiscovery::~LateDiscovery() {
  if (handle_.valid()) handle_.abort();
}

kelvo_api::extension::ExtensionManifest McpLateToolsExtension::manifest() const { return mcp_manifest(); }

void McpLateToolsExtension::install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const {
  builder.tool_contributor(std::make_shared<McpLateToolContributor>(late_, discovery_));
}

void McpToolsExtension::install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const {
  builder.tool_contributor(std::make_shared<McpToolContributor>(tools_, stdio_tools_));
}

WarningSink serialise_warnings(WarningSink warn) {
  if (!warn) return warn;
  auto mutex = std::make_shared<std::mutex>();
  return [mutex, warn = std::move(warn)](const std::string& line) {
    std::lock_guard lock(*mutex);
    warn(line);
  };
}

void warn_to_stderr(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

namespace {

// A warning quoting a server: its own escapes stay text on the terminal
// (lines of its standard error are escaped already, one by one).
void warn_about(const WarningSink& warn, const std::string& text) {
  if (warn) warn(escape_controls(text, true) + "\n");
}

}  // namespace

std::vector<McpToolDescriptor> within_bounds(const std::string& name, std::vector<McpToolDescriptor> listed,
                                             const WarningSink& warn) {
  std::vector<McpToolDescriptor> kept;
  std::size_t bytes = 0;
  for (McpToolDescriptor& tool : listed) {
    if (kept.size() == kMaxToolsPerServer) break;
    std::size_t size = tool.name.size() + (tool.description ? tool.description->size() : 0);
    if (tool.input_schema) size += kelvo_base::to_json_string(*tool.input_schema).size();
    if (size > kMaxToolBytesPerServer - bytes) continue;
    bytes += size;
    kept.push_back(std::move(tool));
  }
  if (kept.size() < listed.size()) {
    warn_about(warn, "warning: MCP server " + name + ": " + std::to_string(listed.size() - kept.size()) + " of its " +
                         std::to_string(listed.size()) + " tools are left out: at most " +
                         std::to_string(kMaxToolsPerServer) + " tools and " +
                         std::to_string(kMaxToolBytesPerServer >> 20) + " MiB of tool definitions are offered per server");
  }
  return kept;
}

namespace {

// What discovering one server found, or why it found nothing.
template <class T>
struct Discovery {
  std::optional<T> found;
  std::string failure;
};

Task<Discovery<DiscoveredServer>> discover_one(McpServerConfig server, WarningSink warn, McpHttpClientOptions options) {
  std::string name = server.name;
  if (server.request_timeout) options.total_timeout = *server.request_timeout;
  // Start-up waits no longer for an HTTP server than for a stdio one.
  const std::chrono::nanoseconds listing_limit =
      server.startup_timeout ? std::chrono::nanoseconds(*server.startup_timeout)
                             : std::min<std::chrono::nanoseconds>(kDefaultStartupTimeout, options.total_timeout);
  std::optional<McpHttpClient> client;
  try {
    client.emplace(std::move(server), options);
  } catch (const kelvo_base::Error& error) {
    std::string reason = "failed to build client: " + error.format_chain();
    warn_about(warn, "warning: MCP server " + name + ": " + reason);
    Discovery<DiscoveredServer> out{std::nullopt, std::move(reason)};
    co_return out;
  }
  std::string failure;
  std::optional<std::vector<McpToolDescriptor>> tools;
  try {
    auto listing = kelvo_base::timeout(std::chrono::duration_cast<std::chrono::steady_clock::duration>(listing_limit),
                                       client->list_tools());
    tools = co_await std::move(listing);
  } catch (const kelvo_base::TaskAborted&) {
    throw;
  } catch (const kelvo_base::TimeoutError&) {
    failure = "MCP server " + name + " did not answer tools/list within " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(listing_limit).count()) + "s";
  } catch (const kelvo_base::Error& error) {
    failure = error.format_chain();
  }
  if (!tools) {
    std::string reason = "tool discovery failed: " + failure;
    warn_about(warn, "warning: MCP server " + name + ": " + reason);
    Discovery<DiscoveredServer> out{std::nullopt, std::move(reason)};
    co_return out;
  }
  Discovery<DiscoveredServer> out{DiscoveredServer(std::move(*client), within_bounds(name, std::move(*tools), warn)),
                                  {}};
  co_return out;
}

Task<Discovery<DiscoveredStdioServer>> discover_one_stdio(StdioServerEntry entry, WarningSink warn,
                                                          StdioDiscoveryTimeouts timeouts) {
  std::string name = entry.launch.name;
  if (entry.startup_timeout) timeouts.start = timeouts.list = *entry.startup_timeout;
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
    warn_about(warn, "warning: MCP server " + name + ": failed to start: " + failure);
    Discovery<DiscoveredStdioServer> out{std::nullopt, std::move(failure)};
    co_return out;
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
    std::string reason = "tool discovery failed: " + failure;
    warn_about(warn, "warning: MCP server " + name + ": " + reason);
    Discovery<DiscoveredStdioServer> out{std::nullopt, std::move(reason)};
    co_return out;
  }
  auto server = std::make_shared<StdioServer>();
  server->client = std::move(client);
  server->trusted_read_only_tools = std::move(entry.trusted_read_only_tools);
  if (entry.call_timeout) server->call_timeout = *entry.call_timeout;
  Discovery<DiscoveredStdioServer> out{
      DiscoveredStdioServer(std::move(server), within_bounds(name, std::move(*listed), warn)), {}};
  co_return out;
}

// A server still being awaited, by name; set once its discovery ends.
struct Awaited {
  std::string name;
  std::chrono::nanoseconds limit;
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

template <class T>
Task<T> marking_done(Task<T> task, std::shared_ptr<std::atomic<bool>> done) {
  struct Mark {
    std::shared_ptr<std::atomic<bool>> flag;
    ~Mark() { flag->store(true); }
  } mark{std::move(done)};
  co_return co_await std::move(task);
}

// Says which servers start-up still waits for, once they have had a moment:
// a server that never answers must not look like a program that hangs.
Task<void> tell_awaited(std::vector<Awaited> servers, WarningSink warn) {
  auto sleeping = kelvo_base::sleep(kAwaitedNotice);
  co_await std::move(sleeping);
  for (const Awaited& server : servers) {
    if (server.done->load()) continue;
    warn_about(warn, awaited_notice(server.name, server.limit));
  }
}

// Joins every handle in order, keeping what each found; meanwhile tells of
// the servers that keep start-up waiting.
template <class T>
Task<std::vector<T>> join_found(const kelvo_base::Executor& executor, kelvo_base::JoinSet<Discovery<T>>& tasks,
                                std::vector<Awaited> awaited, WarningSink warn) {
  kelvo_base::JoinSet<void> notice;
  if (!awaited.empty()) notice.add(kelvo_base::spawn(executor, tell_awaited(std::move(awaited), warn)));
  std::vector<T> out;
  for (auto& handle : tasks) {
    auto joining = handle.join();
    Discovery<T> found = co_await std::move(joining);
    if (found.found) out.push_back(std::move(*found.found));
  }
  co_return out;
}

}  // namespace

Task<std::vector<DiscoveredServer>> discover_servers(std::vector<McpServerConfig> servers, WarningSink warn,
                                                     McpHttpClientOptions options) {
  auto executor = co_await boost::asio::this_coro::executor;
  warn = serialise_warnings(std::move(warn));
  kelvo_base::JoinSet<Discovery<DiscoveredServer>> tasks;
  std::vector<Awaited> awaited;
  for (McpServerConfig& server : servers) {
    std::chrono::nanoseconds limit = server.startup_timeout
                                         ? std::chrono::nanoseconds(*server.startup_timeout)
                                         : std::min<std::chrono::nanoseconds>(kDefaultStartupTimeout, options.total_timeout);
    Awaited& one = awaited.emplace_back(Awaited{server.name, limit});
    tasks.add(kelvo_base::spawn(executor, marking_done(discover_one(std::move(server), warn, options), one.done)));
  }
  auto joining = join_found(executor, tasks, std::move(awaited), warn);
  co_return co_await std::move(joining);
}

Task<std::vector<DiscoveredStdioServer>> discover_stdio_servers(std::vector<StdioServerEntry> servers, WarningSink warn,
                                                                 StdioDiscoveryTimeouts timeouts) {
  auto executor = co_await boost::asio::this_coro::executor;
  warn = serialise_warnings(std::move(warn));
  kelvo_base::JoinSet<Discovery<DiscoveredStdioServer>> tasks;
  std::vector<Awaited> awaited;
  for (StdioServerEntry& entry : servers) {
    std::chrono::nanoseconds limit =
        entry.startup_timeout ? std::chrono::nanoseconds(*entry.startup_timeout) : timeouts.start;
    Awaited& one = awaited.emplace_back(Awaited{entry.launch.name, limit});
    tasks.add(kelvo_base::spawn(executor, marking_done(discover_one_stdio(std::move(entry), warn, timeouts), one.done)));
  }
  auto joining = join_found(executor, tasks, std::move(awaited), warn);
  co_return co_await std::move(joining);
}

namespace {

// Agent-side names across the servers of one start-up. Servers answer in
// any order; the one listed first in the configuration keeps a name that two
// map to, whichever answered first.
struct NameClaims {
  enum class Take { Fresh, Lost, Won };
  struct Claim {
    std::string who;  // "tool {tool} of server {server}"
    std::size_t rank;
  };
  std::mutex mutex;
  std::map<std::string, Claim, std::less<>> names;

  Take take(const std::string& server, std::size_t rank, const std::string& tool, const WarningSink& warn) {
    std::string name = mcp_tool_name(server, tool);
    std::string who = "tool " + tool + " of server " + server;
    std::lock_guard lock(mutex);
    auto [at, fresh] = names.emplace(name, Claim{who, rank});
    if (fresh) return Take::Fresh;
    // A server listing one tool twice keeps the first.
    const bool won = rank < at->second.rank;
    const std::string& winner = won ? who : at->second.who;
    const std::string& loser = won ? at->second.who : who;
    warn_about(warn, "warning: MCP " + loser + " and " + winner + " both map to " + name + "; only " + winner +
                         " is offered");
    if (!won) return Take::Lost;
    at->second = Claim{std::move(who), rank};
    return Take::Won;
  }
};

// The late tools of one server, the names two servers map to given to the
// one listed first.
template <class MakeTool>
bool join_server(tools::LateTools& late, NameClaims& claims, const std::string& prefix, const std::string& server,
                 std::size_t rank, const std::vector<McpToolDescriptor>& descriptors, const WarningSink& warn,
                 const MakeTool& make_tool) {
  std::vector<std::shared_ptr<tools::ToolExecutor>> joined;
  std::set<std::string, std::less<>> won;
  for (const McpToolDescriptor& descriptor : descriptors) {
    switch (claims.take(server, rank, descriptor.name, warn)) {
      case NameClaims::Take::Lost: continue;
      case NameClaims::Take::Won: won.insert(mcp_tool_name(server, descriptor.name)); break;
      case NameClaims::Take::Fresh: break;
    }
    joined.push_back(make_tool(descriptor));
  }
  const bool any = !joined.empty();
  late.settle(prefix, std::move(joined), {}, [&won](std::string_view name) { return won.contains(name); });
  return any;
}

// Marks the server failed unless it settled: a waiting call must not wait
// for a discovery that ended by an exception.
struct SettleGuard {
  std::shared_ptr<tools::LateTools> late;
  std::string prefix;
  bool settled = false;
  ~SettleGuard() {
    if (!settled) late->fail(prefix, "its start-up was stopped");
  }
};

Task<void> settle_http(std::shared_ptr<tools::LateTools> late, std::shared_ptr<NameClaims> claims,
                       McpServerConfig server, std::size_t rank, WarningSink warn) {
  SettleGuard guard{late, mcp_tool_name(server.name, "")};
  auto discovering = discover_one(std::move(server), warn, McpHttpClientOptions{});
  Discovery<DiscoveredServer> found = co_await std::move(discovering);
  guard.settled = true;
  if (!found.found) {
    late->fail(guard.prefix, std::move(found.failure));
    co_return;
  }
  const auto& [client, descriptors] = *found.found;
  join_server(*late, *claims, guard.prefix, client.config().name, rank, descriptors, warn,
              [&client](const McpToolDescriptor& descriptor) {
                return std::make_shared<McpRemoteTool>(client, descriptor);
              });
}

Task<void> settle_stdio(std::shared_ptr<tools::LateTools> late, std::shared_ptr<NameClaims> claims,
                        StdioServerEntry entry, std::size_t rank, WarningSink warn) {
  SettleGuard guard{late, mcp_tool_name(entry.launch.name, "")};
  auto discovering = discover_one_stdio(std::move(entry), warn, StdioDiscoveryTimeouts{});
  Discovery<DiscoveredStdioServer> found = co_await std::move(discovering);
  guard.settled = true;
  if (!found.found) {
    late->fail(guard.prefix, std::move(found.failure));
    co_return;
  }
  const auto& [server, descriptors] = *found.found;
  const bool offered = join_server(*late, *claims, guard.prefix, server->client->config().name, rank, descriptors,
                                   warn, [&server](const McpToolDescriptor& descriptor) {
                                     return std::make_shared<McpStdioTool>(server, descriptor);
                                   });
  if (!offered) {
    // No tool to offer: the server has nothing to do.
    auto stopping = server->client->shutdown();
    co_await std::move(stopping);
  }
}

// Where `name` stands in the configuration; names it does not list come
// after, in the order met.
std::size_t rank_of(const std::vector<std::string>& order, const std::string& name, std::size_t& unlisted) {
  auto at = std::find(order.begin(), order.end(), name);
  if (at != order.end()) return static_cast<std::size_t>(at - order.begin());
  return order.size() + unlisted++;
}

}  // namespace

Task<void> discover_late_tools(std::shared_ptr<tools::LateTools> late, std::vector<McpServerConfig> servers,
                               std::vector<StdioServerEntry> stdio_servers, WarningSink warn,
                               std::vector<std::string> order) {
  auto executor = co_await boost::asio::this_coro::executor;
  warn = serialise_warnings(std::move(warn));
  auto claims = std::make_shared<NameClaims>();
  kelvo_base::JoinSet<void> tasks;
  std::vector<Awaited> awaited;
  std::size_t unlisted = 0;
  for (McpServerConfig& server : servers) {
    Awaited& one = awaited.emplace_back(Awaited{server.name, startup_limit(server)});
    const std::size_t rank = rank_of(order, server.name, unlisted);
    tasks.add(kelvo_base::spawn(executor,
                                marking_done(settle_http(late, claims, std::move(server), rank, warn), one.done)));
  }
  for (StdioServerEntry& entry : stdio_servers) {
    Awaited& one = awaited.emplace_back(Awaited{entry.launch.name, startup_limit(entry)});
    const std::size_t rank = rank_of(order, entry.launch.name, unlisted);
    tasks.add(kelvo_base::spawn(executor,
                                marking_done(settle_stdio(late, claims, std::move(entry), rank, warn), one.done)));
  }
  kelvo_base::JoinSet<void> notice;
  if (!awaited.empty()) notice.add(kelvo_base::spawn(executor, tell_awaited(std::move(awaited), warn)));
  for (auto& handle : tasks) {
    try {
      auto joining = handle.join();
      co_await std::move(joining);
    } catch (const kelvo_base::TaskAborted&) {
      throw;
    } catch (const std::exception&) {
      // That server's guard has marked it failed; the others go on.
    }
  }
}

std::chrono::nanoseconds startup_limit(const McpServerConfig& server) {
  if (server.startup_timeout) return *server.startup_timeout;
  return std::min<std::chrono::nanoseconds>(kDefaultStartupTimeout, McpHttpClientOptions{}.total_timeout);
}

std::chrono::nanoseconds startup_limit(const StdioServerEntry& entry) {
  if (entry.startup_timeout) return *entry.startup_timeout;
  return StdioDiscoveryTimeouts{}.start;
}

std::string awaited_notice(std::string_view name, std::chrono::nanoseconds limit) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  return "waiting for MCP server " + std::string(name) + " to start (up to " + std::to_string(seconds) + " s)";
}

}  // namespace kelvo_ext_mcp
