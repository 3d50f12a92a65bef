// The small settings records of an inference request that other records
// reuse: the reasoning setting, the speed-policy decision, the runtime
// profile, provider authentication kinds, hosted web search, tool search and
// the per-model harness profile.
//
// Kept apart from inference_request.hpp so that event payloads, thread
// metadata and configuration can name these without pulling in the
// transcript and tool records a whole request carries. Keys are snake_case,
// except inside `ToolSearchConfig` and `SpeedPolicyDecision` (camelCase).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_api/model_ref.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_api::inference_request {

using model_ref::ModelRef;
using model_ref::ModelSelection;

// Whether the model reasons, and at which effort word ("low", "high", ...).
// The default (not enabled, no level) is what readers of older events take
// when the setting is missing.
struct ReasoningConfig {
  bool enabled = false;
  std::optional<std::string> level;
  friend bool operator==(const ReasoningConfig&, const ReasoningConfig&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ReasoningConfig>) {
  using kelvo_base::field;
  return kelvo_base::record<ReasoningConfig>("ReasoningConfig", field("enabled", &ReasoningConfig::enabled),
                                             field("level", &ReasoningConfig::level));
}

// The kind of use the runtime serves.
enum class RuntimeProfile : std::uint8_t { Interactive, NonInteractive, Eval };
constexpr auto json_enum(kelvo_base::JsonTag<RuntimeProfile>) {
  return kelvo_base::enum_names<RuntimeProfile>("RuntimeProfile", {{RuntimeProfile::Interactive, "interactive"},
                                                                   {RuntimeProfile::NonInteractive, "non_interactive"},
                                                                   {RuntimeProfile::Eval, "eval"}});
}

// Parses the profile from configuration, the environment or the command
// line: trimmed, ASCII case ignored, "non-interactive" and "headless"
// accepted for NonInteractive. Throws kelvo_base::Error
// ("unsupported runtime profile \"x\"; expected interactive, non_interactive,
// or eval").
RuntimeProfile runtime_profile_from_str(std::string_view text);
std::optional<RuntimeProfile> try_runtime_profile_from_str(std::string_view text);

// How a provider authenticates.
enum class ProviderAuthType : std::uint8_t { None, ApiKey, OAuth };
constexpr auto json_enum(kelvo_base::JsonTag<ProviderAuthType>) {
  return kelvo_base::enum_names<ProviderAuthType>(
      "ProviderAuthType",
      {{ProviderAuthType::None, "none"}, {ProviderAuthType::ApiKey, "api_key"}, {ProviderAuthType::OAuth, "o_auth"}});
}

// The phase of work the speed policy assigns to a round.
enum class SpeedPolicyPhase : std::uint8_t { Orientation, Execution, Verification, Recovery };
constexpr auto json_enum(kelvo_base::JsonTag<SpeedPolicyPhase>) {
  return kelvo_base::enum_names<SpeedPolicyPhase>("SpeedPolicyPhase", {{SpeedPolicyPhase::Orientation, "orientation"},
                                                                       {SpeedPolicyPhase::Execution, "execution"},
                                                                       {SpeedPolicyPhase::Verification, "verification"},
                                                                       {SpeedPolicyPhase::Recovery, "recovery"}});
}

// What the speed policy decided for one round.
struct SpeedPolicyDecision {
  SpeedPolicyPhase phase = SpeedPolicyPhase::Orientation;
  std::string desired_reasoning;                 // the effort the policy wants
  std::optional<std::string> applied_reasoning;  // the effort actually applied
  bool supported = false;                        // the model supports the desired effort
  friend bool operator==(const SpeedPolicyDecision&, const SpeedPolicyDecision&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<SpeedPolicyDecision>) {
  using kelvo_base::field;
  return kelvo_base::record<SpeedPolicyDecision>("SpeedPolicyDecision",
                                                 field("phase", &SpeedPolicyDecision::phase),
                                                 field("desiredReasoning", &SpeedPolicyDecision::desired_reasoning),
                                                 field("appliedReasoning", &SpeedPolicyDecision::applied_reasoning),
                                                 field("supported", &SpeedPolicyDecision::supported));
}

// Whether the provider's own hosted web search may be used in a round.
enum class HostedWebSearchMode : std::uint8_t { Disabled, Cached, Live };
constexpr auto json_enum(kelvo_base::JsonTag<HostedWebSearchMode>) {
  return kelvo_base::enum_names<HostedWebSearchMode>(
      "HostedWebSearchMode",
      {{HostedWebSearchMode::Disabled, "disabled"}, {HostedWebSearchMode::Cached, "cached"},
       {HostedWebSearchMode::Live, "live"}});
}

struct HostedWebSearchConfig {
  HostedWebSearchMode mode = HostedWebSearchMode::Disabled;
  friend bool operator==(const HostedWebSearchConfig&, const HostedWebSearchConfig&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<HostedWebSearchConfig>) {
  return kelvo_base::record<HostedWebSearchConfig>("HostedWebSearchConfig",
                                                   kelvo_base::field("mode", &HostedWebSearchConfig::mode));
}

// How tools are offered to the model.
enum class ToolSearchMode : std::uint8_t { Explicit, Auto, ProviderNative };
constexpr auto json_enum(kelvo_base::JsonTag<ToolSearchMode>) {
  return kelvo_base::enum_names<ToolSearchMode>("ToolSearchMode", {{ToolSearchMode::Explicit, "explicit"},
                                                                   {ToolSearchMode::Auto, "auto"},
                                                                   {ToolSearchMode::ProviderNative, "provider_native"}});
}

// The search variant asked of a provider's native tool search.
enum class ToolSearchProviderVariant : std::uint8_t { Default, Regex, Bm25 };
constexpr auto json_enum(kelvo_base::JsonTag<ToolSearchProviderVariant>) {
  return kelvo_base::enum_names<ToolSearchProviderVariant>(
      "ToolSearchProviderVariant",
      {{ToolSearchProviderVariant::Default, "default"}, {ToolSearchProviderVariant::Regex, "regex"},
       {ToolSearchProviderVariant::Bm25, "bm25"}});
}

// The defaults are the runtime's settings when configuration sets none.
struct ToolSearchConfig {
  ToolSearchMode mode = ToolSearchMode::Explicit;
  std::optional<std::uint32_t> max_catalog_items;  // upper bound on catalogue entries offered
  bool include_mcp = true;
  bool include_skills = true;
  bool fallback_to_explicit_tools = true;  // send the tools explicitly when search cannot be used
  ToolSearchProviderVariant provider_variant = ToolSearchProviderVariant::Default;
  friend bool operator==(const ToolSearchConfig&, const ToolSearchConfig&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ToolSearchConfig>) {
  using kelvo_base::field;
  return kelvo_base::record<ToolSearchConfig>(
      "ToolSearchConfig", field("mode", &ToolSearchConfig::mode),
      field("maxCatalogItems", &ToolSearchConfig::max_catalog_items).skip_if_absent(),
      field("includeMcp", &ToolSearchConfig::include_mcp), field("includeSkills", &ToolSearchConfig::include_skills),
      field("fallbackToExplicitTools", &ToolSearchConfig::fallback_to_explicit_tools),
      field("providerVariant", &ToolSearchConfig::provider_variant));
}

// Per-provider or per-model changes to a ToolSearchConfig: each setting it
// holds replaces the base's, the others stay. No JSON form.
struct ToolSearchConfigOverlay {
  std::optional<ToolSearchMode> mode;
  std::optional<std::uint32_t> max_catalog_items;
  std::optional<bool> include_mcp;
  std::optional<bool> include_skills;
  std::optional<bool> fallback_to_explicit_tools;
  std::optional<ToolSearchProviderVariant> provider_variant;

