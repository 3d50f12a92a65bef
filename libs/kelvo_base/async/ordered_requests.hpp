// The requests of one connection running side by side, their answers handed
// on in the order the requests came, whatever order they end in: a request
// that waits for something a later request brings (the user's approval, an
// interrupt) does not hold that request back, and the peer still reads its
// answers in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/semaphore.hpp"
#include "kelvo_base/outgoing_text.hpp"

namespace kelvo_base {

class OrderedRequests {
 public:
  // Gets each request's answer (none: the request gives none, it failed or
  // was stopped) in request order, one call at a time. A long answer may
  // come as the means to make it: it is held as what it holds.
  using Deliver = std::function<void(std::optional<OutgoingText> text)>;

  // Called once, from whichever request's end found the answers held too
  // large; nothing is handed on after it.
  using Overflow = std::function<void()>;

  // At most `limit` requests run at once: past it start() waits, and so
  // does the connection's reader.
  OrderedRequests(std::uint64_t limit, Deliver deliver);
  // The same, with at most `held_limit` bytes of answers held behind a
  // request still running: a request ends (and frees its place) before its
  // answer can go, so a peer that sends on while an early request waits
  // would otherwise make the holder keep every later answer. Past the limit,
  // with more than one answer held, the held answers are let go, `overflow`
  // is called and nothing more is handed on; the caller ends the connection.
  OrderedRequests(std::uint64_t limit, Deliver deliver, std::size_t held_limit, Overflow overflow);

  // An answer known as the request is read (it could not be parsed), handed
  // on in its turn.
  void answer_now(std::optional<OutgoingText> text);
  // Waits for room, then runs `answering` beside the requests before it.
  Task<void> start(Task<std::optional<OutgoingText>> answering);
  // Waits for every request started, then lets `deliver` go (with what it
  // holds: a connection's writer may wait for its last sender).
  Task<void> finish();

 private:
  struct Order;
  static Task<void> answer_in_turn(Task<std::optional<OutgoingText>> answering, std::shared_ptr<Order> order,
                                   std::uint64_t turn, FifoSemaphore running);

  std::shared_ptr<Order> order_;
  FifoSemaphore running_;
  std::vector<JoinHandle<void>> started_;
};

}  // namespace kelvo_base
