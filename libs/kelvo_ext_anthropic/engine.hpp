// The Anthropic Messages engine ("anthropic") and its extension.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kelvo_api/extension.hpp"
#include "kelvo_api/inference_engine.hpp"
#include "kelvo_http_kit/http_client.hpp"

namespace kelvo_ext_anthropic {

inline constexpr std::string_view kAnthropicBaseUrl = "https://api.anthropic.com";
inline constexpr std::string_view kAnthropicApiHost = "api.anthropic.com";

// Seams for tests; a user never sets these.
struct AnthropicEngineOptions {
  std::string base_url{kAnthropicBaseUrl};
  std::shared_ptr<kelvo_http_kit::HttpClient> client;  // default: the stream client
  std::function<kelvo_base::Task<void>(std::chrono::milliseconds)> sleep;
  // Whether the process environment and config.toml are consulted for a key.
  bool read_environment = true;
};

class AnthropicEngine final : public kelvo_api::inference_engine::InferenceEngine {
 public:
  explicit AnthropicEngine(std::optional<std::string> api_key, AnthropicEngineOptions options = {});

  // The engine's key, else ANTHROPIC_API_KEY, else config.toml's key (each trimmed, not blank).
  std::optional<std::string> resolve_api_key() const;

  std::string id() const override { return "anthropic"; }
  kelvo_api::inference_engine::InferenceCapabilities capabilities() const override;
  kelvo_api::inference_engine::InferenceEngineMetadata metadata() const override;
  kelvo_base::Task<std::vector<kelvo_api::inference_engine::ModelDescriptor>> list_models(std::string) const override;
  bool tool_result_image_input(std::string_view) const override { return true; }
  std::optional<std::chrono::seconds> prompt_cache_lifetime(
      const kelvo_api::inference_request::AgentInferenceRequest& request) const override;
  kelvo_base::Task<kelvo_api::inference_engine::InferenceEventStreamPtr> stream_turn(
      kelvo_api::inference_engine::InferenceTurnContext context,
      kelvo_api::inference_request::AgentInferenceRequest request) const override;

 private:
  std::optional<std::string> api_key_;
  AnthropicEngineOptions options_;
};

class AnthropicExtension final : public kelvo_api::extension::KelvoExtension {
 public:
  explicit AnthropicExtension(std::optional<std::string> api_key) : api_key_(std::move(api_key)) {}
  kelvo_api::extension::ExtensionManifest manifest() const override;
  void install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const override;

 private:
  std::optional<std::string> api_key_;
};

}  // namespace kelvo_ext_anthropic
