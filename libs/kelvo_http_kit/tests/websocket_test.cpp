/*
 * Checks the WebSocket client against real sockets on the loopback interface, at two levels. The
 * fake model server plays scripted replies, refusals, TLS and a proxy tunnel, while talk runs one
 * conversation and reports its outcome as a Conversation. FramePeer instead reads raw frames on
 * its own thread, so that send_both can send one message as joined text and again as spans, and
 * the tests can compare payloads and frame boundaries. A peer is created first, then the client
 * runs to its end, and only then are the peer's messages read through wait().
 */
#include <algorithm>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <ostream>
#include <thread>

#include "kelvo_base/async.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "kelvo_http_kit/websocket.hpp"

namespace {

using kelvo_fake_model_server::FakeModelServer;
using kelvo_fake_model_server::FakeServerOptions;
using kelvo_fake_model_server::ScriptedResponse;
using kelvo_http_kit::WebSocketConnectOptions;
namespace asio = boost::asio;

// What talk saw. At most one of close_code, refused_status and error is filled to tell how the
// conversation ended; received keeps the replies that came before that, even when an error
// followed.
struct Conversation {
  std::vector<std::string> received;
  std::optional<std::uint16_t> close_code;
  std::string error;
  std::optional<std::uint16_t> refused_status;
  std::string refused_body;
};

// Sends and receives in lockstep, one reply for each text. The parameters are taken by value
// because the coroutine can be suspended after the caller's expression has ended. Exceptions
// derived from std::exception become fields of the result, so the tests can assert on them.
kelvo_base::Task<Conversation> talk(std::string url, WebSocketConnectOptions options, std::vector<std::string> sends) {
  Conversation out;
  try {
    auto ws = co_await kelvo_http_kit::connect_websocket(std::move(url), std::move(options));
    // The answer to this ping must not show up as a message, since the receives below are matched
    // one to one with the sends.
    co_await ws->ping("hi");
    for (auto& s : sends) {
      co_await ws->send_text(s);
      auto reply = co_await ws->receive();
      // A close in the middle of the exchange ends the loop and keeps the replies so far.
      if (!reply) break;
      out.received.push_back(reply->data);
    }
    // Expects the close after the last reply. If another message comes instead, close_code stays
    // unset, and a test that checks it fails.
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

// Two scripted replies answer the two sends, after which the server closes with 1000, the normal
// closure code. The second half answers the upgrade with a plain HTTP 426, which must surface with
// its status and body.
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
  // The first host is an address already, the second has to be resolved. Each pass makes a new
  // connection and so enqueues its own script.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    ScriptedResponse ws;
    ws.websocket_replies = std::vector<std::string>{"reached"};
    server.enqueue(ws);
    auto out = runtime.block_on(talk("ws://" + host + ":" + port + "/", {}, {"hi"}));
    EXPECT_EQ(out.error, "") << host;
    EXPECT_EQ(out.received, std::vector<std::string>{"reached"}) << host;
  }
  // Relies on nothing listening on port 1 of the loopback interface. The message must name the
  // host and port that were tried.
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
  // The test authority is in no system store, so the chain verifies only when its root is added
  // here.
  trusted.extra_root_certificates_pem = certs.ca_pem;
  auto out = runtime.block_on(talk(url, trusted, {"ping"}));
  ASSERT_EQ(out.error, "");
  EXPECT_EQ(out.received, (std::vector<std::string>{"pong"}));
  // Same server without the extra root. The handshake fails before any upgrade request, so no
  // second script is enqueued.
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
  // The host name is handed to the proxy in CONNECT and need not resolve here. The variables
  // belong to the whole process, so they are unset before the first ASSERT, which would return
  // from the test and leave them set for later ones.
  auto out = runtime.block_on(talk("ws://api.example.test/v1/responses", {}, {"hi"}));
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("NO_PROXY");
  ASSERT_EQ(out.error, "");
  EXPECT_EQ(out.received, std::vector<std::string>{"through"});
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // CONNECT names the port even though the URL leaves it to the default of ws, 80; the Host header
  // of the upgrade below carries the name alone.
  EXPECT_EQ(requests[0].method + " " + requests[0].target, "CONNECT api.example.test:80");
  EXPECT_EQ(requests[0].header("proxy-authorization").value_or(""), "Basic dXNlcjpwdw==");
  EXPECT_EQ(requests[1].target, "/v1/responses");
  EXPECT_EQ(requests[1].header("host").value_or(""), "api.example.test");
  // Both requests on one connection show that the upgrade went through the tunnel and not over a
  // second, direct connection.
  EXPECT_EQ(requests[0].connection, requests[1].connection);
}

// A peer that takes one connection's upgrade and then reads its messages
// frame by frame, unmasked, as they are on the wire.
class FramePeer {
 public:
  // A frame as its header described it, without the payload. Comparison is by every field, so two
  // equal lists mean the same cuts; PrintTo is found by GoogleTest and makes a mismatch readable.
  struct Frame {
    int opcode = 0;
    bool fin = false;
    bool masked = false;
    std::size_t size = 0;
    friend bool operator==(const Frame&, const Frame&) = default;
    friend void PrintTo(const Frame& f, std::ostream* os) {
      *os << "{op " << f.opcode << (f.fin ? " fin" : "") << (f.masked ? " masked " : " ") << f.size << "}";
    }
  };
  struct Message {
    std::vector<Frame> frames;
    std::string payload;
  };

