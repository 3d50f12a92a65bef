// McpHttpClient: the Model Context Protocol over streamable HTTP. JSON-RPC
// requests go out by POST; a reply is a JSON body or an event stream, read
// until the response to the request arrives. The initialize handshake runs
// lazily on first use and its session id is sent with every later request.
//
//   McpHttpClient client(config);
//   auto tools = co_await client.list_tools();
//   McpToolOutcome out = co_await client.call_tool("search", Json{{"q", "x"}});
//   co_await client.shutdown();  // DELETE of the session
//
// Copies share the configuration, HTTP client, id counter and session, so
// one handshake serves every copy. Safe to use from many tasks at once: only
// the handshake is serialised. Every error text has the bearer token and the
// configured header values replaced by "[redacted]".
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/async/task.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_ext_mcp/config.hpp"

namespace kelvo_http_kit {
class HttpClient;
}

namespace kelvo_ext_mcp {

inline constexpr std::string_view kProtocolVersion = "2025-06-18";
inline constexpr std::string_view kClientName = "kelvo-ext-mcp";
inline constexpr std::string_view kClientVersion = "0.3.2";

struct McpToolAnnotations {
  std::optional<bool> read_only_hint;
  std::optional<bool> destructive_hint;
  std::optional<bool> idempotent_hint;
  std::optional<bool> open_world_hint;
  friend bool operator==(const McpToolAnnotations&, const McpToolAnnotations&) = default;
};

// One tool as the server lists it.
struct McpToolDescriptor {
  std::string name;
  std::optional<std::string> description;
  std::optional<kelvo_base::Json> input_schema;
  std::optional<McpToolAnnotations> annotations;  // null counts as absent
  friend bool operator==(const McpToolDescriptor&, const McpToolDescriptor&) = default;
};

// Reads {"name", "description", "inputSchema", "annotations"}; other keys
// are ignored. Throws kelvo_base::JsonError naming what is wrong.
McpToolDescriptor tool_descriptor_from_json(const kelvo_base::Json& json);

struct McpToolOutcome {
  std::string text;
  std::optional<kelvo_base::Json> structured_content;
  bool is_error = false;
};

// An error answer of the server: "MCP error {code}: {message}".
class McpRpcError : public kelvo_base::Error {
 public:
  McpRpcError(std::int64_t code, std::string message);
  std::int64_t code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }

 private:
  std::int64_t code_;
  std::string message_;
};

struct InitializedSession {
  std::optional<std::string> session_id;  // the server's "mcp-session-id"
};

struct McpHttpClientOptions {
  // From sending a request until its reply has been read.
  std::chrono::nanoseconds total_timeout = std::chrono::seconds(120);
  std::chrono::nanoseconds delete_timeout = std::chrono::seconds(3);
  // The wait for the answer to "notifications/initialized" (no longer than
  // total_timeout). The handshake holds every request of the session until
  // then, and the answer carries nothing but a session's expiry: a server
  // slow to give it (a busy one, on a loaded machine) must not hold every
  // call for the whole total_timeout.
  std::chrono::nanoseconds notification_timeout = std::chrono::seconds(5);
  // The HTTP client to use; a fresh one (with its own pool) when null.
  std::shared_ptr<kelvo_http_kit::HttpClient> http;
};

class McpHttpClient {
 public:
  // Throws kelvo_base::Error "build MCP HTTP client: ..." when the HTTP
  // client cannot be built.
  explicit McpHttpClient(McpServerConfig config, McpHttpClientOptions options = {});
  explicit McpHttpClient(std::shared_ptr<const McpServerConfig> config, McpHttpClientOptions options = {});

  const McpServerConfig& config() const noexcept { return *config_; }
  const std::shared_ptr<const McpServerConfig>& shared_config() const noexcept { return config_; }

  // A client for the same server that authenticates with `token` (the
  // configured file is dropped; a blank token falls back to the configured
  // environment variable). It shares the HTTP connection pool but has its
  // own id counter and session.
  McpHttpClient with_auth_token_override(std::string token) const;

  // The session, performing the initialize handshake when there is none.
  kelvo_base::Task<std::shared_ptr<const InitializedSession>> ensure_initialized() const;
  // One JSON-RPC request within the session: its "result". A server error
  // answer throws McpRpcError; a 404 to a request that carried a session id
  // clears that session and throws "MCP server {name} returned HTTP 404:
  // session expired" (the next request starts a new handshake).
  kelvo_base::Task<kelvo_base::Json> request(std::string method, kelvo_base::Json params) const;
  // The first page of "tools/list", filtered by the configuration's allow list.
  kelvo_base::Task<std::vector<McpToolDescriptor>> list_tools() const;
  kelvo_base::Task<McpToolOutcome> call_tool(std::string tool, kelvo_base::Json arguments) const;
  // Ends the session with DELETE (404 and 405 count as success). Without a
  // session id there is nothing to end.
  kelvo_base::Task<void> shutdown() const;

  // The texts replaced by "[redacted]" in errors: the current token and the
  // configured token and header values (those longer than 3 bytes).
  std::vector<std::string> secrets() const;

  struct Shared;

 private:
  McpHttpClient() = default;
  std::shared_ptr<const McpServerConfig> config_;
  McpHttpClientOptions options_;
  std::shared_ptr<Shared> shared_;
};

// The "result" of a JSON-RPC reply; its "error" as McpRpcError (integer code
// and string message) or as the text "MCP error {code}: {message}"; without
// either "JSON-RPC response missing result". Shared by both transports.
kelvo_base::Json rpc_result(kelvo_base::Json reply);

// The last event of a whole event-stream body that carries "result" or
// "error". Events end at a blank line; "data:" lines are joined with "\n".
// Throws "no JSON-RPC response found in SSE stream".
kelvo_base::Json parse_sse_message(std::string_view body);

// The "content" of a tools/call result as text: text parts as they are,
// other types as "[unsupported MCP content type: {type}]", joined with "\n".
std::string render_content_text(const kelvo_base::Json& result);
// The same, taking the texts over instead of copying them.
std::string render_content_text(kelvo_base::Json&& result);

// A tools/call result as its outcome: "isError" true, the rendered content,
// "structuredContent".
McpToolOutcome tool_outcome(kelvo_base::Json result);

// An HTTP reply body longer than this, or one event of an event stream
// longer than the second, fails the request it answers.
inline constexpr std::size_t kMaxHttpAnswerBytes = 256u << 20;
inline constexpr std::size_t kMaxSseEventBytes = 64u << 20;

// At most `limit` bytes at a character boundary, "…" appended when cut.
std::string truncate(std::string_view text, std::size_t limit);

// Whether a variable given to a server holds a secret to mask in what the
// agent shows of the server: its name says so (key, token, secret, password,
// credential), or its value is long and random enough to be a key. Ordinary
// settings (a mode, a log level, a folder) are not: masking them would
// corrupt every answer that contains the same word or path.
bool is_secret_variable(std::string_view name, std::string_view value);

// Every occurrence of each secret (trimmed, when longer than 3 bytes)
// replaced by "[redacted]".
std::string redact_secrets(std::string_view text, const std::vector<std::string>& secrets);
// The same in `text` itself, copying it only when a secret occurs.
void redact_secrets_in_place(std::string& text, const std::vector<std::string>& secrets);

// Inside a catch block: rethrows the error being handled with `secrets`
// masked in every message of its chain, keeping McpRpcError recognisable.
[[noreturn]] void rethrow_redacted(const std::vector<std::string>& secrets);

}  // namespace kelvo_ext_mcp
