// WebSocket client connections (ws:// and wss://), with the same TLS
// verification as the HTTP client.
//
//   auto ws = co_await kelvo_http_kit::connect_websocket("wss://api.example/v1/responses", options);
//   co_await ws->send_text(R"({"type":"response.create"})");
//   while (auto message = co_await ws->receive()) { ... }   // none once closed
//
// Pings from the peer are answered automatically; `ping` sends one. A server
// that refuses the upgrade throws WebSocketRefused with its status, headers
// and body.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/async/task.hpp"
#include "kelvo_http_kit/http_client.hpp"

namespace kelvo_http_kit {

struct WebSocketMessage {
  enum class Kind { Text, Binary };
  Kind kind = Kind::Text;
  std::string data;
};

struct WebSocketConnectOptions {
  HttpHeaders headers;  // sent with the upgrade request
  std::size_t max_message_bytes = 64u << 20;
  // The size of the frames a message is cut into (and of the buffer masking
  // them); unset: the library's own.
  std::optional<std::size_t> write_buffer_bytes;
  std::optional<std::chrono::nanoseconds> handshake_timeout;
  std::string extra_root_certificates_pem;
  // Through HTTP(S)_PROXY / ALL_PROXY (NO_PROXY honoured) with a CONNECT
  // tunnel, as the HTTP client does; loopback hosts are always direct.
  bool use_env_proxy = true;
};

class WebSocketRefused : public HttpError {
 public:
  WebSocketRefused(std::uint16_t status, HttpHeaders headers, std::string body);
  std::uint16_t status() const noexcept { return status_; }
  const HttpHeaders& headers() const noexcept { return headers_; }
  const std::string& body() const noexcept { return body_; }

 private:
  std::uint16_t status_;
  HttpHeaders headers_;
  std::string body_;
};

class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // The upgrade response's headers.
  virtual const HttpHeaders& handshake_headers() const = 0;
  virtual kelvo_base::Task<void> send_text(std::string text) = 0;
  // One text message: `text` with `spans` in their places (as joined_body
  // joins them), its spans escaped a piece at a time as they are sent, so a
  // huge one is never held whole. The peer gets the frames send_text would
  // send for the joined text.
  virtual kelvo_base::Task<void> send_text(std::string text, std::vector<BodySpan> spans) = 0;
  // The next message, or none once the peer closed. Throws HttpError.
  virtual kelvo_base::Task<std::optional<WebSocketMessage>> receive() = 0;
  // The next message handed to `piece` as it is read (its frames, or parts
  // of a long frame), for a reader that need not hold it whole. No message
  // bound applies: the reader bounds it, and returns false to stop reading,
  // which leaves the socket unusable. Its kind, or none once the peer
  // closed. Throws HttpError.
  using MessagePiece = std::function<bool(WebSocketMessage::Kind, std::string_view)>;
  virtual kelvo_base::Task<std::optional<WebSocketMessage::Kind>> receive_pieces(MessagePiece piece) = 0;
  virtual kelvo_base::Task<void> ping(std::string payload = {}) = 0;
  virtual kelvo_base::Task<void> close() = 0;
  // The close code the peer sent, once it closed.
  virtual std::optional<std::uint16_t> close_code() const = 0;
  // False once the connection closed, failed, or its event loop shut down
  // (then every operation throws HttpError Io). An idle socket kept between
  // tasks is checked with this before it is used again.
  virtual bool is_open() const = 0;
};

// Throws HttpError (InvalidRequest, Connect, Tls, Timeout, Io) or WebSocketRefused.
kelvo_base::Task<std::unique_ptr<WebSocket>> connect_websocket(std::string url, WebSocketConnectOptions options = {});

}  // namespace kelvo_http_kit
