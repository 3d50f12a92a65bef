// Pi's model objects ({"provider", "id", "name", "reasoning",
// "thinkingLevelMap", "contextWindow"}) and the model references users give
// for Pi threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_base/json.hpp"

namespace kelvo_ext_pi_backend {

// "anthropic/claude-x", "pi/anthropic/claude-x", or "claude-x" with a
// provider hint -> (provider, model id). The model id may hold "/"
// ("openrouter/vendor/model"), unless the provider is another built-in
// backend.
std::pair<std::string, std::string> parse_model_spec(std::string_view model,
                                                     const std::optional<std::string>& provider_hint);

// The trimmed "provider" and "id" of a Pi model object.
std::pair<std::string, std::string> model_provider_and_id(const kelvo_base::Json& model);
// "provider/id".
std::string model_id(const kelvo_base::Json& model);
// The thinking levels the model offers, in their fixed order; just "off"
// for a model without reasoning.
std::vector<std::string> model_thinking_levels(const kelvo_base::Json& model);

}  // namespace kelvo_ext_pi_backend
