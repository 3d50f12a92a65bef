// The WebSocket transport, on Beast. Its streams run on the connecting
// task's strand, so Beast's own timers never race the task.
#include "kelvo_http_kit/websocket.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "kelvo_base/json_string_pieces.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_http_kit/endpoints.hpp"
#include "kelvo_http_kit/proxy.hpp"

namespace kelvo_http_kit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;

// The base is built with kind Connect, so a caller that catches plain HttpError sees a refusal as
// a failed connection; a 403 reads "WebSocket upgrade refused with status 403".
WebSocketRefused::WebSocketRefused(std::uint16_t status, HttpHeaders headers, std::string body)
    : HttpError(HttpErrorKind::Connect, "WebSocket upgrade refused with status " + std::to_string(status)),
      status_(status),
      headers_(std::move(headers)),
      body_(std::move(body)) {}

namespace {

// Being noreturn, it lets callers use a result right after the check: parse_ws_url dereferences
// `parsed` on the strength of it.
[[noreturn]] void fail(HttpErrorKind kind, std::string message) { throw HttpError(kind, std::move(message)); }

// Sockets kept between tasks (a pool of sessions) may outlive their event
// loop. The loop's shutdown destroys the streams of every live socket on that
// loop through this registry, so a socket destroyed later touches nothing
// that is gone; it just reports itself closed.
struct LiveSocketRegistry {
  // Guards the two fields below and also each registered socket's stream pointer, which shutdown
  // resets from outside the socket.
  std::mutex mutex;
  bool shut = false;
  // The key is the socket's address and the callback captures the same pointer, so a registered
  // socket must stay where it was built.
  std::unordered_map<void*, std::function<void()>> sockets;  // socket -> drops its stream
};

// One per execution context, made by the first socket that asks for it. The registry is shared
// rather than owned, so a socket that outlives the context still has a mutex to lock.
class LiveSocketService final : public asio::execution_context::service {
 public:
  using key_type = LiveSocketService;
  static inline asio::execution_context::id id;
  explicit LiveSocketService(asio::execution_context& context)
      : asio::execution_context::service(context), registry(std::make_shared<LiveSocketRegistry>()) {}
  // The callbacks run with the mutex held and it is not recursive, so a callback must not call
  // anything that locks the registry, such as alive().
  void shutdown() override {
    std::lock_guard lock(registry->mutex);
    registry->shut = true;
    for (auto& [socket, drop] : registry->sockets) drop();
    registry->sockets.clear();
  }
  std::shared_ptr<LiveSocketRegistry> registry;
};

// The bytes of a text with spans in their places, in order: the text's
// runs between the spans and each span's escaped parts (a raw span's text
// as it is).
class SpannedText {
 public:
  // Keeps a view and a reference, so text and spans must outlive this object. Spans are expected
  // in ascending order of `at`, since each run is measured from the end of the one before.
  SpannedText(std::string_view text, const std::vector<BodySpan>& spans) : text_(text), spans_(spans) {}
  // The next run (valid until the next call), or empty once all are given.
  std::string_view next() {
    // Text "ab" with a raw span "X" at 1 gives "a", then "X", then "b", then empty. The loop goes
    // round again whenever a step yields nothing, because an empty result means the end to the
    // caller.
    for (;;) {
      if (!raw_.empty()) return std::exchange(raw_, std::string_view());
      if (pieces_) {
        if (std::string_view piece = pieces_->next(); !piece.empty()) return piece;
        // An empty piece marks the end of an escaped span. Only now does span_ move on, while a
        // raw span moves it as soon as its text is queued.
        pieces_.reset();
        ++span_;
      }
      if (span_ == spans_.size()) {
        std::string_view rest = text_.substr(at_);
        at_ = text_.size();
        return rest;
      }
      const BodySpan& span = spans_[span_];
      std::string_view before = text_.substr(at_, span.at - at_);
      at_ = span.at;
      if (span.raw) {
        ++span_;
        raw_ = span.text;
      } else {
        pieces_.emplace(span.text);
      }
      // Empty when a span starts the text or sits at the same place as the one before; returning
      // it would end the message early.
      if (!before.empty()) return before;
    }
  }

