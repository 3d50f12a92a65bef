/*
 * Speaks MCP's JSON-RPC over HTTP POST. A call first goes through ensure_initialized(), which
 * performs the handshake once and keeps the session in the state that copies of a client share;
 * request() then sends one message with that session, and the reply is read either as an event
 * stream or as a JSON body parsed while it arrives. A 404 on a session drops it, so the next call
 * starts another. Errors collect context on the way out and have the configured secrets redacted
 * before they leave request(), ensure_initialized() or shutdown().
 */
#include "kelvo_ext_mcp/http_client.hpp"

#include "kelvo_base/json_stream.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cmath>
#include <charconv>
#include <utility>

#include "kelvo_base/async/mutex.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_ext_mcp/peer_text.hpp"
#include "kelvo_ext_mcp/sse.hpp"
#include "kelvo_http_kit/http_client.hpp"

namespace kelvo_ext_mcp {

using kelvo_base::Error;
using kelvo_base::Json;
using kelvo_base::Task;
namespace http = kelvo_http_kit;

// What copies of one client share.
struct McpHttpClient::Shared {
  std::shared_ptr<http::HttpClient> http;
  // Copies of a client draw from one counter, so calls running at the same time on one session
  // never share an id.
  std::atomic<std::int64_t> next_id{1};
  kelvo_base::AsyncMutex session_lock;
  // Null until a handshake has succeeded. Requests keep their own pointer to the session they
  // used, which lets them tell later whether it is still the current one.
  std::shared_ptr<const InitializedSession> session;  // under session_lock
};

namespace {

// Absent and null both mean "not stated", which callers can tell from false. Any other type throws
// instead of being read as a hint.
std::optional<bool> optional_bool(const Json& object, std::string_view key) {
  const Json* value = object.find(key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_bool()) throw kelvo_base::JsonError("invalid type: " + value->describe() + ", expected a boolean");
  return value->get_bool();
}

// Accepts tab and 0x20 to 0x7e; an empty text passes.
bool visible_ascii(std::string_view text) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u < 0x7f))) return false;
  }
  return true;
}

// A value with other bytes counts as absent. For a session id this means that the session is held
// without one.
std::optional<std::string> header_string(const http::HttpResponse& response, std::string_view name) {
  auto value = response.headers().get(name);
  if (!value || !visible_ascii(*value)) return std::nullopt;
  return std::string(*value);
}

std::string_view canonical_reason(std::uint16_t status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return {};
  }
}

// The fixed phrase wins over the server's own, which is used for codes the table lacks. 404 gives
// "404 Not Found"; an unlisted code with no phrase gives the number alone.
std::string status_text(const http::HttpResponse& response) {
  std::string out = std::to_string(response.status());
  std::string_view reason = canonical_reason(response.status());
  if (reason.empty()) reason = response.reason();
  if (!reason.empty()) out += " " + std::string(reason);
  return out;
}

Json rpc_request(std::int64_t id, std::string_view method, Json params) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

Json initialize_params() {
  return Json{{"protocolVersion", kProtocolVersion},
              {"capabilities", Json::object()},
              {"clientInfo", Json{{"name", kClientName}, {"version", kClientVersion}}}};
}

// Requests and notifications from the server have neither "result" nor "error" and are turned down
// here. Without an id any response will do; with one, its "id" must be that integer.
bool is_response_to(const Json& message, std::optional<std::int64_t> id) {
  if (!message.is_object() || !(message.contains("result") || message.contains("error"))) return false;
  if (!id) return true;
  const Json* got = message.find("id");
  return got != nullptr && got->as_i64() == *id;
}

// One request's trip: the POST, the status check and the reply. Either a
// reply, or `expired` when a 404 answered a request that carried a session.
struct Trip {
  // Filled from every successful reply, but read only after initialize, where the server assigns
  // the session.
  std::optional<std::string> session_header;
  Json reply;
  bool expired = false;
};

// Holds its own body and shared pointers, so a trip depends on nothing of the caller's that could
// go away while it is suspended.
struct TripInput {
  std::shared_ptr<const McpServerConfig> config;
  std::shared_ptr<http::HttpClient> http;
  std::string body;
  std::optional<std::string> session_id;
  std::optional<std::int64_t> id;
  bool expect_expiry = false;  // a 404 with a session id means expiry
};

