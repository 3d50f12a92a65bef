// Answers and notifications as the messages the transports queue: a short
// one as its text, a long one (a thread/read of a huge reply, an item that
// carries one) as the means to make it from the message itself, which the
// writer then sends a piece at a time. The bytes are the codec's either way.
#pragma once

#include "kelvo_base/outgoing_text.hpp"
#include "kelvo_protocol/rpc.hpp"

namespace kelvo_protocol {

// Written straight from the response: a tree made first would copy a huge
// answer once more. A long one keeps the response, and counts its result's
// size as held, so that a peer that stops reading still holds back further
// requests.
kelvo_base::OutgoingText outgoing_response(JsonRpcResponse response);

// A long one keeps the notification. `held`: about the bytes only it holds
// (none when its long values are shared with where they came from).
kelvo_base::OutgoingText outgoing_notification(JsonRpcNotification note, std::size_t held = 0);

}  // namespace kelvo_protocol
