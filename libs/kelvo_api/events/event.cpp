#include "kelvo_api/events/event.hpp"

#include <stdexcept>
#include <utility>

namespace kelvo_api::events {

// The first event of each kind is where the undefined-behaviour checker's
// type check meets a new payload type, and its slow path tests memory through
// a pipe: in a server whose descriptor table a connection flood has filled,
// that fails and is reported as a wrong type, which ends the process. The
// payload is made by its own type just before (make_event), so the check
// has nothing to find here.
#if defined(__GNUC__)
__attribute__((no_sanitize("vptr")))
#endif
KelvoEvent::KelvoEvent(std::unique_ptr<detail::EventPayloadBase> payload) : payload_(std::move(payload)) {
  if (!payload_) throw std::invalid_argument("KelvoEvent needs a payload");
  kind_ = payload_->kind();
}

KelvoEvent::KelvoEvent(const KelvoEvent& other) = default;

KelvoEvent::KelvoEvent(KelvoEvent&& other) noexcept = default;

KelvoEvent& KelvoEvent::operator=(const KelvoEvent& other) = default;

KelvoEvent& KelvoEvent::operator=(KelvoEvent&& other) noexcept = default;

KelvoEvent::~KelvoEvent() = default;

detail::EventPayloadBase& KelvoEvent::payload() {
  // Only this event holds a payload whose count is one, so no other thread
  // can be copying it meanwhile.
  if (payload_.use_count() > 1) {
    payload_ = payload_->clone();
  } else {
    // The count is read relaxed. Taking a share and dropping it again is an
    // acquiring change of the count, so the reads of a copy released on
    // another thread come before the writes that follow here. (An acquire
    // fence after the read orders them as well, but ThreadSanitizer does not
    // model fences and reported those reads and writes as races.)
    [[maybe_unused]] const std::shared_ptr<detail::EventPayloadBase> share = payload_;
  }
  return *payload_;
}

bool operator==(const KelvoEvent& a, const KelvoEvent& b) {
  return a.kind_ == b.kind_ && (a.payload_ == b.payload_ || a.payload_->equals(*b.payload_));
}

kelvo_base::Json json_write(const KelvoEvent& event) {
  kelvo_base::JsonObject object;
  object.push_back_new(std::string(event.variant_name()), event.payload_json());
  return kelvo_base::Json(std::move(object));
}

void json_append_compact(std::string& out, const KelvoEvent& event) {
  out += '{';
  kelvo_base::write_json_string(out, event.variant_name());
  out += ':';
  event.payload().append_json(out);
  out += '}';
}

KelvoEvent json_read(kelvo_base::JsonTag<KelvoEvent>, const kelvo_base::Json& json) {
  if (const std::string* name = json.if_string()) {
    if (!event_kind_from_variant_name(*name)) kelvo_base::throw_unknown_variant(*name, variant_names());
    kelvo_base::throw_invalid_type_text("unit variant", "newtype variant");
  }
  const kelvo_base::JsonObject* object = json.if_object();
  if (!object) kelvo_base::throw_invalid_type(json, "string or map");
  if (object->empty()) kelvo_base::throw_invalid_value("map", "map with a single key");
  // As a streaming reader would: the first member names the variant and is
  // read in full before anything after it is looked at.
  const auto& [name, payload] = object->member(0);
  std::optional<EventKind> kind = event_kind_from_variant_name(name);
  if (!kind) kelvo_base::throw_unknown_variant(name, variant_names());
  KelvoEvent event = KelvoEvent::from_payload_json(*kind, payload);
  // A second member, or the same variant given twice in the text.
  if (object->size() > 1 || object->duplicate_keys() != nullptr) {
    kelvo_base::throw_invalid_value("map", "map with a single key");
  }
  return event;
}

std::string json_expecting(kelvo_base::JsonTag<KelvoEvent>) { return "enum KelvoEvent"; }

}  // namespace kelvo_api::events
