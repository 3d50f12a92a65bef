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
#include <type_traits>
#include <utility>

#include "kelvo_api/events/event.hpp"
#include "kelvo_api/events/id_rule.hpp"
#include "kelvo_api/events/raw_payload.hpp"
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

struct EventCatalogAccess;

// Where the thread and turn ids of a variant live in its payload.
const IdRule& thread_id_rule(EventKind kind) noexcept;
const IdRule& turn_id_rule(EventKind kind) noexcept;

// The holder of a payload record of type P, shared by every variant that
// carries P (until each variant has its own record, all carry
// RawEventPayload, and one holder type serves them all). Only a variant whose
// record is P is ever paired with it: the public constructor checks that at
// compile time, and the reader is the catalogue's alone.
template <class P>
class PayloadModel final : public EventPayloadBase {
 public:
  template <EventKind K>
  PayloadModel(std::integral_constant<EventKind, K>, P payload) : value(std::move(payload)), kind_(K) {
    static_assert(std::is_same_v<EventPayload<K>, P>, "the payload is not the record of this variant");
  }

  EventKind kind() const noexcept override { return kind_; }
  std::unique_ptr<EventPayloadBase> clone() const override {
    return std::unique_ptr<EventPayloadBase>(new PayloadModel(*this));
  }
  kelvo_base::Json to_json() const override { return kelvo_base::to_json(value); }
  bool equals(const EventPayloadBase& other) const override {
    return value == static_cast<const PayloadModel&>(other).value;
  }
  std::optional<std::string_view> thread_id() const noexcept override {
    return id_text(value, thread_id_rule(kind_));
  }
  std::optional<std::string_view> turn_id() const noexcept override { return id_text(value, turn_id_rule(kind_)); }

  P value;

 private:
  friend struct EventCatalogAccess;

  PayloadModel(const PayloadModel&) = default;
  PayloadModel(EventKind kind, P payload) : value(std::move(payload)), kind_(kind) {}

  // Reads the payload of `kind`. Only the catalogue's reader table calls it,
  // with each variant paired with its own record's holder.
  static std::unique_ptr<EventPayloadBase> read(EventKind kind, const kelvo_base::Json& json) {
    if constexpr (std::is_same_v<P, RawEventPayload>) {
      check_raw_payload(json, variant_name(kind), thread_id_rule(kind), turn_id_rule(kind));
    }
    return std::unique_ptr<EventPayloadBase>(new PayloadModel(kind, kelvo_base::from_json<P>(json)));
  }

  EventKind kind_;
};

[[noreturn]] void throw_wrong_variant(EventKind found, EventKind wanted);

}  // namespace detail

template <EventKind K>
KelvoEvent make_event(EventPayload<K> payload) {
  return KelvoEvent(std::make_unique<detail::PayloadModel<EventPayload<K>>>(std::integral_constant<EventKind, K>{},
                                                                             std::move(payload)));
}

// The payload when the event is variant K, else nullptr.
template <EventKind K>
const EventPayload<K>* get_if(const KelvoEvent& event) noexcept {
  if (event.variant() != K) return nullptr;
  return &static_cast<const detail::PayloadModel<EventPayload<K>>&>(event.payload()).value;
}
template <EventKind K>
EventPayload<K>* get_if(KelvoEvent& event) noexcept {
  if (event.variant() != K) return nullptr;
  return &static_cast<detail::PayloadModel<EventPayload<K>>&>(event.payload()).value;
}

// The payload of variant K; std::logic_error naming both variants when the
// event is another one.
template <EventKind K>
const EventPayload<K>& get(const KelvoEvent& event) {
  if (const EventPayload<K>* payload = get_if<K>(event)) return *payload;
  detail::throw_wrong_variant(event.variant(), K);
}

}  // namespace kelvo_api::events
