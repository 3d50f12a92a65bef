// The MCP servers an editor names for one session: checked, connected one
// after another, their tools bound as "mcp__<server>__<tool>" and offered to
// the thread as external tools, and closed again with the session.
//
//   auto mcp = co_await SessionMcp::connect(connector, cwd, request.mcp_servers);  // throws AcpFailure
//   thread_start["externalTools"] = to_json(mcp->specs());
//   ...
//   co_await mcp->close();                                                         // throws AcpFailure
//
// The transports themselves (a stdio server process, streamable HTTP) sit
// behind McpConnector, so that the session logic does not depend on the MCP
// client library; the program plugs its client in there.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/tool_spec.hpp"
#include "kelvo_app_server/acp/protocol.hpp"
#include "kelvo_base/async/task.hpp"

namespace kelvo_app_server::acp {

// One entry of a server's "tools/list" answer.
struct McpToolDescriptor {
  std::string name;
  std::optional<std::string> description;
  std::optional<Json> input_schema;
};

// What one "tools/call" gave: the rendered text of its content, its
// "structuredContent" (null when absent) and whether "isError" was true.
struct McpCallOutcome {
  std::string text;
  Json structured_content;
  bool is_error = false;
};

// How to start one stdio server. `env` becomes its whole environment;
// `secrets` are redacted from what the client reports of its standard error
// and from the text of its tool results.
struct McpStdioLaunch {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::vector<std::string> secrets;
  std::string cwd;
  std::chrono::seconds request_timeout{30};
  std::map<std::string, std::string> env;
};

struct McpHttpLaunch {
  std::string name;
  std::string url;
  std::map<std::string, std::string> headers;
};

// One connected server. Failures are thrown as kelvo_base::Error whose
// outermost message is what the editor or the model sees.
class McpServerConnection {
 public:
  virtual ~McpServerConnection() = default;
  // stdio: "tools/list" with {} and a 30 s request time-out, its "tools"
  // read (absent = none; context "parse tools/list result" when unreadable).
  // HTTP: the client's list_tools, which opens the MCP session first.
  virtual kelvo_base::Task<std::vector<McpToolDescriptor>> list_tools() = 0;
  // stdio: "tools/call" with a 120 s time-out, failures with the context
  // "tools/call <tool>", the rendered text with the secrets redacted. HTTP:
  // the client's call_tool (context "tools/call <tool> against MCP server
  // <server>").
  virtual kelvo_base::Task<McpCallOutcome> call_tool(std::string remote_name, Json arguments) = 0;
  // stdio: stops the server, never fails. HTTP: ends the MCP session.
  virtual kelvo_base::Task<void> shutdown() = 0;
};

class McpConnector {
 public:
  virtual ~McpConnector() = default;
  // Spawns the server and completes its handshake, or throws the start's
  // failure (the client stops a server whose handshake failed).
  virtual kelvo_base::Task<std::shared_ptr<McpServerConnection>> start_stdio(McpStdioLaunch launch) = 0;
  // Builds the client without sending anything ("build MCP HTTP client").
  virtual std::shared_ptr<McpServerConnection> open_http(McpHttpLaunch launch) = 0;
};

// A connector for a program without an MCP client: every start fails.
std::shared_ptr<McpConnector> unavailable_mcp_connector();

struct BoundTool {
  kelvo_api::tools::ToolSpec spec;
  std::string remote_name;
  std::size_t client_index = 0;
};

class SessionMcp {
 public:
  // Checks every description first (nothing starts when one is bad), then
  // connects and binds server by server; any later failure closes what was
  // connected before the error is thrown.
  static kelvo_base::Task<std::shared_ptr<SessionMcp>> connect(std::shared_ptr<McpConnector> connector,
                                                               std::string cwd, std::vector<Json> servers);
  static std::shared_ptr<SessionMcp> empty();

  // Copies of the bound specs, sorted by name (byte order).
  std::vector<kelvo_api::tools::ToolSpec> specs() const;
  // Stops every client in order; the error of the last that failed.
  kelvo_base::Task<void> close() const;
  // Closes on a path that is already failing: a failure to close is dropped,
  // so that the first failure is the one the editor sees.
  kelvo_base::Task<void> close_quietly() const;

  const BoundTool* find(const std::string& exposed_name) const;
  const std::shared_ptr<McpServerConnection>& client(std::size_t index) const { return clients_.at(index); }
  std::size_t client_count() const noexcept { return clients_.size(); }

  // Exposed for tests of the launch rules.
  static std::map<std::string, std::string> stdio_environment(const Json& env_entries);

 private:
  std::vector<std::shared_ptr<McpServerConnection>> clients_;
  std::map<std::string, BoundTool> tools_;
};

}  // namespace kelvo_app_server::acp
