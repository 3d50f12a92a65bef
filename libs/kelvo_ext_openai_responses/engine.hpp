// The Responses-API inference engine, for every vendor that offers the API
// (OpenAI, the ChatGPT-account "codex" endpoint, xAI, OpenRouter, Fireworks
// AI and custom providers), and the OpenAI extension that installs it.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_api/extension.hpp"
#include "kelvo_api/inference_engine.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_ext_openai_responses/dialects.hpp"
#include "kelvo_ext_openai_responses/openrouter.hpp"

namespace kelvo_ext_openai_responses {

using kelvo_api::inference_engine::InferenceCapabilities;
using kelvo_api::inference_engine::InferenceEventStreamPtr;
using kelvo_api::inference_engine::InferenceTurnContext;
using kelvo_api::inference_engine::ModelDescriptor;
using kelvo_api::inference_engine::ReasoningEffortDescriptor;

// The host part that marks the ChatGPT-account endpoint ("codex mode").
inline constexpr std::string_view kChatGptBackendMarker = "chatgpt.com/backend-api";
inline constexpr std::string_view kOpenAiBaseUrl = "https://api.openai.com/v1";
inline constexpr std::string_view kOpenAiApiHost = "api.openai.com";

class OpenAiResponsesEngine final : public kelvo_api::inference_engine::InferenceEngine {
 public:
  struct Fields {
    std::string provider_id;
    std::string display_name;
    std::string base_url;  // without trailing "/"
    std::vector<std::pair<std::string, std::string>> extra_headers;
    std::optional<std::string> api_key;
    std::optional<std::string> service_tier;
    ResponsesDialectPtr dialect;
    std::optional<bool> remote_compaction;
    std::optional<bool> external_web_access;
    bool refreshes_models = false;
    std::vector<ReasoningEffortDescriptor> reasoning_options;
    std::optional<OpenRouterRouting> openrouter_routing;  // "openrouter" only
    // Set while a background refresh of the models cache runs.
    std::shared_ptr<std::atomic<bool>> model_refresh_running = std::make_shared<std::atomic<bool>>(false);
  };

  explicit OpenAiResponsesEngine(Fields fields);

  static std::shared_ptr<OpenAiResponsesEngine> new_with_config(
      std::optional<std::string> api_key, std::string provider_id, std::string_view base_url,
      std::vector<ReasoningEffortDescriptor> reasoning_options = {},
      std::vector<std::pair<std::string, std::string>> extra_headers = {});
  static std::shared_ptr<OpenAiResponsesEngine> new_custom_provider(std::string provider_id, std::string display_name,
                                                                   std::string_view base_url, std::string api_key,
                                                                   std::optional<bool> remote_compaction,
                                                                   std::optional<bool> external_web_access);
  std::shared_ptr<OpenAiResponsesEngine> with_service_tier(std::optional<std::string> tier) const;
  // Replaces the routing of an "openrouter" engine; other engines are returned unchanged.
  std::shared_ptr<OpenAiResponsesEngine> with_openrouter_routing(OpenRouterRouting routing) const;

  const Fields& fields() const noexcept { return fields_; }
  // The body of a request mapped with the OpenAI dialect and no conversation.
  static kelvo_base::Json map_request(const kelvo_api::inference_request::AgentInferenceRequest& request);
  bool codex_mode() const;

  std::string id() const override { return fields_.provider_id; }
  InferenceCapabilities capabilities() const override;
  kelvo_api::inference_engine::InferenceEngineMetadata metadata() const override;
  kelvo_base::Task<std::vector<ModelDescriptor>> list_models(std::string provider_id) const override;
  bool tool_result_image_input(std::string_view model_id) const override;
  std::optional<std::chrono::seconds> prompt_cache_lifetime(
      const kelvo_api::inference_request::AgentInferenceRequest& request) const override;
  bool requires_native_compaction() const override;
  kelvo_base::Task<std::optional<InferenceEventStreamPtr>> compact_turn(
      InferenceTurnContext context, kelvo_api::inference_request::AgentInferenceRequest request) const override;
  kelvo_base::Task<InferenceEventStreamPtr> stream_turn(InferenceTurnContext context,
                                                        kelvo_api::inference_request::AgentInferenceRequest request) const override;

 private:
  Fields fields_;
};

// Moves "instructions" into a leading developer message of "input".
void move_instructions_to_leading_developer(kelvo_base::Json& body);
// Whether the model (after an optional "openai/") is gpt-6.N with N >= 2 or gpt-N with N >= 7.
bool instructions_as_developer_message(std::string_view model_id);

class OpenAiResponsesExtension final : public kelvo_api::extension::KelvoExtension {
 public:
  explicit OpenAiResponsesExtension(std::optional<std::string> api_key);
  OpenAiResponsesExtension with_service_tier(std::optional<std::string> tier) &&;

  kelvo_api::extension::ExtensionManifest manifest() const override;
  void install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const override;

 private:
  std::string provider_id_ = "openai";
  std::string base_url_{kOpenAiBaseUrl};
  std::vector<ReasoningEffortDescriptor> reasoning_options_;
  std::optional<std::string> api_key_;
  std::optional<std::string> service_tier_;
};

}  // namespace kelvo_ext_openai_responses
