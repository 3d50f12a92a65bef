// The agent node on loopback: admission of controllers by certificate or
// pairing token, the remote client driving the app server through it, and
// reconnection after the node goes away.
#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "app_server_fixture.hpp"
#include "kelvo_app_client/agent_node/tls_context.hpp"
#include "kelvo_app_client/remote_client.hpp"
#include "kelvo_app_server/node/server.hpp"
#include "kelvo_app_server/node/tls.hpp"
#include "kelvo_base/async/time.hpp"

namespace kelvo_app_server::agent_node {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using kelvo_app_client::agent_node::tls::TlsIdentity;
using kelvo_app_client::remote_client::RemoteAppClient;
using kelvo_app_client::remote_client::RemoteClientLimits;
using kelvo_app_client::remote_client::RemoteNodeConnection;
using kelvo_base::Json;
using namespace std::chrono_literals;

// The node's HTTP answer to an upgrade request: status 101 with an empty body when admitted, 401
// with the reason in the body when refused.
struct Handshake {
  unsigned status = 0;
  std::string body;
};

// A controller written by hand, to see the node's HTTP answers and to send
// frames the remote client never would.
kelvo_base::Task<Handshake> raw_handshake(std::uint16_t port, std::optional<TlsIdentity> identity, std::string target,
                                          std::optional<std::string> authorization) {
  // The arguments are taken by value, so they live in the coroutine for as long as it runs,
  // whatever the caller does with its own.
  auto ex = co_await asio::this_coro::executor;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_verify_mode(asio::ssl::verify_none);
  // Without an identity no client certificate is offered. The TLS handshake still completes, and
  // the refusal arrives as an HTTP answer that can be read.
  if (identity) kelvo_app_client::agent_node::tls::use_identity(ctx, *identity);
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(ex, ctx);
  co_await beast::get_lowest_layer(ws).async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                                     asio::use_awaitable);
  co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  // The upgrade is written as a plain HTTP/1.1 request instead of going through the WebSocket
  // handshake call, so that the status and the body of a refusal can be compared word for word.
  http::request<http::empty_body> request{http::verb::get, target, 11};
  request.set(http::field::host, "localhost");
  request.set(http::field::upgrade, "websocket");
  request.set(http::field::connection, "Upgrade");
  request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  request.set(http::field::sec_websocket_version, "13");
  if (authorization) request.set(http::field::authorization, *authorization);
  co_await http::async_write(ws.next_layer(), request, asio::use_awaitable);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  // An answer of 101 carries no body, so the read ends after its headers. The connection is then
  // simply dropped when the stream goes out of scope.
  co_await http::async_read(ws.next_layer(), buffer, response, asio::use_awaitable);
  co_return Handshake{response.result_int(), response.body()};
}

