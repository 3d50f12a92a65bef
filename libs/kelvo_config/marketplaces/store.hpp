// marketplaces.json: the plugin marketplaces the user has, with the three
// built-in defaults always present, and the plugin variants installed from
// them. Saved atomically, so a crash never leaves a torn store.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/marketplace.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_config/env.hpp"

namespace kelvo_config::marketplaces {

using kelvo_api::marketplace::InstalledPluginRecord;
using kelvo_api::marketplace::MarketplaceDescriptor;

struct MarketplaceStore {
  std::vector<MarketplaceDescriptor> marketplaces;  // by id
  std::vector<InstalledPluginRecord> installed_plugins;  // by variant key

  MarketplaceStore with_baked_in_defaults() &&;
  void upsert_marketplace(MarketplaceDescriptor descriptor);
  bool remove_marketplace(std::string_view id);
  void upsert_installed_plugin(InstalledPluginRecord record);
  friend bool operator==(const MarketplaceStore&, const MarketplaceStore&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<MarketplaceStore>) {
  using kelvo_base::field;
  using S = MarketplaceStore;
  return kelvo_base::record<S>("MarketplaceStore", field("marketplaces", &S::marketplaces).with_default(),
                               field("installedPlugins", &S::installed_plugins).with_default())
      .objects_only();
}

// KELVO_MARKETPLACES_PATH, else marketplaces.json in the configuration folder.
std::filesystem::path marketplace_store_path(const EnvLookup& env = process_env());
// A missing file is an empty store; the defaults are added either way.
// Throws "read marketplace store <path>" or "parse marketplace store <path>".
MarketplaceStore load_marketplace_store(const EnvLookup& env = process_env());
void save_marketplace_store(const MarketplaceStore& store, const EnvLookup& env = process_env());

std::vector<MarketplaceDescriptor> default_marketplaces();
std::optional<MarketplaceDescriptor> default_marketplace(std::string_view id);

}  // namespace kelvo_config::marketplaces
