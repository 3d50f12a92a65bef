// How a thread chooses its model, and the records of a routing decision.
//
// In manual mode the user names a provider and a model; in auto mode the
// thread follows a routing option of an inference router, which decides per
// inference round whether to stay with the option's baseline or move to
// another candidate. The decision is published in
// "inference.routing_decision" and shown to clients, so its JSON form is
// part of the thread's event log.
//
// Keys are camelCase, except those of `ModelSelectionMode` (snake_case).
// The router interface, with the in-memory context it is handed, is in
// inference_routing_router.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kelvo_api/inference_request_settings.hpp"
#include "kelvo_api/model_ref.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_api::inference_routing {

using inference_request::ReasoningConfig;
using model_ref::ModelRef;
using model_ref::ModelSelection;

namespace model_selection_mode {

// The user named the provider and model.
struct Manual {
  std::string provider;
  std::string model;
  std::optional<std::string> reasoning;  // a reasoning effort
  friend bool operator==(const Manual&, const Manual&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Manual>) {
  using kelvo_base::field;
  return kelvo_base::record<Manual>("Manual", field("provider", &Manual::provider), field("model", &Manual::model),
                                    field("reasoning", &Manual::reasoning).skip_if_absent());
}

// The thread follows a router's routing option.
struct Auto {
  std::string option_id;
  std::string router_id;
  std::string label;
  ModelSelection baseline;  // the model the option starts from
  std::optional<std::string> profile;
  std::optional<std::string> reasoning;
  friend bool operator==(const Auto&, const Auto&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Auto>) {
  using kelvo_base::field;
  return kelvo_base::record<Auto>("Auto", field("option_id", &Auto::option_id), field("router_id", &Auto::router_id),
                                  field("label", &Auto::label), field("baseline", &Auto::baseline),
                                  field("profile", &Auto::profile).skip_if_absent(),
                                  field("reasoning", &Auto::reasoning).skip_if_absent());
}

// Tagged by "type": {"type":"manual",...} or {"type":"auto",...}.
using ModelSelectionMode = std::variant<Manual, Auto>;
constexpr auto json_variant(kelvo_base::JsonTag<ModelSelectionMode>) {
  return kelvo_base::internally_tagged<ModelSelectionMode>("ModelSelectionMode", "type", {"manual", "auto"});
}

}  // namespace model_selection_mode

using model_selection_mode::ModelSelectionMode;

// The one model a mode stands for wherever a single model must be named:
// a manual mode on the kelvo backend with its provider normalised (model as
// stored), an auto mode's baseline copied as stored.
ModelRef concrete_selection(const ModelSelectionMode& mode);

// A routing option a router offers to clients.
struct InferenceRoutingOptionDescriptor {
  std::string id;
  std::string label;  // shown to users
  std::string router_id;
  ModelSelection baseline;
  std::optional<std::string> profile;
  std::optional<std::string> objective;
  std::optional<std::string> reasoning;
  bool available = true;
  std::optional<std::string> unavailable_reason;
  kelvo_base::Json metadata;

  // The auto mode that follows this option (objective, availability and
  // metadata are not carried over).
  ModelSelectionMode selection_mode() const;

