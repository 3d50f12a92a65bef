// The Gemini engine ("gemini") and its extension. The key travels in the
// "x-goog-api-key" header, never in the URL, so no failure text can show it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kelvo_api/extension.hpp"
#include "kelvo_api/inference_engine.hpp"
#include "kelvo_http_kit/http_client.hpp"

namespace kelvo_ext_gemini {

inline constexpr std::string_view kGeminiBaseUrl = "https://generativelanguage.googleapis.com";
inline constexpr std::string_view kGeminiApiHost = "generativelanguage.googleapis.com";

// Seams for tests; a user never sets these.
struct GeminiEngineOptions {
  std::string base_url{kGeminiBaseUrl};
  std::shared_ptr<kelvo_http_kit::HttpClient> client;  // default: the shared client
  std::function<kelvo_base::Task<void>(std::chrono::milliseconds)> sleep;
};

// How long an answer whose headers have come may stay silent, before its
// first byte as after it: KELVO_GEMINI_STREAM_IDLE_TIMEOUT_MS, else 5 minutes
// (a function call comes whole, after the model has written all of it).
// Nothing bounds the wait for the headers.
std::chrono::milliseconds gemini_stream_idle_timeout();

// ".../v1beta/models/<model, percent-encoded>:streamGenerateContent?alt=sse".
std::string gemini_stream_url(std::string_view base_url, std::string_view model);

class GeminiEngine final : public kelvo_api::inference_engine::InferenceEngine {
 public:
  explicit GeminiEngine(std::optional<std::string> api_key, GeminiEngineOptions options = {});

  std::string id() const override { return "gemini"; }
  kelvo_api::inference_engine::InferenceCapabilities capabilities() const override;
  kelvo_api::inference_engine::InferenceEngineMetadata metadata() const override;
  kelvo_base::Task<std::vector<kelvo_api::inference_engine::ModelDescriptor>> list_models(std::string) const override;
  bool tool_result_image_input(std::string_view) const override { return true; }
  kelvo_base::Task<kelvo_api::inference_engine::InferenceEventStreamPtr> stream_turn(
      kelvo_api::inference_engine::InferenceTurnContext context,
      kelvo_api::inference_request::AgentInferenceRequest request) const override;

 private:
  std::optional<std::string> api_key_;
  GeminiEngineOptions options_;
};

class GeminiExtension final : public kelvo_api::extension::KelvoExtension {
 public:
  explicit GeminiExtension(std::optional<std::string> api_key) : api_key_(std::move(api_key)) {}
  kelvo_api::extension::ExtensionManifest manifest() const override;
  void install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const override;

 private:
  std::optional<std::string> api_key_;
};

}  // namespace kelvo_ext_gemini
