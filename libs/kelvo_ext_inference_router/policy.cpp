/*
 * Chooses a model for a task, or abstains with a reason. route picks a profile, sorts the task
 * into recovery, high risk, routine or standard, derives a tier name, resolves it to a provider
 * and model, and accepts that only if a matching candidate passes the checks. With auto_frontier
 * on and no tiers, it instead ranks the compatible candidates by task domain and by signals about
 * what to avoid. Decisions that select a model also carry a baseline for comparison.
 */
#include "kelvo_ext_inference_router/policy.hpp"

#include <algorithm>
#include <set>
#include <tuple>

#include "kelvo_base/text.hpp"

namespace kelvo_ext_inference_router {

using kelvo_base::Json;
using kelvo_api::inference_routing::InferenceRoutingOutcome;

namespace {

using Profile = std::pair<std::optional<std::string>, const InferenceRouterProfileConfig*>;

// Blank text counts as unset, so an empty setting falls through to the next choice instead of
// naming a tier "".
bool present(const std::optional<std::string>& text) { return text && !kelvo_base::trim(*text).empty(); }

// The profile's objective overrides the policy-wide one; the pointer is null when no profile is
// active.
std::optional<std::string> profile_objective(const LocalInferenceRouterConfig& config, const Profile& profile) {
  if (profile.second && profile.second->objective) return profile.second->objective;
  return config.policy.objective;
}

// Absent texts are written as null, so the keys stay the same for selections and abstentions
// alike; tier is null when the router abstained.
Json route_metadata(const LocalInferenceRouterConfig& config, const Profile& profile, const TaskProfile& task,
                    const std::optional<std::string>& tier) {
  auto text_or_null = [](const std::optional<std::string>& t) { return t ? Json(*t) : Json(nullptr); };
  Json risks = Json::array();
  for (const auto& r : task.risks) risks.push_back(r);
  Json intents = Json::array();
  for (const auto& i : task.intents) intents.push_back(i);
  const auto& comparison = config.policy.classifier_comparison;
  return Json{{"tier", text_or_null(tier)},
              {"profile", text_or_null(profile.first)},
              {"objective", text_or_null(profile_objective(config, profile))},
              {"routine", task.routine},
              {"highRisk", task.high_risk},
              {"recovery", task.recovery},
              {"risks", std::move(risks)},
              {"intents", std::move(intents)},
              {"classifierComparison",
               Json{{"enabled", comparison.enabled}, {"label", text_or_null(comparison.label)}, {"reserved", true}}}};
}

// Abstains after the task has been profiled, keeping its signals and metadata so a reader can see
// why no model was chosen.
InferenceRoutingDecision abstain_with_profile(const LocalInferenceRouterConfig& config, const Profile& profile,
                                              const TaskProfile& task, std::string reason) {
  auto decision = InferenceRoutingDecision::abstain("local", std::move(reason));
  decision.confidence = 0.5;
  decision.matched_signals = task.signals;
  decision.metadata = route_metadata(config, profile, task, std::nullopt);
  return decision;
}

// The profile's own settings come first, then well-known names present in tiers. The two orders
// differ: a profile's default_tier precedes its standard_tier, while among the names "standard"
// precedes "default". A name from the profile is not checked against tiers here; route does that.
std::optional<TierChoice> routine_choice(const std::map<std::string, InferenceRouterTierConfig>& tiers,
                                         const InferenceRouterProfileConfig* profile) {
  std::optional<std::string> tier;
  if (profile) {
    for (const auto* setting : {&profile->simple_tier, &profile->default_tier, &profile->standard_tier}) {
      if (present(*setting)) {
        tier = *setting;
        break;
      }
    }
  }
  if (!tier) {
    for (auto name : {"simple", "standard", "default", "strong"}) {
      if (tiers.contains(name)) {
        tier = name;
        break;
      }
    }
  }
  // Reached with no usable profile setting and none of the four known names in tiers; a tier with
  // a custom name is not guessed.
  if (!tier) return std::nullopt;
  return TierChoice{*tier, "routine local-profiler signal", 0.76, false};
}

// A substring test on lower-cased text, so "Best Quality" and "high-accuracy" both match. A match
// keeps routine tasks away from the simple tier preference and sends them through the standard
// branch.
bool quality_objective(const std::optional<std::string>& objective) {
  if (!objective) return false;
  std::string lower = kelvo_base::to_ascii_lower(*objective);
  for (auto word : {"quality", "accuracy", "safety"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// Takes the first candidate that is not blank, and otherwise falls back to known names in tiers.
// With candidates {unset, "big", unset, "mid"} the result is "big", even if tiers has no such key;
// the caller must look it up. An empty result means that neither source gave a name.
std::optional<TierChoice> tier_choice(const std::map<std::string, InferenceRouterTierConfig>& tiers,
                                      const std::array<std::optional<std::string>, 4>& candidates, std::string reason,
                                      bool escalated, double confidence) {
  std::optional<std::string> tier;
  for (const auto& c : candidates) {
    if (present(c)) {
      tier = *c;
      break;
    }
  }
  if (!tier && !tiers.empty()) {
    for (auto name : {"simple", "standard", "default"}) {
      if (tiers.contains(name)) {
        tier = name;
        break;
      }
    }
    // Tried last, so "strong" is the fallback just when none of the three names above exists.
    if (!tier && tiers.contains("strong")) tier = "strong";
  }
  if (!tier) return std::nullopt;
  return TierChoice{*tier, std::move(reason), confidence, escalated};
}

// The full "provider/model" key wins over the bare model id, so one provider's price can differ
// from the general price of the same model. Keys are compared exactly, including case.
std::optional<InferenceRouterPriceConfig> price_for(const std::map<std::string, InferenceRouterPriceConfig>& prices,
                                                    const ModelSelection& selection) {
  if (prices.empty()) return std::nullopt;
  if (auto it = prices.find(selection.provider + "/" + selection.model); it != prices.end()) return it->second;
  if (auto it = prices.find(selection.model); it != prices.end()) return it->second;
  return std::nullopt;
}

// Prices the input tokens alone: 200,000 tokens at 2.5 dollars per million give 0.5 dollars. The
// completion part is 0 because its length is not known before the call, which is why the estimate
// is marked incomplete.
InferenceRoutingCostEstimate cost_estimate(const ModelSelection& selection, const InferenceRouterPriceConfig& price,
                                           std::uint32_t tokens) {
  InferenceRoutingCostEstimate estimate;
  estimate.selection = selection;
  estimate.prompt_cost_usd = price.input_per_million.value_or(0.0) * (static_cast<double>(tokens) / 1'000'000.0);
  estimate.completion_cost_usd = 0;
  estimate.total_cost_usd = estimate.prompt_cost_usd;
  estimate.price_source = "inference_router.extension.prices";
  estimate.usage_source = "estimated_input_tokens";
  estimate.incomplete = true;
  return estimate;
}

// Needs both selections, both prices and a token estimate; if one is missing there is no delta at
// all, not a delta of zero. has_estimate is separate because the number alone cannot tell "0
// tokens" from "unknown".
std::optional<InferenceRoutingCostDelta> cost_delta(const std::map<std::string, InferenceRouterPriceConfig>& prices,
                                                    const std::optional<ModelSelection>& selected,
                                                    const std::optional<ModelSelection>& baseline, bool has_estimate,
                                                    std::uint32_t estimate) {
  if (!selected || !baseline || !has_estimate) return std::nullopt;
  auto selected_price = price_for(prices, *selected);
  auto baseline_price = price_for(prices, *baseline);
  if (!selected_price || !baseline_price) return std::nullopt;
  InferenceRoutingCostDelta delta;
  delta.selected_estimate = cost_estimate(*selected, *selected_price, estimate);
  delta.baseline_estimate = cost_estimate(*baseline, *baseline_price, estimate);
  // Positive when the selected model is cheaper. For 100,000 tokens at 0.5 against a baseline at
  // 3.0 dollars per million: 0.3 - 0.05 = 0.25. A dearer selection gives a negative value.
  delta.estimated_savings_usd = delta.baseline_estimate.total_cost_usd - delta.selected_estimate.total_cost_usd;
  return delta;
}

// Takes config by value and keeps pointers and references into it, so it must not be moved or
// changed before the function returns. The steps depend on one another: profile, task, tier name,
// tier entry, candidate, checks.
InferenceRoutingDecision route(LocalInferenceRouterConfig config, InferenceRoutingContext context) {
  if (!config.enabled) return InferenceRoutingDecision::abstain("local", "local inference router config is disabled");
  const auto& policy = config.policy;
  // Comes before the profile lookup, so in this mode an unknown profile name does not cause an
  // abstention.
  if (policy.tiers.empty() && policy.auto_frontier) return route_auto_frontier(config, std::move(context));

  Profile profile{std::nullopt, nullptr};
  if (present(config.profile)) {
    std::string name(kelvo_base::trim(*config.profile));
    auto it = policy.profiles.find(name);
    if (it == policy.profiles.end()) {
      // The task has not been profiled yet, so this abstention has no signals or metadata to
      // report.
      InferenceRoutingDecision decision;
      decision.router_id = "local";
      decision.outcome = InferenceRoutingOutcome::Abstained;
      decision.reason = "inference router profile " + name + " is not configured";
      return decision;
    }
    profile = {name, &it->second};
  } else if (policy.profiles.size() == 1) {
    // A lone profile needs no name. With several and none named, profile stays empty and the
    // choice rests on the names in tiers.
    profile = {policy.profiles.begin()->first, &policy.profiles.begin()->second};
  }
  const InferenceRouterProfileConfig* settings = profile.second;
  TaskProfile task = profile_context(context, settings ? settings->classifier_prompt : std::nullopt);

  // The first risk in task.risks with an entry decides, not the strongest tier among the matches:
  // for risks {a, b} with floors for both, the floor of a is used.
  std::optional<std::string> risk_floor;
  if (settings) {
    for (const auto& risk : task.risks) {
      if (auto it = settings->risk_floors.find(risk); it != settings->risk_floors.end()) {
        risk_floor = it->second;
        break;
      }
    }
  }
  // Reads a profile member through a member pointer and yields nothing without an active profile,
  // so the branches below need no null checks.
  auto setting = [&](std::optional<std::string> InferenceRouterProfileConfig::*member) {
    return settings ? settings->*member : std::nullopt;
  };
  using P = InferenceRouterProfileConfig;
  std::optional<TierChoice> choice;
  // The order of the branches is a priority: a task that is both in recovery and high risk is
  // handled as recovery, and a routine flag counts only when neither applies.
  if (task.recovery) {
    choice = tier_choice(policy.tiers, {risk_floor, setting(&P::strong_tier), setting(&P::risk_floor_tier), setting(&P::default_tier)},
                         "recovery or prior failure signal", true, 0.84);
  } else if (task.high_risk) {
    choice = tier_choice(policy.tiers, {risk_floor, setting(&P::risk_floor_tier), setting(&P::strong_tier), setting(&P::default_tier)},
                         "risk floor signal", true, 0.82);
  } else if (task.routine && !quality_objective(profile_objective(config, profile))) {
    choice = routine_choice(policy.tiers, settings);
  } else {
    // These names are offered just when tiers has them. With a lone "simple" tier and no profile
    // settings all four candidates are unset, and tier_choice falls back to "simple".
    std::optional<std::string> standard = policy.tiers.contains("standard") ? std::optional<std::string>("standard") : std::nullopt;
    std::optional<std::string> fallback = policy.tiers.contains("default") ? std::optional<std::string>("default") : std::nullopt;
    choice = tier_choice(policy.tiers, {setting(&P::standard_tier), setting(&P::default_tier), standard, fallback},
                         "standard local-profiler signal", false, 0.68);
  }
  if (!choice) return abstain_with_profile(config, profile, task, "no inference router tier is configured for this profile");
  auto tier = policy.tiers.find(choice->tier);
  // A profile can name a tier that does not exist, since the choice above takes such names
  // unchecked.
  if (tier == policy.tiers.end()) {
    return abstain_with_profile(config, profile, task, "configured inference router tier " + choice->tier + " is missing");
  }
  auto [selection, reasoning] = selection_for_tier(tier->second, context.default_selection);
  // Provider and model must match exactly, including case; the backend is not compared.
  auto candidate = std::find_if(context.candidates.begin(), context.candidates.end(), [&](const InferenceRoutingCandidate& c) {
    return c.selection.provider == selection.provider && c.selection.model == selection.model;
  });
  if (candidate == context.candidates.end()) {
    return abstain_with_profile(config, profile, task,
                                "configured inference router tier " + choice->tier + " selected unavailable provider/model " +
                                    selection.provider + "/" + selection.model);
  }
  // The tier's reasoning level is checked too, so a usable model with an unsupported level leads
  // to an abstention, not to a silently changed level.
  if (auto rejection = candidate_rejection(context, *candidate, reasoning)) {
    return abstain_with_profile(config, profile, task, std::move(*rejection));
  }
  auto decision = choice->escalated ? InferenceRoutingDecision::escalate("local", selection, choice->reason)
                                    : InferenceRoutingDecision::select("local", selection, choice->reason);
  decision.reasoning = reasoning;
  decision.confidence = choice->confidence;
  decision.metadata = route_metadata(config, profile, task, choice->tier);
  decision.matched_signals = task.signals;
  decision.baseline = baseline_selection(config, context.default_selection);
  auto estimate = context.input_token_estimate();
  // The 0 is a mere filler: without an estimate cost_delta returns before using it.
  decision.cost_delta = cost_delta(policy.prices, selection, decision.baseline, estimate.has_value(), estimate.value_or(0));
  return decision;
}

// --- candidate checks -------------------------------------------------------------

std::pair<ModelSelection, std::optional<ReasoningConfig>> selection_for_tier(const InferenceRouterTierConfig& tier,
                                                                              const ModelSelection& default_selection) {
  ModelSelection selection;
  // Tiers have no backend setting, so the default's backend is kept even when provider and model
  // are replaced.
  selection.backend = default_selection.backend;
  selection.provider = present(tier.provider) ? *tier.provider : default_selection.provider;
  selection.model = present(tier.model) ? *tier.model : default_selection.model;
  // Three results are possible: unset when the tier says nothing, disabled for "none", and enabled
  // with the given level otherwise.
  std::optional<ReasoningConfig> reasoning;
  if (present(tier.reasoning)) {
    std::string level(kelvo_base::trim(*tier.reasoning));
    if (level == "none") {
      reasoning = ReasoningConfig{false, std::nullopt};
    } else {
      reasoning = ReasoningConfig{true, level};
    }
  }
  return {std::move(selection), std::move(reasoning)};
}

// Returns the reason for refusal, or nothing when the candidate fits. The first failed check gives
// the text, so an unavailable model is reported as such even if it also lacks image support.
std::optional<std::string> candidate_rejection(const InferenceRoutingContext& context,
                                               const InferenceRoutingCandidate& candidate,
                                               const std::optional<ReasoningConfig>& reasoning) {
  std::string name = "candidate " + candidate.selection.provider + "/" + candidate.selection.model;
  if (!candidate.available) return candidate.unavailable_reason ? *candidate.unavailable_reason : name + " is unavailable";
  if (context.has_image_input && !candidate.supports_image_input()) return name + " does not support image input";
  if (context.requires_tool_call && !candidate.supports_tool_calls()) return name + " does not support tool calls";
  auto estimate = context.input_token_estimate();
  // Skipped when either number is unknown. An estimate equal to the window passes: 8000 tokens fit
  // a window of 8000, while 8001 are refused.
  if (estimate && candidate.context_window && *candidate.context_window < *estimate) {
    return name + " context window " + std::to_string(*candidate.context_window) + " is below estimated input tokens " +
           std::to_string(*estimate);
  }
  // Disabled or unset reasoning needs no support from the model, so just an enabled level is
  // looked up.
  if (reasoning && reasoning->enabled && reasoning->level) {
    bool supported = std::any_of(candidate.supported_reasoning.begin(), candidate.supported_reasoning.end(),
                                 [&](const auto& effort) { return effort.effort == *reasoning->level; });
    if (!supported) return name + " does not support reasoning effort " + *reasoning->level;
  }
  return std::nullopt;
}

// The configured baseline needs both parts; half a pair is ignored in favour of the default
// selection.
ModelSelection baseline_selection(const LocalInferenceRouterConfig& config, const ModelSelection& default_selection) {
  if (config.baseline_provider && config.baseline_model) {
    return ModelSelection::kelvo(*config.baseline_provider, *config.baseline_model);
  }
  return default_selection;
}

// --- frontier selection -------------------------------------------------------------

namespace {

// Each domain's order of preference, as positions in kFrontierModels.
using Order = std::array<std::uint8_t, kelvo_api::inference_routing::kFrontierModels.size()>;
// Index is rank, value is the position in kFrontierModels: in kScienceOrder the model at position
// 3 has rank 1. Each row must hold every position once. If kFrontierModels grows, std::array fills
// the missing entries with 0, so the new positions must be added here by hand. Reordering
// kFrontierModels changes the meaning of all four rows.
constexpr Order kGeneralOrder = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
constexpr Order kScienceOrder = {0, 3, 7, 1, 4, 2, 6, 5, 8, 9, 10, 11, 12, 13, 14};
constexpr Order kVisualOrder = {0, 1, 3, 4, 2, 6, 5, 7, 8, 9, 10, 11, 12, 13, 14};
constexpr Order kCryptoOrder = {1, 4, 5, 10, 0, 3, 2, 6, 7, 8, 9, 11, 12, 13, 14};

// The switch has no default, so a compiler can warn about a new domain; a value without a case
// gets the general order.
const Order& domain_order(TaskDomain domain) {
  switch (domain) {
    case TaskDomain::ScientificAndMathematical: return kScienceOrder;
    case TaskDomain::VisualAndSpatial: return kVisualOrder;
    case TaskDomain::CryptanalysisAndLowLevelSecurity: return kCryptoOrder;
    case TaskDomain::GeneralEngineering: break;
  }
  return kGeneralOrder;
}

// Lower is better. A model outside the frontier list gets order.size(), one past the last rank, so
// it sorts behind the listed ones but can still be chosen.
std::size_t domain_rank(const InferenceRoutingCandidate& candidate, TaskDomain domain) {
  const Order& order = domain_order(domain);
  for (std::size_t rank = 0; rank < order.size(); ++rank) {
    const auto& model = kelvo_api::inference_routing::kFrontierModels[order[rank]];
    if (candidate.selection.provider == model.provider && candidate.selection.model == model.model) return rank;
  }
  return order.size();
}

// Lower-cased values from the context's avoid signals. std::set drops duplicates and keeps the
// metadata arrays in sorted order.
struct AvoidSets {
  std::set<std::string> selections, providers, families;
  bool empty() const { return selections.empty() && providers.empty() && families.empty(); }
};

Json set_array(const std::set<std::string>& values) {
  Json out = Json::array();
  for (const auto& v : values) out.push_back(v);
  return out;
}

}  // namespace

// Lower-cased so that it can be compared with the avoid_selection values, which are lower-cased as
// well and expected in the form "provider/model".
std::string selection_key(const InferenceRoutingCandidate& candidate) {
  return kelvo_base::to_ascii_lower(candidate.selection.provider) + "/" + kelvo_base::to_ascii_lower(candidate.selection.model);
}

// Avoid signals push a candidate back but do not exclude it: if every compatible candidate is to
// be avoided, the best of them is still selected, with lower confidence.
InferenceRoutingDecision route_auto_frontier(const LocalInferenceRouterConfig& config, InferenceRoutingContext context) {
  AvoidSets avoid;
  for (const auto& s : context.signals) {
    if (s.key == "avoid_selection") avoid.selections.insert(kelvo_base::to_ascii_lower(s.value));
    if (s.key == "avoid_provider") avoid.providers.insert(kelvo_base::to_ascii_lower(s.value));
    if (s.key == "avoid_provider_family") avoid.families.insert(kelvo_base::to_ascii_lower(s.value));
  }
  // Holds pointers into context.candidates, so that vector must not change while they are in use.
  std::vector<const InferenceRoutingCandidate*> compatible;
  for (const auto& c : context.candidates) {
    // No tier is involved, so there is no reasoning level to check.
    if (!candidate_rejection(context, c, std::nullopt)) compatible.push_back(&c);
  }
  if (compatible.empty()) {
    return InferenceRoutingDecision::abstain("local", "no compatible authenticated model candidates are available");
  }
  TaskDomain domain = classify_task_domain(context);
  // Builds a sort key in which smaller is better, compared from left to right with false before
  // true. An avoided family with domain rank 0 therefore loses to an unaffected candidate with
  // rank 5. The "mock" provider loses to real ones unless those are avoided by selection or
  // provider. The candidate's own rank just breaks ties.
  auto tests = [&](const InferenceRoutingCandidate& c) {
    bool selection = avoid.selections.contains(selection_key(c));
    bool provider = avoid.providers.contains(kelvo_base::to_ascii_lower(c.selection.provider));
    bool mock = c.selection.provider == "mock";
    bool family = avoid.families.contains(provider_family(c.selection.provider));
    return std::make_tuple(selection, provider, mock, family, domain_rank(c, domain), c.rank);
  };
  const InferenceRoutingCandidate* best = compatible.front();
  auto best_key = tests(*best);
  for (const auto* c : compatible) {
    auto key = tests(*c);
    // The strict comparison keeps the earlier candidate when two keys are equal, so the result
    // follows the order of context.candidates.
    if (key < best_key) {
      best = c;
      best_key = key;
    }
  }
  // Index 2, the mock flag, is left out on purpose of meaning: it says nothing about an earlier
  // refusal. The other three show that the winner itself was to be avoided, which lowers the
  // confidence from 0.9 to 0.6.
  bool avoided = std::get<0>(best_key) || std::get<1>(best_key) || std::get<3>(best_key);
  std::string key = selection_key(*best);
  std::string domain_name(task_domain_name(domain));
  std::string reason = avoid.empty()
                           ? "auto frontier (" + domain_name + ") selected highest-ranked available model " + key
                           : "auto frontier (" + domain_name + ") selected " + key + " avoiding prior refusal/failure candidates";
  auto decision = InferenceRoutingDecision::select("local", best->selection, std::move(reason));
  decision.confidence = avoided ? 0.6 : 0.9;
  decision.matched_signals = {InferenceRoutingSignal{"mode", "auto_frontier", std::nullopt, std::nullopt},
                              InferenceRoutingSignal{"task_domain", domain_name, std::nullopt, std::nullopt}};
  decision.baseline = baseline_selection(config, context.default_selection);
  decision.metadata = Json{{"mode", "auto_frontier"},
                           {"taskDomain", domain_name},
                           {"providerFamily", provider_family(best->selection.provider)},
                           {"avoidedSelections", set_array(avoid.selections)},
                           {"avoidedProviders", set_array(avoid.providers)},
                           {"avoidedFamilies", set_array(avoid.families)}};
  return decision;
}

}  // namespace kelvo_ext_inference_router