  // Port 0 lets the system pick a free port. The acceptor is bound and listening before the body
  // runs, so a client may connect as soon as the constructor returns. The thread is started in the
  // body, once all members exist. launch::async matters: a deferred task would not run until
  // get(), and the client would wait for an answer in vain.
  explicit FramePeer(std::size_t messages)
      : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    done_ = std::async(std::launch::async, [this, messages] { serve(messages); });
  }
  // The thread uses the members, so it has to end before they are destroyed.
  ~FramePeer() { wait(); }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // The messages read; a client that never came (or stopped) ends the wait.
  const std::vector<Message>& wait() {
    if (done_.valid()) {
      // After 30 seconds the sockets are shut down, which makes a blocked accept or read return
      // with an error so that serve ends and get() can return. Shutting down leaves the
      // descriptors open while serve still uses them.
      if (done_.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        ::shutdown(socket_.native_handle(), SHUT_RDWR);
      }
      done_.get();
    }
    return messages_;
  }

 private:
  // Handles one connection: answers the upgrade, then collects messages until the wanted number is
  // reached or a read fails. Frames count whatever their opcode, so a ping would be taken for a
  // message; send_both therefore sends none.
  void serve(std::size_t messages) {
    boost::system::error_code ec;
    acceptor_.accept(socket_, ec);
    if (ec) return;
    std::string head;
    // May read past the blank line, and such bytes would be lost to read_frame. A client sends no
    // frames before it has the 101 answer, so none are expected here.
    asio::read_until(socket_, asio::dynamic_buffer(head), "\r\n\r\n", ec);
    // The search is case-sensitive and needs the header in just this spelling with one space.
    const std::string name = "Sec-WebSocket-Key: ";
    const auto at = head.find(name);
    if (ec || at == std::string::npos) return;
    const std::string key = head.substr(at + name.size(), head.find("\r\n", at) - at - name.size());
    const std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        accept_key(key) + "\r\n\r\n";
    asio::write(socket_, asio::buffer(answer), ec);
    while (!ec && messages_.size() < messages) {
      Message message;
      Frame frame;
      // A message runs up to the frame with the fin bit; the payloads of its frames are joined in
      // message.payload. If a read fails on the way, the partial message is dropped.
      do {
        frame = read_frame(message.payload, ec);
        if (!ec) message.frames.push_back(frame);
      } while (!ec && !frame.fin);
      if (!ec) messages_.push_back(std::move(message));
    }
  }

