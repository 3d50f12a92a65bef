// The provider-neutral vocabulary of web search: the request a model sends,
// the normalized answer a provider adapter produces, and the one JSON Schema
// that every web search tool publishes, whatever provider stands behind it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_web_search {

enum class Freshness : std::uint8_t { Day, Week, Month, Year };
constexpr auto json_enum(kelvo_base::JsonTag<Freshness>) {
  return kelvo_base::enum_names<Freshness>("Freshness", {{Freshness::Day, "day"},
                                                         {Freshness::Week, "week"},
                                                         {Freshness::Month, "month"},
                                                         {Freshness::Year, "year"}});
}

enum class ResponseFormat : std::uint8_t { Concise, Detailed };
constexpr auto json_enum(kelvo_base::JsonTag<ResponseFormat>) {
  return kelvo_base::enum_names<ResponseFormat>(
      "ResponseFormat", {{ResponseFormat::Concise, "concise"}, {ResponseFormat::Detailed, "detailed"}});
}

inline constexpr std::uint8_t kMaxResultsLimit = 20;

// One search as the model asked for it. Read from a tool call's arguments
// (an object, or an array of the fields in declaration order).
struct WebSearchRequest {
  std::string query;
  std::uint8_t max_results = 5;
  std::vector<std::string> include_domains;
  std::vector<std::string> exclude_domains;
  std::optional<Freshness> freshness;
  std::optional<std::string> country;
  bool include_content = false;
  ResponseFormat response_format = ResponseFormat::Concise;

  // Reads the arguments; a reader failure becomes a kelvo_base::Error with
  // the reader's message.
  static WebSearchRequest from_arguments(const kelvo_base::Json& arguments);

  // The request with its query trimmed, its domain lists normalized and its
  // country in upper case; throws kelvo_base::Error with the first check
  // that fails, leaving nothing half-applied.
  WebSearchRequest validate_and_normalize() &&;

  friend bool operator==(const WebSearchRequest&, const WebSearchRequest&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<WebSearchRequest>) {
  using kelvo_base::field;
  using R = WebSearchRequest;
  return kelvo_base::record<R>("WebSearchRequest", field("query", &R::query),
                               field("max_results", &R::max_results).with_default(),
                               field("include_domains", &R::include_domains).with_default(),
                               field("exclude_domains", &R::exclude_domains).with_default(),
                               field("freshness", &R::freshness).with_default(),
                               field("country", &R::country).with_default(),
                               field("include_content", &R::include_content).with_default(),
                               field("response_format", &R::response_format).with_default());
}

// Bare lower-case domain names, first appearance kept, duplicates dropped;
// throws kelvo_base::Error for a blank entry or one that is not a domain.
std::vector<std::string> normalize_domain_list(const std::vector<std::string>& domains);

// One normalized hit. Every key is written, absent values as null.
struct WebSearchResult {
  std::optional<std::string> title;
  std::string url;
  std::optional<std::string> snippet;
  std::optional<std::string> content;
  std::optional<std::string> published_at;  // as the provider gave it
  std::optional<double> score;
  std::optional<std::string> source;
  kelvo_base::Json metadata = kelvo_base::Json::object();  // the provider's other fields

  friend bool operator==(const WebSearchResult&, const WebSearchResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<WebSearchResult>) {
  using kelvo_base::field;
  using R = WebSearchResult;
  return kelvo_base::record<R>("WebSearchResult", field("title", &R::title), field("url", &R::url),
                               field("snippet", &R::snippet), field("content", &R::content),
                               field("published_at", &R::published_at), field("score", &R::score),
                               field("source", &R::source), field("metadata", &R::metadata));
}

struct WebSearchUsage {
  std::optional<std::uint32_t> requests;
  std::optional<std::uint32_t> input_tokens;
  std::optional<std::uint32_t> output_tokens;
  std::optional<double> cost_usd;
  kelvo_base::Json provider_metadata;  // the provider's usage node as received

  friend bool operator==(const WebSearchUsage&, const WebSearchUsage&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<WebSearchUsage>) {
  using kelvo_base::field;
  using R = WebSearchUsage;
  return kelvo_base::record<R>("WebSearchUsage", field("requests", &R::requests),
                               field("input_tokens", &R::input_tokens), field("output_tokens", &R::output_tokens),
                               field("cost_usd", &R::cost_usd), field("provider_metadata", &R::provider_metadata));
}

// What a provider adapter reports about itself for one client or search.
struct SearchProviderConfig {
  std::string base_url;  // without a trailing "/"
  std::string user_agent;
  std::string api_key_env;
  std::optional<std::string> request_id;  // none while a client is built
  std::uint64_t timeout_seconds = 20;
  bool debug_raw_response = false;

  friend bool operator==(const SearchProviderConfig&, const SearchProviderConfig&) = default;
};

// One normalized answer of a provider.
struct WebSearchResponse {
  std::optional<WebSearchUsage> usage;
  std::string provider;
  std::string query;  // as the provider echoed it, else the request's
  std::vector<WebSearchResult> results;
  std::vector<std::string> warnings;
  std::optional<std::string> answer;
  kelvo_base::Json raw;

  // The JSON that goes back with every tool result: provider,
  // provider_request_id, query, results, answer, usage, warnings, and raw
  // only when the configuration asks for it.
  kelvo_base::Json data(const SearchProviderConfig& config) const;

  friend bool operator==(const WebSearchResponse&, const WebSearchResponse&) = default;
};

// The providers the configuration can name, in the order the extension host
// looks for them; only tavily has an adapter.
enum class WebSearchProviderKind : std::uint8_t { Firecrawl, Perplexity, Tavily, Parallel, Synthetic };
std::string_view web_search_provider_kind_name(WebSearchProviderKind kind) noexcept;

// The parameters of every web search tool.
kelvo_base::Json canonical_web_search_schema();

}  // namespace kelvo_web_search
