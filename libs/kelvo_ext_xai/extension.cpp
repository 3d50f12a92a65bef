/*
 * Offers one or two inference engines, depending on the configuration. The SuperGrok engine is
 * built in the constructor and is always declared and installed; the API-key engine joins it only
 * when its settings are present. manifest() and install() test the same optional, so what is
 * declared and what is registered agree.
 */
#include "kelvo_ext_xai/extension.hpp"

#include "kelvo_api/registry.hpp"
#include "kelvo_ext_openai_responses/engine.hpp"

namespace kelvo_ext_xai {

XaiExtension::XaiExtension(std::optional<XaiApiKeyProvider> api_key_provider, SuperGrokEngineOptions supergrok)
    : api_key_provider_(std::move(api_key_provider)),
      supergrok_(std::make_shared<SuperGrokEngine>(std::move(supergrok))) {}

kelvo_api::extension::ExtensionManifest XaiExtension::manifest() const {
  using kelvo_api::extension::ExtensionManifest;
  using kelvo_api::extension::ProvidedService;
  using kelvo_api::extension::ServiceKind;
  auto builder = ExtensionManifest::builder("kelvo-ext-xai", "xAI Grok Providers", "0.3.1")
                     .description("xAI API-key and SuperGrok OAuth provider surfaces")
                     .provides(ProvidedService{ServiceKind::InferenceEngine, "supergrok"})
                     .network_capability(kXaiApiHost);
  if (api_key_provider_) {
    // The chained calls consume the builder, so the result is assigned back before the final
    // build.
    builder = std::move(builder)
                  .provides(ProvidedService{ServiceKind::InferenceEngine, "xai"})
                  .secret_capability("XAI_API_KEY");
  }
  return std::move(builder).build();
}

void XaiExtension::install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const {
  builder.inference_engine(supergrok_);
  if (!api_key_provider_) return;
  // Presence of the settings decides, not of the key: with no key the engine is still registered.
  // A missing base URL falls back to the built-in one.
  builder.inference_engine(kelvo_ext_openai_responses::OpenAiResponsesEngine::new_with_config(
      api_key_provider_->api_key, "xai", api_key_provider_->base_url.value_or(std::string(kXaiBaseUrl))));
}

}  // namespace kelvo_ext_xai
