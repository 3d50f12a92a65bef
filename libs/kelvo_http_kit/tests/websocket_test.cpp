#include <gtest/gtest.h>

#include "kelvo_base/async.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "kelvo_http_kit/websocket.hpp"

namespace {

using kelvo_fake_model_server::FakeModelServer;
using kelvo_fake_model_server::FakeServerOptions;
using kelvo_fake_model_server::ScriptedResponse;
using kelvo_http_kit::WebSocketConnectOptions;

struct Conversation {
  std::vector<std::string> received;
  std::optional<std::uint16_t> close_code;
  std::string error;
  std::optional<std::uint16_t> refused_status;
  std::string refused_body;
};

kelvo_base::Task<Conversation> talk(std::string url, WebSocketConnectOptions options, std::vector<std::string> sends) {
  Conversation out;
  try {
    auto ws = co_await kelvo_http_kit::connect_websocket(std::move(url), std::move(options));
    co_await ws->ping("hi");
    for (auto& s : sends) {
      co_await ws->send_text(s);
      auto reply = co_await ws->receive();
      if (!reply) break;
      out.received.push_back(reply->data);
    }
    auto end = co_await ws->receive();
    if (!end) out.close_code = ws->close_code();
  } catch (const kelvo_http_kit::WebSocketRefused& e) {
    out.refused_status = e.status();
    out.refused_body = e.body();
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  co_return out;
}

TEST(WebSocket, TalksAndClosesAndReportsRefusals) {
  kelvo_base::Runtime runtime(kelvo_base::RuntimeOptions{.worker_threads = 1});
  FakeModelServer server;
  ScriptedResponse ws;
  ws.websocket_replies = std::vector<std::string>{R"({"type":"response.created"})", R"({"type":"response.completed"})"};
  server.enqueue(ws);
  WebSocketConnectOptions options;
  options.headers.add("authorization", "Bearer k");
  std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/v1/responses";
  auto out = runtime.block_on(talk(url, options, {"one", "two"}));
  ASSERT_EQ(out.error, "");
  EXPECT_EQ(out.received, (std::vector<std::string>{R"({"type":"response.created"})", R"({"type":"response.completed"})"}));
  EXPECT_EQ(out.close_code, 1000);
  EXPECT_EQ(server.websocket_messages(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(server.requests().at(0).header("authorization"), "Bearer k");
  EXPECT_EQ(server.requests().at(0).header("upgrade").value_or(""), "websocket");

  server.enqueue(ScriptedResponse::text(426, R"({"error":"no websocket here"})"));
  auto refused = runtime.block_on(talk(url, options, {}));
  EXPECT_EQ(refused.refused_status, 426);
  EXPECT_EQ(refused.refused_body, R"({"error":"no websocket here"})");
}

TEST(WebSocket, ConnectsToNumericHostsAndNamesAlike) {
  kelvo_base::Runtime runtime(kelvo_base::RuntimeOptions{.worker_threads = 1});
  FakeModelServer server;
  const std::string port = std::to_string(server.port());
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    ScriptedResponse ws;
    ws.websocket_replies = std::vector<std::string>{"reached"};
    server.enqueue(ws);
    auto out = runtime.block_on(talk("ws://" + host + ":" + port + "/", {}, {"hi"}));
    EXPECT_EQ(out.error, "") << host;
    EXPECT_EQ(out.received, std::vector<std::string>{"reached"}) << host;
  }
  auto refused = runtime.block_on(talk("ws://127.0.0.1:1/", {}, {}));
  EXPECT_EQ(refused.error, "failed to connect to 127.0.0.1:1: Connection refused");
}

TEST(WebSocket, TlsVerifiesTheServer) {
  kelvo_base::Runtime runtime(kelvo_base::RuntimeOptions{.worker_threads = 1});
  auto certs = kelvo_fake_model_server::make_test_certificates({"localhost"}, {"127.0.0.1"});
  FakeServerOptions server_options;
  server_options.certificate_pem = certs.certificate_pem;
  server_options.private_key_pem = certs.private_key_pem;
  FakeModelServer server(server_options);
  ScriptedResponse ws;
  ws.websocket_replies = std::vector<std::string>{"pong"};
  server.enqueue(ws);
  std::string url = "wss://127.0.0.1:" + std::to_string(server.port()) + "/";
  WebSocketConnectOptions trusted;
  trusted.extra_root_certificates_pem = certs.ca_pem;
  auto out = runtime.block_on(talk(url, trusted, {"ping"}));
  ASSERT_EQ(out.error, "");
  EXPECT_EQ(out.received, (std::vector<std::string>{"pong"}));
  auto untrusted = runtime.block_on(talk(url, {}, {"ping"}));
  EXPECT_NE(untrusted.error.find("certificate verify failed"), std::string::npos) << untrusted.error;
}

TEST(WebSocket, GoesThroughAProxyTunnel) {
  kelvo_base::Runtime runtime(kelvo_base::RuntimeOptions{.worker_threads = 1});
  FakeModelServer server;  // the proxy as well: its CONNECT tunnel leads back to itself
  ScriptedResponse ws;
  ws.websocket_replies = std::vector<std::string>{"through"};
  server.enqueue(ws);
  ::setenv("HTTP_PROXY", ("http://user:pw@127.0.0.1:" + std::to_string(server.port())).c_str(), 1);
  ::setenv("NO_PROXY", "skip.example", 1);
  auto out = runtime.block_on(talk("ws://api.example.test/v1/responses", {}, {"hi"}));
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("NO_PROXY");
  ASSERT_EQ(out.error, "");
  EXPECT_EQ(out.received, std::vector<std::string>{"through"});
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method + " " + requests[0].target, "CONNECT api.example.test:80");
  EXPECT_EQ(requests[0].header("proxy-authorization").value_or(""), "Basic dXNlcjpwdw==");
  EXPECT_EQ(requests[1].target, "/v1/responses");
  EXPECT_EQ(requests[1].header("host").value_or(""), "api.example.test");
  EXPECT_EQ(requests[0].connection, requests[1].connection);
}

}  // namespace
