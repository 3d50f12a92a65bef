/*
 * Assembles the local router's configuration from already separated settings and describes the
 * automatic option it can offer to users. The policy part is decoded from a JSON value, with
 * decoding failures rethrown under a common context. The option's id, label and objective are then
 * derived from the chosen profile, or from the auto-frontier mode when that applies.
 */
#include "kelvo_ext_inference_router/config.hpp"

#include <utf8proc.h>

#include "kelvo_api/model_ref.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_ext_inference_router {

namespace routing = kelvo_api::inference_routing;
using kelvo_base::Json;

LocalInferenceRouterConfig LocalInferenceRouterConfig::from_router_parts(bool enabled, std::optional<std::string> profile,
                                                                         std::optional<std::string> baseline_provider,
                                                                         std::optional<std::string> baseline_model,
                                                                         const Json& extension) {
  LocalInferenceRouterConfig config;
  config.enabled = enabled;
  config.profile = std::move(profile);
  config.baseline_provider = std::move(baseline_provider);
  config.baseline_model = std::move(baseline_model);
  // A null extension means none was given, and the policy keeps its member defaults: no tiers, no
  // profiles, auto_frontier off.
  if (!extension.is_null()) {
    try {
      config.policy = kelvo_base::from_json<LocalInferenceRouterPolicyConfig>(extension);
    } catch (const std::exception& e) {
      throw std::move(kelvo_base::Error(e.what()).context("invalid local inference_router.extension config"));
    }
  }
  return config;
}

// Upper-cases the first character of each piece between separators and leaves the rest as it is,
// so "fastGPT" becomes "FastGPT".
std::string title_case_label(std::string_view name) {
  std::string out;
  std::size_t start = 0;
  auto piece = [&](std::string_view p) {
    // Doubled, leading or trailing separators give empty pieces; dropping them turns "a--b" into
    // "A B".
    if (p.empty()) return;
    if (!out.empty()) out += ' ';
    utf8proc_int32_t c = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(p.data()), static_cast<utf8proc_ssize_t>(p.size()), &c);
    // The piece does not start with valid UTF-8, so it is copied unchanged.
    if (n <= 0) {
      out += p;
      return;
    }
    if (c == 0xDF) {
      out += "SS";  // the one common letter whose upper case is two letters
    } else {
      kelvo_base::append_utf8(out, static_cast<char32_t>(utf8proc_toupper(c)));
    }
    // n is the byte length of the first character, so the rest is taken after the whole character
    // and not after one byte.
    out += p.substr(static_cast<std::size_t>(n));
  };
  // The index runs to name.size() inclusive, so the end of the text closes the last piece as a
  // separator would.
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '-' || name[i] == '_' || name[i] == ' ') {
      piece(name.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// Returns no option or exactly one. Both baseline parts are required, because they form the
// baseline selection the option is shown with.
std::vector<routing::InferenceRoutingOptionDescriptor> LocalInferenceRouterConfig::routing_options(
    std::string_view router_id) const {
  if (!enabled || !baseline_provider || !baseline_model) return {};
  routing::InferenceRoutingOptionDescriptor option;
  option.router_id = std::string(router_id);
  option.baseline = kelvo_api::model_ref::ModelSelection::kelvo(*baseline_provider, *baseline_model);
  option.available = true;
  // The same condition makes route use frontier selection, so keep the two in step; otherwise the
  // option would describe a mode that is not run. The profile setting is not consulted in this
  // case.
  if (policy.auto_frontier && policy.tiers.empty()) {
    option.id = std::string(router_id) + ":auto";
    option.label = "Auto (Frontier)";
    option.objective = "Adaptive frontier selection with refusal fallback";
    option.metadata = Json{{"router", std::string(router_id)}, {"mode", "auto_frontier"}};
    return {option};
  }
  std::optional<std::string> name;
  // A blank name counts as unset, and then a single configured profile is taken without being
  // named. With two or more profiles and no name, the ":default" option below is offered.
  if (profile && !kelvo_base::trim(*profile).empty()) {
    name = std::string(kelvo_base::trim(*profile));
  } else if (policy.profiles.size() == 1) {
    name = policy.profiles.begin()->first;
  }
  option.metadata = Json{{"router", std::string(router_id)}};
  if (name) {
    // For router "local" and profile "cost-saver" this gives the id "local:cost-saver" and the
    // label "Auto: Cost Saver".
    option.id = std::string(router_id) + ":" + *name;
    option.label = "Auto: " + title_case_label(*name);
    option.profile = name;
    auto it = policy.profiles.find(*name);
    // The name may come from the setting and not be a key of profiles, hence the end check. The
    // profile's own objective wins over the policy-wide one.
    option.objective = it != policy.profiles.end() && it->second.objective ? it->second.objective : policy.objective;
  } else {
    option.id = std::string(router_id) + ":default";
    option.label = "Auto: Local Router";
    option.objective = policy.objective;
  }
  return {option};
}

}  // namespace kelvo_ext_inference_router