  void apply_to(ToolSearchConfig& base) const;
  ToolSearchConfig applied(ToolSearchConfig base) const {
    apply_to(base);
    return base;
  }
  friend bool operator==(const ToolSearchConfigOverlay&, const ToolSearchConfigOverlay&) = default;
};

// Which variant of the model-facing instructions a model gets.
enum class ModelInstructionOverlay : std::uint8_t { Standard, LiteralToolOutputs, IntuitiveContext };
constexpr auto json_enum(kelvo_base::JsonTag<ModelInstructionOverlay>) {
  return kelvo_base::enum_names<ModelInstructionOverlay>(
      "ModelInstructionOverlay", {{ModelInstructionOverlay::Standard, "standard"},
                                  {ModelInstructionOverlay::LiteralToolOutputs, "literal_tool_outputs"},
                                  {ModelInstructionOverlay::IntuitiveContext, "intuitive_context"}});
}

// How tool parameter schemas are shaped for a model.
enum class ToolSchemaPolicy : std::uint8_t { StandardRequiredFirst, RequiredFirstFlat };
constexpr auto json_enum(kelvo_base::JsonTag<ToolSchemaPolicy>) {
  return kelvo_base::enum_names<ToolSchemaPolicy>(
      "ToolSchemaPolicy", {{ToolSchemaPolicy::StandardRequiredFirst, "standard_required_first"},
                           {ToolSchemaPolicy::RequiredFirstFlat, "required_first_flat"}});
}

// How the agent harness adapts itself to one model: built from the model
// catalogue, overlaid with configured profiles by the runtime. No JSON form.
struct ModelHarnessProfile {
  std::string backend;
  std::string provider;
  std::string model;
  std::optional<std::string> edit_tool;  // "edit" or "patch"
  std::optional<std::string> orientation_reasoning;
  std::optional<std::string> execution_reasoning;
  std::optional<std::string> verification_reasoning;
  std::optional<std::string> recovery_reasoning;
  std::optional<std::uint32_t> auto_compact_token_limit;
  std::optional<bool> parallel_tool_calls;
  ToolSchemaPolicy schema_policy = ToolSchemaPolicy::StandardRequiredFirst;
  ModelInstructionOverlay instruction_overlay = ModelInstructionOverlay::Standard;

  // The key of the runtime's profile table: backend and provider
  // normalised, model id copied.
  ModelRef model_ref() const;

  friend bool operator==(const ModelHarnessProfile&, const ModelHarnessProfile&) = default;
};

}  // namespace kelvo_api::inference_request
