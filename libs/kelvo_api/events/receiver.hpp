// EventReceiver: one subscriber's end of a broadcast channel of event
// envelopes. It sees every envelope published after it subscribed, in
// publication order, at its own pace; one that falls further behind than the
// channel keeps is told how many it missed instead of slowing the publisher.
//
//   auto rx = EventReceiver::subscribe(bus_sender);
//   for (;;) {
//     auto got = co_await rx.recv();
//     if (got.is_closed()) break;
//     if (got.is_lagged()) { warn(got.to_string()); continue; }  // "channel lagged by 12"
//     handle(std::move(got).value());
//   }
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/events/envelope.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_base/broadcast.hpp"

namespace kelvo_api::events {

// The publishing end of an event channel: the runtime's bus (16384
// envelopes) or an app client's local channel (1024). The channel keeps each
// published envelope once, shared read-only by all receivers; a receiver
// copies it unless it is the last one to read it, which takes it over.
using EventSender = kelvo_base::BroadcastSender<EventEnvelope>;

// An envelope, empty (try_recv only), lagged by n, or closed. to_string()
// gives "channel lagged by N" and "channel closed", the words consumers pass
// on.
using EventRecvResult = kelvo_base::BroadcastResult<EventEnvelope>;

// A lossless receiver's spill of envelopes: each one's compact JSON, read
// back as the same envelope; one that has no JSON text stays in memory.
kelvo_base::LosslessSpill<EventEnvelope> envelope_spill(std::string folder = {}, std::size_t kept_in_memory = 4096);

// Owned by one consumer and used by one task at a time; move-only. A pending
// receive refers to the receiver, which must outlive it. Dropping the
// receiver releases the envelopes it has not read.
class EventReceiver {
 public:
  // A receiver at the channel's current end: it gets only envelopes
  // published after this call.
  static EventReceiver subscribe(const EventSender& sender);
  // As subscribe, a receiver that never lags: the envelopes it has not read
  // are kept for it however far behind it falls (unbounded).
  static EventReceiver subscribe_lossless(const EventSender& sender);
  // The same, past `spill`'s bound keeping them as their JSON lines in a
  // file of its own (envelope_spill()).
  static EventReceiver subscribe_lossless(const EventSender& sender, kelvo_base::LosslessSpill<EventEnvelope> spill);

  EventReceiver(EventReceiver&&) noexcept = default;
  EventReceiver& operator=(EventReceiver&&) noexcept = default;
  EventReceiver(const EventReceiver&) = delete;
  EventReceiver& operator=(const EventReceiver&) = delete;

  // Never waits.
  EventRecvResult try_recv();
  // Waits while nothing new is published and the channel is open; never
  // completes with empty. Cancelling it consumes nothing.
  kelvo_base::Task<EventRecvResult> recv();
  // recv() with the envelope shared with the channel instead of copied, for
  // a consumer that only reads it.
  kelvo_base::Task<kelvo_base::BroadcastResult<std::shared_ptr<const EventEnvelope>>> recv_shared();
  // Up to `limit` results at once, as successive receives would give them:
  // what is ready now (empty when nothing is), or, waiting first, never
  // empty. For a consumer that keeps up with a burst in fewer wakes.
  std::vector<EventRecvResult> try_recv_many(std::size_t limit);
  kelvo_base::Task<std::vector<EventRecvResult>> recv_many(std::size_t limit);
  kelvo_base::Task<std::vector<kelvo_base::BroadcastResult<std::shared_ptr<const EventEnvelope>>>>
  recv_many_shared(std::size_t limit);
  // recv() bounded in time: nothing when the limit passes first, and then the
  // receiver keeps its position (no envelope is consumed or lost).
  kelvo_base::Task<std::optional<EventRecvResult>> recv_for(std::chrono::steady_clock::duration limit);
  kelvo_base::Task<std::optional<EventRecvResult>> recv_until(std::chrono::steady_clock::time_point deadline);

  // The channel position of the next envelope this receiver reads.
  std::uint64_t position() const noexcept { return inner_.position(); }

 private:
  explicit EventReceiver(kelvo_base::BroadcastReceiver<EventEnvelope> inner) : inner_(std::move(inner)) {}

  kelvo_base::BroadcastReceiver<EventEnvelope> inner_;
};

}  // namespace kelvo_api::events