// Puts a node in front of the fixture's app server and prepares two controller identities. Neither
// is enrolled at the start; each test decides who is trusted.
class NodeServerTest : public testing::AppServerTest {
 protected:
  void SetUp() override {
    AppServerTest::SetUp();
    controller_id = tls::generate_identity("controller");
    other_id = tls::generate_identity("other");
    // Port 0 lets the system pick a free one; start_node reads back which it was.
    start_node("127.0.0.1:0");
  }
  void TearDown() override {
    // The node serves server_, so it is stopped before the base class takes that down. Tests that
    // stopped it themselves leave the optional empty.
    if (node) loop_.block_on(node->stop());
    node.reset();
    AppServerTest::TearDown();
  }
  // Also used to restart a node. The folder is the same each time, so the identity and the trust
  // list carry over, and a client that pinned the fingerprint can come back.
  void start_node(std::string listen) {
    server::AgentNodeOptions options{listen, "Kelvo Zinto", dir_ / "node", std::nullopt};
    node.emplace(loop_.block_on(server::serve_agent_node_with_control(server_, options, std::nullopt)));
    // Kept outside the node, so the number is still known after the node is gone and a restart can
    // listen there again.
    port = node->handle().local_addr.port;
  }
  // Pins the fingerprint of the running node, so one must exist when this is called. Without a
  // token the client depends on its certificate being enrolled.
  RemoteNodeConnection connection(const TlsIdentity& identity, std::optional<std::string> token = std::nullopt) {
    return {"127.0.0.1:" + std::to_string(port), node->handle().fingerprint, identity, std::move(token)};
  }
  // Short delays, from 10 ms up to 40 ms, keep the tests that wait for a reconnection quick.
  static RemoteClientLimits fast() {
    RemoteClientLimits limits;
    limits.first_reconnect_delay = 10ms;
    limits.max_reconnect_delay = 40ms;
    return limits;
  }
  // The line goes through the protocol's own reader, and an error answer comes back as JSON like a
  // result, so callers look for "result" or "error" themselves.
  Json ask(RemoteAppClient& client, const std::string& line) {
    auto request = kelvo_protocol::read_request_text(line);
    return kelvo_base::to_json(loop_.block_on(client.request(std::move(request))));
  }
  // Kinds of the runtime events published since `rx` subscribed.
  static std::vector<std::string> kinds(kelvo_api::events::EventReceiver& rx) {
    std::vector<std::string> out;
    // Empties the receiver without waiting, so only events already published are seen.
    for (;;) {
      auto got = rx.try_recv();
      if (!got.has_value()) break;
      out.push_back(got.value().kind);
    }
    return out;
  }

  TlsIdentity controller_id;
  TlsIdentity other_id;
  std::optional<server::AgentNodeController> node;
  std::uint16_t port = 0;
};

// The listeners' one rule: a connection that says nothing is cut at the
// first-byte limit, long before the handshake limit.
TEST_F(NodeServerTest, ASilentConnectionIsCutAtTheFirstByteLimit) {
  // A second node with its own folder, so it shares no identity or trust files with the one from
  // SetUp.
  server::AgentNodeOptions options{"127.0.0.1:0", "Kelvo Zinto", dir_ / "quick-node", std::nullopt};
  // The two limits lie far apart, 30 s and 200 ms, so a wait below 10 s proves that the shorter
  // one applied.
  options.handshake_timeout = std::chrono::seconds(30);
  options.first_byte_timeout = 200ms;
  auto quick = loop_.block_on(server::serve_agent_node_with_control(server_, options, std::nullopt));
  const std::uint16_t quick_port = quick.handle().local_addr.port;
  // The lambda captures nothing and takes the port as a parameter, which is copied into the
  // coroutine.
  const double waited = loop_.block_on([](std::uint16_t p) -> kelvo_base::Task<double> {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket socket(ex);
    co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), p), asio::use_awaitable);
    const auto start = std::chrono::steady_clock::now();
    char byte;
    // The cut may show up as an end of stream or as a reset. The error goes into ec and is not
    // looked at: only the time until the read returns counts.
    beast::error_code ec;
    auto reading = socket.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
    // Guard for a node that does not cut at all: the test then fails after 20 s instead of
    // hanging.
    co_await kelvo_base::timeout(std::chrono::seconds(20), std::move(reading));
    co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }(quick_port));
  EXPECT_LT(waited, 10.0) << "the silent connection was held to the handshake limit";
  loop_.block_on(quick.stop());
}