http::HttpRequest build_post(const McpServerConfig& config, std::string body, const std::optional<std::string>& session) {
  http::HttpRequest request;
  request.method = "POST";
  request.url = config.url;
  request.headers.add("Accept", "application/json, text/event-stream");
  request.headers.add("MCP-Protocol-Version", std::string(kProtocolVersion));
  request.headers.add("Content-Type", "application/json");
  // The token is looked up for each request, so a token file that changed on disk takes effect
  // with the next one, without a new client or session.
  if (auto token = config.resolve_auth_token()) request.headers.add("Authorization", "Bearer " + *token, true);
  if (session) request.headers.add("Mcp-Session-Id", *session);
  for (const auto& [name, value] : config.headers) request.headers.add(name, value, true);
  request.body = std::move(body);
  return request;
}

// The input is held by reference: trip_once owns it and awaits this task to its end. A failure to
// send gains the URL as context; an HTTP error status is not a failure here.
Task<http::HttpResponse> post(const TripInput& in) {
  http::HttpRequest request = build_post(*in.config, in.body, in.session_id);
  try {
    auto sending = in.http->send(std::move(request));
    co_return co_await std::move(sending);
  } catch (...) {
    kelvo_base::rethrow_with_context("POST " + in.config->url);
  }
}

Task<void> check_status(const McpServerConfig& config, http::HttpResponse& response) {
  if (response.is_success()) co_return;
  std::string body;
  // The body merely adds detail to the error. If it cannot be read, or is larger than the 1 MiB
  // limit, the status is still reported, with nothing after the colon.
  try {
    auto reading = response.read_all(1u << 20);
    body = co_await std::move(reading);
  } catch (const Error&) {
    body.clear();
  }
  throw Error("MCP server " + config.name + " returned HTTP " + status_text(response) + ": " +
              escape_controls(truncate(body, 500)));
}

// Reads an event stream until the response to `id` arrives: a server may
// keep the stream open after answering, so the whole body is never waited
// for. At the end of the stream the last response of any id is taken.
Task<Json> read_event_stream(const McpServerConfig& config, http::HttpResponse& response,
                             std::optional<std::int64_t> id) {
  SseDecoder decoder(kMaxSseEventBytes);
  std::optional<Json> candidate;
  // Returns the message that answers `id` and otherwise remembers the latest response seen. For id
  // 7, a stream of a response to 5, a notification and a response to 7 sets the candidate to the
  // first, skips the second and returns the third.
  auto consider = [&](std::vector<Json> messages) -> std::optional<Json> {
    for (Json& message : messages) {
      if (!is_response_to(message, std::nullopt)) continue;
      if (is_response_to(message, id)) return std::move(message);
      candidate = std::move(message);
    }
    return std::nullopt;
  };
  while (true) {
    std::optional<std::string> chunk;
    try {
      auto next = response.next_chunk();
      chunk = co_await std::move(next);
    } catch (...) {
      kelvo_base::rethrow_with_context("read MCP response body");
    }
    // No chunk means that the server ended the stream without the wanted answer; what the decoder
    // still holds is examined next.
    if (!chunk) break;
    std::vector<Json> messages;
    try {
      messages = decoder.feed(*chunk);
    } catch (const Error& error) {
      throw Error("MCP server " + config.name + " answered with " + error.what());
    }
    if (auto found = consider(std::move(messages))) co_return std::move(*found);
  }
  std::vector<Json> last;
  try {
    last = decoder.finish();
  } catch (const Error& error) {
    throw Error("MCP server " + config.name + " answered with " + error.what());
  }
  if (auto found = consider(std::move(last))) co_return std::move(*found);
  // Reached when no response carried the wanted id. One under another id is preferred to failing
  // the call.
  if (candidate) co_return std::move(*candidate);
  throw Error("no JSON-RPC response found in SSE stream");
}

