#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "kelvo_base/async.hpp"
#include "kelvo_base/testing/refused_port.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "kelvo_http_kit/endpoints.hpp"
#include "kelvo_http_kit/kelvo_http_kit.hpp"

namespace {

using kelvo_fake_model_server::FakeModelServer;
using kelvo_fake_model_server::FakeServerOptions;
using kelvo_fake_model_server::ScriptedResponse;
using kelvo_http_kit::HttpClient;
using kelvo_http_kit::HttpClientOptions;
using kelvo_http_kit::HttpError;
using kelvo_http_kit::HttpErrorKind;
using kelvo_http_kit::HttpRequest;
using kelvo_http_kit::HttpResponse;
using kelvo_http_kit::HttpSendOptions;
using namespace std::chrono_literals;

struct Fetched {
  std::uint16_t status = 0;
  kelvo_http_kit::HttpHeaders headers;
  std::vector<std::string> chunks;
  std::string body;
};

kelvo_base::Task<Fetched> fetch(std::shared_ptr<HttpClient> client, HttpRequest request, HttpSendOptions options = {}) {
  HttpResponse response = co_await client->send(std::move(request), options);
  Fetched out;
  out.status = response.status();
  out.headers = response.headers();
  while (auto chunk = co_await response.next_chunk()) {
    out.chunks.push_back(*chunk);
    out.body += *chunk;
  }
  co_return out;
}

HttpRequest post(std::string url, std::string body) {
  HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers.add("content-type", "application/json");
  r.headers.add("authorization", "Bearer k", true);
  r.body = std::move(body);
  return r;
}

HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

HttpClientOptions direct() {
  HttpClientOptions o;
  o.use_env_proxy = false;
  return o;
}

class HttpClientTest : public ::testing::Test {
 protected:
  kelvo_base::Runtime runtime{kelvo_base::RuntimeOptions{.worker_threads = 2}};
  FakeModelServer server;
};

TEST_F(HttpClientTest, SendsTheRequestAsWrittenAndReadsTheAnswer) {
  server.enqueue(ScriptedResponse::text(201, R"({"ok":true})").header("x-request-id", "req-1"));
  auto client = HttpClient::create(direct());
  auto got = runtime.block_on(fetch(client, post(server.base_url() + "/v1/chat/completions?a=b%20c", R"({"x":1})")));
  EXPECT_EQ(got.status, 201);
  EXPECT_EQ(got.body, R"({"ok":true})");
  EXPECT_EQ(got.headers.get("X-Request-Id").value_or(""), "req-1");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/chat/completions?a=b%20c");
  std::vector<std::pair<std::string, std::string>> expected = {
      {"Host", "127.0.0.1:" + std::to_string(server.port())},
      {"content-type", "application/json"},
      {"authorization", "Bearer k"},
      {"Content-Length", "7"},
  };
  EXPECT_EQ(requests[0].headers, expected);
  EXPECT_EQ(requests[0].body, R"({"x":1})");
}

// A shared body goes out in place of the request's own, its length with it.
TEST_F(HttpClientTest, ASharedBodyIsSentInPlaceOfTheOwnOne) {
  server.enqueue(ScriptedResponse::text(200, "ok"));
  auto client = HttpClient::create(direct());
  HttpRequest request = post(server.base_url() + "/v1/x", "left out");
  request.shared_body = std::make_shared<const std::string>(R"({"shared":true})");
  auto got = runtime.block_on(fetch(client, std::move(request)));
  EXPECT_EQ(got.status, 200);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"shared":true})");
  EXPECT_EQ(requests[0].headers.back(), (std::pair<std::string, std::string>{"Content-Length", "15"}));
}

