/*
 * Works out the settings that apply to one provider and model, from the runtime configuration, the
 * model catalog and the model's harness profile. More specific sources win: an entry for the model
 * comes before its profile, and that before a general default. The functions keep no state and
 * only read the configuration. Two of them are tied by a stored format:
 * model_profile_segment_metadata writes a record of the model in use, and model_switch_summary
 * looks for the newest such record in the transcript to describe a change of model.
 */
#include "kelvo_core/runtime/model_policy.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string>

#include "kelvo_api/catalog.hpp"
#include "kelvo_api/inference_request.hpp"
#include "kelvo_api/model_ref.hpp"
#include "kelvo_api/tool_spec.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_core::runtime::model_policy {

namespace {

namespace catalog = kelvo_api::catalog;
using kelvo_api::model_ref::ModelRef;

// Links the writer and the reader of the segment. If it changes, segments already stored in a
// transcript are no longer recognised.
constexpr std::string_view kSegmentKind = "model_profile_segment";
constexpr std::size_t kSummaryToolLimit = 12;
constexpr std::uint32_t kOverheadBaseTokens = 256;

// The provider id is normalised before it becomes part of a key, so spellings that normalise alike
// find the same configuration entry.
ModelRef kelvo_ref(std::string_view provider, std::string_view model) {
  return ModelRef::kelvo(kelvo_api::model_ref::normalize_provider_id(provider), model);
}

bool row_offers(const catalog::ModelCatalogEntry& row, std::string_view effort) {
  return std::any_of(row.reasoning_options.begin(), row.reasoning_options.end(),
                     [&](const catalog::ReasoningOption& option) { return option.effort == effort; });
}

// Gives the fallback both for a missing key and for a value that is not a string.
std::string text_or(const kelvo_base::Json& object, std::string_view key, std::string_view fallback) {
  const kelvo_base::Json* value = object.find(key);
  const std::string* text = value ? value->if_string() : nullptr;
  return text ? *text : std::string(fallback);
}

// Saturating, so that absurd sizes cannot wrap the estimate round.
void add_bytes(std::size_t& total, std::size_t bytes) {
  total = bytes > std::numeric_limits<std::size_t>::max() - total ? std::numeric_limits<std::size_t>::max()
                                                                   : total + bytes;
}

}  // namespace

// An empty allowlist means no restriction, not that nothing is allowed. Names are compared
// exactly.
bool allowlist_permits(const std::vector<std::string>& allowlist, std::string_view tool_name) {
  return allowlist.empty() || std::find(allowlist.begin(), allowlist.end(), tool_name) != allowlist.end();
}

// Surrounding blanks are tolerated in the check, but the caller's value is not changed: " edit "
// passes and still has its blanks afterwards. The error quotes the value as given.
void validate_edit_tool(std::string_view value) {
  const std::string_view trimmed = kelvo_base::trim(value);
  if (trimmed == "edit" || trimmed == "patch") return;
  throw kelvo_base::Error("unsupported edit_tool " + kelvo_base::debug_quote(value) +
                          "; allowed values: patch, edit");
}

bool model_supports_reasoning(std::string_view provider, std::string_view model, std::string_view effort) {
  return catalog::model_supports_reasoning_effort(kelvo_ref(provider, model), effort);
}

// Throws only when the catalog knows the model and its row lacks the effort. A model unknown to
// the catalog passes with any effort, and "none" passes for every model.
void validate_reasoning_effort(std::string_view provider, std::string_view model, std::string_view effort) {
  if (effort == "none") return;
  const catalog::ModelCatalogEntry* entry = catalog::lookup_provider_model(provider, model);
  if (entry == nullptr || row_offers(*entry, effort)) return;
  throw kelvo_base::Error("model " + kelvo_ref(provider, model).to_string() + " does not support reasoning effort " +
                          std::string(effort));
}

// For a catalogued model, takes the first effort that the row offers from the configuration and
// then the profile, and otherwise the row's default. If "max" is configured, the row offers "low"
// and "high", and the profile asks for "high", the result is "high". An unsupported configured
// effort is replaced without an error.
std::string effective_reasoning_for_model(const RuntimeConfig& config, std::string_view provider,
                                          std::string_view model) {
  std::string effort;
  if (const catalog::ModelCatalogEntry* entry = catalog::lookup_provider_model(provider, model)) {
    // A row without options means no reasoning, whatever the configuration asks for.
    if (entry->reasoning_options.empty()) {
      effort = "none";
    } else if (config.reasoning && row_offers(*entry, *config.reasoning)) {
      effort = *config.reasoning;
    } else {
      const auto profile = model_profile_for_provider_model(config, provider, model);
      if (profile && profile->orientation_reasoning && row_offers(*entry, *profile->orientation_reasoning)) {
        effort = *profile->orientation_reasoning;
      } else {
        effort = std::string(entry->default_reasoning_effort);
      }
    }
  } else {
    // Without a catalog row there is nothing to check against, so the configured effort is passed
    // on as it stands.
    effort = config.reasoning.value_or("none");
  }
  // Comes last, so it can replace any effort found above, even "none". Where the model lacks the
  // ultracode level, the effort found above is kept.
  if (config.dynamic_workflows.ultracode_reasoning) {
    effort = ultracode_reasoning_level_for_model(kelvo_ref(provider, model),
                                                 config.speed_policy.ultracode_reasoning_level, effort);
  }
  return effort;
}

