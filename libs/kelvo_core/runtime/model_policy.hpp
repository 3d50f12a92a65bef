// The model policy: what the runtime asks of one provider and model before
// and during a turn (reasoning effort, parallel tool calls, tool search,
// harness profile), plus the small texts and records that follow a model
// through a thread. Model references here are always on the built-in
// backend ("kelvo", provider normalised), the form the RuntimeConfig maps
// are keyed by.
//
// Everything is a pure computation on its arguments and the built-in model
// catalogue; only the two validations fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/inference_request_settings.hpp"
#include "kelvo_api/model_ref.hpp"
#include "kelvo_api/transcript.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_core/runtime/types.hpp"

namespace kelvo_api::inference_request {
struct AgentInferenceRequest;
}  // namespace kelvo_api::inference_request

namespace kelvo_api::tools {
struct ToolSpec;
}  // namespace kelvo_api::tools

namespace kelvo_core::runtime::model_policy {

using kelvo_api::inference_request::ModelHarnessProfile;
using kelvo_api::inference_request::ToolSearchConfig;

// An empty list permits every name; otherwise the name must equal an entry
// exactly (case matters).
bool allowlist_permits(const std::vector<std::string>& allowlist, std::string_view tool_name);

// Accepts "edit" or "patch" after trimming white space. Throws
// kelvo_base::Error "unsupported edit_tool \"x\"; allowed values: patch, edit"
// with the value as given.
void validate_edit_tool(std::string_view value);

// Whether the model's catalogue row lists the effort exactly.
bool model_supports_reasoning(std::string_view provider, std::string_view model, std::string_view effort);

// Whether the model accepts the effort: "none" always; a model the built-in
// catalogue does not know, any effort; otherwise only an effort its
// catalogue row lists, compared exactly (a row listing none accepts only
// "none"). Throws kelvo_base::Error "model {ref} does not support reasoning
// effort {effort}" with the reference in its text form.
void validate_reasoning_effort(std::string_view provider, std::string_view model, std::string_view effort);

// The effort a turn on this model runs with ("none" for no reasoning): the
// configured effort when the model offers it, else the profile's
// orientation effort when offered, else the catalogue default; "none" for a
// catalogued model without efforts; the configured effort (or "none") for an
// unknown model. Ultracode reasoning, when switched on, raises the result to
// its level on models that offer that level.
std::string effective_reasoning_for_model(const RuntimeConfig& config, std::string_view provider,
                                          std::string_view model);

// What ultracode reasoning does to one model: the requested level applies
// only where the model's catalogue row offers it; elsewhere the fallback
// (which may be none) takes effect.
struct UltracodeReasoningDecision {
  std::string requested;
  std::optional<std::string> applied;
  std::optional<std::string> effective;
  bool supported = false;
  friend bool operator==(const UltracodeReasoningDecision&, const UltracodeReasoningDecision&) = default;
};
UltracodeReasoningDecision ultracode_reasoning_decision(const kelvo_api::model_ref::ModelRef& model,
                                                        std::string_view level,
                                                        std::optional<std::string> fallback);
// The effort to use under ultracode reasoning: the level where offered,
// else the current effort ("none" when it is "none" or empty).
std::string ultracode_reasoning_level_for_model(const kelvo_api::model_ref::ModelRef& model, std::string_view level,
                                                std::string_view current);

// The effective effort, or none when it is "none" or empty.
std::optional<std::string> reasoning_for_model(const RuntimeConfig& config, std::string_view provider,
                                               std::string_view model);

// The configured per-model setting, else the profile's, else true: only an
// explicit false disables parallel tool calls.
bool parallel_tool_calls_for_model(const RuntimeConfig& config, std::string_view provider, std::string_view model);

// `tool_search` with the provider's overlay (key compared exactly) and then
// the model's overlay laid over it; the model's settings win.
ToolSearchConfig tool_search_for_provider_model(const RuntimeConfig& config, std::string_view provider,
                                                std::string_view model);

// The configured (resolved) profile of the model, else its built-in one.
std::optional<ModelHarnessProfile> model_profile_for_provider_model(const RuntimeConfig& config,
                                                                    std::string_view provider,
                                                                    std::string_view model);

// The object stored as a ProviderMetadata item beside persisted items of a
// segment ("assistant", "tool_call", "tool_result"): kind, segment, the
// model reference and its parts, then the profile's settings (null each
// without a profile or when the profile leaves it unset).
kelvo_base::Json model_profile_segment_metadata(const std::optional<ModelHarnessProfile>& profile,
                                                std::string_view provider, std::string_view model,
                                                std::string_view segment);

// "Model switch summary: ..." when the last segment metadata of the
// transcript names another model than (provider, model); none when there is
// no segment metadata or the model did not change. Names at most the first
// 12 tools.
std::optional<std::string> model_switch_summary(const std::vector<kelvo_api::transcript::TranscriptItem>& transcript,
                                                const std::optional<ModelHarnessProfile>& current_profile,
                                                std::string_view provider, std::string_view model,
                                                const std::vector<kelvo_api::tools::ToolSpec>& tools);

// Tokens that a custom chat provider's request spends outside the
// transcript: instruction texts and tool definitions at 4 bytes a token,
// rounded up, plus 256; saturates at the 32-bit maximum.
std::uint32_t custom_chat_request_overhead(const kelvo_api::inference_request::AgentInferenceRequest& request);

}  // namespace kelvo_core::runtime::model_policy
