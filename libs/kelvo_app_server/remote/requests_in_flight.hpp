// The requests of one WebSocket connection that run at once. Each request
// runs as soon as it is read, so that the answer to an approval (or an
// interrupt) a running request waits for is read and handled on the same
// connection, as over standard input; the answers still leave in the order
// their requests came, whatever order the requests end in.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_app_server/remote/outgoing_queue.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/semaphore.hpp"

namespace kelvo_app_server::remote {

// Requests of one connection running at once, at most: past it the next
// message waits, as the client's own writes then do. Answers held for their
// turn are not yet counted as unread output, so this also bounds what a
// client that never reads can make the server hold.
inline constexpr std::uint64_t kMaxRequestsInFlight = 8;

class AnswerOrder;

class RequestsInFlight {
 public:
  explicit RequestsInFlight(OutgoingQueue queue);

  // An answer known as the request is read (it could not be parsed), sent
  // in its turn; none: the request gives no answer.
  void answer_now(std::optional<std::string> text);
  // Waits for room, then runs `answering` beside the requests before it;
  // the text it ends with (none, or its failure: no answer) is sent in its
  // turn.
  kelvo_base::Task<void> start(kelvo_base::Task<std::optional<std::string>> answering);
  // Every request started is answered (or its answer dropped with the
  // queue) before this returns; then the connection's queue is let go, so
  // its writer ends once its last other sender has.
  kelvo_base::Task<void> finish();

 private:
  std::shared_ptr<AnswerOrder> order_;
  kelvo_base::FifoSemaphore in_flight_;
  std::vector<kelvo_base::JoinHandle<void>> running_;
};

}  // namespace kelvo_app_server::remote
