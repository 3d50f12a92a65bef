/*
 * Runs McpHttpClient against a scripted loopback server and checks both what the caller receives
 * and what the server recorded. Each fixture test sets up the server's replies, makes calls
 * through the coroutine helpers and block_on, then compares results, error chains, method order or
 * headers. Copies of a client share one session and request counter, whereas a client made with a
 * token override starts its own. The McpReplyParts tests need no server and check the parsing and
 * text helpers directly.
 */
#include "kelvo_ext_mcp/http_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "loopback_mcp.hpp"

namespace {

using kelvo_base::Json;
using kelvo_base::Task;
using kelvo_ext_mcp::McpHttpClient;
using kelvo_ext_mcp::McpRpcError;
using kelvo_ext_mcp::McpToolOutcome;
using kelvo_ext_mcp_test::LoopbackMcp;
using kelvo_fake_model_server::ScriptedResponse;

// The parameters are taken by value, so the coroutine frame owns them until the call ends. The
// client copy still uses the caller's session.
Task<McpToolOutcome> call(McpHttpClient client, std::string tool, Json args) {
  auto calling = client.call_tool(std::move(tool), std::move(args));
  co_return co_await std::move(calling);
}
Task<std::vector<kelvo_ext_mcp::McpToolDescriptor>> list(McpHttpClient client) {
  auto listing = client.list_tools();
  co_return co_await std::move(listing);
}
// Ending the session through this copy ends it for the original client too, whose next call then
// starts with a new handshake.
Task<void> end_session(McpHttpClient client) {
  auto ending = client.shutdown();
  co_await std::move(ending);
}

class McpHttp : public ::testing::Test {
 protected:
  // The error chain of a failed call, or "<no error>".
  std::string call_error(const McpHttpClient& client, std::string tool = "search") {
    try {
      runtime_.block_on(call(client, std::move(tool), Json::object()));
    } catch (const kelvo_base::Error& error) {
      // The chain runs from the outermost context to the cause, joined by ": ", so the expected
      // texts begin with the tool call and end with what went wrong. Exceptions of other types are
      // not caught and fail the test.
      return error.format_chain();
    }
    return "<no error>";
  }

  // Declared before the runtime and therefore destroyed after it, so the server outlives the tasks
  // that talk to it.
  LoopbackMcp mcp_;
  kelvo_base::Runtime runtime_{{.worker_threads = 2}};
};

TEST_F(McpHttp, HandshakeOnceThenRequestsCarryTheSession) {
  auto config = mcp_.config();
  config.bearer_token = "tok-secret";
  config.headers = {{"X-B", "2"}, {"X-A", "1"}};
  config.enabled_tools = {"search"};
  McpHttpClient client(config, LoopbackMcp::options());

  auto tools = runtime_.block_on(list(client));
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].name, "search");
  EXPECT_EQ(tools[0].description, "Searches");
  // This call goes through a copy of the client, yet the method list below holds a single
  // "initialize": the copy reuses the handshake done for the listing.
  McpToolOutcome out = runtime_.block_on(call(McpHttpClient(client), "search", Json{{"q", "x"}}));
  EXPECT_EQ(out.text, R"({"q":"x"})");
  EXPECT_FALSE(out.is_error);

  EXPECT_EQ(mcp_.methods(), (std::vector<std::string>{"initialize", "notifications/initialized", "tools/list", "tools/call"}));
  auto requests = mcp_.requests();
  // Bodies are compared as text, so key order and spacing count too. Ids rise by one per request
  // and the notification takes none: initialize is 1, tools/list 2 and tools/call 3.
  EXPECT_EQ(requests[0].body,
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
            R"("clientInfo":{"name":"kelvo-ext-mcp","version":"0.3.2"}}})");
  EXPECT_EQ(requests[1].body, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(requests[3].body, R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"search","arguments":{"q":"x"}}})");
  // The first request cannot carry a session id, since the server hands it out in the reply to
  // that request.
  EXPECT_FALSE(requests[0].header("mcp-session-id"));
  for (std::size_t i = 1; i < requests.size(); ++i) EXPECT_EQ(requests[i].header("mcp-session-id"), "sess-1") << i;
  // The order matters here. The configured headers come last and sorted by name, so "X-A" precedes
  // "X-B" although the configuration lists them the other way round.
  std::vector<std::pair<std::string, std::string>> expected{{"Accept", "application/json, text/event-stream"},
                                                            {"MCP-Protocol-Version", "2025-06-18"},
                                                            {"Content-Type", "application/json"},
                                                            {"Authorization", "Bearer tok-secret"},
                                                            {"Mcp-Session-Id", "sess-1"},
                                                            {"X-A", "1"},
                                                            {"X-B", "2"}};
  std::vector<std::pair<std::string, std::string>> sent;
  // Keeps just the headers named in the expected list, so those added by the transport do not
  // matter. Names are matched without regard to case and stored in the expected spelling; order
  // and values stay as received, and a header sent twice would fail the comparison.
  for (const auto& [name, value] : requests[3].headers) {
    for (const auto& e : expected) {
      if (kelvo_base::to_ascii_lower(e.first) == kelvo_base::to_ascii_lower(name)) sent.emplace_back(e.first, value);
    }
  }
  EXPECT_EQ(sent, expected);
}

