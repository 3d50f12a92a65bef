// The agent-node transport of the remote client: TCP, TLS with a pinned
// server certificate, then a WebSocket handshake on "/control".
#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "kelvo_app_client/agent_node/frames.hpp"
#include "kelvo_app_client/agent_node/tls_context.hpp"
#include "kelvo_app_client/remote/ws_codec.hpp"
#include "kelvo_app_client/remote_client.hpp"
#include "kelvo_app_client/remote_client_stdio.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_http_kit/endpoints.hpp"

namespace kelvo_app_client::remote_client {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

using WsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Opens the message stream of a transport and, for an agent node, wraps its socket as one.
// open_socket either hands an SSH command to the stdio opener or runs open_node, which goes
// through address parsing, TCP connect, TLS handshake and WebSocket upgrade in that order, each
// layer needing the one below it. The stream is built before the connection exists and is returned
// only once the upgrade succeeded. Its I/O belongs on one strand, since a Beast stream must not be
// used from two threads at once; shut_down therefore posts its work there.
class TlsMessageStream final : public MessageStream, public std::enable_shared_from_this<TlsMessageStream> {
 public:
  // The WebSocket stream takes its context through the member tls_, because the parameter has been
  // moved from by then. This relies on tls_ being declared before ws_.
  TlsMessageStream(kelvo_base::Executor strand, std::shared_ptr<agent_node::tls::ClientTlsConfig> tls)
      : strand_(strand), tls_(std::move(tls)), ws_(strand, tls_->context) {}

  kelvo_base::Executor executor() const override { return strand_; }

  kelvo_base::Task<std::optional<std::string>> read_text() override {
    for (;;) {
      // Read straight into the text handed on: a reply of hundreds of
      // megabytes is not held twice, in a buffer and in its copy.
      std::string text;
      // The buffer appends to the text, so the text is a fresh one on each pass: a skipped binary
      // message leaves nothing in front of the next one.
      auto buffer = asio::dynamic_buffer(text);
      beast::error_code ec;
      co_await ws_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      // Only a completed WebSocket close counts as the end of the stream; a connection that breaks
      // off otherwise is thrown as an error.
      if (ec == websocket::error::closed) co_return std::nullopt;
      if (ec) throw kelvo_base::Error(ec.message());
      if (!ws_.got_text()) continue;
      co_return text;
    }
  }

  kelvo_base::Task<void> write_text(std::string text) override {
    co_await agent_node::frames::send_message(ws_, text);
  }

  void shut_down() override {
    // The posted handler holds a shared pointer, so the stream outlives its caller's last
    // reference until the socket is closed. It ends the TCP connection directly, without a
    // WebSocket or TLS goodbye, and a read still waiting then finishes with an error.
    asio::post(strand_, [self = shared_from_this()] {
      beast::error_code ignored;
      beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(self->ws_).socket().close(ignored);
    });
  }

  WsStream& ws() { return ws_; }
  const std::string& pin() const { return tls_->pinned_fingerprint; }