// The body parsed as it arrives, at most kMaxHttpAnswerBytes: a large answer
// is never held as text beside the value it becomes. Only its start is kept,
// for the message of a body that is not JSON.
Task<Json> read_json_body(const McpServerConfig& config, http::HttpResponse& response) {
  constexpr std::size_t kShownBytes = 200;
  kelvo_base::JsonStreamParser parser;
  MessageScanner scan;
  std::string head;  // a few bytes past what is shown, so that a cut is seen as one
  std::size_t size = 0;
  bool unparsable = false;
  try {
    while (true) {
      auto next = response.next_chunk();
      std::optional<std::string> chunk = co_await std::move(next);
      if (!chunk) break;
      // Tested before the chunk is counted or parsed, so a body of exactly the limit passes. The
      // error is thrown inside the try and so gains the read context too.
      if (size + chunk->size() > kMaxHttpAnswerBytes) {
        throw Error("MCP server " + config.name + " answered with a body of more than " +
                    std::to_string(kMaxHttpAnswerBytes) + " bytes");
      }
      size += chunk->size();
      // Keeps at most 204 bytes. With chunks of 150 and 100 bytes, the first is taken whole and 54
      // bytes of the second are added.
      if (head.size() < kShownBytes + 4) head.append(*chunk, 0, kShownBytes + 4 - head.size());
      // The scanner must see every chunk, also after the parser has given up, because its nesting
      // depth decides which error is reported at the end.
      scan.feed(*chunk);
      if (unparsable) continue;
      try {
        parser.feed(*chunk);
      } catch (const kelvo_base::JsonError&) {
        // Read on to the end: the scan may still tell why.
        unparsable = true;
      }
    }
  } catch (...) {
    kelvo_base::rethrow_with_context("read MCP response body");
  }
  try {
    // A body that failed already throws its first error again.
    if (unparsable) parser.feed({});
    co_return parser.finish();
  } catch (...) {
    // Too deep a nesting is named ahead of the parser's own complaint, which would not tell the
    // user that a limit was met.
    if (scan.scan().depth > kJsonMaxDepth) {
      throw Error("MCP server " + config.name + " answered with JSON nested " + std::to_string(scan.scan().depth) +
                  " levels deep; at most " + std::to_string(kJsonMaxDepth) + " levels are read");
    }
    kelvo_base::rethrow_with_context("parse MCP JSON response: " + escape_controls(truncate(head, kShownBytes)));
  }
}

Task<Json> parse_rpc_response(const McpServerConfig& config, http::HttpResponse& response,
                              std::optional<std::int64_t> id) {
  std::string content_type = header_string(response, "content-type").value_or("");
  // A search instead of a comparison, since the header may carry parameters, as in
  // "text/event-stream; charset=utf-8". Any other type, or none, is read as one JSON body. The id
  // matters for a stream alone, where it picks among several messages.
  if (content_type.find("text/event-stream") != std::string::npos) {
    auto reading = read_event_stream(config, response, id);
    co_return co_await std::move(reading);
  }
  auto reading = read_json_body(config, response);
  co_return co_await std::move(reading);
}

Task<Trip> trip_once(TripInput in) {
  auto posting = post(in);
  http::HttpResponse response = co_await std::move(posting);
  Trip trip;
  // Must come before check_status, which would turn the 404 into a plain error and hide from
  // request() that the session has to be dropped. Without a session id a 404 stays an ordinary
  // failure.
  if (in.expect_expiry && in.session_id && response.status() == 404) {
    trip.expired = true;
    co_return trip;
  }
  auto checking = check_status(*in.config, response);
  co_await std::move(checking);
  trip.session_header = header_string(response, "mcp-session-id");
  auto parsing = parse_rpc_response(*in.config, response, in.id);
  trip.reply = co_await std::move(parsing);
  co_return trip;
}

// The trip under the client's total time-out.
Task<Trip> trip(TripInput in, std::chrono::nanoseconds limit) {
  // Copied before `in` is moved into the inner task, because the time-out message needs them
  // afterwards.
  std::string url = in.config->url;
  std::string name = in.config->name;
  auto once = trip_once(std::move(in));
  // The limit covers the whole trip, from sending to the last byte of the reply, so a server that
  // trickles out a stream cannot hold a call beyond it.
  auto bounded = kelvo_base::timeout(std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit),
                                     std::move(once));
  try {
    co_return co_await std::move(bounded);
  } catch (const kelvo_base::TimeoutError&) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    throw std::move(Error("MCP server " + name + " did not answer within " + std::to_string(seconds) + "s")
                        .context("POST " + url));
  }
}

}  // namespace

