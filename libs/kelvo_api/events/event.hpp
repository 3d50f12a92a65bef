// KelvoEvent: one runtime event, a variant of the catalogue with its payload
// record.
//
// The catalogue has some two hundred variants, so an event is not a
// std::variant (every file that saw one would pay to compile it): it is the
// variant's EventKind plus its payload behind a small type-erased holder. The
// lookups the bus and the routers need (kind string, source, thread and turn
// ids) and the JSON form work on any event through this header alone; typed
// access to a payload record is in events/payloads.hpp.
//
// JSON form: an object with exactly one member, the variant name holding the
// payload's own JSON, e.g. {"TurnStarted":{"thread_id":"t1",...}}.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kelvo_api/events/kind.hpp"
#include "kelvo_api/events/source.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_api::events {

namespace detail {

// The payload behind an event. One model type per variant
// (detail::PayloadModel<K> in events/payloads.hpp), so the kind alone says
// what the payload is.
class EventPayloadBase {
 public:
  virtual ~EventPayloadBase() = default;
  virtual EventKind kind() const noexcept = 0;
  virtual std::unique_ptr<EventPayloadBase> clone() const = 0;
  // Throws what the payload record's writer throws.
  virtual kelvo_base::Json to_json() const = 0;
  // Appends the compact text of to_json() without building it; throws as it
  // does, `out` then holding a part of the text.
  virtual void append_json(std::string& out) const = 0;
  // `other` has the same kind.
  virtual bool equals(const EventPayloadBase& other) const = 0;
  virtual std::optional<std::string_view> thread_id() const noexcept = 0;
  virtual std::optional<std::string_view> turn_id() const noexcept = 0;

 protected:
  EventPayloadBase() = default;
  EventPayloadBase(const EventPayloadBase&) = default;
  EventPayloadBase& operator=(const EventPayloadBase&) = default;
};

}  // namespace detail

// A value: copies share one payload until one of them is changed through the
// non-const payload(), which then gives that copy a payload of its own (an
// event carrying a long prompt crosses the bus, the store and every
// subscriber without being duplicated). A payload reference taken through the
// non-const payload() is only good until the event is next copied. A
// moved-from event may only be assigned to or destroyed.
class KelvoEvent {
 public:
  // RuntimeStarted with a default payload, as a std::variant starts with its
  // first alternative.
  KelvoEvent();
  // Takes the payload of any variant; the event's kind is the payload's.
  // Build events with make_event (events/payloads.hpp) or from_payload_json.
  explicit KelvoEvent(std::unique_ptr<detail::EventPayloadBase> payload);
  KelvoEvent(const KelvoEvent& other);
  KelvoEvent(KelvoEvent&& other) noexcept;
  KelvoEvent& operator=(const KelvoEvent& other);
  KelvoEvent& operator=(KelvoEvent&& other) noexcept;
  ~KelvoEvent();

  // Reads `payload` with the reader of `kind`'s payload record. Throws
  // kelvo_base::JsonError.
  static KelvoEvent from_payload_json(EventKind kind, const kelvo_base::Json& payload);
  // Variant `kind` holding a default-constructed payload record.
  static KelvoEvent with_default_payload(EventKind kind);

  EventKind variant() const noexcept { return kind_; }
  std::string_view variant_name() const noexcept { return events::variant_name(kind_); }
  // The kind string, e.g. "turn.started"; static text, never empty.
  std::string_view kind() const noexcept { return kind_string(kind_); }
  EventSource source() const noexcept { return event_source(kind_); }
  // The payload fields that scope the event; nothing for a variant that is
  // not scoped, or when the optional field is absent. Valid while the event
  // is alive and unchanged.
  std::optional<std::string_view> thread_id() const noexcept { return payload_->thread_id(); }
  std::optional<std::string_view> turn_id() const noexcept { return payload_->turn_id(); }

  // The payload record's own JSON (the value under the variant name).
  kelvo_base::Json payload_json() const { return payload_->to_json(); }

  const detail::EventPayloadBase& payload() const noexcept { return *payload_; }
  // Unshares the payload first when another copy holds it too.
  detail::EventPayloadBase& payload();

  friend bool operator==(const KelvoEvent& a, const KelvoEvent& b);

 private:
  EventKind kind_;
  std::shared_ptr<detail::EventPayloadBase> payload_;
};

// The kelvo_base JSON codec of KelvoEvent (to_json, from_json,
// from_json_text, to_json_string all go through these).
//
// Reading needs an object whose first member names a variant exactly (else
// "unknown variant `x`, expected one of `RuntimeStarted`, ...,
// `ReviewPublished`"), whose payload its record reads, and which has no
// second member ("invalid value: map, expected map with a single key"). A
// bare variant name is refused ("invalid type: unit variant, expected newtype
// variant"): every variant carries a payload.
kelvo_base::Json json_write(const KelvoEvent& event);
KelvoEvent json_read(kelvo_base::JsonTag<KelvoEvent>, const kelvo_base::Json& json);
std::string json_expecting(kelvo_base::JsonTag<KelvoEvent>);
// Appends the compact text of json_write(event), written straight from the
// payload record (kelvo_base/json_direct.hpp). Throws as json_write does,
// `out` then holding a part of the text.
void json_append_compact(std::string& out, const KelvoEvent& event);

// Reads JSON text given as bytes, exactly as kelvo_base::from_json_text reads
// the same text.
template <class T>
T from_json_bytes(std::span<const std::byte> bytes) {
  return kelvo_base::from_json_text<T>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace kelvo_api::events