// A server that never answers "notifications/initialized" holds the
// handshake, and with it every call of the session, only for the short
// notification bound, not for the whole request time-out.
TEST_F(McpHttp, AnUnansweredInitializedNotificationHoldsNoCallForLong) {
  mcp_.override_reply = [](const kelvo_fake_model_server::RecordedRequest&,
                           const Json& body) -> std::optional<ScriptedResponse> {
    // A message with an id gets the server's usual answer; the notification has none and is the
    // one left hanging.
    if (body.contains("id")) return std::nullopt;
    ScriptedResponse silent;
    silent.stall_before_headers = true;
    return silent;
  };
  auto options = LoopbackMcp::options();
  options.total_timeout = std::chrono::seconds(60);
  // The 30 s limit below lies between the two bounds: waiting out the notification takes about 200
  // ms and passes, while waiting for the total time-out would take 60 s and fail.
  options.notification_timeout = std::chrono::milliseconds(200);
  McpHttpClient client(mcp_.config(), options);
  const auto started = std::chrono::steady_clock::now();
  McpToolOutcome out = runtime_.block_on(call(client, "search", Json{{"q", 2}}));
  EXPECT_EQ(out.text, R"({"q":2})");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  // The notification that ran out of time is neither sent again nor reported as an error; the tool
  // call simply follows it.
  EXPECT_EQ(mcp_.methods(), (std::vector<std::string>{"initialize", "notifications/initialized", "tools/call"}));
  mcp_.server().release_stalls();
}

TEST_F(McpHttp, WithoutASessionIdA404IsAPlainStatusError) {
  // The server now issues no session id, so the client has no session that a 404 could expire.
  mcp_.session_id.reset();
  mcp_.expire_next = 1;  // only session requests are expired: never here
  mcp_.override_reply = [](const kelvo_fake_model_server::RecordedRequest&, const Json& body) -> std::optional<ScriptedResponse> {
    if (body.at("method") == Json("tools/call")) return ScriptedResponse::text(404, "no such route");
    return std::nullopt;
  };
  McpHttpClient client(mcp_.config(), LoopbackMcp::options());
  // The status phrase and the body are quoted, as for other HTTP errors. A client holding a
  // session reports "session expired" instead, as the next test shows.
  EXPECT_EQ(call_error(client), "tools/call search against MCP server docs: MCP server docs returned HTTP 404 Not Found: no such route");
  for (const auto& r : mcp_.requests()) EXPECT_FALSE(r.header("mcp-session-id"));
}

