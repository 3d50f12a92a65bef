#include "kelvo_api/events/envelope.hpp"

#include "kelvo_base/json_direct.hpp"

namespace kelvo_api::events {

void append_json(std::string& out, const EventEnvelope& envelope) {
  // Straight from the records, payload included: no tree of the envelope, so
  // a long prompt is held once more as its text, not twice. A failing writer
  // leaves `out` as it was. Most lines are under a kilobyte: room for one
  // spares the buffer its doublings.
  out.reserve(out.size() + 1024);
  kelvo_base::write_json_direct(out, envelope);
}

EventEnvelope read_event_envelope(std::string_view text) { return kelvo_base::from_json_text<EventEnvelope>(text); }

EventEnvelope read_event_envelope(std::span<const std::byte> bytes) { return from_json_bytes<EventEnvelope>(bytes); }

}  // namespace kelvo_api::events
