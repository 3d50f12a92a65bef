// Which tools a round advertises: the registry's, filtered by the
// provider's image support, the settings and the thread's own list, then
// the thread's client-executed tools.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/inference_request_settings.hpp"
#include "kelvo_api/tool_spec.hpp"
#include "kelvo_api/tools.hpp"
#include "kelvo_core/runtime/types.hpp"

namespace kelvo_api::inference_engine {
class InferenceEngine;
}  // namespace kelvo_api::inference_engine

namespace kelvo_core::runtime {

namespace tool_advertisement {

// What a round's tools are chosen from: the registered tools, and the
// engines (whether the provider's model reads images in tool results).
class ToolCatalog {
 public:
  virtual ~ToolCatalog() = default;
  virtual const kelvo_api::tools::ToolRegistry& tool_registry() const = 0;
  // Throws for an unregistered provider.
  virtual std::shared_ptr<kelvo_api::inference_engine::InferenceEngine> engine_for(std::string_view provider) const = 0;
};

// "computer" only for provider "openai"; with `hide_image_tools` the
// image-returning tools are not advertised.
bool native_tool_supported(std::string_view name, std::string_view provider, bool hide_image_tools);
// Throws "computer is reserved for the native browser binding; rename the
// external function tool" when a client tool is named "computer".
void validate_external_tool_names(const std::vector<kelvo_api::tools::ToolSpec>& tools);

// The round's tools for the provider and model. Never fails.
std::vector<kelvo_api::tools::ToolSpec> filtered_tool_specs(
    const ToolCatalog& catalog, const RuntimeConfig& config, std::string_view model, std::string_view provider,
    const std::optional<kelvo_api::inference_request::ModelHarnessProfile>& profile,
    const std::vector<std::string>& thread_tools, const std::vector<kelvo_api::tools::ToolSpec>& external_tools);

// The single "task_ledger.update" tool a ledger-first eval round offers;
// empty when it is not registered.
std::vector<kelvo_api::tools::ToolSpec> task_ledger_tool_specs(
    const kelvo_api::tools::ToolRegistry& tools,
    const std::optional<kelvo_api::inference_request::ModelHarnessProfile>& profile);

}  // namespace tool_advertisement

namespace model_policy {
// The configured edit tool of the model, else its profile's, else the
// catalogue's, else "edit".
std::string edit_tool_for_model(const RuntimeConfig& config, std::string_view provider, std::string_view model);
}  // namespace model_policy

}  // namespace kelvo_core::runtime
