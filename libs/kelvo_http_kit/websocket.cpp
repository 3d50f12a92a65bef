// The WebSocket transport, on Beast. Its streams run on the connecting
// task's strand, so Beast's own timers never race the task.
#include "kelvo_http_kit/websocket.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "kelvo_base/text.hpp"

namespace kelvo_http_kit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;

WebSocketRefused::WebSocketRefused(std::uint16_t status, HttpHeaders headers, std::string body)
    : HttpError(HttpErrorKind::Connect, "WebSocket upgrade refused with status " + std::to_string(status)),
      status_(status),
      headers_(std::move(headers)),
      body_(std::move(body)) {}

namespace {

[[noreturn]] void fail(HttpErrorKind kind, std::string message) { throw HttpError(kind, std::move(message)); }

template <typename Stream>
class BeastWebSocket final : public WebSocket {
 public:
  template <typename... Args>
  explicit BeastWebSocket(Args&&... args) : ws_(std::forward<Args>(args)...) {}

  websocket::stream<Stream>& ws() { return ws_; }
  HttpHeaders& headers_mut() { return headers_; }
  // What the stream refers to and must outlive it (the TLS context).
  std::shared_ptr<void> keep_alive;

  const HttpHeaders& handshake_headers() const override { return headers_; }

  kelvo_base::Task<void> send_text(std::string text) override {
    error_code ec;
    ws_.text(true);
    co_await ws_.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) fail(HttpErrorKind::Io, "WebSocket write failed: " + ec.message());
  }

  kelvo_base::Task<std::optional<WebSocketMessage>> receive() override {
    beast::flat_buffer buffer;
    error_code ec;
    co_await ws_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == websocket::error::closed) {
      close_code_ = static_cast<std::uint16_t>(ws_.reason().code);
      co_return std::nullopt;
    }
    if (ec == beast::error::timeout) fail(HttpErrorKind::Timeout, "WebSocket read timed out");
    if (ec) fail(HttpErrorKind::Io, "WebSocket read failed: " + ec.message());
    WebSocketMessage message;
    message.kind = ws_.got_text() ? WebSocketMessage::Kind::Text : WebSocketMessage::Kind::Binary;
    message.data = beast::buffers_to_string(buffer.data());
    co_return message;
  }

  kelvo_base::Task<void> ping(std::string payload) override {
    error_code ec;
    co_await ws_.async_ping(websocket::ping_data(payload.substr(0, 125)), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) fail(HttpErrorKind::Io, "WebSocket ping failed: " + ec.message());
  }

  kelvo_base::Task<void> close() override {
    error_code ec;
    co_await ws_.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
  }

  std::optional<std::uint16_t> close_code() const override { return close_code_; }

 private:
  websocket::stream<Stream> ws_;
  HttpHeaders headers_;
  std::optional<std::uint16_t> close_code_;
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
  if (parsed->has_port()) t.host_header += ":" + t.port;
  t.target = std::string(parsed->encoded_path());
  if (t.target.empty()) t.target = "/";
  if (parsed->has_query()) t.target += "?" + std::string(parsed->encoded_query());
  return t;
}

template <typename Socket>
kelvo_base::Task<void> handshake(Socket& socket, const WsTarget& t, const WebSocketConnectOptions& options) {
  auto& ws = socket.ws();
  ws.read_message_max(options.max_message_bytes);
  auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::client);
  if (options.handshake_timeout) {
    timeouts.handshake_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(*options.handshake_timeout);
  }
  ws.set_option(timeouts);
  HttpHeaders extra = options.headers;
  ws.set_option(websocket::stream_base::decorator([extra](websocket::request_type& req) {
    for (const auto& h : extra) req.set(h.name, h.value);
  }));
  websocket::response_type response;
  error_code ec;
  co_await ws.async_handshake(response, t.host_header, t.target, asio::redirect_error(asio::use_awaitable, ec));
  HttpHeaders headers;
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
  WsTarget t = parse_ws_url(url);
  auto strand = co_await asio::this_coro::executor;
  tcp::resolver resolver(strand);
  error_code ec;
  auto results = co_await resolver.async_resolve(t.host, t.port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) fail(HttpErrorKind::Connect, "failed to resolve " + t.host + ": " + ec.message());
  if (!t.tls) {
    auto socket = std::make_unique<BeastWebSocket<beast::tcp_stream>>(strand);
    auto& lowest = beast::get_lowest_layer(socket->ws());
    if (options.handshake_timeout) lowest.expires_after(*options.handshake_timeout);
    co_await lowest.async_connect(results, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) fail(HttpErrorKind::Connect, "failed to connect to " + t.host + ":" + t.port + ": " + ec.message());
    lowest.expires_never();
    lowest.socket().set_option(tcp::no_delay(true), ec);
    co_await handshake(*socket, t, options);
    co_return socket;
  }
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_verify_mode(ssl::verify_peer);
  ctx->set_default_verify_paths(ec);
  if (!options.extra_root_certificates_pem.empty()) {
    ctx->add_certificate_authority(asio::buffer(options.extra_root_certificates_pem), ec);
    if (ec) fail(HttpErrorKind::InvalidRequest, "invalid extra root certificates: " + ec.message());
  }
  auto socket = std::make_unique<BeastWebSocket<beast::ssl_stream<beast::tcp_stream>>>(strand, *ctx);
  socket->keep_alive = ctx;
  auto& lowest = beast::get_lowest_layer(socket->ws());
  if (options.handshake_timeout) lowest.expires_after(*options.handshake_timeout);
  co_await lowest.async_connect(results, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) fail(HttpErrorKind::Connect, "failed to connect to " + t.host + ":" + t.port + ": " + ec.message());
  SSL* native = socket->ws().next_layer().native_handle();
  if (t.host_is_ip) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), t.host.c_str());
  } else {
    SSL_set_tlsext_host_name(native, t.host.c_str());
    SSL_set1_host(native, t.host.c_str());
  }
  co_await socket->ws().next_layer().async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    long verify = SSL_get_verify_result(native);
    std::string why = verify != X509_V_OK ? std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify)
                                          : ec.message();
    fail(HttpErrorKind::Tls, "TLS handshake with " + t.host + " failed: " + why);
  }
  lowest.expires_never();
  co_await handshake(*socket, t, options);
  co_return socket;
}

}  // namespace kelvo_http_kit