TEST_F(NodeServerTest, AdmissionRulesRefuseWith401AndOneAuthFailedEvent) {
  // Only this controller is enrolled; other_id stands for one the node does not know.
  node->handle().trust->enroll(controller_id.fingerprint, "Local desktop");
  auto token = node->handle().pairing_tokens->mint(std::chrono::seconds(60)).token;
  // The rows also fix the order of the rules. A query naming a token is refused even for a trusted
  // certificate, in any letter case and in the value too. A valid token does not help without a
  // certificate, and "bearer" in lower case counts as no token. The path itself does not matter to
  // a trusted controller.
  struct Case {
    const char* name;
    std::optional<TlsIdentity> identity;
    std::string target;
    std::optional<std::string> authorization;
    unsigned status;
    std::string body;
  } cases[] = {
      {"query token on a trusted certificate", controller_id, "/control?token=abc", std::nullopt, 401,
       "credentials in query parameters are not accepted"},
      {"query word containing token", controller_id, "/control?x=MyTokens", std::nullopt, 401,
       "credentials in query parameters are not accepted"},
      {"no client certificate", std::nullopt, "/control", "Bearer " + token, 401,
       "a controller client certificate is required"},
      {"unenrolled, no header", other_id, "/control", std::nullopt, 401, "controller certificate is not enrolled"},
      {"unenrolled, lower-case scheme", other_id, "/control", "bearer " + token, 401,
       "controller certificate is not enrolled"},
      {"unenrolled, unknown token", other_id, "/control", std::string("Bearer nope"), 401, "pairing token rejected"},
      {"trusted certificate", controller_id, "/anything", std::nullopt, 101, ""},
  };
  for (const auto& c : cases) {
    // A new subscription for each row, so events of the row before are not counted.
    auto events = server_->subscribe_events();
    auto got = loop_.block_on(raw_handshake(port, c.identity, c.target, c.authorization));
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(got.body, c.body) << c.name;
    // The node emits its events before it answers.
    auto seen = kinds(events);
    // A refusal publishes exactly one event and nothing else; an admission may publish others, as
    // long as this kind is not among them.
    if (c.status == 401) {
      EXPECT_EQ(seen, std::vector<std::string>{"remote/authFailed"}) << c.name;
    } else {
      EXPECT_EQ(std::count(seen.begin(), seen.end(), "remote/authFailed"), 0) << c.name;
    }
  }
  // The refused pairing attempts never touched the token.
  EXPECT_NO_THROW(node->handle().pairing_tokens->redeem(token));
}

TEST_F(NodeServerTest, PairingTokenEnrolsOnceThenTheCertificateIsEnough) {
  auto token = node->handle().pairing_tokens->mint(std::chrono::seconds(60)).token;
  {
    // The block ends this client's life before the second connection, which has to get in by
    // certificate alone.
    auto client = loop_.block_on(RemoteAppClient::connect(connection(controller_id, token), fast()));
    Json init = ask(client, R"({"jsonrpc":"2.0","id":"i","method":"initialize"})");
    ASSERT_TRUE(init.contains("result")) << kelvo_base::to_json_string(init);
    const Json& info = init.at("result").at("node");
    // Says how this connection was admitted. The second connection, made without a token, reports
    // "mtls" instead.
    EXPECT_EQ(info.at("authMode").get_string(), "pairing-token-enrolled");
    EXPECT_EQ(info.at("protocolVersion").get_string(), "kelvo.agent-node.v1");
    EXPECT_TRUE(info.at("workspace").is_null());
    EXPECT_EQ(init.at("id").get_string(), "i");
    Json status = ask(client, R"({"jsonrpc":"2.0","id":2,"method":"node/status"})");
    EXPECT_EQ(status.at("result").at("node").at("authMode").get_string(), "pairing-token-enrolled");
    EXPECT_EQ(status.at("result").at("node").at("nodeId").get_string(), node->handle().node_id);
  }
  EXPECT_TRUE(node->handle().trust->is_trusted(controller_id.fingerprint));
  // Pairing gives no name for the controller, so the trust list holds this fixed label.
  EXPECT_EQ(node->handle().trust->controllers().front().second, "paired-controller");
  auto again = loop_.block_on(RemoteAppClient::connect(connection(controller_id), fast()));
  EXPECT_EQ(ask(again, R"({"id":1,"method":"initialize"})").at("result").at("node").at("authMode").get_string(),
            "mtls");
  // The same token for another certificate: used up.
  auto reuse = loop_.block_on(raw_handshake(port, other_id, "/control", "Bearer " + token));
  // The answer is the same as for an unknown token, so it does not tell the other side that the
  // token once worked.
  EXPECT_EQ(reuse.body, "pairing token rejected");
  // A revoked certificate wastes a fresh token.
  node->handle().trust->revoke(other_id.fingerprint);
  auto fresh = node->handle().pairing_tokens->mint(std::chrono::seconds(60)).token;
  // The token is redeemed first and the enrolment refused after that because of the revocation. So
  // the body names the enrolment, and the token is gone although nobody was admitted.
  auto revoked = loop_.block_on(raw_handshake(port, other_id, "/control", "Bearer " + fresh));
  EXPECT_EQ(revoked.body, "controller enrollment rejected");
  EXPECT_THROW(node->handle().pairing_tokens->redeem(fresh), kelvo_base::Error);
}

