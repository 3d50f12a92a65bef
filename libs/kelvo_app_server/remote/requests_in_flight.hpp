// The requests of one WebSocket connection that run at once. Each request
// runs as soon as it is read, so that the answer to an approval (or an
// interrupt) a running request waits for is read and handled on the same
// connection, as over standard input; the answers still leave in the order
// their requests came.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_app_server/remote/outgoing_queue.hpp"
#include "kelvo_app_server/unread_output.hpp"
#include "kelvo_base/async/ordered_requests.hpp"

namespace kelvo_app_server::remote {

// Requests of one connection running at once, at most: past it the next
// message waits, as the client's own writes then do.
inline constexpr std::uint64_t kMaxRequestsInFlight = 8;

// Answers finished behind a request that still runs (one waiting for an
// approval) wait for it in memory; past this much (more than one answer) the
// connection is closed with kTooManyHeldAnswers. Not reading on instead
// would leave unread the approval that request waits for.
inline constexpr std::size_t kMaxHeldAnswerBytes = kMaxUnreadBytes;

// "Policy violation": the client sent on while an early request waited until
// the answers held behind it passed kMaxHeldAnswerBytes.
inline constexpr std::uint16_t kTooManyHeldAnswers = 1008;
inline constexpr std::string_view kTooManyHeldAnswersReason = "too many answers wait behind an earlier request";

// Answers go to `queue`; finish() lets it go, so the connection's writer
// ends once its last other sender has. `overflow` closes the connection.
inline kelvo_base::OrderedRequests requests_in_flight(OutgoingQueue queue, std::function<void()> overflow) {
  return kelvo_base::OrderedRequests(
      kMaxRequestsInFlight,
      [queue = std::move(queue)](std::optional<kelvo_base::OutgoingText> text) mutable {
        if (text) queue.push_response(std::move(*text));
      },
      kMaxHeldAnswerBytes, std::move(overflow));
}

}  // namespace kelvo_app_server::remote
