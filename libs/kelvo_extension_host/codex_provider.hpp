// The ChatGPT-account engine ("codex"): Codex models through a signed-in
// ChatGPT account instead of an API key. Every round loads the sign-in
// tokens again (so a sign-in or sign-out elsewhere applies at the next
// turn), refreshes them when they are about to expire, and hands the round
// to a Responses engine that talks to the ChatGPT Codex backend.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "kelvo_api/extension.hpp"
#include "kelvo_api/inference_engine.hpp"

namespace kelvo_http_kit {
class HttpClient;
}
namespace kelvo_ext_openai_responses {
class OpenAiResponsesEngine;
}

namespace kelvo_extension_host::codex_provider {

inline constexpr std::string_view kCodexBackendUrl = "https://chatgpt.com/backend-api/codex";
// A token that expires within this margin is refreshed first.
inline constexpr std::int64_t kRefreshMarginMs = 180'000;

struct CodexEngineOptions {
  std::optional<std::filesystem::path> auth_dir;  // default: the sign-in store's folder
  std::string token_url;                          // default: "/oauth/token" of codex_auth's issuer_url()
  std::string backend_url = std::string(kCodexBackendUrl);
  std::shared_ptr<kelvo_http_kit::HttpClient> client;  // default: a fresh client
  // The longest wait for the token service's answer and each piece of it;
  // default: KELVO_CODEX_TOKEN_TIMEOUT_MS, else 30 s.
  std::optional<std::chrono::milliseconds> token_timeout;
};

class CodexOAuthInferenceEngine final : public kelvo_api::inference_engine::InferenceEngine {
 public:
  explicit CodexOAuthInferenceEngine(CodexEngineOptions options = {});

  std::string id() const override;
  kelvo_api::inference_engine::InferenceCapabilities capabilities() const override;
  kelvo_api::inference_engine::InferenceEngineMetadata metadata() const override;
  kelvo_base::Task<std::vector<kelvo_api::inference_engine::ModelDescriptor>> list_models(
      std::string provider_id) const override;
  bool tool_result_image_input(std::string_view model_id) const override;
  std::optional<std::chrono::seconds> prompt_cache_lifetime(
      const kelvo_api::inference_engine::AgentInferenceRequest& request) const override;
  bool requires_native_compaction() const override;
  kelvo_base::Task<std::optional<kelvo_api::inference_engine::InferenceEventStreamPtr>> compact_turn(
      kelvo_api::inference_engine::InferenceTurnContext context,
      kelvo_api::inference_engine::AgentInferenceRequest request) const override;
  kelvo_base::Task<kelvo_api::inference_engine::InferenceEventStreamPtr> stream_turn(
      kelvo_api::inference_engine::InferenceTurnContext context,
      kelvo_api::inference_engine::AgentInferenceRequest request) const override;

  // The Responses engine for the signed-in account, refreshing the tokens
  // when needed. Throws "codex auth is missing; run `...`" without a usable
  // sign-in, "codex token request failed: <status> <body>" when the refresh
  // is refused, and check_issuer_url's error for a service address that is
  // not https (nor http to loopback); the stored tokens stay as they were on
  // any failure.
  kelvo_base::Task<std::shared_ptr<kelvo_ext_openai_responses::OpenAiResponsesEngine>> codex_responses_engine() const;

 private:
  std::filesystem::path auth_dir() const;
  std::string token_url() const;
  CodexEngineOptions options_;
};

// "kelvo-ext-codex-oauth-provider".
class CodexOAuthProviderExtension final : public kelvo_api::extension::KelvoExtension {
 public:
  kelvo_api::extension::ExtensionManifest manifest() const override;
  void install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const override;
};

}  // namespace kelvo_extension_host::codex_provider
