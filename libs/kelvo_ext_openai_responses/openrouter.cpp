/*
 * Adds OpenRouter's routing members to a request body and tells how long a prompt cache entry is
 * taken to last. from_config settles the defaults, and apply then changes only the body it is
 * given.
 */
#include "kelvo_ext_openai_responses/openrouter.hpp"

#include "kelvo_base/text.hpp"

namespace kelvo_ext_openai_responses {

using kelvo_base::Json;

// Without a provider object, routing sorts by price. A blank service tier counts as none.
OpenRouterRouting OpenRouterRouting::from_config(std::optional<Json> provider, std::map<std::string, Json> models,
                                                 std::optional<std::string> service_tier) {
  OpenRouterRouting r;
  if (provider) {
    r.provider = std::move(*provider);
  } else {
    r.provider = Json{{"sort", "price"}};
  }
  r.models = std::move(models);
  if (service_tier) {
    auto trimmed = kelvo_base::trim(*service_tier);
    if (!trimmed.empty()) r.service_tier = std::string(trimmed);
  }
  return r;
}

void OpenRouterRouting::apply(Json& body) const {
  if (!body.is_object()) return;
  auto& obj = body.get_object();
  if (const Json* model = obj.find("model"); model && model->is_string()) {
    auto it = models.find(model->get_string());
    // A model's own entry replaces the general one and is not merged with it. If that entry is
    // empty or no object, the body's "provider" stays as it was.
    const Json& routing = it != models.end() ? it->second : provider;
    if (routing.is_object() && !routing.empty()) obj.insert_or_assign("provider", routing);
  }
  // Unlike "provider", a tier already in the body wins.
  if (!obj.contains("service_tier") && service_tier) obj.insert_or_assign("service_tier", *service_tier);
}

std::optional<std::chrono::seconds> prompt_cache_lifetime(std::string_view provider_id,
                                                          const kelvo_api::inference_request::AgentInferenceRequest& request) {
  if (provider_id != "codex" && provider_id != "openai") return std::nullopt;
  const std::string& model = request.model.model;
  if (model.starts_with("gpt-6") || model.starts_with("gpt-5.6") || model.starts_with("gpt-5.5")) {
    return std::chrono::seconds(1800);
  }
  // The retention setting counts for "openai" only; a "codex" request with an older model gets 300
  // seconds.
  if (provider_id == "openai" && request.runtime.prompt_cache_retention == std::optional<std::string>("24h")) {
    return std::chrono::seconds(1800);
  }
  return std::chrono::seconds(300);
}

}  // namespace kelvo_ext_openai_responses
