// Discovered model lists of the Responses-family providers, cached per
// provider in models-cache.json and refreshed in the background.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_api/inference_engine.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_ext_openai_responses::model_cache {

using kelvo_api::inference_engine::ModelDescriptor;

struct CachedProviderModels {
  std::uint64_t fetched_at = 0;  // seconds since the epoch
  std::string base_url;
  std::vector<ModelDescriptor> models;

  bool is_stale(std::chrono::seconds ttl) const;
};

std::optional<std::string> env_nonempty(const char* name);
// KELVO_MODELS_CACHE_PATH, else <KELVO_DATA_DIR | KELVO_CONFIG_DIR | ~/.kelvo>/models-cache.json;
// none when no folder is known (the cache is then never written).
std::optional<std::filesystem::path> cache_path();
std::chrono::seconds cache_ttl();
bool force_refresh_requested();

// Throws kelvo_base::Error: unreadable file, or "no cached models for <provider>".
CachedProviderModels cached_models(std::string_view provider, std::string_view base_url);
// Writes the whole file atomically; other providers' entries stay.
void save_cached_models(std::string_view provider, std::string_view base_url, const std::vector<ModelDescriptor>& models);

std::pair<std::string, std::string> model_discovery_urls(std::string_view base_url);
std::string infer_provider_from_base_url(std::string_view base_url);
// The answer of a models endpoint ({"data": [...]}); throws on an invalid answer.
std::vector<ModelDescriptor> models_from_response(std::string_view provider, std::string_view response_body);

// Tries both discovery URLs and stores the first non-empty list; clears
// `running` when it ends. Failures are dropped: the next listing tries again.
kelvo_base::Task<void> refresh_models(std::string provider, std::string base_url, std::optional<std::string> api_key,
                                      std::shared_ptr<std::atomic<bool>> running);

}  // namespace kelvo_ext_openai_responses::model_cache