  // Reads one frame and appends its unmasked payload. The first byte holds fin in the top bit and
  // the opcode in the low four; the second holds the mask flag and a 7-bit length.
  Frame read_frame(std::string& payload, boost::system::error_code& ec) {
    Frame frame;
    unsigned char head[2];
    asio::read(socket_, asio::buffer(head), ec);
    if (ec) return frame;
    frame.fin = (head[0] & 0x80) != 0;
    frame.opcode = head[0] & 0x0f;
    frame.masked = (head[1] & 0x80) != 0;
    std::uint64_t size = head[1] & 0x7f;
    // Length 126 means that the size follows in 2 bytes, 127 that it follows in 8, highest byte
    // first. A frame of 4096 bytes is sent as 126, 0x10, 0x00, and 0x10 << 8 | 0x00 gives 4096.
    if (size >= 126) {
      unsigned char longer[8];
      const std::size_t n = size == 126 ? 2 : 8;
      asio::read(socket_, asio::buffer(longer, n), ec);
      size = 0;
      for (std::size_t i = 0; i < n; ++i) size = size << 8 | longer[i];
    }
    unsigned char mask[4] = {0, 0, 0, 0};
    if (frame.masked) asio::read(socket_, asio::buffer(mask), ec);
    std::string bytes(size, '\0');
    if (!ec) asio::read(socket_, asio::buffer(bytes), ec);
    // The mask repeats every 4 bytes from the start of each frame. For an unmasked frame it is all
    // zeros and the XOR changes nothing.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(bytes[i] ^ mask[i % 4]);
    frame.size = size;
    payload += bytes;
    return frame;
  }