// Only "name" is required. A null description, schema or annotations counts as absent, and a wrong
// type throws; the schema alone is kept as it stands, whatever its type. The messages name what
// was found and what was expected.
McpToolDescriptor tool_descriptor_from_json(const Json& json) {
  if (!json.is_object()) throw kelvo_base::JsonError("invalid type: " + json.describe() + ", expected struct McpToolDescriptor");
  McpToolDescriptor out;
  const Json* name = json.find("name");
  if (name == nullptr) throw kelvo_base::JsonError("missing field `name`");
  if (!name->is_string()) throw kelvo_base::JsonError("invalid type: " + name->describe() + ", expected a string");
  out.name = name->get_string();
  if (const Json* description = json.find("description"); description && !description->is_null()) {
    if (!description->is_string()) {
      throw kelvo_base::JsonError("invalid type: " + description->describe() + ", expected a string");
    }
    out.description = description->get_string();
  }
  if (const Json* schema = json.find("inputSchema"); schema && !schema->is_null()) out.input_schema = *schema;
  if (const Json* annotations = json.find("annotations"); annotations && !annotations->is_null()) {
    if (!annotations->is_object()) {
      throw kelvo_base::JsonError("invalid type: " + annotations->describe() + ", expected struct McpToolAnnotations");
    }
    out.annotations = McpToolAnnotations{optional_bool(*annotations, "readOnlyHint"),
                                         optional_bool(*annotations, "destructiveHint"),
                                         optional_bool(*annotations, "idempotentHint"),
                                         optional_bool(*annotations, "openWorldHint")};
  }
  return out;
}

// The base gets the full text, such as "MCP error -5: no", while the bare message is kept beside
// it, so that rethrow_redacted can build a new error without doubling the prefix.
McpRpcError::McpRpcError(std::int64_t code, std::string message)
    : Error("MCP error " + std::to_string(code) + ": " + message), code_(code), message_(std::move(message)) {}

McpHttpClient::McpHttpClient(McpServerConfig config, McpHttpClientOptions options)
    : McpHttpClient(std::make_shared<const McpServerConfig>(std::move(config)), std::move(options)) {}

McpHttpClient::McpHttpClient(std::shared_ptr<const McpServerConfig> config, McpHttpClientOptions options)
    : config_(std::move(config)), options_(std::move(options)), shared_(std::make_shared<Shared>()) {
  // A client passed in the options is used as it is; one is created only when none was given.
  if (!options_.http) {
    try {
      options_.http = http::HttpClient::create();
    } catch (...) {
      kelvo_base::rethrow_with_context("build MCP HTTP client");
    }
  }
  shared_->http = options_.http;
}

// The token file has to be cleared, as resolve_auth_token prefers it to the literal token. The
// copy gets its own Shared, hence its own session and id counter, because a session opened under
// one token must not serve another; the HTTP client is still shared.
McpHttpClient McpHttpClient::with_auth_token_override(std::string token) const {
  McpServerConfig copy = *config_;
  copy.bearer_token = std::move(token);
  copy.bearer_token_file.reset();
  McpHttpClient out;
  out.config_ = std::make_shared<const McpServerConfig>(std::move(copy));
  out.options_ = options_;
  out.shared_ = std::make_shared<Shared>();
  out.shared_->http = shared_->http;
  return out;
}

namespace {

// Lists what must not appear in errors: the token in use now, the literal one even when a file
// overrides it, and every configured header value. Values of three bytes or fewer are left out,
// since replacing them would garble ordinary text.
std::vector<std::string> secrets_of(const McpServerConfig& config) {
  std::vector<std::string> out;
  auto keep = [&out](std::string_view secret) {
    std::string_view trimmed = kelvo_base::trim(secret);
    if (trimmed.size() > 3) out.emplace_back(trimmed);
  };
  if (auto token = config.resolve_auth_token()) keep(*token);
  if (config.bearer_token) keep(*config.bearer_token);
  for (const auto& [name, value] : config.headers) keep(value);
  return out;
}

}  // namespace

