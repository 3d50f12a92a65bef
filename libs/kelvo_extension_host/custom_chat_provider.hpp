// A model server the user configured under [providers.<id>] with protocol
// "chat_completions": any OpenAI-compatible Chat Completions server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/inference_engine.hpp"
#include "kelvo_api/tool_preparation.hpp"

namespace kelvo_extension_host::custom_chat_provider {

struct CustomChatProviderSettings {
  std::string id;
  std::string display_name;
  std::string base_url;
  std::vector<std::string> models;
  std::vector<std::string> tool_allowlist;  // empty: every tool
  std::optional<std::string> api_key;       // sent as a bearer token; never printed
  std::optional<std::uint32_t> context_window;
};

// Immutable after construction and shared by every turn.
class CustomChatProvider final : public kelvo_api::inference_engine::InferenceEngine,
                                 public kelvo_api::inference_engine::PreparesTools {
 public:
  explicit CustomChatProvider(CustomChatProviderSettings settings) : settings_(std::move(settings)) {}

  const CustomChatProviderSettings& settings() const noexcept { return settings_; }

  std::string id() const override;
  kelvo_api::inference_engine::InferenceCapabilities capabilities() const override;
  kelvo_api::inference_engine::InferenceEngineMetadata metadata() const override;
  // The configured names when there are any; otherwise discovery at the
  // server's models endpoints.
  kelvo_base::Task<std::vector<kelvo_api::inference_engine::ModelDescriptor>> list_models(
      std::string provider_id) const override;
  kelvo_base::Task<kelvo_api::inference_engine::InferenceEventStreamPtr> stream_turn(
      kelvo_api::inference_engine::InferenceTurnContext context,
      kelvo_api::inference_engine::AgentInferenceRequest request) const override;
  // The tools as stream_turn would send them, after the allowlist.
  void prepare_tools(const std::vector<kelvo_api::tools::ToolSpec>& tools) const noexcept override;

 private:
  CustomChatProviderSettings settings_;
};

// The request's tools narrowed to the allowlist (kept in request order); a
// tool choice that no longer names a sent tool, or no tool left at all,
// becomes no tool choice. An empty allowlist changes nothing.
void restrict_tools(kelvo_api::inference_engine::AgentInferenceRequest& request,
                    const std::vector<std::string>& allowlist);

// base_url without trailing "/" followed by "/chat/completions".
std::string chat_completions_url(std::string_view base_url);

}  // namespace kelvo_extension_host::custom_chat_provider
