// The xAI extension: the API-key provider "xai" (a Responses engine on the
// xAI API, when enabled in the configuration) and the SuperGrok provider
// "supergrok" (always).
#pragma once

#include <optional>
#include <string>

#include "kelvo_api/extension.hpp"
#include "kelvo_ext_xai/provider.hpp"

namespace kelvo_ext_xai {

// The xAI API-key provider's settings; never printed (it holds the key).
struct XaiApiKeyProvider {
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
};

class XaiExtension final : public kelvo_api::extension::KelvoExtension {
 public:
  // None: the API-key provider is not enabled.
  explicit XaiExtension(std::optional<XaiApiKeyProvider> api_key_provider,
                        SuperGrokEngineOptions supergrok = {});

  kelvo_api::extension::ExtensionManifest manifest() const override;
  void install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const override;

 private:
  std::optional<XaiApiKeyProvider> api_key_provider_;
  std::shared_ptr<SuperGrokEngine> supergrok_;
};

}  // namespace kelvo_ext_xai
