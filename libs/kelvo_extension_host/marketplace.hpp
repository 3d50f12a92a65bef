// Other agents' plugin marketplaces (the Claude, Cursor and Codex formats):
// every plugin normalised into one MarketplacePluginEntry, the same plugin
// of several marketplaces merged into one with variants, and one variant
// installed into the plugin cache or previewed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_api/marketplace.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_config/env.hpp"

namespace kelvo_extension_host::marketplace {

namespace mp = kelvo_api::marketplace;

// The host of GitHub repository names ("owner/name") in plugin sources.
inline constexpr std::string_view kGithubHost = "github.com";

// What the marketplace store hands over for one marketplace.
struct FetchedMarketplaceCatalog {
  mp::MarketplaceDescriptor descriptor;
  std::filesystem::path root;
  // marketplace.json, or {"name": <id>, "plugins": []} when there is none.
  kelvo_base::Json catalog;
  // Codex only: (manifest path relative to the plugin folder, manifest), by path.
  std::vector<std::pair<std::string, kelvo_base::Json>> codex_manifests;
};

// By the descriptor's kind; kelvo and custom give none. The first plugin
// that fails fails the whole call.
std::vector<mp::MarketplacePluginEntry> normalize_catalog(const FetchedMarketplaceCatalog& catalog);

// Shared field rules.
std::optional<std::string> text_field(const kelvo_base::Json& object, std::string_view key);
std::vector<std::string> array_strings(const kelvo_base::Json* value);
std::optional<std::string> author_name(const kelvo_base::Json& plugin);
mp::PluginComponentHints component_hints(const kelvo_base::Json& plugin);

mp::PluginIdentityKey identity_key(std::string_view name, std::optional<std::string> repository,
                                   std::optional<std::string> homepage, std::optional<std::string> author,
                                   const mp::PluginSource& source);

mp::PluginSource source_from_value(std::string_view marketplace_id, const kelvo_base::Json* value,
                                   std::optional<std::string> fallback_path);

namespace claude {
mp::MarketplacePluginEntry normalize_plugin(std::string_view marketplace_id, kelvo_base::Json plugin);
}
namespace cursor {
mp::MarketplacePluginEntry normalize_plugin(const mp::MarketplaceDescriptor& descriptor, kelvo_base::Json plugin);
}
namespace codex {
mp::MarketplacePluginEntry normalize_plugin(const mp::MarketplaceDescriptor& descriptor, std::string_view manifest_path,
                                            kelvo_base::Json manifest);
std::string normalize_repository_reference(std::string_view text);
}  // namespace codex

namespace dedupe {
std::vector<mp::DedupedMarketplacePlugin> dedupe_plugins(const std::vector<mp::MarketplacePluginEntry>& entries,
                                                         const std::vector<std::string>& installed_variant_keys);
}

namespace install {
// The first 16 hex digits of the SHA-256 of the value's compact JSON text.
std::string content_hash(const kelvo_base::Json& value);

// KELVO_MARKETPLACE_CACHE_DIR, else "plugins/cache" in the configuration directory.
std::filesystem::path plugin_cache_dir(const kelvo_config::EnvLookup& env = kelvo_config::process_env());

// Creates "<cache>/<marketplace>/<plugin>/<version or content hash>" and
// writes its install-preview.json; returns the folder. The version names the
// folder only when it is one safe path segment; ids that are not refuse.
std::filesystem::path record_cached_marker(const mp::MarketplacePluginEntry& entry,
                                           const kelvo_config::EnvLookup& env = kelvo_config::process_env());

mp::InstalledPluginRecord install_plugin_variant(const mp::MarketplacePluginEntry& entry,
                                                 const kelvo_config::EnvLookup& env = kelvo_config::process_env());

kelvo_base::Json preview_plugin_install(const mp::MarketplacePluginEntry& entry);
}  // namespace install

}  // namespace kelvo_extension_host::marketplace
