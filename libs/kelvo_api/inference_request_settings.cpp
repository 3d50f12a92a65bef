/*
 * Parses runtime profile words, lays optional tool-search settings over a base, and derives a
 * normalised model key from a harness profile. The throwing parser relies on the optional one, so
 * both accept the same words. No state is kept between calls.
 */
#include "kelvo_api/inference_request_settings.hpp"

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_api::inference_request {

// " Headless " becomes "headless" and gives NonInteractive; blank text gives nullopt.
std::optional<RuntimeProfile> try_runtime_profile_from_str(std::string_view text) {
  std::string word = kelvo_base::to_ascii_lower(kelvo_base::trim(text));
  if (word == "interactive") return RuntimeProfile::Interactive;
  if (word == "non_interactive" || word == "non-interactive" || word == "headless") {
    return RuntimeProfile::NonInteractive;
  }
  if (word == "eval") return RuntimeProfile::Eval;
  return std::nullopt;
}

RuntimeProfile runtime_profile_from_str(std::string_view text) {
  if (auto profile = try_runtime_profile_from_str(text)) return *profile;
  // Quotes the word as it was compared, so " Batch " is reported as "batch".
  throw kelvo_base::Error("unsupported runtime profile " +
                          kelvo_base::debug_quote(kelvo_base::to_ascii_lower(kelvo_base::trim(text))) +
                          "; expected interactive, non_interactive, or eval");
}

// Tests presence, not value: a held false still replaces true, while an absent limit cannot clear
// the base's.
void ToolSearchConfigOverlay::apply_to(ToolSearchConfig& base) const {
  if (mode) base.mode = *mode;
  if (max_catalog_items) base.max_catalog_items = *max_catalog_items;
  if (include_mcp) base.include_mcp = *include_mcp;
  if (include_skills) base.include_skills = *include_skills;
  if (fallback_to_explicit_tools) base.fallback_to_explicit_tools = *fallback_to_explicit_tools;
  if (provider_variant) base.provider_variant = *provider_variant;
}

ModelRef ModelHarnessProfile::model_ref() const {
  return ModelRef{::kelvo_api::model_ref::normalize_backend_id(backend),
                  ::kelvo_api::model_ref::normalize_provider_id(provider), model};
}

}  // namespace kelvo_api::inference_request