// Texts carried as spans go out escaped in their places, the length counting
// their escaped bytes, and raw ones as they are; the request's own text
// holds only the rest, and each span's buffer is the one it was handed.
TEST_F(HttpClientTest, SpansOfABodyAreSentEscapedInTheirPlaces) {
  std::string big;
  while (big.size() < 200'000) big += "a \"line\"\tof \xe2\x82\xac\n";
  const auto text = std::make_shared<const std::string>(big);
  const auto written = std::make_shared<const std::string>(R"(,"d":[1,"x\n"])");
  const std::string own = R"({"a":"","b":"","c":1})";
  const std::vector<kelvo_http_kit::BodySpan> spans = {
      kelvo_http_kit::escaped_span(6, text), kelvo_http_kit::escaped_span(13, text),
      kelvo_http_kit::raw_span(20, written, std::string_view(*written).substr(0, 6)),
      kelvo_http_kit::raw_span(20, written, std::string_view(*written).substr(6))};
  std::string escaped;
  kelvo_base::write_json_string(escaped, big);
  const std::string expected = kelvo_base::to_json_string(
      kelvo_base::Json{{"a", big}, {"b", big}, {"c", 1}, {"d", kelvo_base::Json::array({1, "x\n"})}});
  for (bool shared : {false, true}) {
    server.enqueue(ScriptedResponse::text(200, "ok"));
    HttpRequest request = post(server.base_url() + "/v1/x", shared ? "left out" : own);
    if (shared) request.shared_body = std::make_shared<const std::string>(own);
    request.body_spans = spans;
    EXPECT_EQ(request.whole_body(), expected);
    EXPECT_EQ(request.body_size(), expected.size());
    auto got = runtime.block_on(fetch(HttpClient::create(direct()), std::move(request)));
    EXPECT_EQ(got.status, 200);
    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_TRUE(requests.back().body == expected) << "shared " << shared;
    EXPECT_EQ(requests.back().headers.back(),
              (std::pair<std::string, std::string>{"Content-Length", std::to_string(expected.size())}));
  }
  EXPECT_EQ(spans[0].owner.get(), text.get());
  EXPECT_EQ(spans[0].size, escaped.size() - 2);
}

// A body of megabytes, more than a socket takes at once, arrives whole: its
// own text and the raw spans between, written as the socket takes them.
TEST_F(HttpClientTest, ABodyOfMegabytesArrivesWhole) {
  std::string own;
  for (int i = 0; own.size() < (std::size_t{6} << 20); ++i) own += "own line " + std::to_string(i) + "\n";
  const auto kept = std::make_shared<const std::string>(std::string(std::size_t{3} << 20, 'k'));
  const std::vector<kelvo_http_kit::BodySpan> spans = {
      kelvo_http_kit::raw_span(1000, kept, std::string_view(*kept).substr(0, std::size_t{2} << 20)),
      kelvo_http_kit::raw_span(own.size() / 2, kept, std::string_view(*kept).substr(std::size_t{2} << 20))};
  server.enqueue(ScriptedResponse::text(200, "ok"));
  HttpRequest request = post(server.base_url() + "/v1/x", own);
  request.body_spans = spans;
  const std::string expected = request.whole_body();
  auto got = runtime.block_on(fetch(HttpClient::create(direct()), std::move(request)));
  EXPECT_EQ(got.status, 200);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body.size(), expected.size());
  EXPECT_TRUE(requests[0].body == expected);
}

