// The WebSocket message writer of both ends of the agent-node transport and
// of the remote listener. A long text message leaves in frames of at most
// about kFragmentBytes so that no single frame has to be buffered whole by
// the peer; one still to be made leaves in frames as it is made, so that it
// is never held whole here either. Heavy (Beast): include only from
// transport sources.
#pragma once

#include <algorithm>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstddef>
#include <string>

#include "kelvo_base/async/task.hpp"
#include "kelvo_base/outgoing_text.hpp"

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

// Writes one message, made or whole. Made, its pieces are kFragmentBytes or
// a little more (what the maker hands on at once).
template <class WebSocketStream>
kelvo_base::Task<void> send_message(WebSocketStream& ws, kelvo_base::OutgoingText& message) {
  if (!message.is_made()) {
    auto sending = send_message(ws, message.text);
    co_await std::move(sending);
    co_return;
  }
  ws.text(true);
  ws.auto_fragment(false);
  auto writing = kelvo_base::write_made(std::move(message.make), kFragmentBytes,
                                        [&ws](std::string_view piece, bool last) -> kelvo_base::Task<void> {
                                          co_await ws.async_write_some(last, boost::asio::buffer(piece.data(), piece.size()),
                                                                       boost::asio::use_awaitable);
                                        });
  co_await std::move(writing);
}

}  // namespace kelvo_app_client::agent_node::frames
