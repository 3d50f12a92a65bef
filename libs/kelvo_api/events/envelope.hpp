// EventEnvelope: one published runtime event with its identity, its place in
// the publishing order, when it was stamped, who emitted it, and the kind,
// thread and turn that readers filter and route on without decoding the
// payload. It is the stored form of a thread's event log and the wire form
// of events, so its JSON is exact:
//
//   {"event_id":"…","seq":7,"timestamp":"2025-01-02T03:04:05Z","source":"Core",
//    "kind":"turn.started","thread_id":"t1","turn_id":null,"event":{"TurnStarted":{…}}}
//
// Every key is always written, the ids as null when absent. Reading takes the
// keys in any order, ignores unknown ones, refuses a key given twice and names
// a missing required key; it never re-derives kind or ids from the event, so a
// stored envelope reads back exactly as it was stamped. Stamping (ids, sequence
// numbers, times, and the kind, source and ids taken from the event) is the
// event bus's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kelvo_api/events/event.hpp"
#include "kelvo_api/events/source.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_api::events {

// Shared read-only between the bus and its subscribers once stamped; every
// copy is independent.
struct EventEnvelope {
  std::string event_id;
  std::uint64_t seq = 0;
  kelvo_base::DateTime timestamp;
  EventSource source = EventSource::Runtime;
  std::string kind;
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  KelvoEvent event;
  friend bool operator==(const EventEnvelope&, const EventEnvelope&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<EventEnvelope>) {
  using kelvo_base::field;
  using E = EventEnvelope;
  return kelvo_base::record<E>("EventEnvelope",
                               field("event_id", &E::event_id),
                               field("seq", &E::seq),
                               field("timestamp", &E::timestamp),
                               field("source", &E::source),
                               field("kind", &E::kind),
                               field("thread_id", &E::thread_id),
                               field("turn_id", &E::turn_id),
                               field("event", &E::event))
      .objects_only();
}

// Appends the compact JSON text of `envelope` to `out`. Throws
// kelvo_base::JsonError when the timestamp (or a payload field) has no JSON
// text; `out` is then unchanged.
void append_json(std::string& out, const EventEnvelope& envelope);

// Reads an envelope from JSON text or from the same text as bytes. Throws
// kelvo_base::JsonError; no partial envelope.
EventEnvelope read_event_envelope(std::string_view text);
EventEnvelope read_event_envelope(std::span<const std::byte> bytes);

}  // namespace kelvo_api::events
