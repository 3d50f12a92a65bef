/*
 * Answers the marketplace and plugin requests of the app server. Each handler packs its work into
 * a function that owns a copy of the parameters, runs it through off_loop and awaits the outcome,
 * so file and network work stays off the event loop. Plugin lookups go from the stored
 * marketplaces through collect_entries, which resolves and reads each catalogue, and
 * usable_entries, which normalises and checks it. Handlers that edit the store load it, change
 * their own copy and save it whole; nothing is kept in memory between requests.
 */
#include "kelvo_app_server/handlers/marketplace_methods.hpp"

#include <functional>
#include <set>

#include "kelvo_app_server/app_server.hpp"
#include "kelvo_app_server/errors.hpp"
#include "kelvo_app_server/handlers/blocking_outcome.hpp"
#include "kelvo_app_server/handlers/marketplace_http.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_config/marketplaces.hpp"
#include "kelvo_extension_host/marketplace.hpp"
#include "kelvo_protocol/marketplaces.hpp"
#include "kelvo_protocol/rpc.hpp"

namespace kelvo_app_server::marketplace_methods {
namespace {

namespace fs = std::filesystem;
namespace mp = kelvo_api::marketplace;
namespace cfg = kelvo_config::marketplaces;
namespace host = kelvo_extension_host::marketplace;
using kelvo_protocol::JsonRpcError;

// Separate from the invalid-parameter error: the request was well formed, but no listed catalogue
// offers the plugin it names.
constexpr int kPluginNotFound = -32004;

struct MarketplacesInstallDefaultParams {
  mp::DefaultMarketplaceSelection selection = mp::DefaultMarketplaceSelection::None;
};
// Ties the JSON key "selection" to the member. The key is part of the wire format, so renaming it
// breaks clients, while the member may be renamed freely.
constexpr auto json_record(kelvo_base::JsonTag<MarketplacesInstallDefaultParams>) {
  return kelvo_base::record<MarketplacesInstallDefaultParams>(
      "MarketplacesInstallDefaultParams",
      kelvo_base::field("selection", &MarketplacesInstallDefaultParams::selection));
}

MethodOutcome not_found(std::string message) {
  return error_outcome(JsonRpcError{kPluginNotFound, std::move(message), std::nullopt});
}

// Turns a raw catalogue into the entries that may be shown or installed. Unsupported sources are
// dropped first, so such an entry can neither fail the validation nor count as a duplicate. What
// remains must pass as a whole: one repeated id throws and the caller gets no entries from this
// catalogue.
std::vector<mp::MarketplacePluginEntry> usable_entries(const cfg::MarketplaceCatalog& catalog) {
  host::FetchedMarketplaceCatalog fetched{catalog.marketplace, catalog.root, catalog.catalog,
                                          catalog.codex_plugin_manifests};
  std::vector<mp::MarketplacePluginEntry> entries;
  for (auto& entry : host::normalize_catalog(fetched)) {
    if (std::holds_alternative<mp::plugin_source::Unsupported>(entry.source)) continue;
    entries.push_back(std::move(entry));
  }
  // A remote catalogue is not trusted to name places on this machine.
  mp::CatalogOrigin origin = mp::catalog_origin(catalog.marketplace.source);
  // Lives for one catalogue only, so two marketplaces may offer the same plugin id. Within one,
  // the ids "a", "b", "a" fail at the third, where insert reports that "a" is already there.
  std::set<std::string> seen;
  for (const auto& entry : entries) {
    mp::validate_plugin_entry(entry, origin);
    if (!seen.insert(entry.plugin_id).second) {
      throw mp::MarketplaceError(mp::marketplace_error::DuplicatePlugin{catalog.marketplace.id, entry.plugin_id});
    }
  }
  return entries;
}

// Gathers the entries of the active marketplaces, in store order and then catalogue order. Only a
// source that cannot be resolved is passed over; an exception from reading or checking a catalogue
// leaves this function and ends the request's work, lookups through find_entry included.
std::vector<mp::MarketplacePluginEntry> collect_entries(const std::vector<mp::MarketplaceDescriptor>& marketplaces) {
  std::vector<mp::MarketplacePluginEntry> out;
  for (const auto& descriptor : marketplaces) {
    // A default marketplace the user removed stays in the store with enabled false, so this test
    // is also what hides its plugins.
    if (!descriptor.enabled || descriptor.state == mp::MarketplaceState::BakedIn) continue;
    fs::path root;
    try {
      root = cfg::resolve_marketplace_source(descriptor);
    } catch (const std::exception&) {
      // a marketplace whose source cannot be resolved lists no plugins
      continue;
    }
    cfg::MarketplaceCatalog catalog = cfg::read_catalog_from_root(descriptor, root);
    // Filled in before usable_entries, which passes this descriptor on to the normaliser. Only the
    // local copy gets the time; the store is not changed by a lookup.
    if (!catalog.marketplace.last_refreshed_at) catalog.marketplace.last_refreshed_at = kelvo_base::DateTime::now_utc();
    auto entries = usable_entries(catalog);
    // entries dies at the end of this pass, so its elements are moved out rather than copied.
    out.insert(out.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
  }
  return out;
}

// Both ids must match, since a plugin id is unique only within its marketplace. An empty result
// covers an unknown plugin as well as a marketplace that is disabled or could not be resolved.
// Every call reads the catalogues again through collect_entries.
std::optional<mp::MarketplacePluginEntry> find_entry(const std::string& marketplace_id, const std::string& plugin_id) {
  for (auto& entry : collect_entries(cfg::load_marketplace_store().marketplaces)) {
    if (entry.marketplace_id == marketplace_id && entry.plugin_id == plugin_id) return entry;
  }
  return std::nullopt;
}

// The variant keys of the recorded plugins, in store order, which the dedupe step takes to know
// what is already installed.
std::vector<std::string> installed_keys(const cfg::MarketplaceStore& store) {
  std::vector<std::string> keys;
  for (const auto& record : store.installed_plugins) keys.push_back(record.variant_key);
  return keys;
}

// Changes only the bytes A to Z, independent of the locale: 'Q' is 81, and 81 - 65 + 97 gives 113,
// which is 'q'. Bytes of multi-byte UTF-8 characters lie outside that range and pass unchanged, so
// accented letters still compare by case.
std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// No filter is applied here: disabled marketplaces, and defaults marked as removed by the user,
// are in the answer too.
kelvo_base::Task<MethodOutcome> list(AppServer&) {
  std::function<MethodOutcome()> work = [] { return result_of(kelvo_protocol::MarketplacesListResult{cfg::load_marketplace_store().marketplaces}); };
  auto task = off_loop(std::move(work));
  co_return co_await std::move(task);
}

// The configuration library does the whole change; the list it returns is the answer, so the store
// is not loaded again here.
kelvo_base::Task<MethodOutcome> install_default(AppServer&, MarketplacesInstallDefaultParams params) {
  std::function<MethodOutcome()> work = [params] {
    return result_of(kelvo_protocol::MarketplacesListResult{cfg::install_default_marketplaces(params.selection)});
  };
  auto task = off_loop(std::move(work));
  co_return co_await std::move(task);
}

// Checks the request, then builds and saves a descriptor. The store is saved only after the id,
// the source, a local path and the uniqueness of the id have all been checked, so a refused
// request leaves it as it was.
kelvo_base::Task<MethodOutcome> add(AppServer&, kelvo_protocol::MarketplacesAddParams params) {
  std::function<MethodOutcome()> work = [params]() -> MethodOutcome {
    // The validators report by throwing. Catching MarketplaceError here makes a bad id or source
    // the client's error; other exception types are not caught.
    try {
      mp::validate_marketplace_id(params.id);
      mp::validate_marketplace_source(params.source);
    } catch (const mp::MarketplaceError& e) {
      return error_outcome(invalid_params(e.what()));
    }
    // Checked at once for local paths, while the user can still correct the entry. The error code
    // overload keeps a missing path from throwing, and any error it reports refuses the request.
    if (const auto* local = std::get_if<mp::marketplace_source::LocalPath>(&params.source)) {
      std::error_code ec;
      (void)fs::status(local->path, ec);
      if (ec) return error_outcome(invalid_params("marketplace path does not exist: " + local->path));
    }
    cfg::MarketplaceStore store = cfg::load_marketplace_store();
    // The record is written by an upsert further down, so a taken id has to be refused here.
    // Disabled marketplaces count as well: a default that the user removed still holds its id.
    for (const auto& m : store.marketplaces) {
      if (m.id == params.id) {
        return error_outcome(
            invalid_params(mp::MarketplaceError(mp::marketplace_error::DuplicateMarketplace{params.id}).what()));
      }
    }
    mp::MarketplaceDescriptor descriptor;
    descriptor.id = params.id;
    descriptor.display_name = params.display_name;
    descriptor.source = params.source;
    // A kind given by the client wins. Otherwise the contents of the resolved source decide, and
    // if resolving or inspecting them throws, the form of the source alone does, so a source that
    // is out of reach right now can still be added.
    if (params.kind) {
      descriptor.kind = *params.kind;
    } else {
      try {
        descriptor.kind = cfg::infer_kind_from_root(cfg::resolve_source(params.id, params.source));
      } catch (const std::exception&) {
        descriptor.kind = cfg::infer_kind_from_source(params.source);
      }
    }
    // A GitHub source gets the page of its repository, Git and httpJson sources their own url. A
    // local path has no branch here and leaves the homepage at its initial value.
    if (const auto* github = std::get_if<mp::marketplace_source::Github>(&params.source)) {
      descriptor.homepage = "https://github.com/" + github->repo;
    } else if (const auto* git = std::get_if<mp::marketplace_source::Git>(&params.source)) {
      descriptor.homepage = git->url;
    } else if (const auto* http = std::get_if<mp::marketplace_source::HttpJson>(&params.source)) {
      descriptor.homepage = http->url;
    }
    // This flag decides what a later remove does: a marketplace added here is taken out of the
    // store, whereas a default is only marked.
    descriptor.is_default = false;
    descriptor.enabled = true;
    descriptor.state = mp::MarketplaceState::Installed;
    store.upsert_marketplace(descriptor);
    cfg::save_marketplace_store(store);
    return result_of(kelvo_protocol::MarketplacesAddResult{descriptor});
  };
  auto task = off_loop(std::move(work));
  co_return co_await std::move(task);
}

// Removes an added marketplace for good but keeps a default one as a disabled record, so the store
// remembers the user's choice. An unknown id answers false and saves nothing.
kelvo_base::Task<MethodOutcome> remove(AppServer&, kelvo_protocol::MarketplaceIdParams params) {
  std::function<MethodOutcome()> work = [params] {
    cfg::MarketplaceStore store = cfg::load_marketplace_store();
    auto it = std::find_if(store.marketplaces.begin(), store.marketplaces.end(),
                           [&](const auto& m) { return m.id == params.marketplace_id; });
    if (it == store.marketplaces.end()) return result_of(kelvo_protocol::RemovedResult{false});
    bool removed = true;
    if (it->is_default) {
      // Works on a copy, because the upsert changes the very store that the iterator points into.
      auto kept = *it;
      kept.enabled = false;
      kept.state = mp::MarketplaceState::RemovedByUser;
      store.upsert_marketplace(std::move(kept));
    } else {
      removed = store.remove_marketplace(params.marketplace_id);
    }
    cfg::save_marketplace_store(store);
    return result_of(kelvo_protocol::RemovedResult{removed});
  };
  auto task = off_loop(std::move(work));
  co_return co_await std::move(task);
}

// The refreshed catalogue passes the same checks as a lookup before the answer is built, so a
// duplicate plugin id throws here instead of reaching the client.
kelvo_base::Task<MethodOutcome> refresh(AppServer&, kelvo_protocol::MarketplaceIdParams params) {
  std::function<MethodOutcome()> work = [params] {
    cfg::MarketplaceCatalog catalog = cfg::refresh_marketplace(params.marketplace_id);
    kelvo_protocol::MarketplacesRefreshResult result;
    result.plugins = usable_entries(catalog);
    result.marketplace = catalog.marketplace;
    return result_of(result);
  };
  auto task = off_loop(std::move(work));
  co_return co_await std::move(task);
}

// Filters single entries first and groups them afterwards, so a merged plugin holds only the
// variants that matched. A missing or blank query keeps every entry.
kelvo_base::Task<MethodOutcome> search(AppServer&, kelvo_protocol::MarketplacesSearchParams params) {
  std::function<MethodOutcome()> work = [params] {
    cfg::MarketplaceStore store = cfg::load_marketplace_store();
    std::string query = lower_ascii(params.query.value_or(""));
    auto entries = collect_entries(store.marketplaces);
    if (!kelvo_base::trim(query).empty()) {
      // A substring match on id, display name, description or any tag, with both sides in lower
      // case: the query "GIT" becomes "git" and finds the tag "Git-Tools". A missing description
      // simply does not match.
      auto matches = [&](const mp::MarketplacePluginEntry& e) {
        auto has = [&](const std::string& text) { return lower_ascii(text).find(query) != std::string::npos; };
        if (has(e.plugin_id) || has(e.display_name) || (e.description && has(*e.description))) return true;
        return std::any_of(e.tags.begin(), e.tags.end(), has);
      };
      std::erase_if(entries, [&](const auto& e) { return !matches(e); });
    }
    // The installed keys come from the store loaded above, the one that also supplied the
    // marketplaces, so both describe the same state.
    return result_of(kelvo_protocol::MarketplacesSearchResult{host::dedupe::dedupe_plugins(entries, installed_keys(store))});
  };
  auto task = off_loop(std::move(work));
  co_return co_await std::move(task);
}

// A plugin that is not found is an empty result here, not an error, unlike in the preview and
// install requests.
kelvo_base::Task<MethodOutcome> plugin(AppServer&, kelvo_protocol::MarketplacePluginParams params) {
  std::function<MethodOutcome()> work = [params] {
    return result_of(kelvo_protocol::MarketplacePluginResult{find_entry(params.marketplace_id, params.plugin_id)});
  };
  auto task = off_loop(std::move(work));
  co_return co_await std::move(task);
}

// Works out the preview from the entry alone; this handler neither loads the store for writing nor
// saves it.
kelvo_base::Task<MethodOutcome> preview_install(AppServer&, kelvo_protocol::MarketplacePluginParams params) {
  std::function<MethodOutcome()> work = [params] {
    auto entry = find_entry(params.marketplace_id, params.plugin_id);
    if (!entry) return not_found("plugin not found");
    return result_of(kelvo_protocol::PluginPreviewInstallResult{host::install::preview_plugin_install(*entry)});
  };
  auto task = off_loop(std::move(work));
  co_return co_await std::move(task);
}

kelvo_base::Task<MethodOutcome> install(AppServer&, kelvo_protocol::MarketplacePluginParams params) {
  std::function<MethodOutcome()> work = [params] {
    auto entry = find_entry(params.marketplace_id, params.plugin_id);
    if (!entry) return not_found("plugin not found");
    // The install comes before the store is loaded: if it throws, no record is written, and the
    // load stays close to the save that follows.
    auto record = host::install::install_plugin_variant(*entry);
    cfg::MarketplaceStore store = cfg::load_marketplace_store();
    store.upsert_installed_plugin(record);
    cfg::save_marketplace_store(store);
    return result_of(kelvo_protocol::PluginInstallResult{record});
  };
  auto task = off_loop(std::move(work));
  co_return co_await std::move(task);
}

// Installs every variant in the dedupe group that holds the requested plugin. If marketplaces a
// and b both offer "lint" and the dedupe step merged them, a request for a's "lint" installs both
// and returns two records.
kelvo_base::Task<MethodOutcome> install_all_variants(AppServer&, kelvo_protocol::MarketplacePluginParams params) {
  std::function<MethodOutcome()> work = [params] {
    cfg::MarketplaceStore store = cfg::load_marketplace_store();
    auto entries = collect_entries(store.marketplaces);
    auto found = std::find_if(entries.begin(), entries.end(), [&](const auto& e) {
      return e.marketplace_id == params.marketplace_id && e.plugin_id == params.plugin_id;
    });
    if (found == entries.end()) return not_found("plugin not found");
    // Grouping needs the entries of all marketplaces, not only the one asked for, since the other
    // variants may come from elsewhere.
    auto merged = host::dedupe::dedupe_plugins(entries, installed_keys(store));
    // Points into merged, which must therefore stay alive and unchanged until the install loop is
    // done.
    const mp::DedupedMarketplacePlugin* group = nullptr;
    for (const auto& plugin : merged) {
      for (const auto& variant : plugin.variants) {
        if (variant.marketplace_id == found->marketplace_id && variant.plugin_id == found->plugin_id) group = &plugin;
      }
      if (group != nullptr) break;
    }
    if (group == nullptr) return not_found("plugin variant group not found");
    kelvo_protocol::InstalledPluginsResult result;
    for (const auto& variant : group->variants) {
      // A variant carries the two ids, while installing needs the full entry, so the pair is
      // looked up again. A variant without an entry is skipped.
      auto entry = std::find_if(entries.begin(), entries.end(), [&](const auto& e) {
        return e.marketplace_id == variant.marketplace_id && e.plugin_id == variant.plugin_id;
      });
      if (entry == entries.end()) continue;
      auto record = host::install::install_plugin_variant(*entry);
      // Recorded before the move on the next line empties it. The store itself is saved once,
      // after the last variant.
      store.upsert_installed_plugin(record);
      result.plugins.push_back(std::move(record));
    }
    cfg::save_marketplace_store(store);
    return result_of(result);
  };
  auto task = off_loop(std::move(work));
  co_return co_await std::move(task);
}

// Disabled plugins are listed as well, because disabling changes only the state of a record and
// keeps it in the store.
kelvo_base::Task<MethodOutcome> list_installed(AppServer&) {
  std::function<MethodOutcome()> work = [] {
    return result_of(kelvo_protocol::InstalledPluginsResult{cfg::load_marketplace_store().installed_plugins});
  };
  auto task = off_loop(std::move(work));
  co_return co_await std::move(task);
}

kelvo_base::Task<MethodOutcome> disable(AppServer&, kelvo_protocol::PluginVariantParams params) {
  std::function<MethodOutcome()> work = [params] {
    cfg::MarketplaceStore store = cfg::load_marketplace_store();
    kelvo_protocol::PluginDisableResult result;
    for (auto& record : store.installed_plugins) {
      if (record.variant_key != params.variant_key) continue;
      record.state = mp::MarketplaceInstallState::Disabled;
      // Copied after the state has changed, so the answer shows the plugin as disabled. With an
      // unknown key the loop never gets here and result.plugin keeps its initial value.
      result.plugin = record;
      break;
    }
    cfg::save_marketplace_store(store);
    return result_of(result);
  };
  auto task = off_loop(std::move(work));
  co_return co_await std::move(task);
}

kelvo_base::Task<MethodOutcome> uninstall(AppServer&, kelvo_protocol::PluginVariantParams params) {
  std::function<MethodOutcome()> work = [params] {
    cfg::MarketplaceStore store = cfg::load_marketplace_store();
    // erase_if returns how many records went, so the answer is true for the first uninstall of a
    // key and false if it is repeated.
    bool removed = std::erase_if(store.installed_plugins,
                                 [&](const auto& r) { return r.variant_key == params.variant_key; }) > 0;
    cfg::save_marketplace_store(store);
    return result_of(kelvo_protocol::RemovedResult{removed});
  };
  auto task = off_loop(std::move(work));
  co_return co_await std::move(task);
}

}  // namespace

// Maps the wire names to the handlers; clients depend on these strings. The HTTP getter is
// installed first, so it is in place before a request through this router can need it. Within this
// namespace a plain install is the plugin handler, hence the qualified call.
void register_marketplace_methods(RpcRouter& router) {
  // httpJson catalogues are fetched with the project's own HTTP client.
  marketplace_http::install();
  register_no_params_function(router, "marketplaces/list", &list);
  register_typed_function<MarketplacesInstallDefaultParams>(router, "marketplaces/install_default", &install_default);
  register_typed_function<kelvo_protocol::MarketplacesAddParams>(router, "marketplaces/add", &add);
  register_typed_function<kelvo_protocol::MarketplaceIdParams>(router, "marketplaces/remove", &remove);
  register_typed_function<kelvo_protocol::MarketplaceIdParams>(router, "marketplaces/refresh", &refresh);
  register_typed_function<kelvo_protocol::MarketplacesSearchParams>(router, "marketplaces/search", &search);
  register_typed_function<kelvo_protocol::MarketplacePluginParams>(router, "marketplaces/plugin", &plugin);
  register_typed_function<kelvo_protocol::MarketplacePluginParams>(router, "plugins/preview_install",
                                                                   &preview_install);
  register_typed_function<kelvo_protocol::MarketplacePluginParams>(router, "plugins/install", &install);
  register_typed_function<kelvo_protocol::MarketplacePluginParams>(router, "plugins/install_all_variants",
                                                                   &install_all_variants);
  register_no_params_function(router, "plugins/list_installed", &list_installed);
  register_typed_function<kelvo_protocol::PluginVariantParams>(router, "plugins/disable", &disable);
  register_typed_function<kelvo_protocol::PluginVariantParams>(router, "plugins/uninstall", &uninstall);
}

}  // namespace kelvo_app_server::marketplace_methods