std::vector<std::string> McpHttpClient::secrets() const { return secrets_of(*config_); }

// The lock is held through the whole handshake, so of several first calls one performs it and the
// others wait and find the session. If it fails nothing is stored, the error goes to that caller,
// and the next one tries again.
Task<std::shared_ptr<const InitializedSession>> McpHttpClient::ensure_initialized() const {
  // Local copies keep the shared state and the configuration alive across the suspensions,
  // whatever happens to the client object.
  auto shared = shared_;
  auto config = config_;
  auto options = options_;
  auto locking = shared->session_lock.lock();
  kelvo_base::AsyncMutexGuard guard = co_await std::move(locking);
  if (shared->session) co_return shared->session;
  try {
    std::int64_t id = shared->next_id.fetch_add(1);
    // There is no session yet, so none is sent and a 404 is reported as a plain HTTP error.
    TripInput init{config, shared->http, to_json_string(rpc_request(id, "initialize", initialize_params())),
                   std::nullopt, id, false};
    auto sending = trip(std::move(init), options.total_timeout);
    Trip reply = co_await std::move(sending);
    // Called for its checks: it throws when the server answered with an error or without a result.
    // The result itself is not used, and the session header lies in a separate member that the
    // move leaves alone.
    rpc_result(std::move(reply.reply));
    auto session = std::make_shared<InitializedSession>();
    session->session_id = reply.session_header;

    http::HttpRequest note = build_post(*config, R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                                        session->session_id);
    bool expired = false;
    try {
      auto noting = shared->http->send(std::move(note));
      // The shorter limit applies, so a small total time-out also shortens the wait for this
      // acknowledgement.
      auto bounded = kelvo_base::timeout(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                             std::min(options.notification_timeout, options.total_timeout)),
                                         std::move(noting));
      http::HttpResponse response = co_await std::move(bounded);
      expired = session->session_id && response.status() == 404;
    } catch (const kelvo_base::TaskAborted&) {
      // A cancelled task has to end, so this is passed on instead of being ignored like the
      // failures below.
      throw;
    } catch (const Error&) {
      // The server learns of the session with its first request anyway (a
      // time-out too lands here).
    }
    // Thrown outside the inner try, whose handler would swallow it. A session already gone at this
    // point is never stored.
    if (expired) throw Error("MCP server " + config->name + " returned HTTP 404: session expired");
    // Stored last, so that other tasks see a session only once the handshake is complete.
    shared->session = session;
    co_return session;
  } catch (...) {
    rethrow_redacted(secrets_of(*config));
  }
}

// The session lock is not held while the request is under way, so calls on one session run side by
// side. An answer that is an RPC error comes out as an exception from rpc_result.
Task<Json> McpHttpClient::request(std::string method, Json params) const {
  auto shared = shared_;
  auto config = config_;
  auto options = options_;
  try {
    auto initializing = ensure_initialized();
    std::shared_ptr<const InitializedSession> session = co_await std::move(initializing);
    std::int64_t id = shared->next_id.fetch_add(1);
    TripInput in{config, shared->http, to_json_string(rpc_request(id, method, std::move(params))),
                 session->session_id, id, true};
    auto sending = trip(std::move(in), options.total_timeout);
    Trip reply = co_await std::move(sending);
    // The failed call is reported, not repeated, since a tool may have side effects; dropping the
    // session lets the caller's next call begin a new one.
    if (reply.expired) {
      auto locking = shared->session_lock.lock();
      kelvo_base::AsyncMutexGuard guard = co_await std::move(locking);
      // Another task may have started a new session meanwhile; keep that one.
      if (shared->session == session) shared->session.reset();
      guard.unlock();
      throw Error("MCP server " + config->name + " returned HTTP 404: session expired");
    }
    co_return rpc_result(std::move(reply.reply));
  } catch (...) {
    rethrow_redacted(secrets_of(*config));
  }
}

