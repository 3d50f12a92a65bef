/*
 * Chooses the tools a model request offers and settles which edit tool a model gets.
 * filtered_tool_specs asks edit_tool_for_model for the edit tool's name, has the registry build
 * its specs around it, drops those that a filter or a same-named external tool rules out, then
 * appends the external tools. The provider's own allowlist runs last, over the joined list.
 * Nothing here keeps state between calls; the catalog and config are only read.
 */
#include "kelvo_core/runtime/tool_advertisement.hpp"

#include <algorithm>
#include <array>
#include <iostream>

#include "kelvo_api/catalog.hpp"
#include "kelvo_api/inference_engine.hpp"
#include "kelvo_api/model_ref.hpp"
#include "kelvo_api/tools.hpp"
#include "kelvo_base/error.hpp"

namespace kelvo_core::runtime {

namespace tool_advertisement {

namespace {

constexpr std::array<std::string_view, 4> kImageTools{"view_image", "chrome_screenshot", "quom_tab_screenshot",
                                                      "browser_use_screenshot"};

bool listed(const std::vector<std::string>& names, std::string_view name) {
  // An empty list means no restriction, not that nothing is allowed.
  return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

bool native_tool_supported(std::string_view name, std::string_view provider, bool hide_image_tools) {
  // Decided before the image check, so `hide_image_tools` has no effect on "computer".
  if (name == "computer") return provider == "openai";
  if (!hide_image_tools) return true;
  return std::find(kImageTools.begin(), kImageTools.end(), name) == kImageTools.end();
}

void validate_external_tool_names(const std::vector<kelvo_api::tools::ToolSpec>& tools) {
  for (const auto& spec : tools) {
    if (spec.name == "computer") {
      throw kelvo_base::Error("computer is reserved for the native browser binding; rename the external function tool");
    }
  }
}

std::vector<kelvo_api::tools::ToolSpec> filtered_tool_specs(
    const ToolCatalog& catalog, const RuntimeConfig& config, std::string_view model, std::string_view provider,
    const std::optional<kelvo_api::inference_request::ModelHarnessProfile>& profile,
    const std::vector<std::string>& thread_tools, const std::vector<kelvo_api::tools::ToolSpec>& external_tools) {
  bool hide_image_tools = false;
  try {
    // If the lookup throws, the flag stays false and the image tools remain on offer.
    hide_image_tools = !catalog.engine_for(provider)->tool_result_image_input(model);
  } catch (const std::exception&) {
    // An unknown provider fails later, at the round's engine lookup.
  }
  const std::string edit_tool = model_policy::edit_tool_for_model(config, provider, model);
  const auto policy = profile ? profile->schema_policy : kelvo_api::inference_request::ToolSchemaPolicy{};
  std::vector<kelvo_api::tools::ToolSpec> out;
  for (auto& spec : catalog.tool_registry().specs_for_edit_tool_with_schema_policy(edit_tool, policy)) {
    if (!native_tool_supported(spec.name, provider, hide_image_tools)) continue;
    if (!listed(config.tool_allowlist, spec.name)) continue;
    if (!listed(thread_tools, spec.name)) continue;
    // An external tool takes the place of a registered one with the same name, so the request does
    // not carry both.
    const bool replaced = std::any_of(external_tools.begin(), external_tools.end(),
                                      [&](const auto& external) { return external.name == spec.name; });
    if (replaced) continue;
    out.push_back(std::move(spec));
  }
  // The settings' allowlist and the thread's list are not applied to external tools. One named
  // "computer" is skipped silently here, whereas validate_external_tool_names throws for it.
  for (const auto& spec : external_tools) {
    if (spec.name != "computer") out.push_back(spec);
  }
  if (auto budget = config.custom_chat_provider_budgets.find(std::string(provider));
      budget != config.custom_chat_provider_budgets.end() && !budget->second.tool_allowlist.empty()) {
    const auto& names = budget->second.tool_allowlist;
    // Removes external tools too: with an allowlist of just "edit", an external "lookup" added
    // above is dropped, while an external "edit" stays.
    std::erase_if(out, [&](const auto& spec) { return std::find(names.begin(), names.end(), spec.name) == names.end(); });
  }
  return out;
}

std::vector<kelvo_api::tools::ToolSpec> task_ledger_tool_specs(
    const kelvo_api::tools::ToolRegistry& tools,
    const std::optional<kelvo_api::inference_request::ModelHarnessProfile>& profile) {
  auto executor = tools.get("task_ledger.update");
  if (!executor) return {};
  try {
    auto spec = executor->spec();
    // Both getting the spec and normalizing it may throw; the caller then receives the same empty
    // list as for an unregistered tool, plus a line on stderr.
    return {profile ? spec.normalized_for_model_profile(*profile) : spec.normalized_for_model()};
  } catch (const std::exception& error) {
    std::cerr << "the task ledger tool is left out of the request: " << kelvo_base::error_chain_text(error) << '\n';
    return {};
  }
}

}  // namespace tool_advertisement

namespace model_policy {

std::string edit_tool_for_model(const RuntimeConfig& config, std::string_view provider, std::string_view model) {
  const kelvo_api::model_ref::ModelRef ref{"kelvo", kelvo_api::model_ref::normalize_provider_id(provider),
                                          std::string(model)};
  // The provider id in `ref` is normalized, so keys in both config maps must use the normalized
  // form to match.
  if (auto found = config.model_edit_tools.find(ref); found != config.model_edit_tools.end()) return found->second;
  // A profile that names no edit tool does not end the search; the catalogue is asked next.
  if (auto found = config.model_profiles.find(ref); found != config.model_profiles.end() && found->second.edit_tool) {
    return *found->second.edit_tool;
  }
  if (const auto* entry = kelvo_api::catalog::lookup_model_ref(ref); entry != nullptr && entry->edit_tool) {
    return std::string(*entry->edit_tool);
  }
  return "edit";
}

}  // namespace model_policy

}  // namespace kelvo_core::runtime
