// The OpenRouter extension: models routed by OpenRouter through its
// Responses API, with OpenRouter's attribution headers and the provider
// routing of the configuration.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kelvo_api/extension.hpp"
#include "kelvo_ext_openai_responses/engine.hpp"
#include "kelvo_ext_openai_responses/openrouter.hpp"

namespace kelvo_ext_openrouter {

inline constexpr std::string_view kOpenRouterHost = "openrouter.ai";
inline constexpr std::string_view kOpenRouterBaseUrl = "https://openrouter.ai/api/v1";

struct OpenRouterSettings {
  kelvo_ext_openai_responses::OpenRouterRouting routing = kelvo_ext_openai_responses::OpenRouterRouting::defaults();
  std::optional<std::string> api_key;  // never printed
  std::optional<std::string> base_url;
  std::optional<std::string> referrer;  // "HTTP-Referer"
  std::optional<std::string> title;     // "X-Title"
};

class OpenRouterExtension final : public kelvo_api::extension::KelvoExtension {
 public:
  explicit OpenRouterExtension(OpenRouterSettings settings);

  kelvo_api::extension::ExtensionManifest manifest() const override;
  void install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const override;

  // The "openrouter" engine that install registers.
  std::shared_ptr<kelvo_ext_openai_responses::OpenAiResponsesEngine> engine() const;

 private:
  OpenRouterSettings settings_;
};

}  // namespace kelvo_ext_openrouter