// A tree written with its long shared strings as spans is write_json's
// text once they are in place, whatever holds them (members, elements,
// nesting); short shared strings and strings of their own are written in.
TEST(BodySpans, ATreeWrittenWithSpansIsItsJsonText) {
  const auto big = std::make_shared<const std::string>(std::string(70'000, 'x') + "\"\xe2\x82\xac\n");
  const auto small = std::make_shared<const std::string>("small \"one\"");
  using kelvo_base::Json;
  const Json tree{{"model", "m"},
                  {"n", 1.5},
                  {"empty", Json::object()},
                  {"none", Json::array()},
                  {"input", Json::array({Json(big), Json{{"a", Json(small)}, {"b", Json(big)}, {"c", nullptr}},
                                         Json(std::string(*big)), true, -3})}};
  std::string out = "prefix ";
  std::vector<kelvo_http_kit::BodySpan> spans;
  kelvo_http_kit::write_json_spanned(out, tree, spans);
  EXPECT_EQ(kelvo_http_kit::joined_body(out, spans), "prefix " + kelvo_base::to_json_string(tree));
  ASSERT_EQ(spans.size(), 2u);
  for (const auto& span : spans) EXPECT_EQ(span.owner.get(), big.get());
  EXPECT_LT(out.size(), 80'000u);
}

TEST_F(HttpClientTest, StreamsABodyPieceByPieceAndReusesTheConnection) {
  std::string body = "data: {\"a\":1}\n\ndata: [DONE]\n\n";
  for (auto framing : {ScriptedResponse::Framing::Chunked, ScriptedResponse::Framing::ContentLength}) {
    auto r = ScriptedResponse::event_stream({body});
    r.framing = framing;
    r.split_every(1);
    server.enqueue(std::move(r));
  }
  auto client = HttpClient::create(direct());
  auto first = runtime.block_on(fetch(client, get(server.base_url() + "/a")));
  auto second = runtime.block_on(fetch(client, get(server.base_url() + "/b")));
  EXPECT_EQ(first.body, body);
  EXPECT_EQ(second.body, body);
  EXPECT_GT(first.chunks.size(), 1u);
  EXPECT_EQ(server.connections_accepted(), 1u);
  EXPECT_EQ(client->idle_connections_on(runtime.executor()), 1u);
}

// A stream's reader stops at its last event; the body's end that follows
// is read aside, and the connection is kept only when that end comes soon
// and small.
TEST_F(HttpClientTest, ABodyFinishedInTheBackgroundKeepsItsConnectionOnlyWhenItEndsSoon) {
  using kelvo_fake_model_server::BodyStep;
  struct Case {
    const char* name;
    std::vector<BodyStep> after_last_event;  // what the server sends after the event the reader stops at
    std::size_t kept;                        // idle connections once it is done
  };
  const std::vector<Case> cases = {
      {"the end comes late", {{BodyStep::Kind::Stall, "", 30ms}, {BodyStep::Kind::Bytes, "data: [DONE]\n\n", {}}}, 1},
      {"the end never comes", {{BodyStep::Kind::Stall, "", 0ms}}, 0},
      {"more than 64 KiB follow", {{BodyStep::Kind::Bytes, "data: " + std::string(70'000, 'x') + "\n\n", {}}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeModelServer peer;
    auto r = ScriptedResponse::event_stream({"data: last\n\n"});
    for (const auto& step : c.after_last_event) r.body.push_back(step);
    peer.enqueue(std::move(r));
    peer.enqueue(ScriptedResponse::text(200, "next"));
    auto client = HttpClient::create(direct());
    auto first = [](std::shared_ptr<HttpClient> client, std::string url) -> kelvo_base::Task<std::string> {
      HttpResponse response = co_await client->send(get(std::move(url)));
      auto chunk = co_await response.next_chunk();
      response.finish_in_background(200ms);
      co_return chunk.value_or("");
    };
    EXPECT_EQ(runtime.block_on(first(client, peer.base_url() + "/stream")), "data: last\n\n");
    // Done once the end was read or the time was up.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (client->idle_connections_on(runtime.executor()) < c.kept && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(2ms);
    }
    if (c.kept == 0) std::this_thread::sleep_for(300ms);
    EXPECT_EQ(client->idle_connections_on(runtime.executor()), c.kept);
    EXPECT_EQ(runtime.block_on(fetch(client, get(peer.base_url() + "/next"))).body, "next");
    EXPECT_EQ(peer.connections_accepted(), c.kept == 1 ? 1u : 2u);
    peer.release_stalls();
  }
}

TEST_F(HttpClientTest, RedirectsAreReturnedNotFollowed) {
  server.enqueue(ScriptedResponse::text(302, "").header("location", "http://elsewhere.invalid/"));
  auto client = HttpClient::create(direct());
  auto got = runtime.block_on(fetch(client, get(server.base_url() + "/")));
  EXPECT_EQ(got.status, 302);
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(HttpClientTest, AnIdleConnectionTheServerClosedIsReplaced) {
  // Keep-alive by its headers, but the server hangs up after answering.
  ScriptedResponse once;
  once.raw = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  once.close_after = true;
  server.enqueue(once);
  server.enqueue(ScriptedResponse::text(200, "again"));
  auto client = HttpClient::create(direct());
  EXPECT_EQ(runtime.block_on(fetch(client, get(server.base_url() + "/"))).body, "ok");
  std::this_thread::sleep_for(20ms);  // the server's close reaches the idle socket
  EXPECT_EQ(runtime.block_on(fetch(client, get(server.base_url() + "/"))).body, "again");
  EXPECT_EQ(server.connections_accepted(), 2u);
}

HttpErrorKind failure_kind(kelvo_base::Runtime& runtime, std::shared_ptr<HttpClient> client, HttpRequest request,
                           HttpSendOptions options = {}) {
  try {
    runtime.block_on(fetch(std::move(client), std::move(request), options));
  } catch (const HttpError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "the request did not fail";
  return HttpErrorKind::Io;
}

TEST_F(HttpClientTest, BrokenAnswersAreFailuresNotShortSuccesses) {
  auto client = HttpClient::create(direct());
  auto cut = ScriptedResponse::text(200, "12345");
  cut.declared_length = 10;
  server.enqueue(cut);
  EXPECT_EQ(failure_kind(runtime, client, get(server.base_url() + "/")), HttpErrorKind::BodyCut);

  auto reset = ScriptedResponse::event_stream({"data: 1\n\n"});
  reset.then_reset();
  server.enqueue(reset);
  auto kind = failure_kind(runtime, client, get(server.base_url() + "/"));
  EXPECT_TRUE(kind == HttpErrorKind::BodyCut || kind == HttpErrorKind::Io) << kelvo_http_kit::http_error_kind_name(kind);

  ScriptedResponse garbage;
  garbage.raw = "SPDY/9 nonsense\r\n\r\n";
  server.enqueue(garbage);
  EXPECT_EQ(failure_kind(runtime, client, get(server.base_url() + "/")), HttpErrorKind::Protocol);

  ScriptedResponse hang_up;
  hang_up.reset_before_headers = true;
  server.enqueue(hang_up);
  EXPECT_EQ(failure_kind(runtime, client, get(server.base_url() + "/")), HttpErrorKind::Io);
}

// A chunked body whose chunk-size line or trailers never end: refused once a
// little of it is held, not read (and held) to the end of the connection.
TEST_F(HttpClientTest, AChunkLineOrTrailerWithoutEndIsRefusedNotHeld) {
  auto client = HttpClient::create(direct());
  const struct {
    const char* name;
    std::string start;
    std::string filler;
  } cases[] = {
      {"chunk extension", "1;", std::string(64 * 1024, 'a')},
      {"chunk size", "", std::string(64 * 1024, '0')},
      {"trailer", "1\r\nx\r\n0\r\n", "X-Trailer: " + std::string(64 * 1024, 't') + "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedResponse endless;
    endless.framing = ScriptedResponse::Framing::CloseDelimited;  // the chunk syntax below is the test's own
    endless.header("Transfer-Encoding", "chunked");
    endless.body.push_back({kelvo_fake_model_server::BodyStep::Kind::Bytes, c.start, {}});
    for (int i = 0; i < 64; ++i) endless.body.push_back({kelvo_fake_model_server::BodyStep::Kind::Bytes, c.filler, {}});
    server.enqueue(endless);
    try {
      runtime.block_on(fetch(client, get(server.base_url() + "/")));
      ADD_FAILURE() << "the request did not fail";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.kind(), HttpErrorKind::Protocol) << e.what();
      EXPECT_NE(std::string_view(e.what()).find("chunk header or trailer"), std::string_view::npos) << e.what();
    }
  }
}

TEST_F(HttpClientTest, TimeOutsEndWaitsForHeadersAndForTheNextPiece) {
  auto options = direct();
  options.read_timeout = 100ms;
  auto client = HttpClient::create(options);
  server.enqueue(ScriptedResponse::event_stream({"data: 1\n\n"}).then_stall());
  EXPECT_EQ(failure_kind(runtime, client, get(server.base_url() + "/")), HttpErrorKind::Timeout);

  ScriptedResponse silent;
  silent.stall_before_headers = true;
  server.enqueue(silent);
  try {
    runtime.block_on(fetch(HttpClient::create(direct()), get(server.base_url() + "/"),
                           HttpSendOptions{.response_headers_timeout = 80ms}));
    FAIL() << "no time-out";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpErrorKind::Timeout);
    EXPECT_STREQ(e.what(), "timed out waiting for response headers after 80ms");
  }
  server.release_stalls();
}

TEST_F(HttpClientTest, BadRequestsAreRefusedBeforeSending) {
  auto client = HttpClient::create(direct());
  auto bad_value = get(server.base_url() + "/");
  bad_value.headers.add("x-evil", "a\r\nInjected: 1");
  auto bad_name = get(server.base_url() + "/");
  bad_name.headers.add("bad name", "v");
  for (auto request : {bad_value, bad_name, get("ftp://127.0.0.1/"), get("not a url")}) {
    EXPECT_EQ(failure_kind(runtime, client, request), HttpErrorKind::InvalidRequest) << request.url;
  }
  EXPECT_EQ(server.request_count(), 0u);
}

// A numeric host is connected to as written and a name is looked up; both
// reach the server, and a refused numeric address is a connect failure.
TEST_F(HttpClientTest, ConnectsToNumericHostsAndNamesAlike) {
  auto client = HttpClient::create(direct());
  const std::string port = std::to_string(server.port());
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    server.enqueue(ScriptedResponse::text(200, "reached"));
    EXPECT_EQ(runtime.block_on(fetch(client, get("http://" + host + ":" + port + "/"))).body, "reached") << host;
  }
  EXPECT_EQ(server.request_count(), 2u);
  try {
    runtime.block_on(fetch(client, get("http://127.0.0.1:1/")));
    FAIL() << "a closed port answered";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpErrorKind::Connect);
    EXPECT_NE(std::string(e.what()).find("failed to connect to 127.0.0.1:1"), std::string::npos) << e.what();
  }
}

TEST(NumericEndpoints, OnlyAddressesAndPlainPortsSkipTheLookup) {
  struct Case {
    const char* host;
    const char* port;
    const char* endpoint;  // null: left to the resolver
  } cases[] = {
      {"127.0.0.1", "8080", "127.0.0.1:8080"},
      {"::1", "443", "[::1]:443"},
      {"fe80::1%lo", "80", "[fe80::1%lo]:80"},
      {"localhost", "80", nullptr},
      {"127.1", "80", nullptr},
      {"", "80", nullptr},
      {"127.0.0.1", "https", nullptr},
      {"127.0.0.1", "", nullptr},
      {"127.0.0.1", "70000", nullptr},
      {"127.0.0.1", "80x", nullptr},
  };
  for (const Case& c : cases) {
    auto endpoints = kelvo_http_kit::numeric_endpoints(c.host, std::string_view(c.port));
    if (c.endpoint == nullptr) {
      EXPECT_FALSE(endpoints) << c.host << " " << c.port;
      continue;
    }
    ASSERT_TRUE(endpoints) << c.host;
    ASSERT_EQ(endpoints->size(), 1u);
    std::ostringstream text;
    text << endpoints->begin()->endpoint();
    EXPECT_EQ(text.str(), c.endpoint);
    EXPECT_EQ(endpoints->begin()->host_name(), c.host);
  }
}

TEST_F(HttpClientTest, PlainRequestsGoThroughAnHttpProxyInAbsoluteForm) {
  ::setenv("HTTP_PROXY", ("http://user:pw@127.0.0.1:" + std::to_string(server.port())).c_str(), 1);
  ::setenv("NO_PROXY", "skip.example", 1);
  HttpClientOptions options;  // reads the environment
  auto client = HttpClient::create(options);
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("NO_PROXY");
  server.enqueue(ScriptedResponse::text(200, "via proxy"));
  auto got = runtime.block_on(fetch(client, get("http://models.example/v1/models")));
  EXPECT_EQ(got.body, "via proxy");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "http://models.example/v1/models");
  EXPECT_EQ(requests[0].header("host").value_or(""), "models.example");
  EXPECT_EQ(requests[0].header("proxy-authorization").value_or(""), "Basic dXNlcjpwdw==");
}

// A peer that takes the connection and never speaks: the TLS handshake and
// a proxy's CONNECT answer end at the handshake time-out even for a client
// without any other time-out. A time-out already spent when the handshake
// starts (a loaded machine, a slow certificate store) ends it too: its
// timer then fires between the handshake's write and its read, when there
// is nothing on the socket to cancel.
TEST(HandshakeTimeout, APeerThatNeverAnswersTheHandshakeIsGivenUp) {
  kelvo_base::Runtime runtime{kelvo_base::RuntimeOptions{.worker_threads = 2}};
  const kelvo_base::testing::SilentPort silent;
  const std::string at = "127.0.0.1:" + std::to_string(silent.port());
  for (const std::chrono::nanoseconds limit : {std::chrono::nanoseconds(100ms), std::chrono::nanoseconds(1)}) {
    SCOPED_TRACE(limit.count());
    auto options = direct();
    options.handshake_timeout = limit;
    try {
      // Bounded here so that a handshake that never ends fails this test, not the run.
      runtime.block_on(kelvo_base::timeout(30s, fetch(HttpClient::create(options), get("https://" + at + "/"))));
      ADD_FAILURE() << "the handshake succeeded";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.kind(), HttpErrorKind::Timeout);
      EXPECT_STREQ(e.what(), "timed out during the TLS handshake with 127.0.0.1");
    } catch (const kelvo_base::TimeoutError&) {
      ADD_FAILURE() << "the handshake never ended";
    }
  }
  ::setenv("HTTPS_PROXY", ("http://" + at).c_str(), 1);
  HttpClientOptions proxied;  // reads the environment
  proxied.handshake_timeout = 100ms;
  auto client = HttpClient::create(proxied);
  ::unsetenv("HTTPS_PROXY");
  try {
    runtime.block_on(fetch(client, get("https://models.example/v1/models")));
    FAIL() << "the proxy's answer was waited for without end";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpErrorKind::Timeout);
    EXPECT_STREQ(e.what(), "timed out connecting through the proxy");
  }
}

class TlsTest : public ::testing::Test {
 protected:
  kelvo_base::Runtime runtime{kelvo_base::RuntimeOptions{.worker_threads = 2}};
};

TEST_F(TlsTest, VerifiesTheChainAndTheHostName) {
  auto trusted = kelvo_fake_model_server::make_test_certificates({"localhost"}, {"127.0.0.1"});
  FakeModelServer server(FakeServerOptions{.certificate_pem = trusted.certificate_pem,
                                           .private_key_pem = trusted.private_key_pem});
  auto options = direct();
  options.extra_root_certificates_pem = trusted.ca_pem;
  auto client = HttpClient::create(options);
  server.enqueue(ScriptedResponse::text(200, "secure"));
  EXPECT_EQ(runtime.block_on(fetch(client, get(server.base_url() + "/"))).body, "secure");
  // Kept alive over TLS too.
  server.enqueue(ScriptedResponse::text(200, "again"));
  EXPECT_EQ(runtime.block_on(fetch(client, get(server.base_url() + "/"))).body, "again");
  EXPECT_EQ(server.connections_accepted(), 1u);

  // Without the test CA the chain is unknown.
  try {
    runtime.block_on(fetch(HttpClient::create(direct()), get(server.base_url() + "/")));
    FAIL() << "untrusted certificate accepted";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpErrorKind::Tls);
    EXPECT_NE(std::string(e.what()).find("certificate verify failed"), std::string::npos) << e.what();
  }
}

TEST_F(TlsTest, RefusesACertificateForAnotherHost) {
  auto other = kelvo_fake_model_server::make_test_certificates({"other.example"}, {});
  FakeModelServer server(FakeServerOptions{.certificate_pem = other.certificate_pem,
                                           .private_key_pem = other.private_key_pem});
  auto options = direct();
  options.extra_root_certificates_pem = other.ca_pem;
  try {
    runtime.block_on(fetch(HttpClient::create(options), get(server.base_url() + "/")));
    FAIL() << "wrong host name accepted";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpErrorKind::Tls);
    EXPECT_NE(std::string(e.what()).find("certificate verify failed"), std::string::npos) << e.what();
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(SharedClients, OneClientPerReadTimeoutAndTheCacheEmptiesWhenFull) {
  auto plain = kelvo_http_kit::shared_http_client();
  EXPECT_EQ(plain, kelvo_http_kit::shared_http_client());
  EXPECT_FALSE(plain->options().read_timeout);
  std::vector<std::shared_ptr<HttpClient>> first;
  for (int i = 1; i <= 8; ++i) first.push_back(kelvo_http_kit::shared_http_client_with_read_timeout(std::chrono::seconds(i)));
  EXPECT_EQ(first[0], kelvo_http_kit::shared_http_client_with_read_timeout(1s));
  EXPECT_EQ(first[0]->options().read_timeout, std::chrono::nanoseconds(1s));
  kelvo_http_kit::shared_http_client_with_read_timeout(9s);
  for (int i = 1; i <= 8; ++i) {
    EXPECT_NE(first[i - 1], kelvo_http_kit::shared_http_client_with_read_timeout(std::chrono::seconds(i))) << i;
  }
}

}  // namespace
