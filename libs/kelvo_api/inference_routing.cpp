/*
 * Reduces a selection mode to a single model, turns a router's option into an auto mode, and
 * builds routing decisions. The three decision factories share one helper, so they differ only in
 * outcome and in whether a selection is present; fields the helper does not set keep their
 * defaults.
 */
#include "kelvo_api/inference_routing.hpp"

#include <type_traits>
#include <utility>

namespace kelvo_api::inference_routing {
namespace {

InferenceRoutingDecision decision(std::string router_id, InferenceRoutingOutcome outcome,
                                  std::optional<ModelSelection> selected, std::string reason) {
  InferenceRoutingDecision out;
  out.router_id = std::move(router_id);
  out.outcome = outcome;
  out.selected = std::move(selected);
  out.reason = std::move(reason);
  return out;
}

}  // namespace

ModelRef concrete_selection(const ModelSelectionMode& mode) {
  return std::visit(
      [](const auto& m) -> ModelRef {
        // The lambda is compiled once per alternative, and the branch must be chosen at compile
        // time because Manual has no baseline and Auto has no provider.
        if constexpr (std::is_same_v<std::decay_t<decltype(m)>, model_selection_mode::Manual>) {
          return ModelRef{model_ref::default_kelvo_backend(), model_ref::normalize_provider_id(m.provider), m.model};
        } else {
          // A routed thread's baseline already names its backend; it is kept
          // exactly as the router stored it.
          return ModelRef{m.baseline.backend, m.baseline.provider, m.baseline.model};
        }
      },
      mode);
}

ModelSelectionMode InferenceRoutingOptionDescriptor::selection_mode() const {
  // Filled by position, so the order must follow Auto's fields. The first three are all strings,
  // so swapping them would still compile.
  return model_selection_mode::Auto{id, router_id, label, baseline, profile, reasoning};
}

InferenceRoutingDecision InferenceRoutingDecision::abstain(std::string router_id, std::string reason) {
  // With no selection, the "selected" key is left out of the JSON.
  return decision(std::move(router_id), InferenceRoutingOutcome::Abstained, std::nullopt, std::move(reason));
}

InferenceRoutingDecision InferenceRoutingDecision::select(std::string router_id, ModelSelection selection,
                                                          std::string reason) {
  return decision(std::move(router_id), InferenceRoutingOutcome::Selected, std::move(selection), std::move(reason));
}

InferenceRoutingDecision InferenceRoutingDecision::escalate(std::string router_id, ModelSelection selection,
                                                            std::string reason) {
  return decision(std::move(router_id), InferenceRoutingOutcome::Escalated, std::move(selection), std::move(reason));
}

}  // namespace kelvo_api::inference_routing