// `applied` is set only when the level is supported, while `effective` may also hold the fallback.
// For an unsupported "max" with the fallback "high", `requested` is "max" and `effective` is
// "high".
UltracodeReasoningDecision ultracode_reasoning_decision(const ModelRef& model, std::string_view level,
                                                        std::optional<std::string> fallback) {
  UltracodeReasoningDecision out;
  out.requested = std::string(level);
  out.supported = catalog::model_supports_reasoning_effort(model, level);
  if (out.supported) {
    out.applied = out.requested;
    out.effective = out.requested;
  } else {
    out.effective = std::move(fallback);
  }
  return out;
}

std::string ultracode_reasoning_level_for_model(const ModelRef& model, std::string_view level,
                                                std::string_view current) {
  std::optional<std::string> fallback;
  // An empty or "none" effort is no fallback at all; the function then returns "none" for an
  // unsupported level.
  if (!current.empty() && current != "none") fallback = std::string(current);
  return ultracode_reasoning_decision(model, level, std::move(fallback)).effective.value_or("none");
}

// Folds "none" and an empty effort into no value, so callers have one form of "no reasoning" to
// test for.
std::optional<std::string> reasoning_for_model(const RuntimeConfig& config, std::string_view provider,
                                               std::string_view model) {
  std::string effort = effective_reasoning_for_model(config, provider, model);
  if (effort.empty() || effort == "none") return std::nullopt;
  return effort;
}

bool parallel_tool_calls_for_model(const RuntimeConfig& config, std::string_view provider, std::string_view model) {
  const ModelRef ref = kelvo_ref(provider, model);
  if (auto it = config.model_parallel_tool_calls.find(ref); it != config.model_parallel_tool_calls.end()) {
    return it->second;
  }
  const auto profile = model_profile_for_provider_model(config, provider, model);
  // Parallel calls are on unless a profile says otherwise: no profile or an unset field gives
  // true, a set field gives its own value.
  return !(profile && profile->parallel_tool_calls) || *profile->parallel_tool_calls;
}

// Starts from the general settings and lays the provider's overrides and then the model's on top.
// The order matters: where both set the same thing, the one applied last stands.
ToolSearchConfig tool_search_for_provider_model(const RuntimeConfig& config, std::string_view provider,
                                                std::string_view model) {
  ToolSearchConfig result = config.tool_search;
  if (auto it = config.provider_tool_search.find(std::string(provider)); it != config.provider_tool_search.end()) {
    it->second.apply_to(result);
  }
  if (auto it = config.model_tool_search.find(kelvo_ref(provider, model)); it != config.model_tool_search.end()) {
    it->second.apply_to(result);
  }
  return result;
}

// A configured profile replaces the built-in one as a whole. Fields it leaves unset are not filled
// in from the built-in profile.
std::optional<ModelHarnessProfile> model_profile_for_provider_model(const RuntimeConfig& config,
                                                                    std::string_view provider,
                                                                    std::string_view model) {
  const ModelRef ref = kelvo_ref(provider, model);
  if (auto it = config.model_profiles.find(ref); it != config.model_profiles.end()) return it->second;
  return catalog::built_in_model_profile(ref);
}

// Writes the same set of keys with or without a profile, so a reader can rely on their presence
// but not on their type. The key names are read back by model_switch_summary and must change in
// both places.
kelvo_base::Json model_profile_segment_metadata(const std::optional<ModelHarnessProfile>& profile,
                                                std::string_view provider, std::string_view model,
                                                std::string_view segment) {
  const ModelRef ref = kelvo_ref(provider, model);
  kelvo_base::Json out = kelvo_base::Json::object();
  out["kind"] = kSegmentKind;
  out["segment"] = segment;
  out["modelRef"] = ref.to_string();
  out["backend"] = ref.backend;
  out["provider"] = ref.provider;
  out["model"] = ref.model_id;
  out["profileModel"] = profile ? profile->model : std::string(model);
  kelvo_base::Json edit_tool, schema_policy, overlay, parallel, limit;
  if (profile) {
    if (profile->edit_tool) edit_tool = *profile->edit_tool;
    schema_policy = kelvo_base::enum_name(profile->schema_policy);
    overlay = kelvo_base::enum_name(profile->instruction_overlay);
    if (profile->parallel_tool_calls) parallel = *profile->parallel_tool_calls;
    if (profile->auto_compact_token_limit) limit = *profile->auto_compact_token_limit;
  }
  out["editTool"] = std::move(edit_tool);
  out["schemaPolicy"] = std::move(schema_policy);
  out["instructionOverlay"] = std::move(overlay);
  out["parallelToolCalls"] = std::move(parallel);
  out["autoCompactTokenLimit"] = std::move(limit);
  return out;
}

