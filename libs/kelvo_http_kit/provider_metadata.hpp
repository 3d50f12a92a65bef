// The descriptive record of an engine that authenticates with an API key.
#pragma once

#include <cstdint>
#include <string>

#include "kelvo_api/inference_engine.hpp"

namespace kelvo_http_kit {

inline kelvo_api::inference_engine::InferenceEngineMetadata api_key_engine_metadata(
    std::string display_name, std::string description, std::string auth_label, std::int32_t sort_order, bool recommended,
    bool authenticated) {
  kelvo_api::inference_engine::InferenceEngineMetadata m;
  m.display_name = std::move(display_name);
  m.description = std::move(description);
  m.auth_label = std::move(auth_label);
  m.sort_order = sort_order;
  m.recommended = recommended;
  m.auth_type = kelvo_api::inference_request::ProviderAuthType::ApiKey;
  m.authenticated = authenticated;
  return m;
}

}  // namespace kelvo_http_kit