 private:
  std::string_view text_;
  const std::vector<BodySpan>& spans_;
  std::size_t span_ = 0;
  std::size_t at_ = 0;
  std::string_view raw_;  // a raw span's text, given next
  std::optional<kelvo_base::JsonStringPieces> pieces_;
};

// A socket over plain TCP or over TLS. It can lose its stream while it still exists, when the
// event loop shuts down, so operations reach the stream through live(). A failure is remembered in
// failed_, which nothing resets.
template <typename Stream>
class BeastWebSocket final : public WebSocket {
 public:
  template <typename Executor, typename... Args>
  explicit BeastWebSocket(Executor executor, Args&&... args)
      : ws_(std::make_unique<websocket::stream<Stream>>(executor, std::forward<Args>(args)...)) {
    // Registered after the socket's own services exist, so it shuts down before them.
    registry_ = asio::use_service<LiveSocketService>(asio::query(executor, asio::execution::context)).registry;
    std::lock_guard lock(registry_->mutex);
    registry_->sockets.emplace(this, [this] {
      // The stream goes first because it refers to the TLS context that keep_alive holds.
      ws_.reset();
      keep_alive.reset();
    });
  }
  // Takes the stream out under the lock and destroys it after the lock is released, yet before the
  // members, so keep_alive still holds the TLS context. After a shutdown the stream is already
  // gone and the registry has no entry left to erase.
  ~BeastWebSocket() override {
    std::unique_ptr<websocket::stream<Stream>> stream;
    {
      std::lock_guard lock(registry_->mutex);
      if (!registry_->shut) {
        registry_->sockets.erase(this);
        stream = std::move(ws_);
      }
    }
  }

  // Unlike live(), does not check that the stream is still there; the connecting functions use it
  // to set the socket up.
  websocket::stream<Stream>& ws() { return *ws_; }
  HttpHeaders& headers_mut() { return headers_; }
  // What the stream refers to and must outlive it (the TLS context).
  std::shared_ptr<void> keep_alive;

  const HttpHeaders& handshake_headers() const override { return headers_; }

  kelvo_base::Task<void> send_text(std::string text) override {
    auto& ws = live();
    error_code ec;
    ws.text(true);
    // `text` is the coroutine's own parameter, so the bytes stay in place until the write
    // completes.
    co_await ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      failed_ = true;
      fail(HttpErrorKind::Io, "WebSocket write failed: " + ec.message());
    }
  }

  kelvo_base::Task<void> send_text(std::string text, std::vector<BodySpan> spans) override {
    if (spans.empty()) {
      co_await send_text(std::move(text));
      co_return;
    }
    // The message type is fixed when its first frame goes out, so this comes before any part is
    // written.
    live().text(true);
    // Beast cuts a message into frames of its write buffer's size. Parts of
    // whole frames, each written as not the message's last, get the same
    // frames as the joined text; only the last part ends the message.
    const std::size_t frame = std::max<std::size_t>(1, live().write_buffer_bytes());
    // Rounds the part size down to whole frames, but to one frame at least. Frames of 4096 give 16
    // of them, 65536 bytes; frames of 10000 give 6, 60000 bytes; a frame of 100000 is a part by
    // itself.
    const std::size_t part_bytes = frame * std::max<std::size_t>(1, kPartBytes / frame);
    std::size_t size = text.size();
    for (const BodySpan& span : spans) size += span.size;
    std::string part;
    // The total only sizes this reservation, so that a short message does not take a full part's
    // memory; what is sent does not depend on it.
    part.reserve(std::min(size, part_bytes));
    SpannedText bytes(text, spans);
    error_code ec;
    for (std::string_view run = bytes.next(); !run.empty() && !ec; run = bytes.next()) {
      while (!run.empty()) {
        // A full part is sent only when more bytes are waiting. A message of exactly part_bytes
        // therefore stays whole for the final write below, and no empty last frame follows it.
        if (part.size() == part_bytes) {
          co_await live().async_write_some(false, asio::buffer(part), asio::redirect_error(asio::use_awaitable, ec));
          if (ec) break;
          part.clear();
        }
        const std::size_t n = std::min(run.size(), part_bytes - part.size());
        part.append(run.substr(0, n));
        run.remove_prefix(n);
      }
    }
    // Sends whatever is left with the end-of-message mark. If text and spans yield no bytes at
    // all, this still sends one empty message.
    if (!ec) co_await live().async_write_some(true, asio::buffer(part), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      failed_ = true;
      fail(HttpErrorKind::Io, "WebSocket write failed: " + ec.message());
    }
  }

  kelvo_base::Task<std::optional<WebSocketMessage>> receive() override {
    auto& ws = live();
    // Holds the whole message. The bound set in handshake() limits its growth, and a message over
    // it surfaces as a read error.
    beast::flat_buffer buffer;
    error_code ec;
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (closed_after_read(ws, ec)) co_return std::nullopt;
    WebSocketMessage message;
    message.kind = ws.got_text() ? WebSocketMessage::Kind::Text : WebSocketMessage::Kind::Binary;
    message.data = beast::buffers_to_string(buffer.data());
    co_return message;
  }

