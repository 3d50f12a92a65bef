// The local router's decision: a tier from the profile's settings and the
// round's task profile, checked against the offered candidates and priced
// against the baseline; or, with "auto_frontier" and no tiers, the best
// offered frontier model for the task's domain. Never fails: every problem
// is an abstaining decision.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "kelvo_api/frontier_models.hpp"
#include "kelvo_api/inference_routing_router.hpp"
#include "kelvo_ext_inference_router/config.hpp"
#include "kelvo_ext_inference_router/signals.hpp"

namespace kelvo_ext_inference_router {

using kelvo_api::inference_request::ReasoningConfig;
using kelvo_api::inference_routing::InferenceRoutingCandidate;
using kelvo_api::inference_routing::InferenceRoutingCostDelta;
using kelvo_api::inference_routing::InferenceRoutingCostEstimate;
using kelvo_api::inference_routing::InferenceRoutingDecision;
using kelvo_api::inference_routing::ModelSelection;

// Takes both arguments by value. LocalInferenceRouter::route passes a copy of its stored config
// and gives up the context, so either can be changed here without touching the settings that later
// rounds start from.
InferenceRoutingDecision route(LocalInferenceRouterConfig config, InferenceRoutingContext context);
// Borrows the config but takes the context by value, so a caller that needs the context afterwards
// has to pass a copy rather than move it in.
InferenceRoutingDecision route_auto_frontier(const LocalInferenceRouterConfig& config, InferenceRoutingContext context);

struct TierChoice {
  std::string tier;
  std::string reason;
  double confidence = 0;
  bool escalated = false;
};
// The candidates array has four fixed places, so a caller with fewer strings fills the rest with
// nullopt. TierChoice holds confidence before escalated while this signature has them the other
// way round; bool and double convert to each other, so swapped arguments still compile.
std::optional<TierChoice> tier_choice(const std::map<std::string, InferenceRouterTierConfig>& tiers,
                                      const std::array<std::optional<std::string>, 4>& candidates, std::string reason,
                                      bool escalated, double confidence);

// Optional, so that a selection without a price stays distinct from one priced at zero.
std::optional<InferenceRouterPriceConfig> price_for(const std::map<std::string, InferenceRouterPriceConfig>& prices,
                                                    const ModelSelection& selection);
// Needs a price in hand: the result of price_for has to be checked before it is passed here.
InferenceRoutingCostEstimate cost_estimate(const ModelSelection& selection, const InferenceRouterPriceConfig& price,
                                           std::uint32_t tokens);
// The estimate comes with its own flag, so zero tokens can be told from no estimate. The selected
// and baseline arguments share a type, so exchanging them compiles too.
std::optional<InferenceRoutingCostDelta> cost_delta(const std::map<std::string, InferenceRouterPriceConfig>& prices,
                                                    const std::optional<ModelSelection>& selected,
                                                    const std::optional<ModelSelection>& baseline, bool has_estimate,
                                                    std::uint32_t estimate);

// --- candidate checks -------------------------------------------------------------

std::pair<ModelSelection, std::optional<ReasoningConfig>> selection_for_tier(const InferenceRouterTierConfig& tier,
                                                                              const ModelSelection& default_selection);
// An engaged result carries the reason text; nullopt means no objection.
std::optional<std::string> candidate_rejection(const InferenceRoutingContext& context,
                                               const InferenceRoutingCandidate& candidate,
                                               const std::optional<ReasoningConfig>& reasoning);
ModelSelection baseline_selection(const LocalInferenceRouterConfig& config, const ModelSelection& default_selection);

// --- frontier selection -------------------------------------------------------------

using kelvo_api::inference_routing::provider_family;
std::string selection_key(const InferenceRoutingCandidate& candidate);

}  // namespace kelvo_ext_inference_router
