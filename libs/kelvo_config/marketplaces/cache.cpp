/*
 * Maps a plugin entry to its folder in the plugin cache and leaves a JSON marker there. The path
 * is worked out from the environment lookup and the entry on every call, with no state held
 * between calls. record_cached_marker takes its folder from install_path_for, so the path rules
 * apply before anything is created on disk.
 */
#include "kelvo_config/marketplaces/cache.hpp"

#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/sha256.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_config/loader.hpp"
#include "kelvo_config/packages/fsutil.hpp"

namespace kelvo_config::marketplaces {

namespace fs = std::filesystem;
namespace mp = kelvo_api::marketplace;
using kelvo_base::Error;

namespace {

// One plain path component: catalogue text never names a place outside the
// cache.
bool plain_component(std::string_view text) {
  // Dots within a name are fine: "1.2.0" passes, while "..", "a/b" and an empty text do not.
  return !text.empty() && text != "." && text != ".." && text.find('/') == std::string_view::npos &&
         text.find('\0') == std::string_view::npos;
}

}  // namespace

std::string short_hash(std::string_view bytes) { return kelvo_base::hex_sha256(bytes).substr(0, 16); }

std::string content_hash(const kelvo_base::Json& value) { return short_hash(kelvo_base::to_json_string(value)); }

fs::path marketplace_cache_dir(const EnvLookup& env) {
  // The override is the cache folder itself; "plugins/cache" is not added to it.
  if (auto dir = env("KELVO_MARKETPLACE_CACHE_DIR")) return *dir;
  return config_dir(env) / "plugins" / "cache";
}

fs::path install_path_for(const mp::MarketplacePluginEntry& entry, const EnvLookup& env) {
  // A bad id throws, but a missing or unusable version only changes the leaf name below.
  if (!plain_component(entry.marketplace_id) || !plain_component(entry.plugin_id)) {
    throw Error("plugin " + mp::variant_key(entry.marketplace_id, entry.plugin_id) +
                " cannot name a plugin cache folder");
  }
  // Version "1.2.0" gives the leaf "1.2.0"; "feature/x" or no version gives the manifest's hash,
  // so a changed manifest lands in a new folder.
  std::string leaf = entry.version && plain_component(*entry.version) ? *entry.version : content_hash(entry.raw_manifest);
  return marketplace_cache_dir(env) / entry.marketplace_id / entry.plugin_id / leaf;
}

fs::path record_cached_marker(const mp::MarketplacePluginEntry& entry, const EnvLookup& env) {
  fs::path folder = install_path_for(entry, env);
  std::error_code ec;
  // An existing folder is no error, so recording the same entry again just replaces its marker.
  fs::create_directories(folder, ec);
  if (ec) {
    throw Error(kelvo_base::os_error_message(ec.value()))
        .context("create plugin cache " + kelvo_base::from_utf8_lossy(folder.native()));
  }
  kelvo_base::Json marker{{"variantKey", mp::variant_key(entry.marketplace_id, entry.plugin_id)},
                          {"marketplaceId", entry.marketplace_id},
                          {"pluginId", entry.plugin_id},
                          {"manifest", entry.raw_manifest}};
  std::string text = kelvo_base::to_json_pretty(marker);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  kelvo_base::with_context("write plugin cache marker " + kelvo_base::from_utf8_lossy(folder.native()),
                           [&] { kelvo_base::write_file_atomic(folder / "install-preview.json", text, 0644); });
  return folder;
}

}  // namespace kelvo_config::marketplaces