TEST_F(NodeServerTest, ClientErrorsNameTheStepThatFailed) {
  // Connects and returns the messages of the error chain, outermost first, each followed by " | ",
  // or "connected" if nothing was thrown. The connection is taken by value so that it can be moved
  // into the call.
  auto message_of = [&](RemoteNodeConnection c) {
    try {
      loop_.block_on(RemoteAppClient::connect(std::move(c)));
    } catch (const kelvo_base::Error& e) {
      std::string all;
      for (const auto& m : e.chain()) all += std::string(m) + " | ";
      return all;
    }
    return std::string("connected");
  };
  auto wrong_pin = connection(controller_id);
  // A valid fingerprint of the wrong identity: the node's certificate does not match it.
  wrong_pin.fingerprint = other_id.fingerprint;
  // rfind with position 0 finds the text only at the very start, so this is a prefix check: first
  // the step that failed, then its cause.
  EXPECT_EQ(message_of(wrong_pin).rfind("TLS handshake with agent node failed (certificate trust) | "
                                        "server certificate fingerprint does not match the pinned node identity",
                                        0),
            0u)
      << message_of(wrong_pin);
  // The controller is not enrolled yet, so it brings a token; otherwise the node would refuse it
  // and hide whether the upper-case pin was accepted.
  auto upper_pin = connection(controller_id, node->handle().pairing_tokens->mint(std::chrono::seconds(60)).token);
  // The cast to unsigned char is required by toupper, which is undefined for negative values other
  // than EOF.
  for (char& ch : upper_pin.fingerprint) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(message_of(upper_pin), "connected");
  // A line break cannot stand in a header value, so the failure is named after building the header
  // and not after the node's answer.
  auto line_break = connection(other_id, std::string("a\nb"));
  EXPECT_EQ(message_of(line_break).rfind("bearer header", 0), 0u);
  // The pin is right and there is no token, so TLS succeeds and the node's 401 is what fails.
  auto refused = connection(other_id);
  EXPECT_EQ(message_of(refused).rfind("agent node rejected the connection (authorization)", 0), 0u);
  auto nobody = connection(other_id);
  nobody.address = "127.0.0.1:1";
  EXPECT_EQ(message_of(nobody).rfind("connect to agent node 127.0.0.1:1", 0), 0u);
}