 private:
  kelvo_base::Executor strand_;
  std::shared_ptr<agent_node::tls::ClientTlsConfig> tls_;
  WsStream ws_;
};

// Refuses control bytes other than tab, so a token holding a line break cannot start another
// header line. The bytes are read as unsigned: 0xC3 is 195 and passes, where a signed char would
// be negative and fall below 0x20.
bool valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

kelvo_base::Task<std::shared_ptr<MessageStream>> open_node(RemoteNodeConnection connection,
                                                           std::shared_ptr<agent_node::tls::ClientTlsConfig> tls) {
  // This is the strand, because open_socket starts this coroutine on it through run_on.
  auto strand = co_await asio::this_coro::executor;
  auto stream = std::make_shared<TlsMessageStream>(strand, std::move(tls));
  auto& ws = stream->ws();
  auto& tcp_layer = beast::get_lowest_layer(ws);

  std::string host = connection.address;
  std::string port;
  // The last colon splits the port off, so "[::1]:7000" gives "[::1]" and "7000"; the brackets are
  // then removed, as the resolver wants the bare "::1".
  if (auto colon = host.rfind(':'); colon != std::string::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  try {
    tcp::resolver::results_type endpoints;
    if (auto literal = kelvo_http_kit::numeric_endpoints(host, port)) {
      endpoints = std::move(*literal);
    } else {
      tcp::resolver resolver(strand);
      auto resolving = resolver.async_resolve(host, port, asio::use_awaitable);
      endpoints = co_await std::move(resolving);
    }
    auto connecting = tcp_layer.async_connect(endpoints, asio::use_awaitable);
    co_await std::move(connecting);
  } catch (const boost::system::system_error& e) {
    throw kelvo_base::Error(e.code().message()).context("connect to agent node " + connection.address);
  }

  // The server name goes out in the first handshake message, so it must be set before the
  // handshake. It is "localhost" whatever address was dialled.
  SSL_set_tlsext_host_name(ws.next_layer().native_handle(), "localhost");
  try {
    auto shaking = ws.next_layer().async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    co_await std::move(shaking);
  } catch (const boost::system::system_error& e) {
    std::string cause = e.code().message();
    // OpenSSL keeps this result for a refusal by the application's own check, so the general
    // handshake message gives way to the one about the pin.
    if (SSL_get_verify_result(ws.next_layer().native_handle()) == X509_V_ERR_APPLICATION_VERIFICATION) {
      cause = std::string(agent_node::tls::kPinMismatch);
    }
    throw kelvo_base::Error(cause).context("TLS handshake with agent node failed (certificate trust)");
  }

  std::string target_host = connection.address;
  if (target_host.empty()) {
    throw kelvo_base::Error("empty address").context("build agent node websocket request");
  }
  std::optional<std::string> authorization;
  if (connection.token) {
    std::string value = "Bearer " + *connection.token;
    if (!valid_header_value(value)) throw kelvo_base::Error("invalid header value").context("bearer header");
    authorization = std::move(value);
  }
  // Beast's own bound is 16 MB, and a long reply's completed item is larger:
  // the read failing over it dropped the whole connection. What the server
  // sends is taken whole (0: no bound), as ws_codec::kUnboundedFromServer says.
  ws.read_message_max(0);
  // The decorator runs while the upgrade request is being built, so it must be installed before
  // the handshake. It owns a copy of the header value.
  ws.set_option(websocket::stream_base::decorator([authorization](websocket::request_type& request) {
    if (authorization) request.set(beast::http::field::authorization, *authorization);
  }));
  try {
    auto upgrading = ws.async_handshake(target_host, "/control", asio::use_awaitable);
    co_await std::move(upgrading);
  } catch (const boost::system::system_error& e) {
    throw kelvo_base::Error(e.code().message()).context("agent node rejected the connection (authorization)");
  }
  co_return stream;
}

}  // namespace

kelvo_base::Task<std::shared_ptr<MessageStream>> open_socket(Transport transport) {
  if (auto* ssh = std::get_if<remote_client_stdio::SshCommand>(&transport)) {
    auto opening = remote_client_stdio::open(std::move(*ssh));
    co_return co_await std::move(opening);
  }
  auto& connection = std::get<RemoteNodeConnection>(transport);
  // The fingerprint and identity are read here, before the connection is moved into open_node
  // below.
  auto tls = agent_node::tls::client_tls_config(connection.fingerprint, connection.identity);
  auto executor = co_await asio::this_coro::executor;
  // The stream's I/O, its driver and its writer all run on this one strand.
  auto strand = *kelvo_base::detail::make_task_strand(executor);
  auto opening = kelvo_base::run_on(strand, open_node(std::move(connection), std::move(tls)));
  co_return co_await std::move(opening);
}

}  // namespace kelvo_app_client::remote_client