Task<std::vector<McpToolDescriptor>> McpHttpClient::list_tools() const {
  auto config = config_;
  Json result;
  try {
    auto asking = request("tools/list", Json::object());
    result = co_await std::move(asking);
  } catch (...) {
    kelvo_base::rethrow_with_context("tools/list against MCP server " + config->name);
  }
  std::vector<McpToolDescriptor> tools;
  try {
    // A result without "tools" gives an empty list, but one malformed entry fails the whole
    // listing, even for a tool the filter would have left out.
    if (const Json* listed = result.find("tools")) {
      if (!listed->is_array()) throw kelvo_base::JsonError("invalid type: " + listed->describe() + ", expected a sequence");
      for (const Json& item : listed->get_array()) {
        McpToolDescriptor tool = tool_descriptor_from_json(item);
        if (config->tool_enabled(tool.name)) tools.push_back(std::move(tool));
      }
    }
  } catch (...) {
    kelvo_base::rethrow_with_context("parse tools/list result");
  }
  co_return tools;
}

// Throws for transport and protocol failures. A tool that ran and failed gives a normal outcome
// with is_error set, so callers must look at both.
Task<McpToolOutcome> McpHttpClient::call_tool(std::string tool, Json arguments) const {
  auto config = config_;
  Json result;
  try {
    auto asking = request("tools/call", Json{{"name", tool}, {"arguments", std::move(arguments)}});
    result = co_await std::move(asking);
  } catch (...) {
    kelvo_base::rethrow_with_context("tools/call " + tool + " against MCP server " + config->name);
  }
  co_return tool_outcome(std::move(result));
}

Task<void> McpHttpClient::shutdown() const {
  auto shared = shared_;
  auto config = config_;
  auto options = options_;
  // Held until the DELETE is answered, so no task can start a session, or pick up this one, while
  // it is being ended.
  auto locking = shared->session_lock.lock();
  kelvo_base::AsyncMutexGuard guard = co_await std::move(locking);
  // Without a session id there is nothing the server could be asked to end.
  if (!shared->session || !shared->session->session_id) co_return;
  try {
    http::HttpRequest request;
    request.method = "DELETE";
    request.url = config->url;
    request.headers.add("Mcp-Session-Id", *shared->session->session_id);
    request.headers.add("MCP-Protocol-Version", std::string(kProtocolVersion));
    if (auto token = config->resolve_auth_token()) request.headers.add("Authorization", "Bearer " + *token, true);
    for (const auto& [name, value] : config->headers) request.headers.add(name, value, true);
    auto sending = shared->http->send(std::move(request));
    auto bounded = kelvo_base::timeout(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(options.delete_timeout), std::move(sending));
    http::HttpResponse response;
    try {
      response = co_await std::move(bounded);
    } catch (...) {
      kelvo_base::rethrow_with_context("DELETE " + config->url);
    }
    std::uint16_t status = response.status();
    // 404 says the session is already gone and 405 that the server does not let clients end one;
    // for the caller both are as good as success.
    if (status >= 400 && status != 404 && status != 405) {
      throw Error("MCP server " + config->name + " returned HTTP " + status_text(response) +
                  " to the session's DELETE");
    }
    // Cleared only after an accepted DELETE. When sending fails or the status is refused the
    // session stays, and shutdown() can be tried again.
    shared->session.reset();
  } catch (...) {
    rethrow_redacted(secrets_of(*config));
  }
}

// An "error" member is looked at before "result". The typed McpRpcError needs an integer code and
// a string message; otherwise a plain Error fills the gaps, so that {"error":{}} reads "MCP error
// 0: unknown error".
Json rpc_result(Json reply) {
  if (const Json* error = reply.find("error")) {
    std::optional<std::int64_t> code;
    std::optional<std::string> message;
    if (const Json* c = error->find("code"); c && c->is_integer()) code = c->as_i64();
    if (const Json* m = error->find("message"); m && m->is_string()) message = m->get_string();
    if (code && message) throw McpRpcError(*code, *message);
    throw Error("MCP error " + std::to_string(code.value_or(0)) + ": " + message.value_or("unknown error"));
  }
  if (Json* result = reply.find("result")) return std::move(*result);
  throw Error("JSON-RPC response missing result");
}

McpToolOutcome tool_outcome(Json result) {
  McpToolOutcome outcome;
  const Json* is_error = result.find("isError");
  // Nothing but a literal true marks a failure; an absent flag, null or the string "true" does
  // not.
  outcome.is_error = is_error != nullptr && *is_error == Json(true);
  if (Json* structured = result.find("structuredContent")) outcome.structured_content = std::move(*structured);
  // Comes last because it may take the strings out of `result`.
  outcome.text = render_content_text(std::move(result));
  return outcome;
}

