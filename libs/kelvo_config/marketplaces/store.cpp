/*
 * Keeps the list of marketplaces and installed plugins in one JSON file, merged with the built-in
 * marketplaces on every load. Callers load a store, change it through its upsert and remove
 * methods, and save it back whole; changes stay in memory until that save. Both upserts keep one
 * entry per key and leave their list sorted, so the saved file has a steady order. No lock spans
 * load and save, so of two overlapping changes the later save wins.
 */
#include "kelvo_config/marketplaces/store.hpp"

#include <algorithm>

#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/regular_file.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_config/detail/path_text.hpp"
#include "kelvo_config/loader.hpp"

namespace kelvo_config::marketplaces {

namespace fs = std::filesystem;
namespace mp = kelvo_api::marketplace;
using kelvo_base::Error;

namespace {

using kelvo_config::detail::path_text;

// Orders by the bytes of the id, so upper-case letters come before lower-case ones.
void sort_marketplaces(std::vector<MarketplaceDescriptor>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const MarketplaceDescriptor& a, const MarketplaceDescriptor& b) { return a.id < b.id; });
}

// The defaults differ only in the arguments; each follows the "main" branch and starts enabled in
// the BakedIn state, which install_default_marketplaces later changes to Installed.
MarketplaceDescriptor github_default(std::string id, std::string name, mp::MarketplaceKind kind, std::string repo,
                                     std::optional<std::string> catalog, std::optional<std::string> plugin_root,
                                     std::string homepage, std::string owner, std::optional<std::string> email,
                                     std::string description) {
  MarketplaceDescriptor d;
  d.id = std::move(id);
  d.kind = kind;
  d.display_name = std::move(name);
  d.source = mp::marketplace_source::Github{std::move(repo), std::string("main"), std::move(catalog),
                                            std::move(plugin_root)};
  d.homepage = std::move(homepage);
  d.owner_name = std::move(owner);
  d.owner_email = std::move(email);
  d.description = std::move(description);
  d.is_default = true;
  d.enabled = true;
  d.state = mp::MarketplaceState::BakedIn;
  return d;
}

}  // namespace

// Adds just the defaults whose id is missing, so a stored entry, such as a default that was
// disabled or refreshed, keeps its own values. It also means that a default removed from the file
// is back after the next load. Callable on an rvalue only, because it moves the store out into its
// result.
MarketplaceStore MarketplaceStore::with_baked_in_defaults() && {
  for (auto& d : default_marketplaces()) {
    bool present = std::any_of(marketplaces.begin(), marketplaces.end(),
                               [&](const MarketplaceDescriptor& m) { return m.id == d.id; });
    if (!present) marketplaces.push_back(std::move(d));
  }
  sort_marketplaces(marketplaces);
  return std::move(*this);
}

void MarketplaceStore::upsert_marketplace(MarketplaceDescriptor descriptor) {
  // The erase must come before the move below, as it compares against descriptor.id. It drops
  // every entry with this id, so duplicates from a hand-edited file shrink to one. Iterators and
  // references into the list are invalid afterwards.
  std::erase_if(marketplaces, [&](const MarketplaceDescriptor& m) { return m.id == descriptor.id; });
  marketplaces.push_back(std::move(descriptor));
  sort_marketplaces(marketplaces);
}

// Returns false if no entry had the id. The order of the rest is unchanged, so no sort is needed.
bool MarketplaceStore::remove_marketplace(std::string_view id) {
  return std::erase_if(marketplaces, [&](const MarketplaceDescriptor& m) { return m.id == id; }) > 0;
}

// Works like upsert_marketplace with variant_key as the key: a second record for the same variant
// replaces the first whole, with no merging of fields.
void MarketplaceStore::upsert_installed_plugin(InstalledPluginRecord record) {
  std::erase_if(installed_plugins,
                [&](const InstalledPluginRecord& r) { return r.variant_key == record.variant_key; });
  installed_plugins.push_back(std::move(record));
  std::stable_sort(installed_plugins.begin(), installed_plugins.end(),
                   [](const InstalledPluginRecord& a, const InstalledPluginRecord& b) {
                     return a.variant_key < b.variant_key;
                   });
}

fs::path marketplace_store_path(const EnvLookup& env) {
  // The override names the file itself, not a folder.
  if (auto path = env("KELVO_MARKETPLACES_PATH")) return *path;
  return config_dir(env) / "marketplaces.json";
}

MarketplaceStore load_marketplace_store(const EnvLookup& env) {
  fs::path path = marketplace_store_path(env);
  std::error_code ec;
  // A missing file is the normal first start: the defaults are returned and nothing is written.
  if (!fs::exists(fs::status(path, ec))) return MarketplaceStore{}.with_baked_in_defaults();
  std::string text;
  try {
    text = kelvo_base::read_required_regular_file(path, kelvo_base::kMaxHandWrittenFileBytes);
  } catch (const Error& e) {
    throw Error(e).context("read marketplace store " + path_text(path));
  }
  // A malformed file throws instead of falling back to the defaults; otherwise the next save would
  // overwrite it and lose its entries.
  try {
    return kelvo_base::from_json_text<MarketplaceStore>(text).with_baked_in_defaults();
  } catch (const std::exception& e) {
    throw Error(e.what()).context("parse marketplace store " + path_text(path));
  }
}

void save_marketplace_store(const MarketplaceStore& store, const EnvLookup& env) {
  fs::path path = marketplace_store_path(env);
  // A bare file name, possible through the override, has no parent folder to create.
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
      throw Error(kelvo_base::os_error_message(ec.value()))
          .context("create marketplace store dir " + path_text(path.parent_path()));
    }
  }
  std::string text = kelvo_base::to_json_pretty(store);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // Replaced through a temporary file, never rewritten in place: a crash
  // mid-write must not lose every marketplace and installed plugin.
  kelvo_base::with_context("write marketplace store " + path_text(path),
                           [&] { kelvo_base::write_file_atomic(path, text, 0644); });
}

// Builds a new list on each call, so callers are free to move entries out or change them, as
// with_baked_in_defaults does. The ids here must match those that install_default_marketplaces
// looks up, which throws for an id it can't find.
std::vector<MarketplaceDescriptor> default_marketplaces() {
  using K = mp::MarketplaceKind;
  std::vector<MarketplaceDescriptor> out;
  out.push_back(github_default("claude-plugins-official", "Claude Plugins Official", K::Claude,
                               "anthropics/claude-plugins-official", ".claude-plugin/marketplace.json", std::nullopt,
                               "https://github.com/anthropics/claude-plugins-official", "Anthropic",
                               "support@anthropic.com", "Official Claude plugin marketplace"));
  out.push_back(github_default("cursor-plugins", "Cursor Marketplace", K::Cursor, "cursor/plugins",
                               ".cursor-plugin/marketplace.json", std::nullopt, "https://cursor.com/marketplace",
                               "Cursor", "hi@cursor.com", "Official Cursor plugin marketplace"));
  // The one default without a catalogue path: it names the plugin root "plugins" instead, where
  // the manifests are read.
  out.push_back(github_default("codex-plugins", "Codex Plugins", K::Codex, "openai/plugins", std::nullopt,
                               "plugins", "https://github.com/openai/plugins", "OpenAI", std::nullopt,
                               "Codex plugin examples and curated plugin bundles"));
  return out;
}

std::optional<MarketplaceDescriptor> default_marketplace(std::string_view id) {
  for (auto& d : default_marketplaces()) {
    // The match is returned as a copy, since the list lives only until the loop ends.
    if (d.id == id) return d;
  }
  return std::nullopt;
}

}  // namespace kelvo_config::marketplaces
