// The ChatGPT-account engine ("codex"): Codex models through a signed-in
// ChatGPT account instead of an API key. Every round loads the sign-in
// tokens again, so a sign-in or sign-out elsewhere applies at the next turn.
#pragma once

#include <filesystem>

#include "kelvo_api/extension.hpp"
#include "kelvo_api/inference_engine.hpp"

namespace kelvo_extension_host::codex_provider {

// "codex.json" in the configuration folder: where the sign-in keeps tokens.
std::filesystem::path token_store_path();

class CodexOAuthInferenceEngine final : public kelvo_api::inference_engine::InferenceEngine {
 public:
  std::string id() const override;
  kelvo_api::inference_engine::InferenceCapabilities capabilities() const override;
  kelvo_api::inference_engine::InferenceEngineMetadata metadata() const override;
  kelvo_base::Task<std::vector<kelvo_api::inference_engine::ModelDescriptor>> list_models(
      std::string provider_id) const override;
  bool requires_native_compaction() const override;
  // Throws "codex auth is missing; run `...`" without usable tokens. The
  // Responses transport for signed-in accounts comes with the Responses
  // provider; until then a signed-in account gets a clear error too.
  kelvo_base::Task<kelvo_api::inference_engine::InferenceEventStreamPtr> stream_turn(
      kelvo_api::inference_engine::InferenceTurnContext context,
      kelvo_api::inference_engine::AgentInferenceRequest request) const override;
};

// "kelvo-ext-codex-oauth-provider".
class CodexOAuthProviderExtension final : public kelvo_api::extension::KelvoExtension {
 public:
  kelvo_api::extension::ExtensionManifest manifest() const override;
  void install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const override;
};

}  // namespace kelvo_extension_host::codex_provider