TEST_F(McpHttp, AnExpiredSessionFailsOnceAndTheNextCallShakesHandsAgain) {
  mcp_.expire_next = 1;
  McpHttpClient client(mcp_.config(), LoopbackMcp::options());
  // The failed call is not repeated by the client. It only drops the session, so the caller has to
  // try again, and that second call produces the second handshake in the list below.
  EXPECT_EQ(call_error(client), "tools/call search against MCP server docs: MCP server docs returned HTTP 404: session expired");
  EXPECT_EQ(call_error(client), "<no error>");
  EXPECT_EQ(mcp_.methods(), (std::vector<std::string>{"initialize", "notifications/initialized", "tools/call", "initialize",
                                                      "notifications/initialized", "tools/call"}));
}

TEST_F(McpHttp, EventStreamRepliesEndAtTheResponseToTheRequest) {
  mcp_.sse = true;
  mcp_.sse_left_open = true;  // a server that keeps the stream open must not hold the call
  McpHttpClient client(mcp_.config(), LoopbackMcp::options());
  auto started = std::chrono::steady_clock::now();
  McpToolOutcome out = runtime_.block_on(call(client, "search", Json{{"q", 1}}));
  EXPECT_EQ(out.text, R"({"q":1})");
  // A client that read on until the stream closed would be held by the open connection; returning
  // at the matching response keeps the call well below this limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  mcp_.server().release_stalls();
}

TEST_F(McpHttp, ServerErrorsAndBadRepliesReachTheCallerWithTheirContext) {
  struct Case {
    const char* name;
    ScriptedResponse reply;
    const char* error;
  };
  // 600 bytes in all: 499 of "a", a two-byte character and 99 of "b". A cut at 500 bytes would
  // split that character, so the quoted text must stop at 499.
  std::string long_body = std::string(499, 'a') + "\xc3\xa9" + std::string(99, 'b');
  // The replies use id 2 because the handshake has already taken id 1. A missing code reads as 0
  // and a missing message as "unknown error". A null error marks the case whose expected text is
  // built in the loop.
  const Case cases[] = {
      {"rpc error", ScriptedResponse::text(200, R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"bad args"}})"),
       "tools/call search against MCP server docs: MCP error -32602: bad args"},
      {"no code", ScriptedResponse::text(200, R"({"jsonrpc":"2.0","id":2,"error":{"message":"bad args"}})"),
       "tools/call search against MCP server docs: MCP error 0: bad args"},
      {"empty error", ScriptedResponse::text(200, R"({"jsonrpc":"2.0","id":2,"error":{}})"),
       "tools/call search against MCP server docs: MCP error 0: unknown error"},
      {"no result", ScriptedResponse::text(200, R"({"jsonrpc":"2.0","id":2})"),
       "tools/call search against MCP server docs: JSON-RPC response missing result"},
      {"http 500", ScriptedResponse::text(500, long_body),
       nullptr},
      {"sse without response",
       ScriptedResponse::event_stream({"event: ping\n\n", "data: {\"jsonrpc\":\"2.0\",\"method\":\"x\"}\n\n"})
           .header("content-type", "text/event-stream"),
       "tools/call search against MCP server docs: no JSON-RPC response found in SSE stream"},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh server and client, so the handshake runs again and the tool call has
    // id 2 every time.
    LoopbackMcp mcp;
    ScriptedResponse reply = c.reply;
    mcp.override_reply = [reply](const kelvo_fake_model_server::RecordedRequest&, const Json& body) -> std::optional<ScriptedResponse> {
      // Other methods fall through to the normal replies; otherwise the handshake would fail
      // before the tool call was sent.
      if (body.at("method") == Json("tools/call")) return reply;
      return std::nullopt;
    };
    McpHttpClient client(mcp.config(), LoopbackMcp::options());
    std::string got = call_error(client);
    if (c.error) {
      EXPECT_EQ(got, c.error) << c.name;
    } else {
      // Cut before the character that byte 500 falls in.
      EXPECT_EQ(got, "tools/call search against MCP server docs: MCP server docs returned HTTP 500 Internal Server Error: " +
                         std::string(499, 'a') + "\u2026");
    }
  }
  // A type that survives the context.
  LoopbackMcp mcp;
  mcp.override_reply = [](const kelvo_fake_model_server::RecordedRequest&, const Json& body) -> std::optional<ScriptedResponse> {
    if (body.at("method") == Json("tools/call")) {
      return ScriptedResponse::text(200, R"({"jsonrpc":"2.0","id":2,"error":{"code":7,"message":"m"}})");
    }
    return std::nullopt;
  };
  McpHttpClient client(mcp.config(), LoopbackMcp::options());
  // Caught here by type because call_error would reduce the error to text. Code and message must
  // be readable without the "tools/call ..." context in front of them.
  try {
    runtime_.block_on(call(client, "search", Json::object()));
    ADD_FAILURE() << "no error";
  } catch (const McpRpcError& error) {
    EXPECT_EQ(error.code(), 7);
    EXPECT_EQ(error.message(), "m");
  }
}