  kelvo_base::Task<std::optional<WebSocketMessage::Kind>> receive_pieces(MessagePiece piece) override {
    auto& ws = live();
    // The reader bounds this message; a socket it read whole is bounded
    // again for `receive` (one that failed is not read again).
    const std::size_t bound = ws.read_message_max();
    // Zero lifts Beast's own limit, which would otherwise fail a long message partway through.
    ws.read_message_max(0);
    // Reused for each read, so the view given to `piece` is valid only during that call.
    std::string buffer(kPieceBytes, '\0');
    std::optional<WebSocketMessage::Kind> kind;
    do {
      error_code ec;
      const std::size_t got =
          co_await ws.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
      if (closed_after_read(ws, ec)) co_return std::nullopt;
      kind = ws.got_text() ? WebSocketMessage::Kind::Text : WebSocketMessage::Kind::Binary;
      // A read may bring no bytes without an error, as for an empty message; `piece` is not called
      // then, and the loop goes by is_message_done().
      if (got > 0 && !piece(*kind, std::string_view(buffer.data(), got))) {
        // The rest of the message is still unread, and a later read would begin in the middle of
        // it, so the socket is given up.
        failed_ = true;
        co_return kind;
      }
    } while (!ws.is_message_done());
    ws.read_message_max(bound);
    co_return kind;
  }

  kelvo_base::Task<void> ping(std::string payload) override {
    auto& ws = live();
    error_code ec;
    // A control frame carries at most 125 bytes of payload, so a longer one is cut: of 200 bytes
    // the first 125 are sent.
    co_await ws.async_ping(websocket::ping_data(payload.substr(0, 125)), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      failed_ = true;
      fail(HttpErrorKind::Io, "WebSocket ping failed: " + ec.message());
    }
  }

  kelvo_base::Task<void> close() override {
    // Closing a socket whose loop is gone does nothing, where the other operations would throw
    // through live().
    if (!alive()) co_return;
    // Set before the wait, so is_open() is already false while the closing handshake runs. An
    // error from that handshake is dropped.
    failed_ = true;
    error_code ec;
    co_await ws_->async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
  }

  std::optional<std::uint16_t> close_code() const override { return close_code_; }

  // The order matters: alive() must hold before ws_ is dereferenced.
  bool is_open() const override { return !failed_ && alive() && ws_->is_open(); }

 private:
  // Locks because shutdown resets ws_ under this same mutex.
  bool alive() const {
    std::lock_guard lock(registry_->mutex);
    return ws_ != nullptr;
  }
  websocket::stream<Stream>& live() {
    if (!alive()) fail(HttpErrorKind::Io, "WebSocket connection is gone (its event loop has shut down)");
    return *ws_;
  }

  // After a read: true when the peer closed (its code kept); any other
  // error throws. Either leaves the socket unusable.
  bool closed_after_read(websocket::stream<Stream>& ws, const error_code& ec) {
    if (ec == websocket::error::closed) {
      failed_ = true;
      // Recorded here alone, so close_code() stays empty until a read meets the peer's close.
      close_code_ = static_cast<std::uint16_t>(ws.reason().code);
      return true;
    }
    if (ec) failed_ = true;
    if (ec == beast::error::timeout) fail(HttpErrorKind::Timeout, "WebSocket read timed out");
    if (ec) fail(HttpErrorKind::Io, "WebSocket read failed: " + ec.message());
    return false;
  }

  static constexpr std::size_t kPieceBytes = 256 * 1024;
  // A target, not a cap: one frame larger than this still makes a whole part.
  static constexpr std::size_t kPartBytes = 64 * 1024;

  // Null once the loop has shut down. Declared after keep_alive, so it is destroyed before it.
  std::unique_ptr<websocket::stream<Stream>> ws_;
  std::shared_ptr<LiveSocketRegistry> registry_;
  HttpHeaders headers_;
  std::optional<std::uint16_t> close_code_;
  bool failed_ = false;
};

struct WsTarget {
  bool tls = false;
  std::string host;
  std::string port;
  std::string host_header;
  std::string target;
  bool host_is_ip = false;
};

