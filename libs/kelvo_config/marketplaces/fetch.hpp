// Reading a marketplace's catalogue from its local root, refreshing a stored
// marketplace, and installing the built-in defaults into the store.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_api/marketplace.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_config/marketplaces/source.hpp"

namespace kelvo_config::marketplaces {

struct MarketplaceCatalog {
  MarketplaceDescriptor marketplace;
  std::filesystem::path root;
  kelvo_base::Json catalog;
  // Codex marketplaces: (path relative to the plugin folder, manifest), by path.
  std::vector<std::pair<std::string, kelvo_base::Json>> codex_plugin_manifests;
};

MarketplaceCatalog read_catalog_from_root(const MarketplaceDescriptor& descriptor, const std::filesystem::path& root);
std::vector<std::pair<std::string, kelvo_base::Json>> read_codex_plugin_manifests(
    const std::filesystem::path& root, const MarketplaceDescriptor& descriptor);
MarketplaceCatalog refresh_marketplace(const std::string& marketplace_id, const SourceOptions& options = {});
std::vector<MarketplaceDescriptor> install_default_marketplaces(kelvo_api::marketplace::DefaultMarketplaceSelection selection,
                                                                const EnvLookup& env = process_env());

}  // namespace kelvo_config::marketplaces
