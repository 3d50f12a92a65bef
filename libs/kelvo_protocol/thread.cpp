#include "kelvo_protocol/thread.hpp"

#include <utility>

#include "kelvo_protocol/routing.hpp"

namespace kelvo_protocol {
namespace {

bool is_routing_decision(const kelvo_base::Json& item) {
  const kelvo_base::Json* type = item.find("type");
  return type != nullptr && type->is_string() && *type->if_string() == "routingDecision";
}

// Writes the decision of a routing-decision item in the protocol's form over
// the stored form that the item's own writer put there.
void put_protocol_decision(const Item& item, kelvo_base::Json& written) {
  const auto* routing = std::get_if<kelvo_api::thread::RoutingDecision>(&item);
  if (routing == nullptr) return;
  if (kelvo_base::Json* decision = written.find("decision")) {
    *decision = kelvo_base::to_json(to_protocol_routing_decision(routing->decision));
  }
}

// Turns the protocol decision of a routing-decision item back into the stored
// form, so that the item's own reader takes it; other items are left alone.
void decision_from_protocol(kelvo_base::Json& item) {
  if (!item.is_object() || !is_routing_decision(item)) return;
  kelvo_base::Json* decision = item.find("decision");
  if (decision == nullptr) return;  // the item's reader reports the missing key
  *decision = kelvo_base::to_json(
      from_protocol_routing_decision(kelvo_base::from_json<InferenceRoutingDecisionEvent>(*decision)));
}

// The item inside an "itemStarted" or "itemCompleted" event kind.
kelvo_base::Json* event_item(kelvo_base::Json& event) {
  kelvo_base::Json* kind = event.find("event");
  return kind != nullptr ? kind->find("item") : nullptr;
}

}  // namespace

kelvo_base::Json item_to_json(const Item& item) {
  kelvo_base::Json out = kelvo_base::to_json(item);
  put_protocol_decision(item, out);
  return out;
}

Item item_from_json(const kelvo_base::Json& value) {
  if (!is_routing_decision(value)) return kelvo_base::from_json<Item>(value);
  kelvo_base::Json stored = value;
  decision_from_protocol(stored);
  return kelvo_base::from_json<Item>(stored);
}

kelvo_base::Json items_to_json(const std::vector<Item>& items) {
  kelvo_base::Json out = kelvo_base::Json::array();
  for (const Item& item : items) out.push_back(item_to_json(item));
  return out;
}

std::vector<Item> items_from_json(const kelvo_base::Json& value) {
  const kelvo_base::JsonArray* array = value.if_array();
  if (array == nullptr) return kelvo_base::from_json<std::vector<Item>>(value);  // the reader's own error
  std::vector<Item> out;
  out.reserve(array->size());
  for (const kelvo_base::Json& item : *array) out.push_back(item_from_json(item));
  return out;
}

kelvo_base::Json item_event_to_json(const ThreadItemEvent& event) {
  kelvo_base::Json out = kelvo_base::to_json(event);
  const Item* item = std::visit(
      [](const auto& kind) -> const Item* {
        if constexpr (requires { kind.item; }) {
          return &kind.item;
        } else {
          return nullptr;
        }
      },
      event.event);
  kelvo_base::Json* written = event_item(out);
  if (item != nullptr && written != nullptr) put_protocol_decision(*item, *written);
  return out;
}

ThreadItemEvent item_event_from_json(const kelvo_base::Json& value) {
  kelvo_base::Json stored = value;
  if (kelvo_base::Json* item = event_item(stored)) decision_from_protocol(*item);
  return kelvo_base::from_json<ThreadItemEvent>(stored);
}

}  // namespace kelvo_protocol
