/*
 * Turns a marketplace's local root into a catalogue and records the outcome in the marketplace
 * store. A refresh finds the descriptor in the store, resolves its source to a folder, reads the
 * catalogue there and saves the updated descriptor last. Codex marketplaces also get the manifests
 * of their plugin folders, since they may have no catalogue file. Installing defaults touches the
 * store alone and fetches nothing.
 */
#include "kelvo_config/marketplaces/fetch.hpp"

#include <algorithm>

#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/sha256.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_config/detail/path_text.hpp"
#include "kelvo_config/marketplaces/store.hpp"

namespace kelvo_config::marketplaces {

namespace fs = std::filesystem;
namespace mp = kelvo_api::marketplace;
using kelvo_base::Error;
using kelvo_base::Json;

namespace {

using kelvo_config::detail::path_text;

// The two prefixes let the error tell an unreadable file from one that holds malformed JSON; both
// get the path appended.
Json read_json(const fs::path& path, const std::string& reading, const std::string& parsing) {
  std::string text;
  try {
    text = kelvo_base::read_file(path);
  } catch (const Error& e) {
    throw Error(e).context(reading + path_text(path));
  }
  try {
    return kelvo_base::parse_json(text);
  } catch (const std::exception& e) {
    throw Error(e.what()).context(parsing + path_text(path));
  }
}

}  // namespace

std::vector<std::pair<std::string, Json>> read_codex_plugin_manifests(const fs::path& root,
                                                                      const MarketplaceDescriptor& descriptor) {
  fs::path plugins = root / "plugins";
  // Only a GitHub source can move the plugin folder; the other source kinds use "plugins" under
  // the root.
  if (const auto* github = std::get_if<mp::marketplace_source::Github>(&descriptor.source);
      github != nullptr && github->plugin_root) {
    plugins = root / confined_relative(*github->plugin_root, "pluginRoot");
  }
  std::vector<std::pair<std::string, Json>> out;
  std::error_code ec;
  fs::directory_iterator it(plugins, ec);
  // A plugin folder that is missing or can't be opened counts as having no plugins.
  if (ec) return out;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    fs::path manifest = it->path() / ".codex-plugin" / "plugin.json";
    std::error_code exists_error;
    // Entries without a manifest, stray files included, are skipped, but a manifest that exists
    // and fails to parse makes the whole read throw.
    if (!fs::exists(manifest, exists_error)) continue;
    Json parsed = read_json(manifest, "read codex plugin manifest ", "parse codex plugin manifest ");
    // A folder "demo" is listed as "demo/.codex-plugin/plugin.json", whatever the plugin root was.
    std::string relative = kelvo_base::from_utf8_lossy(it->path().filename().native()) + "/.codex-plugin/plugin.json";
    out.emplace_back(std::move(relative), std::move(parsed));
  }
  // Directory iteration has no defined order, so sorting keeps the result the same from run to
  // run.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

MarketplaceCatalog read_catalog_from_root(const MarketplaceDescriptor& descriptor, const fs::path& root) {
  MarketplaceCatalog catalog;
  catalog.marketplace = descriptor;
  catalog.root = root;
  auto file = marketplace_json_path(root, descriptor);
  // No path means a Codex marketplace without a catalogPath: it gets an empty plugin list under
  // its own id, and its plugins come from the manifests read below.
  if (!file) {
    catalog.catalog = Json{{"name", descriptor.id}, {"plugins", Json::array()}};
  } else {
    std::error_code ec;
    if (!fs::exists(*file, ec)) throw Error("marketplace catalog " + path_text(*file) + " does not exist");
    catalog.catalog = read_json(*file, "read marketplace catalog ", "parse marketplace catalog ");
  }
  if (descriptor.kind == mp::MarketplaceKind::Codex) {
    catalog.codex_plugin_manifests = read_codex_plugin_manifests(root, descriptor);
  }
  return catalog;
}

// Loading merges in the built-in defaults, so these can be refreshed even when the store file does
// not exist yet. The store is saved only after resolving and reading have succeeded; a throw on
// the way leaves the file as it was.
MarketplaceCatalog refresh_marketplace(const std::string& marketplace_id, const SourceOptions& options) {
  MarketplaceStore store = load_marketplace_store(options.env);
  auto it = std::find_if(store.marketplaces.begin(), store.marketplaces.end(),
                         [&](const MarketplaceDescriptor& m) { return m.id == marketplace_id; });
  if (it == store.marketplaces.end()) throw Error("unknown marketplace " + marketplace_id);
  fs::path root = resolve_marketplace_source(*it, options);
  MarketplaceCatalog catalog = read_catalog_from_root(*it, root);
  catalog.marketplace.state = mp::MarketplaceState::Refreshed;
  catalog.marketplace.last_refreshed_at = kelvo_base::DateTime::now_utc();
  // The hash is the full digest, not the short form, and is taken over the reserialized catalogue,
  // so changes in whitespace alone do not alter it.
  catalog.marketplace.content_hash = kelvo_base::hex_sha256(kelvo_base::to_json_string(catalog.catalog));
  store.upsert_marketplace(catalog.marketplace);
  save_marketplace_store(store, options.env);
  return catalog;
}

std::vector<MarketplaceDescriptor> install_default_marketplaces(mp::DefaultMarketplaceSelection selection,
                                                                const EnvLookup& env) {
  using S = mp::DefaultMarketplaceSelection;
  MarketplaceStore store = load_marketplace_store(env);
  std::vector<std::string> ids;
  switch (selection) {
    // Even with no ids the store is loaded and saved, which writes the merged defaults to the
    // file.
    case S::None:
      break;
    case S::Anthropic:
      ids = {"claude-plugins-official"};
      break;
    case S::Cursor:
      ids = {"cursor-plugins"};
      break;
    case S::Codex:
      ids = {"codex-plugins"};
      break;
    case S::All:
      ids = {"claude-plugins-official", "cursor-plugins", "codex-plugins"};
      break;
  }
  std::vector<MarketplaceDescriptor> installed;
  for (const auto& id : ids) {
    mp::validate_marketplace_id(id);
    auto descriptor = default_marketplace(id);
    if (!descriptor) throw Error("unknown default marketplace " + id);
    descriptor->state = mp::MarketplaceState::Installed;
    descriptor->enabled = true;
    // The fresh default replaces a stored entry of the same id as a whole, including its refresh
    // time and content hash.
    store.upsert_marketplace(*descriptor);
    installed.push_back(*descriptor);
  }
  save_marketplace_store(store, env);
  return installed;
}

}  // namespace kelvo_config::marketplaces
