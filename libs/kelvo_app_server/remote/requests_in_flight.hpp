// The requests of one WebSocket connection that run at once. Each request
// runs as soon as it is read, so that the answer to an approval (or an
// interrupt) a running request waits for is read and handled on the same
// connection, as over standard input; the answers still leave in the order
// their requests came.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kelvo_app_server/remote/outgoing_queue.hpp"
#include "kelvo_base/async/ordered_requests.hpp"

namespace kelvo_app_server::remote {

// Requests of one connection running at once, at most: past it the next
// message waits, as the client's own writes then do.
inline constexpr std::uint64_t kMaxRequestsInFlight = 8;

// Answers go to `queue`; finish() lets it go, so the connection's writer
// ends once its last other sender has.
inline kelvo_base::OrderedRequests requests_in_flight(OutgoingQueue queue) {
  return kelvo_base::OrderedRequests(kMaxRequestsInFlight,
                                     [queue = std::move(queue)](std::optional<std::string> text) mutable {
                                       if (text) queue.push_response(std::move(*text));
                                     });
}

}  // namespace kelvo_app_server::remote
