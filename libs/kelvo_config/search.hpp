// Web search and search index settings of config.toml: [web_search] with
// its five external provider sub-tables, [search_index], the snapshot of
// which search providers are usable, and the operations that change the
// web-search settings in the file.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_config/env.hpp"
#include "kelvo_config/toml_record.hpp"

namespace kelvo_config {

// The external search providers, in the order of the [web_search] fields.
inline constexpr std::array<std::string_view, 5> kWebSearchProviderIds = {"firecrawl", "perplexity", "tavily",
                                                                          "parallel", "synthetic"};

// The variable that holds a provider's key when api_key_env names none
// ("FIRECRAWL_API_KEY", ...); empty for an id that is not one of the five.
std::string_view standard_web_search_key_variable(std::string_view provider_id);

// [web_search.<provider>].
struct WebSearchProviderConfig {
  bool enabled = false;
  std::optional<std::string> api_key;  // secret: printed as "<redacted>"
  std::optional<std::string> api_key_env;
  std::optional<std::string> base_url;
  std::optional<std::string> project;
  std::optional<std::string> project_env;
  std::optional<std::string> search_depth;
  std::optional<std::string> mode;
  bool debug_raw_response = false;

  // Whether a key is available: api_key when not blank, else the variable
  // api_key_env names (even an unset one), else `standard_variable`, when
  // its trimmed value is not empty.
  bool is_configured(std::string_view standard_variable, const EnvLookup& env = process_env()) const;

  friend bool operator==(const WebSearchProviderConfig&, const WebSearchProviderConfig&) = default;
};
constexpr auto toml_record(TomlTag<WebSearchProviderConfig>) {
  using T = WebSearchProviderConfig;
  return toml_table<T>("WebSearchProviderConfig", toml_field("enabled", &T::enabled),
                       toml_field("api_key", &T::api_key), toml_field("api_key_env", &T::api_key_env),
                       toml_field("base_url", &T::base_url), toml_field("project", &T::project),
                       toml_field("project_env", &T::project_env), toml_field("search_depth", &T::search_depth),
                       toml_field("mode", &T::mode), toml_field("debug_raw_response", &T::debug_raw_response));
}

struct WebSearchProviderStatusEntry {
  std::string id;
  bool configured = false;  // a key is available
  bool enabled = false;     // the sub-table's `enabled`
  bool active = false;      // the provider in use
  friend bool operator==(const WebSearchProviderStatusEntry&, const WebSearchProviderStatusEntry&) = default;
};

struct WebSearchRouterSnapshot {
  // Always the five providers, in the order firecrawl, tavily, perplexity,
  // parallel, synthetic.
  std::vector<WebSearchProviderStatusEntry> providers;
  std::optional<std::string> provider;  // the chosen provider, in mode "external" only
  bool external = false;
  // Set when the configuration could not be loaded; the snapshot then shows
  // the defaults, and this message says why.
  std::optional<std::string> load_error;
  friend bool operator==(const WebSearchRouterSnapshot&, const WebSearchRouterSnapshot&) = default;
};

// [web_search].
struct WebSearchConfig {
  bool enabled = false;
  std::optional<std::string> mode;  // only "external" (exactly) means something here
  std::optional<std::string> provider;
  bool canonical_tool = false;
  bool namespaced_tools = false;
  std::optional<std::uint8_t> max_results;
  std::optional<std::uint64_t> timeout_seconds;
  WebSearchProviderConfig firecrawl;
  WebSearchProviderConfig perplexity;
  WebSearchProviderConfig tavily;
  WebSearchProviderConfig parallel;
  WebSearchProviderConfig synthetic;

  // As an empty table, but with the canonical tool offered.
  static WebSearchConfig default_record();

  // The sub-record of one of the five ids (exact, no trimming), else null.
  WebSearchProviderConfig* provider_config_mut(std::string_view provider_id);
  const WebSearchProviderConfig* provider_config(std::string_view provider_id) const;
  // is_configured of that provider with its standard variable; false for an
  // id that is not one of the five.
  bool provider_configured(std::string_view provider_id, const EnvLookup& env = process_env()) const;
  WebSearchRouterSnapshot router_snapshot(const EnvLookup& env = process_env()) const;

  friend bool operator==(const WebSearchConfig&, const WebSearchConfig&) = default;
};
constexpr auto toml_record(TomlTag<WebSearchConfig>) {
  using T = WebSearchConfig;
  return toml_table<T>("WebSearchConfig", toml_field("enabled", &T::enabled), toml_field("mode", &T::mode),
                       toml_field("provider", &T::provider), toml_field("canonical_tool", &T::canonical_tool),
                       toml_field("namespaced_tools", &T::namespaced_tools),
                       toml_field("max_results", &T::max_results), toml_field("timeout_seconds", &T::timeout_seconds),
                       toml_field("firecrawl", &T::firecrawl), toml_field("perplexity", &T::perplexity),
                       toml_field("tavily", &T::tavily), toml_field("parallel", &T::parallel),
                       toml_field("synthetic", &T::synthetic));
}

// [search_index].
struct SearchIndexConfig {
  bool enabled = true;
  std::optional<std::uint64_t> max_file_bytes;
  std::vector<std::string> ignored_globs;
  std::optional<std::uint64_t> rebuild_concurrency;
  std::optional<std::uint64_t> max_index_bytes;

  // 1048576 file bytes, 4 files in parallel, 536870912 index bytes.
  static SearchIndexConfig default_record();

  friend bool operator==(const SearchIndexConfig&, const SearchIndexConfig&) = default;
};
constexpr auto toml_record(TomlTag<SearchIndexConfig>) {
  using T = SearchIndexConfig;
  return toml_table<T>("SearchIndexConfig", toml_field("enabled", &T::enabled),
                       toml_field("max_file_bytes", &T::max_file_bytes),
                       toml_field("ignored_globs", &T::ignored_globs),
                       toml_field("rebuild_concurrency", &T::rebuild_concurrency),
                       toml_field("max_index_bytes", &T::max_index_bytes));
}

// The snapshot of the effective configuration ([web_search], or its default
// record), with "synthetic" also counted as configured when the chat
// provider of that id has a key (its table's api_key or api_key_env,
// SYNTHETIC_API_KEY, KELVO_SYNTHETIC_API_KEY). When the configuration cannot
// be loaded, the default record's snapshot with load_error set.
WebSearchRouterSnapshot web_search_router_snapshot(const EnvLookup& env = process_env());

// The key of the synthetic search provider borrowed from elsewhere: the chat
// provider "synthetic" (provider_api_key), else SYNTHETIC_API_KEY, else
// KELVO_SYNTHETIC_API_KEY, each trimmed and not empty. A configuration that
// cannot be loaded throws its load error rather than reading as "no key".
std::optional<std::string> synthetic_web_search_borrowed_key(const EnvLookup& env = process_env());

// These change config.toml in one locked read-edit-write cycle, creating
// [web_search] as its default record when absent.

// Sets "mode" to `mode` exactly as given.
void save_web_search_mode(std::string_view mode, const EnvLookup& env = process_env());
// The trimmed id must be one of the five, else "unknown web search provider:
// <id>" before the file is read.
void save_web_search_provider_enabled(std::string_view provider_id, bool enabled,
                                      const EnvLookup& env = process_env());
// Turns web search on in mode "external" with that provider, and enables it.
void save_web_search_external_provider(std::string_view provider_id, const EnvLookup& env = process_env());

}  // namespace kelvo_config