// For a body that is already complete. With no id to match, the last response in it wins, and
// requests or notifications around it are ignored.
Json parse_sse_message(std::string_view body) {
  SseDecoder decoder;
  std::vector<Json> messages = decoder.feed(body);
  for (Json& message : decoder.finish()) messages.push_back(std::move(message));
  std::optional<Json> candidate;
  for (Json& message : messages) {
    if (is_response_to(message, std::nullopt)) candidate = std::move(message);
  }
  if (!candidate) throw Error("no JSON-RPC response found in SSE stream");
  return std::move(*candidate);
}

namespace {

// The piece one content element gives, if any; `item` may be moved from.
template <class J>
std::optional<std::string> content_piece(J&& item) {
  auto* type = item.find("type");
  if (type == nullptr || !type->is_string()) return std::nullopt;
  // An element of another type leaves a visible note, so the reader knows that something was
  // there. Elements without a type, or text elements without a string, give nothing.
  if (type->get_string() != "text") return "[unsupported MCP content type: " + type->get_string() + "]";
  auto* text = item.find("text");
  if (text == nullptr || !text->is_string()) return std::nullopt;
  // Chosen at compile time: a const result has its text copied, a mutable one gives its string
  // away, which spares a second copy of a large answer.
  if constexpr (std::is_const_v<std::remove_reference_t<J>>) {
    return text->get_string();
  } else {
    return std::move(text->get_string());
  }
}

// Joins the pieces with newlines: a text "a", an image and a text "b" give "a", the note on the
// image and "b" on three lines. Content that is absent or not an array gives an empty string.
template <class J>
std::string render_pieces(J&& result) {
  auto* content = result.find("content");
  if (content == nullptr || !content->is_array()) return {};
  std::string out;
  // A flag is needed because the text so far may be empty and still count: the pieces "" and "b"
  // must give a newline followed by "b".
  bool first = true;
  for (auto&& item : content->get_array()) {
    std::optional<std::string> piece = content_piece(std::forward<decltype(item)>(item));
    if (!piece) continue;
    if (first) {
      // The usual single text element is taken over, not copied.
      out = std::move(*piece);
      first = false;
      continue;
    }
    out += '\n';
    out += *piece;
  }
  return out;
}

}  // namespace

std::string render_content_text(const Json& result) { return render_pieces(result); }
// A named rvalue reference is an lvalue, so the template sees a mutable Json and moves the strings
// out; the const overload above leaves its argument untouched.
std::string render_content_text(Json&& result) { return render_pieces(result); }

// The limit counts bytes of the text. The ellipsis comes on top and takes three more in UTF-8, so
// a cut result can be slightly longer than the limit.
std::string truncate(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  return std::string(kelvo_base::truncate_bytes(text, limit)) + "\u2026";
}