TEST_F(NodeServerTest, NotificationsEventsAndReconnectionAfterTheNodeDrops) {
  node->handle().trust->enroll(controller_id.fingerprint, "Local desktop");
  auto client = loop_.block_on(RemoteAppClient::connect(connection(controller_id), fast()));
  // Subscribed before the thread is started, so its first events are not missed.
  auto events = client.subscribe_events();
  std::string thread_id = [&] {
    auto [workspace_id, root_id] = create_workspace(dir_ / "work");
    Json started = ask(client, R"({"id":"s","method":"thread/start","params":{"workspaceId":")" + workspace_id +
                                   R"(","rootId":")" + root_id + R"(","model":null,"modelProvider":null,"reasoning":null}})");
    return started.at("result").at("thread").at("id").get_string();
  }();
  // Runtime events of the new thread arrive as "node/event" envelopes.
  bool saw_thread_event = false;
  // Other events may come first, so up to 50 are looked through. Each wait is bounded by 5 s, and
  // a wait that yields no event ends the test.
  for (int i = 0; i < 50 && !saw_thread_event; ++i) {
    auto got = loop_.block_on(kelvo_base::timeout(5s, events->recv()));
    ASSERT_TRUE(got.has_value()) << got.to_string();
    saw_thread_event = got.value().thread_id == thread_id;
  }
  EXPECT_TRUE(saw_thread_event);

  loop_.block_on(node->stop());
  node.reset();
  Json offline;
  // The client notices the loss in its own time, so the request is repeated until it fails. The
  // error is an answer carrying the request's id, not an exception.
  for (int i = 0; i < 200; ++i) {
    offline = ask(client, R"({"id":"o","method":"initialize"})");
    if (offline.contains("error")) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(offline.contains("error"));
  EXPECT_EQ(offline.at("id").get_string(), "o");
  // The same port as before, since the client keeps trying the address it was given.
  start_node("127.0.0.1:" + std::to_string(port));
  Json back;
  // Up to 300 tries with 10 ms between them leave room for the reconnection. The thread is still
  // found because only the node was stopped; the app server behind it kept running.
  for (int i = 0; i < 300; ++i) {
    back = ask(client, R"({"id":"b","method":"thread/read","params":{"threadId":")" + thread_id +
                           R"(","includeTurns":false}})");
    if (back.contains("result")) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(back.at("result").at("thread").at("id").get_string(), thread_id) << kelvo_base::to_json_string(back);
}

// A stopped node closes the connections it served, wherever the stop caught
// their tasks: the controller meets a lost connection at once rather than
// writing into a socket nobody reads and waiting out its request time-out.
TEST_F(NodeServerTest, AStoppedNodeClosesTheConnectionsItServed) {
  // Once is enough for all the rounds, because each restarted node opens the same trust list.
  node->handle().trust->enroll(controller_id.fingerprint, "Local desktop");
  auto client = loop_.block_on(RemoteAppClient::connect(connection(controller_id), fast()));
  auto events = client.subscribe_events();
  auto [workspace_id, root_id] = create_workspace(dir_ / "work");
  // Repeated because the stop meets the connection's tasks at a different point each time; a
  // single round could miss the bad moment.
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A thread started: its events are on their way to the client as the node stops.
    Json started;
    // From the second round on the client may still be reconnecting, so errors are retried, for
    // about 5 s at least, before the round counts as failed.
    for (int i = 0; i < 500; ++i) {
      started = ask(client, R"({"id":"s","method":"thread/start","params":{"workspaceId":")" + workspace_id +
                                R"(","rootId":")" + root_id +
                                R"(","model":null,"modelProvider":null,"reasoning":null}})");
      if (started.contains("result")) break;
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(started.contains("result")) << kelvo_base::to_json_string(started);
    loop_.block_on(node->stop());
    node.reset();
    bool lost = true;
    try {
      // The bound tells a closed connection from one left open: only a time-out clears "lost", and
      // any other exception leaves the test.
      loop_.block_on(kelvo_base::timeout(10s, client.connection_lost()));
    } catch (const kelvo_base::TimeoutError&) {
      lost = false;
    }
    ASSERT_TRUE(lost) << "the stopped node kept the connection open";
    // The next round needs a node at the address the client is reconnecting to.
    start_node("127.0.0.1:" + std::to_string(port));
  }
}

