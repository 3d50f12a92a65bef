// The plugin cache: one folder per installed plugin variant with its marker
// file, and the short content hashes installed-plugin records carry.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "kelvo_api/marketplace.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_config/env.hpp"

namespace kelvo_config::marketplaces {

// The first 16 hexadecimal digits of SHA-256.
std::string short_hash(std::string_view bytes);
// short_hash of the value as compact JSON, keys in their order.
std::string content_hash(const kelvo_base::Json& value);
std::filesystem::path marketplace_cache_dir(const EnvLookup& env = process_env());
// cache / marketplace id / plugin id / version (or the manifest's short hash
// when the version is not one plain name). Throws when an id cannot name a
// folder inside the cache.
std::filesystem::path install_path_for(const kelvo_api::marketplace::MarketplacePluginEntry& entry,
                                       const EnvLookup& env = process_env());
// Creates the folder and writes "install-preview.json" into it.
std::filesystem::path record_cached_marker(const kelvo_api::marketplace::MarketplacePluginEntry& entry,
                                           const EnvLookup& env = process_env());

}  // namespace kelvo_config::marketplaces