  friend bool operator==(const InferenceRoutingOptionDescriptor&, const InferenceRoutingOptionDescriptor&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<InferenceRoutingOptionDescriptor>) {
  using kelvo_base::field;
  using O = InferenceRoutingOptionDescriptor;
  return kelvo_base::record<O>("InferenceRoutingOptionDescriptor", field("id", &O::id), field("label", &O::label),
                               field("routerId", &O::router_id), field("baseline", &O::baseline),
                               field("profile", &O::profile).skip_if_absent(),
                               field("objective", &O::objective).skip_if_absent(),
                               field("reasoning", &O::reasoning).skip_if_absent(),
                               field("available", &O::available).with_default(),
                               field("unavailableReason", &O::unavailable_reason).skip_if_absent(),
                               field("metadata", &O::metadata).with_default());
}

// One input signal of a decision, e.g. {"key":"phase","value":"execution"}.
struct InferenceRoutingSignal {
  std::string key;
  std::string value;
  std::optional<std::string> source;
  std::optional<double> weight;
  friend bool operator==(const InferenceRoutingSignal&, const InferenceRoutingSignal&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<InferenceRoutingSignal>) {
  using kelvo_base::field;
  using S = InferenceRoutingSignal;
  return kelvo_base::record<S>("InferenceRoutingSignal", field("key", &S::key), field("value", &S::value),
                               field("source", &S::source).skip_if_absent(),
                               field("weight", &S::weight).skip_if_absent());
}

enum class InferenceRoutingOutcome : std::uint8_t {
  Selected,   // the router chose the model in `selected`
  Escalated,  // the same, as a step up from the baseline
  Fallback,   // no valid choice; the default selection stays
  Abstained,  // the router declined; the default selection stays
};
constexpr auto json_enum(kelvo_base::JsonTag<InferenceRoutingOutcome>) {
  using O = InferenceRoutingOutcome;
  return kelvo_base::enum_names<O>("InferenceRoutingOutcome", {{O::Selected, "selected"},
                                                               {O::Escalated, "escalated"},
                                                               {O::Fallback, "fallback"},
                                                               {O::Abstained, "abstained"}});
}

// What a round would cost on one model, in US dollars.
struct InferenceRoutingCostEstimate {
  ModelSelection selection;
  double prompt_cost_usd = 0;
  double completion_cost_usd = 0;
  double total_cost_usd = 0;
  std::string price_source;  // where the prices came from
  std::string usage_source;  // where the token counts came from
  bool incomplete = false;
  friend bool operator==(const InferenceRoutingCostEstimate&, const InferenceRoutingCostEstimate&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<InferenceRoutingCostEstimate>) {
  using kelvo_base::field;
  using E = InferenceRoutingCostEstimate;
  return kelvo_base::record<E>("InferenceRoutingCostEstimate", field("selection", &E::selection),
                               field("promptCostUsd", &E::prompt_cost_usd),
                               field("completionCostUsd", &E::completion_cost_usd),
                               field("totalCostUsd", &E::total_cost_usd), field("priceSource", &E::price_source),
                               field("usageSource", &E::usage_source), field("incomplete", &E::incomplete).with_default());
}

struct InferenceRoutingCostDelta {
  InferenceRoutingCostEstimate selected_estimate;
  InferenceRoutingCostEstimate baseline_estimate;
  double estimated_savings_usd = 0;
  std::optional<double> classifier_overhead_usd;
  friend bool operator==(const InferenceRoutingCostDelta&, const InferenceRoutingCostDelta&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<InferenceRoutingCostDelta>) {
  using kelvo_base::field;
  using D = InferenceRoutingCostDelta;
  return kelvo_base::record<D>("InferenceRoutingCostDelta", field("selectedEstimate", &D::selected_estimate),
                               field("baselineEstimate", &D::baseline_estimate),
                               field("estimatedSavingsUsd", &D::estimated_savings_usd),
                               field("classifierOverheadUsd", &D::classifier_overhead_usd).skip_if_absent());
}

// A router's decision for one inference round.
struct InferenceRoutingDecision {
  std::string router_id;
  InferenceRoutingOutcome outcome = InferenceRoutingOutcome::Abstained;
  std::optional<ModelSelection> selected;
  std::optional<ReasoningConfig> reasoning;
  std::string reason;  // human-readable
  std::optional<double> confidence;
  std::vector<InferenceRoutingSignal> matched_signals;
  std::optional<ModelSelection> baseline;
  std::optional<InferenceRoutingCostDelta> cost_delta;
  kelvo_base::Json metadata;

  // Decisions with only the router id, outcome, reason and (for select and
  // escalate) the selection set.
  static InferenceRoutingDecision abstain(std::string router_id, std::string reason);
  static InferenceRoutingDecision select(std::string router_id, ModelSelection selection, std::string reason);
  static InferenceRoutingDecision escalate(std::string router_id, ModelSelection selection, std::string reason);

  friend bool operator==(const InferenceRoutingDecision&, const InferenceRoutingDecision&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<InferenceRoutingDecision>) {
  using kelvo_base::field;
  using D = InferenceRoutingDecision;
  return kelvo_base::record<D>(
      "InferenceRoutingDecision", field("routerId", &D::router_id), field("outcome", &D::outcome),
      field("selected", &D::selected).skip_if_absent(), field("reasoning", &D::reasoning).skip_if_absent(),
      field("reason", &D::reason), field("confidence", &D::confidence).skip_if_absent(),
      field("matchedSignals", &D::matched_signals).with_default(), field("baseline", &D::baseline).skip_if_absent(),
      field("costDelta", &D::cost_delta).skip_if_absent(), field("metadata", &D::metadata).with_default());
}

}  // namespace kelvo_api::inference_routing
