/*
 * Turns the stored settings into a manifest and into a Responses engine set up for OpenRouter.
 * install hands the registry whatever engine() builds, and each call of engine() builds a new
 * engine from the same unchanged settings.
 */
#include "kelvo_ext_openrouter/extension.hpp"

#include <utility>

#include "kelvo_api/registry.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_ext_openai_responses/dialects.hpp"

namespace kelvo_ext_openrouter {

namespace responses = kelvo_ext_openai_responses;

namespace {

std::string without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// An absent or blank value adds no header at all, so an empty attribution header is never sent.
// Otherwise the trimmed text is added: " My App " becomes "My App".
void add_trimmed(std::vector<std::pair<std::string, std::string>>& headers, const char* name,
                 const std::optional<std::string>& value) {
  if (!value) return;
  const std::string_view trimmed = kelvo_base::trim(*value);
  if (!trimmed.empty()) headers.emplace_back(name, std::string(trimmed));
}

}  // namespace

OpenRouterExtension::OpenRouterExtension(OpenRouterSettings settings) : settings_(std::move(settings)) {}

kelvo_api::extension::ExtensionManifest OpenRouterExtension::manifest() const {
  using kelvo_api::extension::ExtensionManifest;
  using kelvo_api::extension::ProvidedService;
  using kelvo_api::extension::ServiceKind;
  auto builder = ExtensionManifest::builder("kelvo-ext-openrouter-provider", "OpenRouter Provider", "0.3.1")
                     .description("OpenRouter API key provider")
                     .provides(ProvidedService{ServiceKind::InferenceEngine, "openrouter"})
                     .network_capability(kOpenRouterHost);
  // The secret is requested only when a key is set, so a keyless setup still gets a valid manifest
  // with the network capability alone.
  if (settings_.api_key) builder = std::move(builder).secret_capability("OPENROUTER_API_KEY");
  return std::move(builder).build();
}

std::shared_ptr<responses::OpenAiResponsesEngine> OpenRouterExtension::engine() const {
  responses::OpenAiResponsesEngine::Fields f;
  f.provider_id = "openrouter";
  f.display_name = "OpenRouter";
  f.base_url = without_trailing_slashes(settings_.base_url.value_or(std::string(kOpenRouterBaseUrl)));
  add_trimmed(f.extra_headers, "HTTP-Referer", settings_.referrer);
  add_trimmed(f.extra_headers, "X-Title", settings_.title);
  f.api_key = settings_.api_key;
  f.openrouter_routing = responses::OpenRouterRouting::defaults();
  f.dialect = responses::static_dialect("openrouter");
  // Unlike an engine of new_with_config, this one keeps OpenRouter's model
  // list fresh in the models cache.
  f.refreshes_models = true;
  auto engine = std::make_shared<responses::OpenAiResponsesEngine>(std::move(f));
  // The defaults put in the fields are a starting value; the configured routing is applied here,
  // and the engine this call returns is the one callers get.
  return engine->with_openrouter_routing(settings_.routing);
}

void OpenRouterExtension::install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const {
  builder.inference_engine(engine());
}

}  // namespace kelvo_ext_openrouter
