// The payload of the "inference.routing_decision" event: which model the
// inference router chose for one round of a turn. The thread item
// "routingDecision" carries it too, so its JSON form is stored with a
// thread's item events. Keys are snake_case; "timestamp" comes last.
#pragma once

#include <cstdint>
#include <string>

#include "kelvo_api/inference_routing.hpp"
#include "kelvo_api/model_ref.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_api::events::core_events {

struct InferenceRoutingDecisionEvent {
  std::string thread_id;
  std::string turn_id;
  std::uint32_t round_index = 0;  // the inference round within the turn
  model_ref::ModelSelection default_selection;   // what the turn would use without routing
  model_ref::ModelSelection selected_selection;  // what the router chose
  inference_routing::InferenceRoutingDecision decision;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const InferenceRoutingDecisionEvent&, const InferenceRoutingDecisionEvent&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<InferenceRoutingDecisionEvent>) {
  using kelvo_base::field;
  using E = InferenceRoutingDecisionEvent;
  return kelvo_base::record<E>("InferenceRoutingDecisionEvent",
                               field("thread_id", &E::thread_id),
                               field("turn_id", &E::turn_id),
                               field("round_index", &E::round_index).with_default(),
                               field("default_selection", &E::default_selection),
                               field("selected_selection", &E::selected_selection),
                               field("decision", &E::decision),
                               field("timestamp", &E::timestamp));
}

}  // namespace kelvo_api::events::core_events