namespace {

// A key, token or password as services issue them: one word of at least 20
// characters of the key alphabets, not a path, with letters and digits
// mixed (or hexadecimal of at least 32), with few repeats. A slug such as
// "my-project-name-2024" is not one.
bool looks_like_key(std::string_view value) {
  constexpr std::size_t kMinKeyChars = 20;
  if (value.size() < kMinKeyChars) return false;
  // Beginnings of absolute, relative and home paths, which may otherwise be made up of the same
  // characters as a key.
  if (value.front() == '/' || value.front() == '.' || value.front() == '~') return false;
  bool lower = false;
  bool upper = false;
  bool digit = false;
  bool hex_only = true;
  std::array<std::size_t, 256> counts{};
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    const bool alnum = std::isalnum(byte) != 0;
    if (!alnum && c != '-' && c != '_' && c != '+' && c != '/' && c != '=' && c != '.') return false;
    lower = lower || std::islower(byte) != 0;
    upper = upper || std::isupper(byte) != 0;
    digit = digit || std::isdigit(byte) != 0;
    // Dashes are allowed among the hexadecimal digits, so a UUID of 36 characters still counts as
    // long hex.
    hex_only = hex_only && (std::isxdigit(byte) != 0 || c == '-');
    ++counts[byte];
  }
  if (!digit) return false;
  // Letters of one case with digits pass only as one unbroken run (an
  // access key id); with separators they are a name ("build-2024-x").
  const bool separated = value.find_first_of("-_.") != std::string_view::npos;
  // "my-project-name-2024" has 20 characters and a digit, but one letter case and separators, and
  // it is not hexadecimal, so the next test turns it down. The same length without separators
  // would go on to the entropy check.
  const bool mixed = (lower && upper) || !separated;
  const bool long_hex = hex_only && value.size() >= 32;
  if (!mixed && !long_hex) return false;
  // Shannon entropy in bits per character: random keys are above 3.5,
  // repeated filler is not.
  double entropy = 0;
  // Sixteen characters used equally often give 4 bits, eight give exactly 3 and still pass, four
  // give 2 and do not. A value of 20 characters cannot exceed about 4.3.
  for (std::size_t count : counts) {
    if (count == 0) continue;
    const double p = static_cast<double>(count) / static_cast<double>(value.size());
    entropy -= p * std::log2(p);
  }
  return entropy >= 3.0;
}

}  // namespace

// The name is tried first, and a hit there settles it whatever the value holds, even nothing. The
// words match anywhere and in any case, so "GITHUB_TOKEN" and "MyApiKeyFile" both count. Other
// names are judged by the trimmed value.
bool is_secret_variable(std::string_view name, std::string_view value) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view word : {"key", "token", "secret", "password", "passwd", "credential"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return looks_like_key(kelvo_base::trim(value));
}

std::string redact_secrets(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out(text);
  redact_secrets_in_place(out, secrets);
  return out;
}

void redact_secrets_in_place(std::string& text, const std::vector<std::string>& secrets) {
  for (const std::string& raw : secrets) {
    std::string_view secret = kelvo_base::trim(raw);
    // The same bound as in secrets_of, repeated because callers may pass lists of their own. It
    // also rules out an empty secret, which find() would match everywhere.
    if (secret.size() <= 3) continue;
    std::size_t at = text.find(secret);
    // Most answers hold no secret: a large one is then not copied.
    if (at == std::string::npos) continue;
    std::string next;
    std::size_t from = 0;
    // For the secret "abcd" in "k=abcd;abcd" the matches lie at 2 and 7: "k=" is copied, then the
    // mark, then ";" and the mark again. The search goes on in the old text behind each match, so
    // the inserted mark is not searched for this secret.
    while (at != std::string::npos) {
      next.append(text, from, at - from);
      next += "[redacted]";
      from = at + secret.size();
      at = text.find(secret, from);
    }
    next.append(text, from, std::string::npos);
    text = std::move(next);
  }
}

// Must be called from a catch block, since the bare throw needs a current exception and would
// otherwise terminate the program. Cancellation, and exceptions that are not an Error, pass
// through unchanged.
void rethrow_redacted(const std::vector<std::string>& secrets) {
  try {
    throw;
  } catch (const kelvo_base::TaskAborted&) {
    // Must leave as the same type, or the task's cancellation would look like an ordinary failure.
    throw;
  } catch (const McpRpcError& error) {
    // With nothing to redact, the original exception goes on as it is, instead of a rebuilt one.
    if (secrets.empty()) throw;
    const auto& chain = error.chain();
    // Handled ahead of Error, its base class, so that callers can still catch the type and read
    // the code.
    McpRpcError out(error.code(), redact_secrets(error.message(), secrets));
    for (std::size_t i = chain.size() - 1; i-- > 0;) out.context(redact_secrets(chain[i], secrets));
    throw out;
  } catch (const Error& error) {
    if (secrets.empty()) throw;
    const auto& chain = error.chain();
    Error out(redact_secrets(chain.back(), secrets));
    // The chain's last entry is the root message, already used above. The rest is added from the
    // innermost outwards: for three entries, index 1 and then 0, which restores the original
    // order.
    for (std::size_t i = chain.size() - 1; i-- > 0;) out.context(redact_secrets(chain[i], secrets));
    throw out;
  }
}

}  // namespace kelvo_ext_mcp
