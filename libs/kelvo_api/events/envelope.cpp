#include "kelvo_api/events/envelope.hpp"

namespace kelvo_api::events {

void append_json(std::string& out, const EventEnvelope& envelope) {
  // Built in full before anything is appended, so a failing writer leaves
  // `out` as it was.
  kelvo_base::Json json = kelvo_base::to_json(envelope);
  kelvo_base::write_json(out, json);
}

EventEnvelope read_event_envelope(std::string_view text) { return kelvo_base::from_json_text<EventEnvelope>(text); }

EventEnvelope read_event_envelope(std::span<const std::byte> bytes) { return from_json_bytes<EventEnvelope>(bytes); }

}  // namespace kelvo_api::events