// Must run before a segment for the current model is added to the transcript; otherwise the newest
// segment names the current model and no switch is seen. Without any segment there is no earlier
// model to compare, and nothing is returned.
std::optional<std::string> model_switch_summary(const std::vector<kelvo_api::transcript::TranscriptItem>& transcript,
                                                const std::optional<ModelHarnessProfile>& current_profile,
                                                std::string_view provider, std::string_view model,
                                                const std::vector<kelvo_api::tools::ToolSpec>& tools) {
  const kelvo_base::Json* segment = nullptr;
  // Searches from the end, as the newest segment describes the model used last.
  for (auto it = transcript.rbegin(); it != transcript.rend() && segment == nullptr; ++it) {
    const auto* metadata = std::get_if<kelvo_api::transcript::ProviderMetadata>(&*it);
    if (metadata == nullptr) continue;
    const kelvo_base::Json* kind = metadata->value.find("kind");
    const std::string* kind_text = kind ? kind->if_string() : nullptr;
    if (kind_text && *kind_text == kSegmentKind) segment = &metadata->value.get();
  }
  if (segment == nullptr) return std::nullopt;

  std::optional<ModelRef> parsed;
  if (const kelvo_base::Json* text = segment->find("modelRef"); text && text->if_string()) {
    parsed = ModelRef::try_parse(*text->if_string());
  }
  // The separate fields serve only when "modelRef" is missing, is not a string or does not parse.
  ModelRef previous = parsed ? *parsed
                             : ModelRef{text_or(*segment, "backend", "kelvo"), text_or(*segment, "provider", ""),
                                        text_or(*segment, "model", "")};
  const ModelRef current = kelvo_ref(provider, model);
  // Only the model reference counts: a changed profile or tool list on the same model gives no
  // summary.
  if (previous == current) return std::nullopt;

  // A profile may be named after another model, so only the model id is exchanged; backend and
  // provider stay those of the model used.
  ModelRef previous_profile = previous;
  if (const kelvo_base::Json* text = segment->find("profileModel"); text && text->if_string()) {
    previous_profile.model_id = *text->if_string();
  }
  ModelRef current_profile_ref = current;
  if (current_profile) current_profile_ref.model_id = current_profile->model;

  const std::string previous_edit_tool = text_or(*segment, "editTool", "none");
  const std::string current_edit_tool =
      current_profile && current_profile->edit_tool ? *current_profile->edit_tool : std::string("none");

  std::vector<std::string_view> names;
  // Names the first twelve tools in their given order. With fifteen tools the last three are left
  // out, and the text does not say so.
  for (std::size_t i = 0; i < tools.size() && i < kSummaryToolLimit; ++i) names.push_back(tools[i].name);
  const std::string tool_list = names.empty() ? std::string("none") : kelvo_base::join(names, ", ");

  return "Model switch summary: previous profile " + previous_profile.to_string() + " used edit tool " +
         previous_edit_tool + ". Current profile " + current_profile_ref.to_string() + " uses edit tool " +
         current_edit_tool + ". Available tools now: " + tool_list + ".";
}

// Estimates tokens from the bytes of the instructions and of each tool as JSON, at four bytes a
// token rounded up, plus the fixed base. 1001 bytes give 250 + 1 = 251 tokens, and 507 with the
// base; an empty request gives 256.
std::uint32_t custom_chat_request_overhead(const kelvo_api::inference_request::AgentInferenceRequest& request) {
  std::size_t bytes = 0;
  const auto& instructions = request.instructions;
  for (const auto* text : {&instructions.system, &instructions.developer, &instructions.developer_context}) {
    if (*text) add_bytes(bytes, (*text)->size());
  }
  for (const auto& tool : request.tools) {
    try {
      add_bytes(bytes, kelvo_base::to_json_string(tool).size());
    } catch (const std::exception&) {
      // A tool that cannot be written adds nothing to the request either.
    }
  }
  const std::size_t tokens = bytes / 4 + (bytes % 4 != 0 ? 1 : 0);
  constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
  // Tested before the narrowing cast and the addition, either of which could otherwise wrap to a
  // small number. A count of exactly the maximum less 256 still fits.
  if (tokens > kMax - kOverheadBaseTokens) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(tokens) + kOverheadBaseTokens;
}

}  // namespace kelvo_core::runtime::model_policy