  // The handshake answer set by the WebSocket protocol: the client's key with the fixed GUID
  // appended, hashed with SHA-1 and base64-encoded. The digest may contain zero bytes, so its
  // length is passed along.
  static std::string accept_key(const std::string& key) {
    const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
    return kelvo_base::base64_encode(std::string_view(reinterpret_cast<const char*>(digest), size));
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::socket socket_{io_};
  std::vector<Message> messages_;
  std::future<void> done_;
};

// A message: its text and the texts spanned into it, each at its place.
struct SpannedCase {
  std::string name;
  std::string text;
  std::vector<std::pair<std::size_t, std::string>> spans;
  std::vector<std::size_t> raw = {};  // the spans sent as they are
};

// Sends the same content twice over one connection, joined first and as spans second, the order in
// which the peer's messages are compared. Returns the error text, or an empty string when both
// were sent.
kelvo_base::Task<std::string> send_both(std::uint16_t port, std::string whole, std::string text,
                                        std::vector<kelvo_http_kit::BodySpan> spans,
                                        std::optional<std::size_t> write_buffer_bytes = std::nullopt) {
  try {
    std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/";
    WebSocketConnectOptions options;
    options.write_buffer_bytes = write_buffer_bytes;
    auto ws = co_await kelvo_http_kit::connect_websocket(std::move(url), std::move(options));
    co_await ws->send_text(std::move(whole));
    co_await ws->send_text(std::move(text), std::move(spans));
  } catch (const std::exception& e) {
    co_return e.what();
  }
  co_return "";
}

TEST(WebSocket, AMessageSentWithSpansIsTheJoinedTextInTheSameFrames) {
  kelvo_base::Runtime runtime(kelvo_base::RuntimeOptions{.worker_threads = 1});
  // Escapes make a span's bytes on the wire more than its text's, and a
  // long span is escaped in several parts.
  std::string awkward;
  // Seven steps add 55 bytes: 7 with a quote, a backslash, control characters and a two-byte
  // letter, then 48 plain ones. As 55 does not divide the part size, the escapes fall at shifting
  // places around the boundaries. The loop stops at 200003 bytes.
  for (int i = 0; awkward.size() < 200'000; ++i) awkward += i % 7 == 0 ? "\"q\\\n\x01\xc3\xa9" : "abcdefgh";
  // The sizes lie on and just past 4096 and 65536. {"a":""} is 8 bytes and offset 6 lies between
  // its last two quotes, so a span of 65536 - 8 letters joins to exactly 65536 bytes, and 65536 -
  // 7 to one more.
  const std::vector<SpannedCase> cases = {
      {"empty", "", {}},
      {"no spans, one frame", std::string(4096, 'a'), {}},
      {"no spans, a frame and a byte", std::string(4097, 'a'), {}},
      {"no spans, a whole part", std::string(65536, 'a'), {}},
      {"no spans, a part and a byte", std::string(65537, 'a'), {}},
      {"a span alone", "", {{0, std::string(70'000, 'x')}}},
      {"a span ending a part", "{\"a\":\"\"}", {{6, std::string(65536 - 8, 'x')}}},
      {"a span ending a frame past a part", "{\"a\":\"\"}", {{6, std::string(65536 + 4096 - 8, 'x')}}},
      {"a span a byte past a part", "{\"a\":\"\"}", {{6, std::string(65536 - 7, 'x')}}},
      {"an empty span", "ab", {{1, ""}}},
      {"spans side by side and at the end", std::string(100, 'p'), {{50, awkward}, {50, "zz"}, {100, awkward}}},
      {"escapes across parts", std::string(130'000, 'p'), {{1, awkward}, {129'999, std::string(5000, '\t')}}},
      {"raw spans beside escaped ones",
       std::string(100, 'p'),
       {{0, std::string(70'000, 'r')}, {50, awkward}, {50, "\"raw\"\n"}, {100, ""}},
       {0, 2, 3}},
  };
  for (const SpannedCase& c : cases) {
    std::vector<kelvo_http_kit::BodySpan> spans;
    for (const auto& [at, text] : c.spans) {
      auto owner = std::make_shared<const std::string>(text);
      // spans.size() is the index of the span about to be added, which is what c.raw lists.
      const bool raw = std::find(c.raw.begin(), c.raw.end(), spans.size()) != c.raw.end();
      spans.push_back(raw ? kelvo_http_kit::raw_span(at, owner, *owner) : kelvo_http_kit::escaped_span(at, owner));
    }
    // The reference for both messages: the client must put these bytes on the wire whether it is
    // given the joined text or the pieces.
    const std::string whole = kelvo_http_kit::joined_body(c.text, spans);
    FramePeer peer(2);
    EXPECT_EQ(runtime.block_on(send_both(peer.port(), whole, c.text, spans)), "") << c.name;
    const auto& messages = peer.wait();
    ASSERT_EQ(messages.size(), 2u) << c.name;
    const auto& joined = messages[0];
    const auto& spanned = messages[1];
    // Compared inside EXPECT_TRUE so that a failure prints the sizes and not hundreds of thousands
    // of bytes.
    EXPECT_TRUE(spanned.payload == whole) << c.name << ": " << spanned.payload.size() << " bytes of " << whole.size();
    EXPECT_TRUE(joined.payload == whole) << c.name;
    EXPECT_EQ(spanned.frames, joined.frames) << c.name;
    for (std::size_t i = 0; i < spanned.frames.size(); ++i) {
      const auto& frame = spanned.frames[i];
      // Opcode 1 opens a text message and 0 continues it. Only the last frame may carry fin, and a
      // client has to mask every frame.
      EXPECT_EQ(frame.opcode, i == 0 ? 1 : 0) << c.name << " frame " << i;
      EXPECT_EQ(frame.fin, i + 1 == spanned.frames.size()) << c.name << " frame " << i;
      EXPECT_TRUE(frame.masked) << c.name << " frame " << i;
    }
  }
}

// A connection's write buffer sets the frames a message is cut into, joined
// or spanned alike.
TEST(WebSocket, AMessageIsCutIntoFramesOfTheWriteBuffersSize) {
  kelvo_base::Runtime runtime(kelvo_base::RuntimeOptions{.worker_threads = 1});
  const std::string text = "{\"a\":\"\"}";
  const std::vector<kelvo_http_kit::BodySpan> spans = {
      kelvo_http_kit::escaped_span(6, std::make_shared<const std::string>(300'000 - text.size(), 'x'))};
  const std::string whole = kelvo_http_kit::joined_body(text, spans);
  ASSERT_EQ(whole.size(), 300'000u);
  FramePeer peer(2);
  EXPECT_EQ(runtime.block_on(send_both(peer.port(), whole, text, spans, 128u << 10)), "");
  const auto& messages = peer.wait();
  ASSERT_EQ(messages.size(), 2u);
  for (const auto& message : messages) {
    EXPECT_TRUE(message.payload == whole);
    std::vector<std::size_t> sizes;
    for (const auto& frame : message.frames) sizes.push_back(frame.size);
    // The buffer of 128 << 10 is 131072 bytes; two full frames take 262144 of the 300000 and leave
    // 37856 for the last.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{131'072, 131'072, 37'856}));
  }
}

}  // namespace