WsTarget parse_ws_url(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) fail(HttpErrorKind::InvalidRequest, "invalid URL " + kelvo_base::debug_quote(url));
  WsTarget t;
  std::string scheme = kelvo_base::to_ascii_lower(std::string_view(parsed->scheme()));
  if (scheme == "wss" || scheme == "https") {
    t.tls = true;
  } else if (scheme != "ws" && scheme != "http") {
    fail(HttpErrorKind::InvalidRequest, "unsupported WebSocket URL scheme " + kelvo_base::debug_quote(scheme));
  }
  t.host = std::string(parsed->encoded_host_address().decode());
  if (t.host.size() >= 2 && t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);
  if (t.host.empty()) fail(HttpErrorKind::InvalidRequest, "URL has no host: " + kelvo_base::debug_quote(url));
  auto type = parsed->host_type();
  t.host_is_ip = type == boost::urls::host_type::ipv4 || type == boost::urls::host_type::ipv6;
  t.port = parsed->has_port() ? std::string(parsed->port()) : (t.tls ? "443" : "80");
  t.host_header = std::string(parsed->encoded_host());
  // Only a port written in the URL goes into the Host header; the default 443 or 80 is used for
  // connecting but left out here.
  if (parsed->has_port()) t.host_header += ":" + t.port;
  t.target = std::string(parsed->encoded_path());
  if (t.target.empty()) t.target = "/";
  if (parsed->has_query()) t.target += "?" + std::string(parsed->encoded_query());
  return t;
}

// Opens the TCP connection: to the host, or to the proxy and through a
// CONNECT tunnel to the host.
kelvo_base::Task<void> open_tcp(beast::tcp_stream& lowest, const WsTarget& t, const WebSocketConnectOptions& options) {
  auto strand = co_await asio::this_coro::executor;
  std::optional<ProxyEndpoint> proxy;
  if (options.use_env_proxy) {
    auto port = static_cast<std::uint16_t>(std::stoi(t.port));
    proxy = ProxySettings::from_process_env().proxy_for(t.tls ? "https" : "http", t.host, port);
  }
  // From here host and port name the peer to dial, which may be the proxy; `t` keeps the real
  // destination for the CONNECT request.
  std::string host = proxy ? proxy->host : t.host;
  std::string port = proxy ? std::to_string(proxy->port) : t.port;
  error_code ec;
  tcp::resolver::results_type results;
  if (auto literal = numeric_endpoints(host, port)) {
    results = std::move(*literal);
  } else {
    tcp::resolver resolver(strand);
    results = co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) fail(HttpErrorKind::Connect, "failed to resolve " + host + ": " + ec.message());
  }
  // One deadline for the connect and the whole proxy exchange, since it is not renewed before
  // expires_never() below. It starts after the name lookup.
  if (options.handshake_timeout) lowest.expires_after(*options.handshake_timeout);
  co_await lowest.async_connect(results, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == beast::error::timeout) fail(HttpErrorKind::Timeout, "timed out connecting to " + host + ":" + port);
  if (ec) fail(HttpErrorKind::Connect, "failed to connect to " + host + ":" + port + ": " + ec.message());
  lowest.socket().set_option(tcp::no_delay(true), ec);
  if (proxy) {
    // An IPv6 address needs brackets to set it apart from the port: "::1" with 443 becomes
    // "[::1]:443".
    std::string authority = t.host_is_ip && t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
    authority += ":" + t.port;
    std::string head = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (proxy->credentials) head += "Proxy-Authorization: Basic " + kelvo_base::base64_encode(*proxy->credentials) + "\r\n";
    head += "\r\n";
    co_await asio::async_write(lowest, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) fail(HttpErrorKind::Connect, "proxy CONNECT failed: " + ec.message());
    // The answer's head only: nothing of the tunnel may be read past it.
    std::string answer;
    while (answer.find("\r\n\r\n") == std::string::npos) {
      char c = 0;
      // One byte per read, because bytes taken past the blank line would be lost to the TLS or
      // WebSocket handshake that follows on this stream.
      co_await lowest.async_read_some(asio::buffer(&c, 1), asio::redirect_error(asio::use_awaitable, ec));
      if (ec == beast::error::timeout) fail(HttpErrorKind::Timeout, "timed out connecting through the proxy");
      if (ec) fail(HttpErrorKind::Connect, "proxy CONNECT failed: " + ec.message());
      answer += c;
      if (answer.size() > 16 * 1024) fail(HttpErrorKind::Connect, "invalid proxy response: head too long");
    }
    unsigned status = 0;
    // In "HTTP/1.1 200" the status begins at index 9 and ends at 11, hence the minimum of 12
    // characters.
    if (answer.rfind("HTTP/1.", 0) != 0 || answer.size() < 12 || std::sscanf(answer.c_str() + 9, "%3u", &status) != 1) {
      fail(HttpErrorKind::Connect, "invalid proxy response");
    }
    if (status < 200 || status > 299) fail(HttpErrorKind::Connect, "proxy refused CONNECT with status " + std::to_string(status));
  }
  // The stream's own timer would otherwise still be running when later operations use the
  // connection.
  lowest.expires_never();
}

