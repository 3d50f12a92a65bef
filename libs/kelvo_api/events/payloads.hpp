// Typed access to event payloads: the record each variant carries, making an
// event from its record, and getting the record back.
//
//   auto event = make_event<EventKind::TurnStarted>(payload);
//   if (const auto* started = get_if<EventKind::TurnStarted>(event)) ...
//
// This header includes every payload record's header; include it only where
// payloads are built or inspected. Routing, storing and forwarding events
// needs kelvo_api/events.hpp alone.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "kelvo_api/events/event.hpp"
#include "kelvo_base/json.hpp"

// The headers of the payload records named in events/catalog.def go here.
#include "kelvo_api/automations.hpp"
#include "kelvo_api/backend/queue.hpp"
#include "kelvo_api/backend/ui.hpp"
#include "kelvo_api/code_index.hpp"
#include "kelvo_api/discovery.hpp"
#include "kelvo_api/dynamic_workflows.hpp"
#include "kelvo_api/events/core_events.hpp"
#include "kelvo_api/events/domain_events.hpp"
#include "kelvo_api/events/workspace_events.hpp"
#include "kelvo_api/goals.hpp"
#include "kelvo_api/lifecycle.hpp"
#include "kelvo_api/patch_progress.hpp"
#include "kelvo_api/policy_mode.hpp"
#include "kelvo_api/processes.hpp"
#include "kelvo_api/reliability.hpp"
#include "kelvo_api/retrieval.hpp"
#include "kelvo_api/skills.hpp"
#include "kelvo_api/subagents/swarm.hpp"
#include "kelvo_api/tasks.hpp"

namespace kelvo_api::events {

// The catalogue entry of one variant: the payload record it carries.
template <EventKind K>
struct EventEntry;

#define KELVO_EVENT(variant, payload_type, ...) \
  template <>                                  \
  struct EventEntry<EventKind::variant> {      \
    using Payload = payload_type;              \
  };
#include "kelvo_api/events/catalog.def"
#undef KELVO_EVENT

// The payload record of variant K.
template <EventKind K>
using EventPayload = typename EventEntry<K>::Payload;

namespace detail {

// The holder of variant K's payload record. Its members are compiled once,
// in the catalogue's reader parts (events/catalog_readers.hpp): a unit that
// builds or inspects events sees only their declarations, so it does not
// instantiate the record's JSON code.
template <EventKind K>
class PayloadModel final : public EventPayloadBase {
 public:
  using Payload = EventPayload<K>;

  explicit PayloadModel(Payload payload) : value(std::move(payload)) {}

  EventKind kind() const noexcept override { return K; }
  std::unique_ptr<EventPayloadBase> clone() const override;
  kelvo_base::Json to_json() const override;
  void append_json(std::string& out) const override;
  bool equals(const EventPayloadBase& other) const override;
  std::optional<std::string_view> thread_id() const noexcept override;
  std::optional<std::string_view> turn_id() const noexcept override;

  // Throws kelvo_base::JsonError.
  static std::unique_ptr<EventPayloadBase> read(const kelvo_base::Json& json);
  static std::unique_ptr<EventPayloadBase> make_default();

  Payload value;
};

#define KELVO_EVENT(variant, ...) extern template class PayloadModel<EventKind::variant>;
#include "kelvo_api/events/catalog.def"
#undef KELVO_EVENT

[[noreturn]] void throw_wrong_variant(EventKind found, EventKind wanted);

}  // namespace detail

template <EventKind K>
KelvoEvent make_event(EventPayload<K> payload) {
  return KelvoEvent(std::make_unique<detail::PayloadModel<K>>(std::move(payload)));
}

// The payload when the event is variant K, else nullptr.
template <EventKind K>
const EventPayload<K>* get_if(const KelvoEvent& event) noexcept {
  if (event.variant() != K) return nullptr;
  return &static_cast<const detail::PayloadModel<K>&>(event.payload()).value;
}
// Unshares the event's payload (see KelvoEvent::payload): read through a
// const event.
template <EventKind K>
EventPayload<K>* get_if(KelvoEvent& event) {
  if (event.variant() != K) return nullptr;
  return &static_cast<detail::PayloadModel<K>&>(event.payload()).value;
}

// The payload of variant K; std::logic_error naming both variants when the
// event is another one.
template <EventKind K>
const EventPayload<K>& get(const KelvoEvent& event) {
  if (const EventPayload<K>* payload = get_if<K>(event)) return *payload;
  detail::throw_wrong_variant(event.variant(), K);
}

}  // namespace kelvo_api::events
