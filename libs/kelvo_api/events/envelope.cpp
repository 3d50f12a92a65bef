#include "kelvo_api/events/envelope.hpp"

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_base/json_direct.hpp"

namespace kelvo_api::events {

void append_json(std::string& out, const EventEnvelope& envelope) {
  // Built in full before anything is appended, so a failing writer leaves
  // `out` as it was.
  const auto* appended = get_if<EventKind::TranscriptItemAppended>(envelope.event);
  if (appended == nullptr) {
    kelvo_base::Json json = kelvo_base::to_json(envelope);
    kelvo_base::write_json(out, json);
    return;
  }
  // A transcript item (perhaps a long prompt) is written from its record,
  // not through a tree of it. The event is the envelope's last member: the
  // rest is written with a stand-in event whose text is then replaced.
  EventEnvelope head = envelope;
  head.event = KelvoEvent();
  std::string text = kelvo_base::to_json_string(kelvo_base::to_json(head));
  const std::string stand_in = kelvo_base::to_json_string(head.event) + "}";
  if (!text.ends_with(stand_in)) throw kelvo_base::JsonError("event envelope text has no event at its end");
  text.resize(text.size() - stand_in.size());
  text += '{';
  kelvo_base::write_json_string(text, envelope.event.variant_name());
  text += ':';
  kelvo_base::write_json_direct(text, *appended);
  text += "}}";
  out += text;
}

EventEnvelope read_event_envelope(std::string_view text) { return kelvo_base::from_json_text<EventEnvelope>(text); }

EventEnvelope read_event_envelope(std::span<const std::byte> bytes) { return from_json_bytes<EventEnvelope>(bytes); }

}  // namespace kelvo_api::events