// Serves both stream types. Limits, timeouts and request headers are set before the upgrade is
// sent, as they have to apply to it or to the first message.
template <typename Socket>
kelvo_base::Task<void> handshake(Socket& socket, const WsTarget& t, const WebSocketConnectOptions& options) {
  auto& ws = socket.ws();
  ws.read_message_max(options.max_message_bytes);
  if (options.write_buffer_bytes) ws.write_buffer_bytes(*options.write_buffer_bytes);
  auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::client);
  if (options.handshake_timeout) {
    timeouts.handshake_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(*options.handshake_timeout);
  }
  ws.set_option(timeouts);
  HttpHeaders extra = options.headers;
  // The stream keeps this function, so it owns a copy of the headers. As set() replaces, a
  // caller's header overrides a field of that name already in the request, and of a repeated name
  // the last value stays.
  ws.set_option(websocket::stream_base::decorator([extra](websocket::request_type& req) {
    for (const auto& h : extra) req.set(h.name, h.value);
  }));
  websocket::response_type response;
  error_code ec;
  co_await ws.async_handshake(response, t.host_header, t.target, asio::redirect_error(asio::use_awaitable, ec));
  HttpHeaders headers;
  // Copied before the outcome is looked at, since a refusal carries the headers as well as a
  // success.
  for (const auto& field : response) headers.add(std::string(field.name_string()), std::string(field.value()));
  if (ec == websocket::error::upgrade_declined || (ec && response.result_int() != 0 && response.result_int() != 101)) {
    throw WebSocketRefused(static_cast<std::uint16_t>(response.result_int()), std::move(headers), response.body());
  }
  if (ec == beast::error::timeout) fail(HttpErrorKind::Timeout, "WebSocket handshake timed out");
  if (ec) fail(HttpErrorKind::Io, "WebSocket handshake failed: " + ec.message());
  socket.headers_mut() = std::move(headers);
}

}  // namespace

kelvo_base::Task<std::unique_ptr<WebSocket>> connect_websocket(std::string url, WebSocketConnectOptions options) {
  // Done before any network work, so a bad URL fails without a connection.
  WsTarget t = parse_ws_url(url);
  auto strand = co_await asio::this_coro::executor;
  error_code ec;
  if (!t.tls) {
    auto socket = std::make_unique<BeastWebSocket<beast::tcp_stream>>(strand);
    co_await open_tcp(beast::get_lowest_layer(socket->ws()), t, options);
    co_await handshake(*socket, t, options);
    co_return socket;
  }
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_verify_mode(ssl::verify_peer);
  ctx->set_default_verify_paths(ec);
  if (!options.extra_root_certificates_pem.empty()) {
    // Added to the default roots, not put in their place.
    ctx->add_certificate_authority(asio::buffer(options.extra_root_certificates_pem), ec);
    if (ec) fail(HttpErrorKind::InvalidRequest, "invalid extra root certificates: " + ec.message());
  }
  auto socket = std::make_unique<BeastWebSocket<beast::ssl_stream<beast::tcp_stream>>>(strand, *ctx);
  // The stream was built on a reference to this context, so the socket shares its ownership.
  socket->keep_alive = ctx;
  auto& lowest = beast::get_lowest_layer(socket->ws());
  co_await open_tcp(lowest, t, options);
  // open_tcp cleared its deadline, so TLS gets a fresh one, and the upgrade later has its own.
  // With a timeout of 10 s the three stages may take up to 30 s together, besides the name lookup.
  if (options.handshake_timeout) lowest.expires_after(*options.handshake_timeout);
  SSL* native = socket->ws().next_layer().native_handle();
  // Must come before the handshake. An address is matched against the certificate's IP entries and
  // sent without SNI, which carries only DNS names; a name is both sent as SNI and checked.
  if (t.host_is_ip) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), t.host.c_str());
  } else {
    SSL_set_tlsext_host_name(native, t.host.c_str());
    SSL_set1_host(native, t.host.c_str());
  }
  co_await socket->ws().next_layer().async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    // A certificate problem gives a clearer reason than the general handshake error, so it is
    // preferred when there is one.
    long verify = SSL_get_verify_result(native);
    std::string why = verify != X509_V_OK ? std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify)
                                          : ec.message();
    fail(HttpErrorKind::Tls, "TLS handshake with " + t.host + " failed: " + why);
  }
  // From here the WebSocket layer applies its own timeouts, and a timer left on the TCP stream
  // would cut across them.
  lowest.expires_never();
  co_await handshake(*socket, t, options);
  co_return socket;
}

}  // namespace kelvo_http_kit
