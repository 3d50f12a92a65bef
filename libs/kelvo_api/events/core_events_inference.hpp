// Core event payloads of a turn's inference rounds: the router's choice of
// model, the start of a round and each streamed inference event. The
// routing record is also the thread item "routingDecision" and a row of the
// app server's routing metrics.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kelvo_api/inference_events.hpp"
#include "kelvo_api/inference_request_settings.hpp"
#include "kelvo_api/inference_routing.hpp"
#include "kelvo_api/model_ref.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_api::events::core_events {

// The selection an InferenceStarted read without "model" gets: the built-in
// backend, no provider and no model named.
model_ref::ModelSelection default_model_selection();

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
  return kelvo_base::record<E>("InferenceRoutingDecisionEvent", field("thread_id", &E::thread_id),
                               field("turn_id", &E::turn_id), field("round_index", &E::round_index).with_default(),
                               field("default_selection", &E::default_selection),
                               field("selected_selection", &E::selected_selection), field("decision", &E::decision),
                               field("timestamp", &E::timestamp))
      .objects_only();
}

// A round's request is being streamed from an engine. Events stored before
// the model and reasoning were recorded read with the defaults.
struct InferenceStarted {
  std::string thread_id;
  std::string turn_id;
  std::string engine_id;
  model_ref::ModelSelection model = default_model_selection();
  inference_request::ReasoningConfig reasoning;  // default: not enabled, no level
  std::optional<inference_request::SpeedPolicyDecision> speed_policy;
  std::optional<std::uint64_t> deadline_remaining_seconds;  // left before the turn's deadline
  kelvo_base::DateTime timestamp;
  friend bool operator==(const InferenceStarted&, const InferenceStarted&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<InferenceStarted>) {
  using kelvo_base::field;
  using E = InferenceStarted;
  return kelvo_base::record<E>("InferenceStarted", field("thread_id", &E::thread_id), field("turn_id", &E::turn_id),
                               field("engine_id", &E::engine_id), field("model", &E::model).with_default(),
                               field("reasoning", &E::reasoning).with_default(),
                               field("speed_policy", &E::speed_policy).skip_if_absent(),
                               field("deadline_remaining_seconds", &E::deadline_remaining_seconds).skip_if_absent(),
                               field("timestamp", &E::timestamp))
      .objects_only();
}

// One streamed event of the round, as the engine produced it.
struct InferenceEventReceived {
  std::string thread_id;
  std::string turn_id;
  inference_events::InferenceEvent event;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const InferenceEventReceived&, const InferenceEventReceived&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<InferenceEventReceived>) {
  using kelvo_base::field;
  using E = InferenceEventReceived;
  return kelvo_base::record<E>("InferenceEventReceived", field("thread_id", &E::thread_id),
                               field("turn_id", &E::turn_id), field("event", &E::event),
                               field("timestamp", &E::timestamp))
      .objects_only();
}

}  // namespace kelvo_api::events::core_events
