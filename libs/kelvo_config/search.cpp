/*
 * Reports which web search providers have a key and which one is in use, and edits those settings
 * in the configuration file. A snapshot starts from the loaded configuration or a default record,
 * checks each provider's own key sources, and then lets the synthetic provider count a key
 * borrowed from elsewhere. The save functions check a provider id first and then change the record
 * inside an update_config_file callback. Key lookup, sub-record lookup and snapshot order each
 * list the provider ids separately, so these lists must stay in step.
 */
#include "kelvo_config/search.hpp"

#include <algorithm>

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_config/detail/env_rules.hpp"
#include "kelvo_config/loader.hpp"

namespace kelvo_config {
namespace {

// The order in which snapshots list the providers.
constexpr std::array<std::string_view, 5> kSnapshotOrder = {"firecrawl", "tavily", "perplexity", "parallel",
                                                            "synthetic"};

// A value of only whitespace counts as absent, for configured keys and variables alike.
bool has_value(const std::optional<std::string>& value) {
  return value && !kelvo_base::trim(*value).empty();
}

bool env_has_value(const EnvLookup& env, std::string_view name) { return has_value(env(name)); }

// Returns the trimmed id, which callers must use from then on because later lookups compare
// exactly. An id is known when it has a standard key variable, so every id accepted here also
// needs a branch in provider_config, whose result the save functions dereference without a null
// check.
std::string checked_provider_id(std::string_view provider_id) {
  std::string id(kelvo_base::trim(provider_id));
  if (standard_web_search_key_variable(id).empty()) {
    throw kelvo_base::Error("unknown web search provider: " + id);
  }
  return id;
}

}  // namespace

std::string_view standard_web_search_key_variable(std::string_view provider_id) {
  if (provider_id == "firecrawl") return "FIRECRAWL_API_KEY";
  if (provider_id == "perplexity") return "PERPLEXITY_API_KEY";
  if (provider_id == "tavily") return "TAVILY_API_KEY";
  if (provider_id == "parallel") return "PARALLEL_API_KEY";
  if (provider_id == "synthetic") return "SYNTHETIC_API_KEY";
  return {};
}

bool WebSearchProviderConfig::is_configured(std::string_view standard_variable, const EnvLookup& env) const {
  if (has_value(api_key)) return true;
  // A named variable replaces the standard one entirely: if it is unset or blank, the standard
  // variable is not tried.
  return env_has_value(env, api_key_env ? std::string_view(*api_key_env) : standard_variable);
}

WebSearchConfig WebSearchConfig::default_record() {
  WebSearchConfig out;
  out.canonical_tool = true;
  return out;
}

SearchIndexConfig SearchIndexConfig::default_record() {
  SearchIndexConfig out;
  out.max_file_bytes = 1048576;
  out.rebuild_concurrency = 4;
  out.max_index_bytes = 536870912;
  return out;
}

const WebSearchProviderConfig* WebSearchConfig::provider_config(std::string_view id) const {
  if (id == "firecrawl") return &firecrawl;
  if (id == "perplexity") return &perplexity;
  if (id == "tavily") return &tavily;
  if (id == "parallel") return &parallel;
  if (id == "synthetic") return &synthetic;
  return nullptr;
}

// Reuses the const lookup so the id branches exist once. Casting const away is valid because this
// object is itself non-const here.
WebSearchProviderConfig* WebSearchConfig::provider_config_mut(std::string_view id) {
  return const_cast<WebSearchProviderConfig*>(std::as_const(*this).provider_config(id));
}

bool WebSearchConfig::provider_configured(std::string_view id, const EnvLookup& env) const {
  const WebSearchProviderConfig* provider = provider_config(id);
  return provider != nullptr && provider->is_configured(standard_web_search_key_variable(id), env);
}

WebSearchRouterSnapshot WebSearchConfig::router_snapshot(const EnvLookup& env) const {
  WebSearchRouterSnapshot out;
  out.external = mode == "external";
  for (std::string_view id : kSnapshotOrder) {
    WebSearchProviderStatusEntry entry;
    entry.id = std::string(id);
    entry.enabled = provider_config(id)->enabled;
    entry.configured = provider_configured(id, env);
    // Depends only on mode and the chosen id, not on enabled or configured: a disabled provider
    // without a key can still be active. An absent provider matches no id.
    entry.active = out.external && provider == id;
    out.providers.push_back(std::move(entry));
  }
  if (out.external) out.provider = provider;
  return out;
}

WebSearchRouterSnapshot web_search_router_snapshot(const EnvLookup& env) {
  Config config;
  try {
    config = load_config(env);
  } catch (const std::exception& e) {
    // Returns before the borrowed-key step, which needs a loaded configuration; synthetic is
    // judged here by its standard variable alone.
    WebSearchRouterSnapshot out = WebSearchConfig::default_record().router_snapshot(env);
    out.load_error = e.what();
    return out;
  }
  WebSearchRouterSnapshot out = config.web_search ? config.web_search->router_snapshot(env)
                                                  : WebSearchConfig::default_record().router_snapshot(env);
  // The synthetic search provider can borrow the key of the chat provider of
  // the same name.
  bool borrowed = false;
  if (auto it = config.providers.find("synthetic"); it != config.providers.end()) {
    borrowed = has_value(it->second.api_key) ||
               (it->second.api_key_env && env_has_value(env, *it->second.api_key_env));
  }
  // SYNTHETIC_API_KEY is tested again because is_configured skips it when the search sub-table
  // names another variable in api_key_env. This step can only turn configured on, never off.
  borrowed = borrowed || env_has_value(env, "SYNTHETIC_API_KEY") || env_has_value(env, "KELVO_SYNTHETIC_API_KEY");
  if (borrowed) {
    for (WebSearchProviderStatusEntry& entry : out.providers) {
      if (entry.id == "synthetic") entry.configured = true;
    }
  }
  return out;
}

std::optional<std::string> synthetic_web_search_borrowed_key(const EnvLookup& env) {
  if (std::optional<std::string> key = provider_api_key("synthetic", env)) return key;
  for (std::string_view name : {std::string_view("SYNTHETIC_API_KEY"), std::string_view("KELVO_SYNTHETIC_API_KEY")}) {
    if (std::optional<std::string> value = env(name)) {
      std::string_view key = kelvo_base::trim(*value);
      // A blank variable does not end the search, so the next name is still tried. The key is a
      // view into value and must be copied before value goes out of scope.
      if (!key.empty()) return std::string(key);
    }
  }
  return std::nullopt;
}

// Leaves enabled and the chosen provider as they are, so leaving external mode and returning to it
// keeps the earlier choice.
void save_web_search_mode(std::string_view mode, const EnvLookup& env) {
  update_config_file(config_file_path(env), [&](Config& c) {
    detail::ensure(c.web_search, WebSearchConfig::default_record()).mode = std::string(mode);
  });
}

// Changes only this provider's flag; the mode and the chosen provider stay, so enabling one does
// not make it active.
void save_web_search_provider_enabled(std::string_view provider_id, bool enabled, const EnvLookup& env) {
  const std::string id = checked_provider_id(provider_id);
  update_config_file(config_file_path(env), [&](Config& c) {
    detail::ensure(c.web_search, WebSearchConfig::default_record()).provider_config_mut(id)->enabled = enabled;
  });
}

// Sets all four fields in one edit, so the file does not get a mode without its provider. Other
// providers keep their enabled flags. An id given as " tavily " is stored as "tavily", which
// router_snapshot needs for its exact comparison.
void save_web_search_external_provider(std::string_view provider_id, const EnvLookup& env) {
  const std::string id = checked_provider_id(provider_id);
  update_config_file(config_file_path(env), [&](Config& c) {
    WebSearchConfig& search = detail::ensure(c.web_search, WebSearchConfig::default_record());
    search.enabled = true;
    search.mode = "external";
    search.provider = id;
    search.provider_config_mut(id)->enabled = true;
  });
}

}  // namespace kelvo_config