// An answer past WebSocket's usual 16 MB (a file read whole here; a long
// reply's completed item in a thread) reaches the client, which holds
// messages to the same 64 MB bound as the node rather than dropping the
// connection over it.
TEST_F(NodeServerTest, AnAnswerOverSixteenMegabytesReachesTheClient) {
  node->handle().trust->enroll(controller_id.fingerprint, "Local desktop");
  auto client = loop_.block_on(RemoteAppClient::connect(connection(controller_id), fast()));
  const std::filesystem::path file = dir_ / "big.txt";
  // 13 << 20 is 13,631,488 bytes. Base64 turns each 3 bytes into 4 characters, which makes
  // 18,175,320 and so more than 16 MiB (16,777,216). The temporary stream is closed at the end of
  // the statement, before the file is read.
  std::ofstream(file, std::ios::binary) << std::string(13u << 20, 'x');  // 17.5 MB in base64
  // The path is written as a JSON string by the library, so characters that need escaping cannot
  // break the request.
  Json read = ask(client, R"({"id":"r","method":"fs/readFile","params":{"path":)" +
                              kelvo_base::to_json_string(Json(file.string())) + "}}");
  // The message is cut at 500 characters, as the answer may run to millions.
  ASSERT_TRUE(read.contains("result")) << kelvo_base::to_json_string(read).substr(0, 500);
  // Adding 2 before dividing rounds up to whole groups of three: 13,631,490 / 3 = 4,543,830 groups
  // of 4 characters, padding included.
  EXPECT_EQ(read.at("result").at("dataBase64").get_string().size(), ((13u << 20) + 2) / 3 * 4);
}

TEST_F(NodeServerTest, UnparsableFramesGetParseErrorsAndTheConnectionServesOn) {
  node->handle().trust->enroll(controller_id.fingerprint, "Local desktop");
  // The lambda captures by reference and is kept in a variable, so the captures stay valid until
  // block_on has finished the coroutine.
  auto exchange = [&]() -> kelvo_base::Task<std::vector<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    // Held in a local declared before the stream, so the context outlives the connection that uses
    // it.
    auto tls = kelvo_app_client::agent_node::tls::client_tls_config(node->handle().fingerprint, controller_id);
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(ex, tls->context);
    co_await beast::get_lowest_layer(ws).async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                                       asio::use_awaitable);
    co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    // X25519 whatever the system's OpenSSL configuration puts first.
    EXPECT_EQ(SSL_get_negotiated_group(ws.next_layer().native_handle()), NID_X25519);
    co_await ws.async_handshake("localhost", "/control", asio::use_awaitable);
    std::vector<std::string> replies;
    ws.binary(true);
    // No reply with an "id" is expected for the binary frame: the first one collected must be the
    // parse error for the text after it. The temporary string lives until the awaited write is
    // done.
    co_await ws.async_write(asio::buffer(std::string("\x01\x02")), asio::use_awaitable);
    ws.text(true);
    // Both texts go out before anything is read. The second shows that the connection survived the
    // first.
    for (std::string text : {std::string("{oops"), std::string(R"({"id":5,"method":"initialize"})")}) {
      co_await ws.async_write(asio::buffer(text), asio::use_awaitable);
    }
    // Notifications may come in between: keep the two answers.
    while (replies.size() < 2) {
      beast::flat_buffer buffer;
      co_await ws.async_read(buffer, asio::use_awaitable);
      std::string got = beast::buffers_to_string(buffer.data());
      // A parse error passes this test as well, because its "id" is present although null.
      // Notifications have no such key and are skipped.
      if (kelvo_base::parse_json(got).contains("id")) replies.push_back(got);
    }
    co_return replies;
  };
  auto replies = loop_.block_on(exchange());
  Json parse_error = kelvo_base::parse_json(replies[0]);
  // The id could not be read from the broken text, so JSON-RPC has it answered with null and code
  // -32700.
  EXPECT_TRUE(parse_error.at("id").is_null());
  EXPECT_EQ(parse_error.at("error").at("code").get_int(), -32700);
  EXPECT_EQ(parse_error.at("error").at("message").get_string().rfind("Parse error: ", 0), 0u);
  // The request after the broken frame gets its own answer, matched by its id.
  EXPECT_EQ(kelvo_base::parse_json(replies[1]).at("id").get_uint(), 5u);
}

}  // namespace
}  // namespace kelvo_app_server::agent_node
