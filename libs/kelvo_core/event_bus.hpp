// The runtime's event bus: its one broadcast channel of event envelopes.
// Every event is stamped here (a new event id, the next number of one
// sequence, the current UTC time, its source, kind, thread and turn) and
// reaches subscribers strictly in sequence order.
//
//   EventBus bus(kRuntimeEventCapacity);
//   auto rx = bus.subscribe();
//   bus.emit(event);                       // stamp and publish
//   auto prepared = bus.prepare(event);    // stamp and reserve the number
//   store.append(prepared.envelope());     // persist first ...
//   std::move(prepared).publish();         // ... then publish
//
// A prepared event that is dropped unpublished releases its number, so it
// never holds later events back for longer than it lives. Whoever holds one
// holds back every later event of the runtime: publish or drop it promptly.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kelvo_api/events/envelope.hpp"
#include "kelvo_api/events/receiver.hpp"

namespace kelvo_core::event_bus {

using kelvo_api::events::EventEnvelope;
using kelvo_api::events::KelvoEvent;

// The capacity of the runtime's bus, in envelopes.
inline constexpr std::size_t kRuntimeEventCapacity = 16384;

class PreparedEvent;

// Cheap to copy; every copy publishes on the same channel and draws from the
// same sequence. Safe to use from any thread.
class EventBus {
 public:
  // A channel keeping the last `capacity` envelopes (rounded up to a power of
  // two); std::invalid_argument for 0. The first number drawn is 1.
  explicit EventBus(std::size_t capacity);

  // Stamps the event and reserves its sequence number; sends nothing yet.
  PreparedEvent prepare(KelvoEvent event) const;
  // prepare and publish in one step; the returned envelope is identical to
  // the one subscribers receive. Without subscribers it is still stamped and
  // its number counted as published.
  EventEnvelope emit(KelvoEvent event) const;
  // emit without handing a copy back: the envelope moves into the channel.
  void send(KelvoEvent event) const;
  // send for each event, in their order, with consecutive numbers and one
  // wake of the subscribers for all of them.
  void send_all(std::vector<KelvoEvent> events) const;

  // A receiver of the envelopes published from now on.
  kelvo_api::events::EventReceiver subscribe() const;
  // A receiver that never lags (EventReceiver::subscribe_lossless), for a
  // consumer that stores what it derives from every envelope. Its backlog
  // past 4,096 envelopes waits as JSON lines in a temporary file.
  kelvo_api::events::EventReceiver subscribe_lossless() const;
  const kelvo_api::events::EventSender& sender() const noexcept { return shared_->sender; }

 private:
  friend class PreparedEvent;

  struct Shared {
    explicit Shared(std::size_t capacity) : sender(capacity) {}
    kelvo_api::events::EventSender sender;
    std::atomic<std::uint64_t> sequence{1};
    std::mutex mutex;  // guards the two below and orders the sends
    std::uint64_t next_seq = 1;
    // Ready envelopes waiting for a smaller number; an empty entry is a
    // released number.
    std::map<std::uint64_t, std::optional<EventEnvelope>> pending;
  };

  // Resolves one number (with its envelope, or released) and sends every
  // envelope whose predecessors are all resolved.
  static void finish(Shared& shared, std::uint64_t seq, std::optional<EventEnvelope> envelope);
  // finish for the consecutive numbers from `first`, one per envelope.
  static void finish_run(Shared& shared, std::uint64_t first, std::vector<EventEnvelope> envelopes);
  // Under the mutex: sends every pending envelope whose predecessors are all
  // resolved.
  static void send_ready_locked(Shared& shared);

  std::shared_ptr<Shared> shared_;
};

// A stamped envelope whose number is reserved. Move-only.
class PreparedEvent {
 public:
  PreparedEvent(PreparedEvent&& other) noexcept;
  PreparedEvent& operator=(PreparedEvent&& other) noexcept;
  PreparedEvent(const PreparedEvent&) = delete;
  PreparedEvent& operator=(const PreparedEvent&) = delete;
  // Releases the number when the event was not published.
  ~PreparedEvent();

  const EventEnvelope& envelope() const noexcept { return envelope_; }
  // Hands the envelope to the bus, which sends it once every smaller number
  // is resolved; returns a copy of it.
  EventEnvelope publish() &&;
  // publish, the envelope moved to the bus instead of copied back.
  void send() &&;

 private:
  friend class EventBus;
  PreparedEvent(std::shared_ptr<EventBus::Shared> shared, EventEnvelope envelope)
      : shared_(std::move(shared)), envelope_(std::move(envelope)) {}
  void release() noexcept;

  std::shared_ptr<EventBus::Shared> shared_;  // null once published or moved from
  EventEnvelope envelope_;
};

}  // namespace kelvo_core::event_bus
