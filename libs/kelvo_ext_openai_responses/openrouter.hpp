// OpenRouter's provider routing object, and how long the OpenAI-family
// providers keep a prompt cache entry.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_api/inference_request.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_ext_openai_responses {

struct OpenRouterRouting {
  kelvo_base::Json provider;  // object, sent as "provider"
  std::map<std::string, kelvo_base::Json> models;
  std::optional<std::string> service_tier;

  static OpenRouterRouting from_config(std::optional<kelvo_base::Json> provider,
                                       std::map<std::string, kelvo_base::Json> models,
                                       std::optional<std::string> service_tier);
  static OpenRouterRouting defaults() { return from_config(std::nullopt, {}, std::nullopt); }

  void apply(kelvo_base::Json& body) const;
};

std::optional<std::chrono::seconds> prompt_cache_lifetime(std::string_view provider_id,
                                                          const kelvo_api::inference_request::AgentInferenceRequest& request);

}  // namespace kelvo_ext_openai_responses
