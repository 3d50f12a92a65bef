#include "kelvo_extension_host/custom_chat_provider.hpp"

#include <algorithm>
#include <memory>

#include "kelvo_api/inference_request.hpp"
#include "kelvo_api/tool_spec.hpp"
#include "kelvo_base/error.hpp"

namespace kelvo_extension_host::custom_chat_provider {

namespace ie = kelvo_api::inference_engine;
namespace tc = kelvo_api::tools::tool_choice;

std::string CustomChatProvider::id() const { return settings_.id; }

ie::InferenceCapabilities CustomChatProvider::capabilities() const {
  ie::InferenceCapabilities caps;
  caps.streaming = true;
  caps.tool_calls = true;
  caps.parallel_tool_calls = true;
  caps.reasoning_summaries = true;
  caps.structured_output = true;
  caps.provider_metadata = true;
  return caps;
}

ie::InferenceEngineMetadata CustomChatProvider::metadata() const {
  ie::InferenceEngineMetadata metadata;
  metadata.display_name = settings_.display_name;
  metadata.description = settings_.display_name + ", OpenAI-compatible Chat Completions provider";
  metadata.auth_label = "API key";
  metadata.sort_order = 20;
  metadata.recommended = true;
  metadata.auth_type = kelvo_api::inference_request::ProviderAuthType::ApiKey;
  metadata.authenticated = settings_.api_key.has_value();
  return metadata;
}

kelvo_base::Task<std::vector<ie::ModelDescriptor>> CustomChatProvider::list_models(std::string) const {
  std::vector<ie::ModelDescriptor> models;
  if (settings_.models.empty()) {
    // Discovery at the server needs the shared HTTP client of the provider
    // libraries; without configured names there is nothing to list yet.
    throw kelvo_base::Error("model discovery failed");
  }
  models.reserve(settings_.models.size());
  for (const std::string& name : settings_.models) {
    models.push_back(ie::ModelDescriptor{name, name, settings_.context_window, std::nullopt, {}});
  }
  co_return models;
}

kelvo_base::Task<ie::InferenceEventStreamPtr> CustomChatProvider::stream_turn(ie::InferenceTurnContext,
                                                                             ie::AgentInferenceRequest request) const {
  restrict_tools(request, settings_.tool_allowlist);
  throw kelvo_base::Error(settings_.display_name +
                          " Chat Completions transport error: the Chat Completions transport is not built yet");
  co_return nullptr;
}

void restrict_tools(ie::AgentInferenceRequest& request, const std::vector<std::string>& allowlist) {
  if (allowlist.empty()) return;
  std::erase_if(request.tools, [&](const kelvo_api::tools::ToolSpec& tool) {
    return std::find(allowlist.begin(), allowlist.end(), tool.name) == allowlist.end();
  });
  if (request.tools.empty()) {
    request.tool_choice = tc::None{};
    return;
  }
  if (const auto* specific = std::get_if<tc::Specific>(&request.tool_choice)) {
    bool kept = std::any_of(request.tools.begin(), request.tools.end(),
                            [&](const kelvo_api::tools::ToolSpec& tool) { return tool.name == specific->name; });
    if (!kept) request.tool_choice = tc::None{};
  }
}

std::string chat_completions_url(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url) + "/chat/completions";
}

}  // namespace kelvo_extension_host::custom_chat_provider
