/*
 * Sends one command at a time over a WebSocket and reads messages until the reply with the same id
 * arrives. Whatever else comes in meanwhile is dropped, not queued, so calls on one connection
 * must not overlap: each would throw away the other's answer. A closed socket and an error reply
 * both surface as exceptions that name the method.
 */
#include "kelvo_ext_cua/browser_driver/cdp.hpp"

#include <utility>

#include "kelvo_base/error.hpp"
#include "kelvo_http_kit/websocket.hpp"

namespace kelvo_ext_cua::browser_driver {

using kelvo_base::Error;
using kelvo_base::Json;
using kelvo_base::Task;

Task<std::unique_ptr<CdpConnection>> CdpConnection::connect(std::string url) {
  kelvo_http_kit::WebSocketConnectOptions options;
  options.use_env_proxy = false;
  options.handshake_timeout = std::chrono::seconds(10);
  auto connecting = kelvo_http_kit::connect_websocket(std::move(url), std::move(options));
  std::unique_ptr<kelvo_http_kit::WebSocket> socket = co_await std::move(connecting);
  co_return std::make_unique<CdpConnection>(std::move(socket));
}

CdpConnection::CdpConnection(std::unique_ptr<kelvo_http_kit::WebSocket> socket) : socket_(std::move(socket)) {}
CdpConnection::~CdpConnection() = default;

Task<Json> CdpConnection::call(std::string method, Json params, std::optional<std::string> session_id) {
  // Ids rise by one for the life of the connection, so a late reply to an earlier command cannot
  // pass for this one's.
  const std::uint64_t id = next_id_++;
  Json message = Json::object();
  message["id"] = Json(id);
  message["method"] = Json(method);
  message["params"] = std::move(params);
  if (session_id) message["sessionId"] = Json(*session_id);
  auto sending = socket_->send_text(kelvo_base::to_json_string(message));
  co_await std::move(sending);
  for (;;) {
    auto receiving = socket_->receive();
    std::optional<kelvo_http_kit::WebSocketMessage> reply = co_await std::move(receiving);
    if (!reply) throw Error("the browser closed its debugging connection during " + method);
    Json parsed = kelvo_base::parse_json(reply->data);
    const Json* reply_id = parsed.find("id");
    if (reply_id == nullptr || reply_id->as_u64() != id) continue;  // an event or another reply
    if (const Json* error = parsed.find("error"); error != nullptr) {
      const Json* text = error->find("message");
      throw Error(method + " failed: " + (text != nullptr && text->is_string() ? text->get_string() : "browser error"));
    }
    Json* result = parsed.find("result");
    // A reply without a result becomes an empty object, so callers can look up members without a
    // separate check.
    co_return result != nullptr ? std::move(*result) : Json::object();
  }
}

// Swallows Error so that a caller who already holds its answer does not lose it to a failing
// close.
Task<void> CdpConnection::close() {
  try {
    auto closing = socket_->close();
    co_await std::move(closing);
  } catch (const Error&) {
    // the socket already failed: nothing is left to close
  }
}

}  // namespace kelvo_ext_cua::browser_driver
