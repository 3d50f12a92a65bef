// Params and results of the plugin-marketplace and plugin methods. The
// marketplace and plugin records are the marketplace store's own, embedded
// whole. No result key is ever left out: a plugin that does not exist is null.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/marketplace.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_protocol {

// Describes the requests and answers for managing plugin marketplaces and the plugins they offer,
// as value structs with a json_record function that maps members to JSON keys. Several methods
// share one struct through aliases, which are the same C++ type, so a change to the struct reaches
// every method that uses it. Requests name a plugin by marketplace and plugin id before
// installation and by variant key afterwards. Answers embed the store's records directly, so the
// JSON form of those parts is decided by the store's types and not here.
struct MarketplacesAddParams {
  std::string id;  // stored under this id
  std::optional<kelvo_api::marketplace::MarketplaceKind> kind;
  std::string display_name;
  kelvo_api::marketplace::MarketplaceSource source;
  friend bool operator==(const MarketplacesAddParams&, const MarketplacesAddParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<MarketplacesAddParams>) {
  using kelvo_base::field;
  using P = MarketplacesAddParams;
  // Only kind can be left out; an unset kind drops its key instead of writing null. The other
  // three are plain members, so an empty id or display name is still written as "".
  return kelvo_base::record<P>("MarketplacesAddParams", field("id", &P::id), field("kind", &P::kind).skip_if_absent(),
                               field("displayName", &P::display_name), field("source", &P::source));
}

// "marketplaces/remove" and "marketplaces/refresh".
struct MarketplaceIdParams {
  // Both aliases below are this one type, so overloads or template specialisations cannot tell a
  // remove from a refresh. If one of them needs a further member, it must become a struct of its
  // own with its own json_record.
  std::string marketplace_id;
  friend bool operator==(const MarketplaceIdParams&, const MarketplaceIdParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<MarketplaceIdParams>) {
  return kelvo_base::record<MarketplaceIdParams>(
      "MarketplaceIdParams", kelvo_base::field("marketplaceId", &MarketplaceIdParams::marketplace_id));
}
using MarketplacesRemoveParams = MarketplaceIdParams;
using MarketplacesRefreshParams = MarketplaceIdParams;

struct MarketplacesSearchParams {
  // An unset query leaves the object empty, {}, whereas an empty string is written as "query":"";
  // equality keeps the two apart as well.
  std::optional<std::string> query;
  friend bool operator==(const MarketplacesSearchParams&, const MarketplacesSearchParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<MarketplacesSearchParams>) {
  return kelvo_base::record<MarketplacesSearchParams>(
      "MarketplacesSearchParams", kelvo_base::field("query", &MarketplacesSearchParams::query).skip_if_absent());
}

// A plugin of a marketplace, before or during installation.
struct MarketplacePluginParams {
  // Both members are strings, so an aggregate initialiser with the ids swapped compiles without
  // complaint; keep the marketplace first.
  std::string marketplace_id;
  std::string plugin_id;
  friend bool operator==(const MarketplacePluginParams&, const MarketplacePluginParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<MarketplacePluginParams>) {
  using kelvo_base::field;
  using P = MarketplacePluginParams;
  // The record name given here is the shared one, whichever of the three aliases the calling code
  // uses.
  return kelvo_base::record<P>("MarketplacePluginParams", field("marketplaceId", &P::marketplace_id),
                               field("pluginId", &P::plugin_id));
}
using PluginInstallParams = MarketplacePluginParams;
using PluginInstallAllVariantsParams = MarketplacePluginParams;
using PluginPreviewInstallParams = MarketplacePluginParams;

// An installed plugin, by the key of its installed variant.
struct PluginVariantParams {
  // One key stands in for the marketplace and plugin pair used before installation. It addresses a
  // single variant, so a plugin installed in several variants takes one request for each.
  std::string variant_key;
  friend bool operator==(const PluginVariantParams&, const PluginVariantParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<PluginVariantParams>) {
  return kelvo_base::record<PluginVariantParams>("PluginVariantParams",
                                                 kelvo_base::field("variantKey", &PluginVariantParams::variant_key));
}
using PluginDisableParams = PluginVariantParams;
using PluginUninstallParams = PluginVariantParams;

// "marketplaces/list" and "marketplaces/install_default".
struct MarketplacesListResult {
  // With no marketplaces the answer is {"marketplaces":[]}, as the field carries no skip mark.
  // Equality compares the elements in order, so the same marketplaces in another order make an
  // unequal result.
  std::vector<kelvo_api::marketplace::MarketplaceDescriptor> marketplaces;
  friend bool operator==(const MarketplacesListResult&, const MarketplacesListResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<MarketplacesListResult>) {
  return kelvo_base::record<MarketplacesListResult>(
      "MarketplacesListResult", kelvo_base::field("marketplaces", &MarketplacesListResult::marketplaces));
}
using MarketplacesInstallDefaultResult = MarketplacesListResult;

struct MarketplacesAddResult {
  // Not optional: this record cannot express that nothing was added, so a failed add has to be
  // reported by other means than this result.
  kelvo_api::marketplace::MarketplaceDescriptor marketplace;
  friend bool operator==(const MarketplacesAddResult&, const MarketplacesAddResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<MarketplacesAddResult>) {
  return kelvo_base::record<MarketplacesAddResult>(
      "MarketplacesAddResult", kelvo_base::field("marketplace", &MarketplacesAddResult::marketplace));
}

// "marketplaces/remove" and "plugins/uninstall".
struct RemovedResult {
  // Starts as false, so a result that nobody fills in reports that nothing was removed.
  bool removed = false;
  friend bool operator==(const RemovedResult&, const RemovedResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<RemovedResult>) {
  return kelvo_base::record<RemovedResult>("RemovedResult", kelvo_base::field("removed", &RemovedResult::removed));
}
using MarketplacesRemoveResult = RemovedResult;
using PluginUninstallResult = RemovedResult;

struct MarketplacesRefreshResult {
  kelvo_api::marketplace::MarketplaceDescriptor marketplace;
  // Travels beside the descriptor, so one answer holds both the marketplace and its entries; an
  // empty catalogue is written as [].
  std::vector<kelvo_api::marketplace::MarketplacePluginEntry> plugins;  // the refreshed catalogue
  friend bool operator==(const MarketplacesRefreshResult&, const MarketplacesRefreshResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<MarketplacesRefreshResult>) {
  using kelvo_base::field;
  using R = MarketplacesRefreshResult;
  return kelvo_base::record<R>("MarketplacesRefreshResult", field("marketplace", &R::marketplace),
                               field("plugins", &R::plugins));
}

struct MarketplacesSearchResult {
  // The element type differs from the catalogue entries of a refresh: search yields deduplicated
  // plugins, so the two lists are not interchangeable even though both use the key "plugins".
  std::vector<kelvo_api::marketplace::DedupedMarketplacePlugin> plugins;
  friend bool operator==(const MarketplacesSearchResult&, const MarketplacesSearchResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<MarketplacesSearchResult>) {
  return kelvo_base::record<MarketplacesSearchResult>(
      "MarketplacesSearchResult", kelvo_base::field("plugins", &MarketplacesSearchResult::plugins));
}

struct MarketplacePluginResult {
  std::optional<kelvo_api::marketplace::MarketplacePluginEntry> plugin;  // null: no such plugin
  friend bool operator==(const MarketplacePluginResult&, const MarketplacePluginResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<MarketplacePluginResult>) {
  // No skip_if_absent here, on purpose of the rule that result keys stay present: an unknown
  // plugin gives {"plugin":null}. Adding the mark would turn that into {} and change what clients
  // see.
  return kelvo_base::record<MarketplacePluginResult>(
      "MarketplacePluginResult", kelvo_base::field("plugin", &MarketplacePluginResult::plugin));
}

struct PluginInstallResult {
  // Holds exactly one record and has no null form, in contrast to the disable result, whose key
  // may match nothing.
  kelvo_api::marketplace::InstalledPluginRecord plugin;  // the installed variant
  friend bool operator==(const PluginInstallResult&, const PluginInstallResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<PluginInstallResult>) {
  return kelvo_base::record<PluginInstallResult>("PluginInstallResult",
                                                 kelvo_base::field("plugin", &PluginInstallResult::plugin));
}

// "plugins/install_all_variants" (one per installed variant) and "plugins/list_installed".
struct InstalledPluginsResult {
  // An install of three variants gives three records, and a listing with nothing installed gives
  // {"plugins":[]}.
  std::vector<kelvo_api::marketplace::InstalledPluginRecord> plugins;
  friend bool operator==(const InstalledPluginsResult&, const InstalledPluginsResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<InstalledPluginsResult>) {
  return kelvo_base::record<InstalledPluginsResult>("InstalledPluginsResult",
                                                    kelvo_base::field("plugins", &InstalledPluginsResult::plugins));
}
using PluginInstallAllVariantsResult = InstalledPluginsResult;
using PluginListInstalledResult = InstalledPluginsResult;

struct PluginDisableResult {
  // The record is the same type that an install returns, so a client can handle both answers alike
  // once it has checked for null.
  std::optional<kelvo_api::marketplace::InstalledPluginRecord> plugin;  // null: no installed plugin has the key
  friend bool operator==(const PluginDisableResult&, const PluginDisableResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<PluginDisableResult>) {
  return kelvo_base::record<PluginDisableResult>("PluginDisableResult",
                                                 kelvo_base::field("plugin", &PluginDisableResult::plugin));
}

struct PluginPreviewInstallResult {
  // Untyped JSON, so no member names or types are checked at this level, and a change in the
  // preview's layout needs no change to this struct. Equality is that of the JSON value itself.
  kelvo_base::Json preview;  // the installation preview, passed through unchanged
  friend bool operator==(const PluginPreviewInstallResult&, const PluginPreviewInstallResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<PluginPreviewInstallResult>) {
  return kelvo_base::record<PluginPreviewInstallResult>(
      "PluginPreviewInstallResult", kelvo_base::field("preview", &PluginPreviewInstallResult::preview));
}

}  // namespace kelvo_protocol
