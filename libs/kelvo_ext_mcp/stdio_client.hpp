// McpStdioClient: the Model Context Protocol with a server that runs as a
// child process, one JSON-RPC message per line over its standard input and
// output.
//
//   McpStdioServerConfig config{.name = "fs", .command = "mcp-server-fs", .env = {{"PATH", "/usr/bin:/bin"}}};
//   auto client = co_await McpStdioClient::start(config, std::chrono::seconds(30));
//   auto tools = co_await client->list_tools(std::chrono::seconds(30));
//   auto out = co_await client->call_tool("read", Json{{"path", "a"}}, std::chrono::seconds(60));
//   co_await client->shutdown();
//
// The server runs under a small shell guard in a process group of its own:
// when this process vanishes the guard stops the group within about a
// second, and when the server's output ends (it crashed or quit) it is
// reaped and its group stopped. Replies are matched to requests by id; the server's own requests
// are answered ("ping" with an empty result, anything else -32601). The
// last 40 lines of its standard error, secrets masked, end every failure
// message. Requests may be issued from many tasks at once.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/async/task.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_ext_mcp/http_client.hpp"

namespace kelvo_ext_mcp {

// The steps of shutdown: the wait for a voluntary exit after standard input
// closes, the wait after SIGTERM to the group, the wait after killing the
// server itself.
struct McpStdioStopTimings {
  std::chrono::milliseconds exit_wait{2000};
  std::chrono::milliseconds term_wait{3000};
  std::chrono::milliseconds kill_wait{2000};
};

struct McpStdioServerConfig {
  std::string name;
  std::string command;  // looked up on the PATH of `env`
  std::vector<std::string> args;
  std::vector<std::string> secrets;  // masked in the standard-error tail
  std::optional<std::filesystem::path> cwd;
  // The child's whole environment: nothing of this process's is inherited.
  std::map<std::string, std::string> env;
  McpStdioStopTimings stop_timings;
  // A longer line of standard output fails the request it answers ("...
  // answered {method} with a line of N bytes; ...") and is skipped; the
  // server goes on serving.
  std::size_t max_line_bytes = 64u << 20;
};

// The guard script that /bin/sh runs with "-c".
inline constexpr std::string_view kGuardScript =
    "p=$1; shift; ( while kill -0 \"$p\" 2>/dev/null; do sleep 1; done; kill -TERM 0 ) </dev/null >/dev/null 2>&1 & "
    "exec \"$@\"";

// The arguments of "/bin/sh": "-c", the guard, "kelvo-mcp-guard", the
// agent's process id, the command and its arguments.
std::vector<std::string> guard_arguments(const McpStdioServerConfig& config, int agent_pid);

// Starts the guarded server with three pipes, leading a new process group.
// Throws kelvo_base::Error with the context "start MCP server {name} ({command})".
kelvo_base::ChildProcess spawn_server(const kelvo_base::Executor& executor, const McpStdioServerConfig& config,
                                      int agent_pid);

// SIGKILL (force) or SIGTERM to the process group `pid` leads.
void signal_group(int pid, bool force) noexcept;

class McpStdioClient {
 public:
  // Spawns the server, starts its readers and performs the initialize
  // handshake within `timeout`. On failure the server is stopped and the
  // error reads "MCP server {name} could not start: {chain}" with the
  // standard-error tail.
  static kelvo_base::Task<std::shared_ptr<McpStdioClient>> start(McpStdioServerConfig config,
                                                                 std::chrono::nanoseconds timeout);

  // Dropped without shutdown: SIGTERM to the group now, SIGKILL 1.5 s later.
  ~McpStdioClient();
  McpStdioClient(const McpStdioClient&) = delete;
  McpStdioClient& operator=(const McpStdioClient&) = delete;

  // The "result" of one request, or: "MCP server {name} has exited", "...
  // did not answer {method} within {seconds}s", "... exited during
  // {method}" (each with the standard-error tail), "... answered {method}
  // with a line of N bytes; ..." or "... with JSON nested N levels deep;
  // ...", an McpRpcError, a write error.
  kelvo_base::Task<kelvo_base::Json> request(std::string method, kelvo_base::Json params,
                                             std::chrono::nanoseconds timeout) const;
  // Sends one message as one line. Throws "MCP server {name} is shut down"
  // after shutdown.
  kelvo_base::Task<void> write(kelvo_base::Json message) const;
  // "tools/list" (first page), as the HTTP client reads it; every tool.
  kelvo_base::Task<std::vector<McpToolDescriptor>> list_tools(std::chrono::nanoseconds timeout) const;
  kelvo_base::Task<McpToolOutcome> call_tool(std::string tool, kelvo_base::Json arguments,
                                             std::chrono::nanoseconds timeout) const;
  // Closes standard input, then stops the group in steps (see
  // McpStdioStopTimings); always succeeds.
  kelvo_base::Task<void> shutdown() const;

  bool has_exited() const noexcept;
  std::optional<int> pid() const noexcept;
  const McpStdioServerConfig& config() const noexcept;
  std::string stderr_tail() const;
  // "MCP server {name} {what}", then "\nserver stderr (last lines):\n" and
  // the tail when it is not blank.
  std::string failure(std::string_view what) const;

  struct State;

 private:
  explicit McpStdioClient(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace kelvo_ext_mcp
