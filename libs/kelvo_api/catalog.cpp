#include "kelvo_api/catalog.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "kelvo_api/inference_engine.hpp"

namespace kelvo_api::catalog {
namespace {

using inference_engine::ModelDescriptor;

const ModelCatalogEntry* find_row(std::string_view provider, std::string_view model_id) {
  for (const ModelCatalogEntry& row : model_catalog()) {
    if (row.provider == provider && row.id == model_id) return &row;
  }
  return nullptr;
}

bool offers_effort(const ModelCatalogEntry& row, std::string_view effort) {
  return std::any_of(row.reasoning_options.begin(), row.reasoning_options.end(),
                     [&](const ReasoningOption& o) { return o.effort == effort; });
}

template <class Keep>
std::vector<ModelDescriptor> descriptors(bool include_hidden, Keep keep) {
  std::vector<ModelDescriptor> out;
  for (const ModelCatalogEntry& row : model_catalog()) {
    if (row.hidden && !include_hidden) continue;
    if (keep(row)) out.push_back(ModelDescriptor::from(row));
  }
  return out;
}

std::optional<std::string> text_or_none(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

constexpr std::array<std::string_view, 4> kRetiredAstraModels = {"gpt-6-astra", "gpt-6.2-astra", "gpt-6-astra-pro",
                                                                  "gpt-6.2-astra-pro"};

}  // namespace

const ModelCatalogEntry* lookup_provider_model(std::string_view provider, std::string_view model_id) {
  std::string normalized = model_ref::normalize_provider_id(provider);
  if (const ModelCatalogEntry* row = find_row(normalized, model_id)) return row;
  // Codex sign-in serves the OpenAI models under its own provider id.
  if (normalized == "codex") return find_row("openai", model_id);
  return nullptr;
}

const ModelCatalogEntry* lookup_model_ref(const model_ref::ModelRef& ref) {
  if (ref.backend != "kelvo") return nullptr;
  return lookup_provider_model(ref.provider, ref.model_id);
}

std::vector<ModelDescriptor> models_for_provider(std::string_view provider, bool include_hidden) {
  return descriptors(include_hidden, [&](const ModelCatalogEntry& row) { return row.provider == provider; });
}

std::vector<ModelDescriptor> models_for_codex(bool include_hidden) {
  return descriptors(include_hidden,
                     [](const ModelCatalogEntry& row) { return row.provider == "codex" || row.provider == "openai"; });
}

ModelHarnessProfile model_harness_profile_from_catalog(const ModelCatalogEntry& row) {
  ModelHarnessProfile profile;
  profile.backend = model_ref::default_kelvo_backend();
  profile.provider = std::string(row.provider);
  profile.model = std::string(row.id);
  profile.edit_tool = text_or_none(row.edit_tool);
  std::string effort(row.default_reasoning_effort);
  profile.orientation_reasoning = effort;
  profile.execution_reasoning = offers_effort(row, "low") ? std::string("low") : effort;
  profile.verification_reasoning = effort;
  profile.recovery_reasoning = effort;
  if (row.auto_compact_token_limit != 0) profile.auto_compact_token_limit = row.auto_compact_token_limit;
  profile.parallel_tool_calls = row.parallel_tool_calls;
  profile.schema_policy = row.schema_policy;
  profile.instruction_overlay = row.instruction_overlay;
  return profile;
}

std::optional<ModelHarnessProfile> built_in_model_profile(const model_ref::ModelRef& ref) {
  const ModelCatalogEntry* row = lookup_model_ref(ref);
  if (!row) return std::nullopt;
  ModelHarnessProfile profile = model_harness_profile_from_catalog(*row);
  profile.backend = ref.backend;
  profile.provider = ref.provider;
  return profile;
}

std::vector<ModelHarnessProfile> built_in_model_profiles() {
  std::vector<ModelHarnessProfile> out;
  for (const ModelCatalogEntry& row : model_catalog()) {
    out.push_back(model_harness_profile_from_catalog(row));
    if (row.provider == "openai" && !find_row("codex", row.id)) {
      ModelHarnessProfile codex = out.back();
      codex.provider = "codex";
      out.push_back(std::move(codex));
    }
  }
  return out;
}

bool model_supports_reasoning_effort(const model_ref::ModelRef& ref, std::string_view effort) {
  const ModelCatalogEntry* row = lookup_model_ref(ref);
  return row && offers_effort(*row, effort);
}

bool is_retired_astra_model(std::string_view provider, std::string_view model_id) {
  std::string_view examined;
  if (provider == "codex" || provider == "openai") {
    examined = model_id;
  } else if (provider == "openrouter") {
    constexpr std::string_view kPrefix = "openai/";
    if (!model_id.starts_with(kPrefix)) return false;
    examined = model_id.substr(kPrefix.size());
    examined = examined.substr(0, examined.find(':'));
  } else {
    return false;
  }
  return std::find(kRetiredAstraModels.begin(), kRetiredAstraModels.end(), examined) != kRetiredAstraModels.end();
}

std::optional<std::uint32_t> effective_model_context_window(std::string_view provider, std::string_view model_id,
                                                            std::optional<std::uint32_t> requested) {
  const ModelCatalogEntry* row = lookup_provider_model(provider, model_id);
  if (!row) return std::nullopt;
  std::uint32_t window = row->context_window;
  // Only the OpenAI GPT models let a caller widen the window, and only when
  // named by their exact provider id.
  if ((provider == "codex" || provider == "openai") && model_id.starts_with("gpt-") && requested && *requested != 0) {
    window = std::min(*requested, row->max_context_window);
  }
  if (window == 0) return std::nullopt;
  return window;
}

}  // namespace kelvo_api::catalog

namespace kelvo_api::inference_engine {

ModelDescriptor ModelDescriptor::from(const catalog::ModelCatalogEntry& row) {
  ModelDescriptor out;
  out.id = std::string(row.id);
  out.name = std::string(row.display_name);
  if (row.context_window != 0) out.context_window = row.context_window;
  for (const catalog::ReasoningOption& option : row.reasoning_options) {
    out.supported_reasoning.push_back(
        ReasoningEffortDescriptor{std::string(option.effort), std::string(option.description)});
  }
  if (!row.reasoning_options.empty()) out.default_reasoning = std::string(row.default_reasoning_effort);
  return out;
}

}  // namespace kelvo_api::inference_engine
