// The WebSocket message writer of both ends of the agent-node transport. A
// long text message leaves in frames of at most kFragmentBytes so that no
// single frame has to be buffered whole by the peer. Heavy (Beast): include
// only from transport sources.
#pragma once

#include <algorithm>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstddef>
#include <string>

#include "kelvo_base/async/task.hpp"

namespace kelvo_app_client::agent_node::frames {

inline constexpr std::size_t kFragmentBytes = 1'048'576;

// Writes one text message: whole up to kFragmentBytes, else as a text frame
// followed by continuation frames, only the last one final.
template <class WebSocketStream>
kelvo_base::Task<void> send_message(WebSocketStream& ws, const std::string& text) {
  ws.text(true);
  ws.auto_fragment(false);
  if (text.size() <= kFragmentBytes) {
    co_await ws.async_write(boost::asio::buffer(text), boost::asio::use_awaitable);
    co_return;
  }
  std::size_t offset = 0;
  while (offset < text.size()) {
    std::size_t piece = std::min(kFragmentBytes, text.size() - offset);
    bool last = offset + piece == text.size();
    co_await ws.async_write_some(last, boost::asio::buffer(text.data() + offset, piece), boost::asio::use_awaitable);
    offset += piece;
  }
}

}  // namespace kelvo_app_client::agent_node::frames
