#include "kelvo_core/event_bus.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include "kelvo_base/time.hpp"
#include "kelvo_base/uuid.hpp"

namespace kelvo_core::event_bus {

EventBus::EventBus(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("event bus capacity must be positive");
  shared_ = std::make_shared<Shared>(capacity);
}

namespace {

// The number is drawn before the clock is read: the sequence, not the
// timestamp, is the order. Built in one step: a default envelope would first
// make a default event, payload and all, only to replace it.
EventEnvelope stamp_bus_envelope(KelvoEvent event, std::uint64_t seq) {
  const auto id_text = [](std::optional<std::string_view> id) {
    return id ? std::optional<std::string>(std::in_place, *id) : std::nullopt;
  };
  std::string event_id = kelvo_base::new_uuid_v4();
  const kelvo_base::DateTime timestamp = kelvo_base::DateTime::now_utc();
  const kelvo_api::events::EventSource source = event.source();
  std::string kind(event.kind());
  std::optional<std::string> thread_id = id_text(event.thread_id());
  std::optional<std::string> turn_id = id_text(event.turn_id());
  return EventEnvelope{
      std::move(event_id), seq, timestamp, source, std::move(kind), std::move(thread_id), std::move(turn_id),
      std::move(event)};
}

}  // namespace

PreparedEvent EventBus::prepare(KelvoEvent event) const {
  const std::uint64_t seq = shared_->sequence.fetch_add(1, std::memory_order_relaxed);
  return PreparedEvent(shared_, stamp_bus_envelope(std::move(event), seq));
}

void EventBus::send_all(std::vector<KelvoEvent> events) const {
  if (events.empty()) return;
  const std::uint64_t first = shared_->sequence.fetch_add(events.size(), std::memory_order_relaxed);
  std::vector<EventEnvelope> envelopes;
  try {
    envelopes.reserve(events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
      envelopes.push_back(stamp_bus_envelope(std::move(events[i]), first + i));
    }
  } catch (...) {
    // Every drawn number is released, or later events would wait for it.
    for (std::size_t i = 0; i < events.size(); ++i) finish(*shared_, first + i, std::nullopt);
    throw;
  }
  finish_run(*shared_, first, std::move(envelopes));
}

EventEnvelope EventBus::emit(KelvoEvent event) const { return prepare(std::move(event)).publish(); }

void EventBus::send(KelvoEvent event) const { prepare(std::move(event)).send(); }

kelvo_api::events::EventReceiver EventBus::subscribe() const {
  return kelvo_api::events::EventReceiver::subscribe(shared_->sender);
}

kelvo_api::events::EventReceiver EventBus::subscribe_lossless() const {
  // Past a few thousand envelopes behind, the rest wait in a file: a reader
  // far behind a long answer holds its backlog on disk, not in memory.
  return kelvo_api::events::EventReceiver::subscribe_lossless(shared_->sender, kelvo_api::events::envelope_spill());
}

void EventBus::finish(Shared& shared, std::uint64_t seq, std::optional<EventEnvelope> envelope) {
  std::lock_guard lock(shared.mutex);
  if (seq == shared.next_seq && shared.pending.empty()) {
    // The common case: nothing is held back, so nothing needs the map.
    ++shared.next_seq;
    if (envelope) shared.sender.send(std::move(*envelope));
    return;
  }
  shared.pending.insert_or_assign(seq, std::move(envelope));
  send_ready_locked(shared);
}

void EventBus::finish_run(Shared& shared, std::uint64_t first, std::vector<EventEnvelope> envelopes) {
  std::lock_guard lock(shared.mutex);
  if (first == shared.next_seq && shared.pending.empty()) {
    shared.next_seq += envelopes.size();
    shared.sender.send_all(std::move(envelopes));
    return;
  }
  for (std::size_t i = 0; i < envelopes.size(); ++i) {
    shared.pending.insert_or_assign(first + i, std::move(envelopes[i]));
  }
  send_ready_locked(shared);
}

void EventBus::send_ready_locked(Shared& shared) {
  std::vector<EventEnvelope> ready;
  for (;;) {
    auto next = shared.pending.find(shared.next_seq);
    if (next == shared.pending.end()) break;
    if (next->second) ready.push_back(std::move(*next->second));
    shared.pending.erase(next);
    ++shared.next_seq;
  }
  // Sent under the lock, so the channel sees ascending numbers whichever
  // thread resolves them.
  if (ready.size() == 1) {
    shared.sender.send(std::move(ready.front()));
  } else if (!ready.empty()) {
    shared.sender.send_all(std::move(ready));
  }
}

PreparedEvent::PreparedEvent(PreparedEvent&& other) noexcept
    : shared_(std::move(other.shared_)), envelope_(std::move(other.envelope_)) {}

PreparedEvent& PreparedEvent::operator=(PreparedEvent&& other) noexcept {
  if (this != &other) {
    release();
    shared_ = std::move(other.shared_);
    envelope_ = std::move(other.envelope_);
  }
  return *this;
}

PreparedEvent::~PreparedEvent() { release(); }

EventEnvelope PreparedEvent::publish() && {
  if (!shared_) throw std::logic_error("prepared event was already published");
  auto shared = std::move(shared_);
  EventEnvelope copy = envelope_;
  const std::uint64_t seq = envelope_.seq;
  EventBus::finish(*shared, seq, std::move(envelope_));
  return copy;
}

void PreparedEvent::send() && {
  if (!shared_) throw std::logic_error("prepared event was already published");
  auto shared = std::move(shared_);
  const std::uint64_t seq = envelope_.seq;
  EventBus::finish(*shared, seq, std::move(envelope_));
}

void PreparedEvent::release() noexcept {
  if (!shared_) return;
  auto shared = std::move(shared_);
  try {
    EventBus::finish(*shared, envelope_.seq, std::nullopt);
  } catch (...) {
    // Only allocation can fail here; the number then stays unresolved and
    // later events wait, which is the lesser harm than terminating.
  }
}

}  // namespace kelvo_core::event_bus
