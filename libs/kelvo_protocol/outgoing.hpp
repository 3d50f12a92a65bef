// Answers and notifications as the messages the transports queue: a short
// one as its text, a long one (a thread/read of a huge reply, an item that
// carries one) as the means to make it from the message itself, which the
// writer then sends a piece at a time. The bytes are the codec's either way.
#pragma once

#include "kelvo_base/outgoing_text.hpp"
#include "kelvo_protocol/rpc.hpp"

namespace kelvo_protocol {

// Written straight from the response: a tree made first would copy a huge
// answer once more. A long one keeps the response, and counts about its
// text as held (its id and error too), so that a peer that stops reading, or
// sends on while an early request waits, is still held back by the bounds
// on what waits for it.
kelvo_base::OutgoingText outgoing_response(JsonRpcResponse response);

// What a long notification counts as while it waits: nothing, its long
// values being shared with the transcript and held there anyway (the stdio
// server, whose client is bounded by its answers), or about its text (the
// WebSocket queues, which bound the notifications a client leaves unread by
// their bytes, and the ACP adapter, whose updates hold their own trees).
enum class WaitingCost { Shared, Text };

// A long one keeps the notification.
kelvo_base::OutgoingText outgoing_notification(JsonRpcNotification note, WaitingCost cost = WaitingCost::Shared);

}  // namespace kelvo_protocol
