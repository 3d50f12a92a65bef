// Closing a WebSocket connection from outside its own tasks (a revoked
// certificate, a rotated token): the close is marked on the connection's
// strand and an empty message tells its writer to send the close frame; a
// peer that does not answer within the grace has its socket shut down.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_base/async/time.hpp"

namespace kelvo_app_server::remote {

// How long a closed peer has to answer the close frame.
inline constexpr auto kCloseGrace = std::chrono::seconds(5);

// `Conn` has `ws`, `closing`, `close_reason`, an optional `marker` sender
// and `shut_down()`.
template <typename Conn>
void close_from_outside(const std::weak_ptr<Conn>& weak, std::uint16_t code, const std::string& reason) {
  namespace websocket = boost::beast::websocket;
  auto conn = weak.lock();
  if (!conn) return;
  boost::asio::post(conn->ws.get_executor(), [conn, code, reason] {
    if (conn->closing) return;
    conn->closing = true;
    conn->close_reason = websocket::close_reason(static_cast<websocket::close_code>(code), reason);
    if (conn->marker) conn->marker->send(std::string());
  });
  kelvo_base::spawn([](std::weak_ptr<Conn> later) -> kelvo_base::Task<void> {
    co_await kelvo_base::sleep(kCloseGrace);
    if (auto conn = later.lock()) boost::asio::post(conn->ws.get_executor(), [conn] { conn->shut_down(); });
  }(conn));
}

}  // namespace kelvo_app_server::remote
