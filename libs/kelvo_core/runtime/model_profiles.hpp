// Model profiles: how the runtime drives each model (edit tool, tool schema
// shape, instruction overlay, reasoning effort per phase, parallel tool
// calls, compaction threshold). The built-in catalogue ships one profile per
// model; configuration may change fields of them. Resolution and validation
// run at start-up, so a bad profile stops the program before any turn.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "kelvo_api/inference_request_settings.hpp"
#include "kelvo_api/model_ref.hpp"
#include "kelvo_core/runtime/types.hpp"

namespace kelvo_api::extension {
class ExtensionRegistry;
}  // namespace kelvo_api::extension

namespace kelvo_config {
struct ModelHarnessProfileConfig;
}  // namespace kelvo_config

namespace kelvo_core::runtime {

// The configured changes to one model's built-in profile; an absent field
// leaves the base profile's value as it is. Texts are checked when the
// profiles are resolved.
struct ModelHarnessProfileOverride {
  std::optional<std::string> edit_tool;
  std::optional<std::string> schema_policy;        // "standard_required_first" or "required_first_flat"
  std::optional<std::string> instruction_overlay;  // "standard", "literal_tool_outputs", "intuitive_context"
  std::optional<std::string> orientation_reasoning;
  std::optional<std::string> execution_reasoning;
  std::optional<std::string> verification_reasoning;
  std::optional<std::string> recovery_reasoning;
  std::optional<bool> parallel_tool_calls;
  std::optional<std::uint32_t> auto_compact_token_limit;

  // One [model_profiles] entry of the configuration, field for field.
  static ModelHarnessProfileOverride from_config(const kelvo_config::ModelHarnessProfileConfig& config);

  friend bool operator==(const ModelHarnessProfileOverride&, const ModelHarnessProfileOverride&) = default;
};

namespace model_profiles {

using kelvo_api::inference_request::ModelHarnessProfile;
using kelvo_api::model_ref::ModelRef;

// Every built-in profile, keyed by its model reference, with the overrides
// laid over them; every resulting profile validated. Only models with a
// built-in profile can be overridden. Throws kelvo_base::Error at the first
// bad override or profile ("unknown model profile ModelRef { ... }",
// "unsupported model profile schema_policy \"x\"", "unsupported model
// profile instruction_overlay \"x\"", or an error of validate_model_profile).
std::map<ModelRef, ModelHarnessProfile> resolve_model_profiles(
    const std::map<ModelRef, ModelHarnessProfileOverride>& overrides);

// Checks a profile against its model's catalogue row: the edit tool is
// "edit" or "patch" and needs a model with tools; each phase effort is
// "none" or a known effort the model offers; parallel tool calls switched on
// need a model with tools. Throws kelvo_base::Error naming the profile's
// model reference in debug form.
void validate_model_profile(const ModelHarnessProfile& profile);

// Refuses settings that enable automatic routing without a router id, or
// through a router that no extension registered. Throws kelvo_base::Error:
// "inference_router.enabled requires inference_router.router",
// "inference router \"x\" is not registered; available routers: a, b", or,
// with no router registered at all, "inference router \"x\" is not
// registered". Disabled routing passes whatever the id.
void validate_runtime_inference_router_config(const kelvo_api::extension::ExtensionRegistry& registry,
                                              const RuntimeConfig& config);

}  // namespace model_profiles
}  // namespace kelvo_core::runtime
