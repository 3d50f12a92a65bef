// The local router's configuration: the `inference_router` section of the
// configuration file, with its policy decoded from the section's
// `extension` value, and the automatic-selection options it offers.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/inference_routing.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_ext_inference_router {

// One target that a tier name stands for. A missing or blank provider or model is filled from the
// context's default selection, so a tier that sets just the model keeps the default provider.
struct InferenceRouterTierConfig {
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> reasoning;  // "none" switches reasoning off
};
// The strings are the JSON keys, written apart from the member names: renaming a member leaves the
// file format alone, while changing a string breaks existing configuration files. The same holds
// for the records below.
constexpr auto json_record(kelvo_base::JsonTag<InferenceRouterTierConfig>) {
  using kelvo_base::field;
  using T = InferenceRouterTierConfig;
  return kelvo_base::record<T>("InferenceRouterTierConfig", field("provider", &T::provider).skip_if_absent(),
                               field("model", &T::model).skip_if_absent(),
                               field("reasoning", &T::reasoning).skip_if_absent());
}

// The *_tier members hold keys of the policy's tiers map, not model names. Nothing here checks
// that they exist; route abstains when the chosen tier is missing.
struct InferenceRouterProfileConfig {
  std::optional<std::string> objective;
  // Tried second for routine and ordinary tasks, and last, after the strong and risk settings, for
  // recovery and high-risk ones.
  std::optional<std::string> default_tier;
  // First choice for routine tasks, unless the objective asks for quality.
  std::optional<std::string> simple_tier;
  std::optional<std::string> standard_tier;
  // Comes before risk_floor_tier in recovery and after it for high-risk tasks.
  std::optional<std::string> strong_tier;
  std::optional<std::string> risk_floor_tier;
  // A matching entry comes ahead of strong_tier and risk_floor_tier, but is used just for recovery
  // and high-risk tasks.
  std::map<std::string, std::string> risk_floors;  // risk name -> tier name
  // Handed to profile_context together with the routing context when this profile is active.
  std::optional<std::string> classifier_prompt;
};
constexpr auto json_record(kelvo_base::JsonTag<InferenceRouterProfileConfig>) {
  using kelvo_base::field;
  using P = InferenceRouterProfileConfig;
  return kelvo_base::record<P>(
      "InferenceRouterProfileConfig", field("objective", &P::objective).skip_if_absent(),
      field("default_tier", &P::default_tier).skip_if_absent(), field("simple_tier", &P::simple_tier).skip_if_absent(),
      field("standard_tier", &P::standard_tier).skip_if_absent(), field("strong_tier", &P::strong_tier).skip_if_absent(),
      field("risk_floor_tier", &P::risk_floor_tier).skip_if_absent(), field("risk_floors", &P::risk_floors).with_default(),
      field("classifier_prompt", &P::classifier_prompt).skip_if_absent());
}

// US dollars per million tokens.
struct InferenceRouterPriceConfig {
  // The rate behind the cost estimates, which cover input tokens; if absent it counts as 0 once a
  // price entry is found.
  std::optional<double> input_per_million;
  std::optional<double> output_per_million;
  std::optional<double> cached_input_per_million;
};
constexpr auto json_record(kelvo_base::JsonTag<InferenceRouterPriceConfig>) {
  using kelvo_base::field;
  using P = InferenceRouterPriceConfig;
  return kelvo_base::record<P>("InferenceRouterPriceConfig", field("input_per_million", &P::input_per_million).skip_if_absent(),
                               field("output_per_million", &P::output_per_million).skip_if_absent(),
                               field("cached_input_per_million", &P::cached_input_per_million).skip_if_absent());
}

// Copied into the decision's metadata; it does not influence which tier is chosen.
struct InferenceRouterClassifierComparisonConfig {
  bool enabled = false;
  std::optional<std::string> prompt;
  std::optional<std::string> label;
};
constexpr auto json_record(kelvo_base::JsonTag<InferenceRouterClassifierComparisonConfig>) {
  using kelvo_base::field;
  using C = InferenceRouterClassifierComparisonConfig;
  return kelvo_base::record<C>("InferenceRouterClassifierComparisonConfig", field("enabled", &C::enabled).with_default(),
                               field("prompt", &C::prompt).skip_if_absent(), field("label", &C::label).skip_if_absent());
}

struct LocalInferenceRouterPolicyConfig {
  // Takes effect while tiers is empty; as soon as one tier is configured, routing by tier applies.
  bool auto_frontier = false;
  std::optional<std::string> objective;
  std::map<std::string, InferenceRouterTierConfig> tiers;
  // When no profile is named and the map has exactly one entry, that entry is used.
  std::map<std::string, InferenceRouterProfileConfig> profiles;
  std::map<std::string, InferenceRouterPriceConfig> prices;  // "provider/model" or a bare model id
  InferenceRouterClassifierComparisonConfig classifier_comparison;
};
constexpr auto json_record(kelvo_base::JsonTag<LocalInferenceRouterPolicyConfig>) {
  using kelvo_base::field;
  using P = LocalInferenceRouterPolicyConfig;
  return kelvo_base::record<P>("LocalInferenceRouterPolicyConfig", field("auto_frontier", &P::auto_frontier).with_default(),
                               field("objective", &P::objective).skip_if_absent(), field("tiers", &P::tiers).with_default(),
                               field("profiles", &P::profiles).with_default(), field("prices", &P::prices).with_default(),
                               field("classifier_comparison", &P::classifier_comparison).with_default());
}

// Everything routing_options and route need. A default-constructed value is disabled, so it offers
// no options and makes route abstain.
struct LocalInferenceRouterConfig {
  // Trimmed before lookup; blank is the same as unset.
  std::optional<std::string> profile;
  // Counts together with baseline_model: with just one of them set, decisions use the default
  // selection as baseline and no option is offered.
  std::optional<std::string> baseline_provider;
  std::optional<std::string> baseline_model;
  bool enabled = false;
  LocalInferenceRouterPolicyConfig policy;

  // Throws kelvo_base::Error ("invalid local inference_router.extension
  // config", around the decoder's message) for a malformed `extension`.
  static LocalInferenceRouterConfig from_router_parts(bool enabled, std::optional<std::string> profile,
                                                      std::optional<std::string> baseline_provider,
                                                      std::optional<std::string> baseline_model,
                                                      const kelvo_base::Json& extension);

  // The router_id becomes the prefix of the option's id and is repeated in its metadata.
  std::vector<kelvo_api::inference_routing::InferenceRoutingOptionDescriptor> routing_options(
      std::string_view router_id) const;
};

// "cost-saver_fast" -> "Cost Saver Fast".
std::string title_case_label(std::string_view name);

}  // namespace kelvo_ext_inference_router