TEST_F(McpHttp, ABodyThatIsNotJsonIsQuotedShortened) {
  mcp_.override_reply = [](const kelvo_fake_model_server::RecordedRequest&, const Json& body) -> std::optional<ScriptedResponse> {
    if (body.at("method") == Json("tools/call")) return ScriptedResponse::text(200, std::string(300, 'x'), "text/plain");
    return std::nullopt;
  };
  McpHttpClient client(mcp_.config(), LoopbackMcp::options());
  std::string got = call_error(client);
  // 300 characters are sent and 200 are quoted, followed by an ellipsis. Only the start is
  // compared, because the JSON parser's own wording comes after it.
  EXPECT_EQ(got.rfind("tools/call search against MCP server docs: parse MCP JSON response: " + std::string(200, 'x') + "\u2026: ", 0),
            0u)
      << got;
}

TEST_F(McpHttp, ErrorTextsNeverShowTheTokenOrHeaderValues) {
  mcp_.override_reply = [](const kelvo_fake_model_server::RecordedRequest& request, const Json& body) -> std::optional<ScriptedResponse> {
    if (body.at("method") != Json("tools/call")) return std::nullopt;
    // A server that echoes what it was sent.
    return ScriptedResponse::text(401, "denied " + request.header("authorization").value_or("") + " with " +
                                           request.header("x-api-key").value_or(""));
  };
  auto config = mcp_.config();
  config.bearer_token = "sk-live-123456";
  config.headers = {{"X-Api-Key", "key-abcdef"}};
  McpHttpClient client(config, LoopbackMcp::options());
  // The word "Bearer" stays and the token after it is masked. Values of configured headers are
  // masked in the same way, even though both arrive here inside the server's reply.
  EXPECT_EQ(call_error(client), "tools/call search against MCP server docs: MCP server docs returned HTTP 401 Unauthorized: "
                                "denied Bearer [redacted] with [redacted]");
}

TEST_F(McpHttp, ShutdownDeletesTheSessionAnd405CountsAsDone) {
  mcp_.delete_status = 405;
  McpHttpClient client(mcp_.config(), LoopbackMcp::options());
  runtime_.block_on(end_session(client));  // no session yet: nothing sent
  EXPECT_TRUE(mcp_.requests().empty());
  // Opens a session, so that the next shutdown has something to delete.
  runtime_.block_on(list(client));
  runtime_.block_on(end_session(client));
  auto requests = mcp_.requests();
  ASSERT_EQ(requests.back().method, "DELETE");
  EXPECT_EQ(requests.back().header("mcp-session-id"), "sess-1");
  EXPECT_EQ(requests.back().header("mcp-protocol-version"), "2025-06-18");
  runtime_.block_on(list(client));  // the session was cleared: a new handshake
  EXPECT_EQ(mcp_.methods(), (std::vector<std::string>{"initialize", "notifications/initialized", "tools/list", "DELETE",
                                                      "initialize", "notifications/initialized", "tools/list"}));
  // The listing above opened a new session, so this shutdown does send a DELETE. Unlike 405, a 500
  // reaches the caller as an error.
  mcp_.delete_status = 500;
  EXPECT_THROW(runtime_.block_on(end_session(client)), kelvo_base::Error);
}

