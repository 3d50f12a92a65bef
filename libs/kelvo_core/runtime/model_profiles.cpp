/*
 * Merges configured changes into the catalogue's model profiles, checks the result, and checks the
 * inference router setting against the registry. A configuration entry first becomes an override
 * through from_config; resolve_model_profiles then lays the overrides over the built-in profiles
 * and turns the policy texts into enum values on the way. Each resulting profile passes through
 * validate_model_profile, which asks the catalogue what the model offers. No state is kept between
 * calls, and a refusal is a thrown kelvo_base::Error, so a caller gets either a complete map or
 * none.
 */
#include "kelvo_core/runtime/model_profiles.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/catalog.hpp"
#include "kelvo_api/inference_routing_router.hpp"
#include "kelvo_api/registry.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_config/providers.hpp"

namespace kelvo_core::runtime {

// Copies texts as they are, so a misspelt value passes here and surfaces only in
// resolve_model_profiles.
ModelHarnessProfileOverride ModelHarnessProfileOverride::from_config(
    const kelvo_config::ModelHarnessProfileConfig& config) {
  ModelHarnessProfileOverride out;
  out.edit_tool = config.edit_tool;
  out.schema_policy = config.schema_policy;
  out.instruction_overlay = config.instruction_overlay;
  // Without a reasoning section the four efforts stay absent, and the later merge keeps the base
  // profile's efforts.
  if (config.reasoning) {
    out.orientation_reasoning = config.reasoning->orientation;
    out.execution_reasoning = config.reasoning->execution;
    out.verification_reasoning = config.reasoning->verification;
    out.recovery_reasoning = config.reasoning->recovery;
  }
  out.parallel_tool_calls = config.parallel_tool_calls;
  out.auto_compact_token_limit = config.auto_compact_token_limit;
  return out;
}

namespace model_profiles {

namespace {

namespace catalog = kelvo_api::catalog;
using kelvo_api::inference_request::ModelInstructionOverlay;
using kelvo_api::inference_request::ToolSchemaPolicy;

// Known efforts other than "none", lowest to highest.
constexpr std::array<std::string_view, 7> kKnownEfforts = {"minimal", "low", "medium", "high",
                                                           "xhigh",   "max", "ultra"};

// A model without a catalogue row counts as one without tools, so a profile for it can neither set
// edit_tool nor switch parallel tool calls on.
bool model_supports_tools(const ModelRef& ref) {
  const catalog::ModelCatalogEntry* row = catalog::lookup_model_ref(ref);
  return row != nullptr && row->supports_tools;
}

// Names compared exactly: configuration spelling is not guessed at.
ToolSchemaPolicy parse_schema_policy(const std::string& text) {
  if (text == "standard_required_first") return ToolSchemaPolicy::StandardRequiredFirst;
  if (text == "required_first_flat") return ToolSchemaPolicy::RequiredFirstFlat;
  throw kelvo_base::Error("unsupported model profile schema_policy " + kelvo_base::debug_quote(text));
}

ModelInstructionOverlay parse_instruction_overlay(const std::string& text) {
  if (text == "standard") return ModelInstructionOverlay::Standard;
  if (text == "literal_tool_outputs") return ModelInstructionOverlay::LiteralToolOutputs;
  if (text == "intuitive_context") return ModelInstructionOverlay::IntuitiveContext;
  throw kelvo_base::Error("unsupported model profile instruction_overlay " + kelvo_base::debug_quote(text));
}

// An absent effort and "none" pass before the catalogue is asked, so they are valid even for a
// model that offers no efforts.
void validate_phase_effort(const ModelRef& ref, std::string_view phase, const std::optional<std::string>& effort) {
  if (!effort || *effort == "none") return;
  // Checking the known names first separates a spelling mistake from a mismatch: "hgih" is
  // reported as an unsupported effort, while "ultra" on a model offering just "low" and "high" is
  // reported with the model and the phase.
  if (std::find(kKnownEfforts.begin(), kKnownEfforts.end(), *effort) == kKnownEfforts.end()) {
    throw kelvo_base::Error("unsupported model profile reasoning effort " + kelvo_base::debug_quote(*effort));
  }
  if (catalog::model_supports_reasoning_effort(ref, *effort)) return;
  throw kelvo_base::Error("model profile " + ref.debug_string() + " uses unsupported " + std::string(phase) +
                          " reasoning effort " + kelvo_base::debug_quote(*effort));
}

// Tests whether a value is present, not what it holds: an override of parallel_tool_calls to false
// replaces a base value of true. An absent value keeps the base, so an override cannot return a
// setting to unset.
template <typename T>
void set_if(std::optional<T>& target, const std::optional<T>& value) {
  if (value) target = value;
}

}  // namespace

std::map<ModelRef, ModelHarnessProfile> resolve_model_profiles(
    const std::map<ModelRef, ModelHarnessProfileOverride>& overrides) {
  std::map<ModelRef, ModelHarnessProfile> profiles;
  for (auto& profile : catalog::built_in_model_profiles()) {
    // The key has to be taken before the profile is moved from.
    ModelRef key = profile.model_ref();
    profiles.emplace(std::move(key), std::move(profile));  // the first of a key stays
  }
  for (const auto& [key, change] : overrides) {
    ModelHarnessProfile profile;
    // Takes the entry out of the map so its profile can be moved and changed without a copy;
    // insert_or_assign below puts it back. If a check throws in between, the whole local map is
    // discarded with it.
    if (auto node = profiles.extract(key)) {
      profile = std::move(node.mapped());
    } else if (auto built_in = catalog::built_in_model_profile(key)) {
      profile = std::move(*built_in);
    } else {
      throw kelvo_base::Error("unknown model profile " + key.debug_string());
    }
    set_if(profile.edit_tool, change.edit_tool);
    // The two policies are texts in the override but enums in the profile, so they need parsing,
    // which throws on an unknown name, instead of set_if.
    if (change.schema_policy) profile.schema_policy = parse_schema_policy(*change.schema_policy);
    if (change.instruction_overlay) {
      profile.instruction_overlay = parse_instruction_overlay(*change.instruction_overlay);
    }
    set_if(profile.orientation_reasoning, change.orientation_reasoning);
    set_if(profile.execution_reasoning, change.execution_reasoning);
    set_if(profile.verification_reasoning, change.verification_reasoning);
    set_if(profile.recovery_reasoning, change.recovery_reasoning);
    set_if(profile.parallel_tool_calls, change.parallel_tool_calls);
    set_if(profile.auto_compact_token_limit, change.auto_compact_token_limit);
    // Checked after all fields are merged, because the rules concern the final values, whichever
    // of them came from the base.
    validate_model_profile(profile);
    profiles.insert_or_assign(key, std::move(profile));
  }
  // Covers the built-in profiles that no override touched; overridden ones are simply checked
  // again. A bad override is therefore reported before a bad untouched profile.
  for (const auto& entry : profiles) validate_model_profile(entry.second);
  return profiles;
}

void validate_model_profile(const ModelHarnessProfile& profile) {
  const ModelRef ref = profile.model_ref();
  if (profile.edit_tool) {
    const std::string& tool = *profile.edit_tool;
    if (tool != "edit" && tool != "patch") {
      throw kelvo_base::Error("unsupported model profile edit_tool " + kelvo_base::debug_quote(tool) +
                              "; expected \"patch\" or \"edit\"");
    }
    // Applies to either tool name: the setting has no meaning for a model that cannot call tools.
    if (!model_supports_tools(ref)) {
      throw kelvo_base::Error("model profile " + ref.debug_string() +
                              " sets edit_tool but model does not support tools");
    }
  }
  validate_phase_effort(ref, "orientation", profile.orientation_reasoning);
  validate_phase_effort(ref, "execution", profile.execution_reasoning);
  validate_phase_effort(ref, "verification", profile.verification_reasoning);
  validate_phase_effort(ref, "recovery", profile.recovery_reasoning);
  // Comparing the optional with true lets both an absent value and an explicit false pass, so a
  // model without tools may still state false.
  if (profile.parallel_tool_calls == true && !model_supports_tools(ref)) {
    throw kelvo_base::Error("model profile " + ref.debug_string() +
                            " enables parallel_tool_calls but model does not support tools");
  }
}

void validate_runtime_inference_router_config(const kelvo_api::extension::ExtensionRegistry& registry,
                                              const RuntimeConfig& config) {
  const RuntimeInferenceRouterConfig& setting = config.inference_router;
  if (!setting.enabled) return;
  if (!setting.router) throw kelvo_base::Error("inference_router.enabled requires inference_router.router");
  if (registry.inference_router(*setting.router) != nullptr) return;
  // Reached only when the lookup failed, so the ids are gathered just for the message, in the
  // order the registry holds its routers.
  std::vector<std::string> ids;
  for (const auto& router : registry.services().inference_routers) ids.push_back(router->id());
  std::string message = "inference router " + kelvo_base::debug_quote(*setting.router) + " is not registered";
  if (!ids.empty()) message += "; available routers: " + kelvo_base::join(ids, ", ");
  throw kelvo_base::Error(std::move(message));
}

}  // namespace model_profiles
}  // namespace kelvo_core::runtime