TEST_F(McpHttp, AnOverrideClientHasItsOwnSessionAndToken) {
  auto config = mcp_.config();
  config.bearer_token = "configured";
  McpHttpClient client(config, LoopbackMcp::options());
  runtime_.block_on(list(client));
  // Made after the first client already has a session, which shows that the session is not carried
  // over.
  McpHttpClient other = client.with_auth_token_override("per-thread");
  runtime_.block_on(call(other, "search", Json::object()));
  auto requests = mcp_.requests();
  // Three requests per client: 0 to 2 are the first client's handshake and listing, 3 to 5 the
  // override client's handshake and call.
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_NE(requests[3].body.find(R"("id":1,"method":"initialize")"), std::string::npos) << "own handshake and counter";
  EXPECT_EQ(requests[5].header("authorization"), "Bearer per-thread");
  EXPECT_EQ(requests[2].header("authorization"), "Bearer configured");
}

TEST(McpReplyParts, EventStreamBodies) {
  struct Case {
    const char* body;
    const char* result;  // compact JSON of the chosen message, or null for the error
  };
  // Messages without a result or error, and data that is not JSON, are passed over; of two
  // responses the later one is chosen. The space after "data:" and the final blank line are
  // optional. Two data lines of one event form one message, also with CRLF line ends.
  const Case cases[] = {
      {"data: {\"method\":\"progress\"}\n\ndata: {\"id\":1,\"result\":{}}\n\nevent: end\n\n", R"({"id":1,"result":{}})"},
      {"data: {\"id\":1,\"result\":1}\n\ndata: {\"id\":2,\"result\":2}\n\n", R"({"id":2,"result":2})"},
      {"data:{\"id\":1,\"result\":true}", R"({"id":1,"result":true})"},
      {"data: {\"id\":1,\r\ndata: \"result\":3}\r\n\r\n", R"({"id":1,"result":3})"},
      {"data: not json\n\ndata: {\"id\":1,\"error\":{}}\n\n", R"({"id":1,"error":{}})"},
      {": comment\n\nevent: x\n\n", nullptr},
  };
  for (const Case& c : cases) {
    if (c.result) {
      // Writing the message out again drops insignificant whitespace, so the event split over two
      // lines compares equal to its compact form.
      EXPECT_EQ(kelvo_base::to_json_string(kelvo_ext_mcp::parse_sse_message(c.body)), c.result) << c.body;
    } else {
      EXPECT_THROW(kelvo_ext_mcp::parse_sse_message(c.body), kelvo_base::Error) << c.body;
    }
  }
}

TEST(McpReplyParts, ContentRenderingAndTruncation) {
  Json result = kelvo_base::parse_json(
      R"({"content":[{"type":"text","text":"hello"},{"type":"image","data":"..."},{"text":"no type"},{"type":"text"}]})");
  // Parts are joined by a newline. The part without a type and the text part without text add
  // nothing, not even an empty line, while the image leaves a placeholder.
  EXPECT_EQ(kelvo_ext_mcp::render_content_text(result), "hello\n[unsupported MCP content type: image]");
  EXPECT_EQ(kelvo_ext_mcp::render_content_text(Json{{"content", "text"}}), "");
  EXPECT_EQ(kelvo_ext_mcp::truncate("abc", 3), "abc");
  // The limit counts bytes and leaves out the ellipsis: "abcd" keeps three bytes and then gains
  // the mark.
  EXPECT_EQ(kelvo_ext_mcp::truncate("abcd", 3), "abc\u2026");
  // The text is three bytes long and a limit of 2 falls inside the second character, so that
  // character is dropped whole.
  EXPECT_EQ(kelvo_ext_mcp::truncate("a\xc3\xa9", 2), "a\u2026");
  // The listed " abcd " is trimmed before matching, or the last word, with no space after it,
  // would not match. The three-character "abc" is left as it is.
  EXPECT_EQ(kelvo_ext_mcp::redact_secrets("a abc abcd abcd", {"abc", " abcd "}), "a abc [redacted] [redacted]");
}

}  // namespace
