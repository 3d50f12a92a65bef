// The Tavily search API as a web search provider: its settings, the request
// body, the normalization of its answers, and the extension that offers the
// stand-alone "tavily_search" tool. The same settings back the "web_search"
// router.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_base/json.hpp"
#include "kelvo_web_search/provider.hpp"
#include "kelvo_web_search/records.hpp"

namespace kelvo_ext_tavily_search {

inline constexpr std::string_view kDefaultBaseUrl = "https://api.tavily.com";
inline constexpr std::string_view kDefaultHost = "api.tavily.com";
inline constexpr std::string_view kUserAgent = "kelvo-ext-tavily-search/0.1";
inline constexpr std::string_view kApiKeyEnv = "TAVILY_API_KEY";
inline constexpr std::string_view kProviderId = "tavily";

struct TavilySearchConfig {
  std::string api_key;  // sent as the bearer token
  std::string base_url = std::string(kDefaultBaseUrl);
  std::string search_depth = "basic";  // "advanced" selects the deeper search
  std::optional<std::string> project_id;  // header "x-project-id"
  std::uint64_t timeout_seconds = 20;
  bool include_answer = true;
  bool debug_raw_response = false;

  static TavilySearchConfig with_key(std::string api_key);
  // Every trailing "/" removed.
  TavilySearchConfig with_base_url(std::string_view url) &&;
  // Trimmed; a blank text removes the project.
  TavilySearchConfig with_project_id(std::string_view project) &&;
  kelvo_web_search::SearchProviderConfig provider_config_with_request_id(std::optional<std::string> request_id) const;

  friend bool operator==(const TavilySearchConfig&, const TavilySearchConfig&) = default;
};

// The texts of the provider: tool "tavily_search", service "tavily-search",
// extension "kelvo-ext-tavily-search" 0.4.0.
const kelvo_web_search::HttpSearchProviderInfo& tavily_provider_info();

class TavilySearchProvider final : public kelvo_web_search::HttpSearchProvider {
 public:
  explicit TavilySearchProvider(TavilySearchConfig config) : config_(std::move(config)) {}

  const TavilySearchConfig& config() const noexcept { return config_; }

  const kelvo_web_search::HttpSearchProviderInfo& info() const override { return tavily_provider_info(); }
  kelvo_web_search::SearchProviderConfig provider_config(std::optional<std::string> request_id) const override;
  // "Tavily API key is required" for a blank key.
  void validate_config() const override;
  std::vector<std::string> secrets() const override;
  std::string search_url() const override;
  kelvo_http_kit::HttpHeaders headers() const override;
  kelvo_http_kit::HttpAuth auth() const override;
  kelvo_base::Json build_body(const kelvo_web_search::WebSearchRequest& request) const override;
  kelvo_web_search::WebSearchResponse parse_response(const kelvo_web_search::WebSearchRequest& request,
                                                     const kelvo_base::Json& raw) const override;
  std::optional<std::string> request_id(const kelvo_base::Json& raw) const override;

 private:
  TavilySearchConfig config_;
};

kelvo_base::Json tavily_request_body(const kelvo_web_search::WebSearchRequest& request,
                                     const TavilySearchConfig& config);
// Throws kelvo_base::Error with the answer's own error message, or "Tavily
// search response did not contain any usable results".
kelvo_web_search::WebSearchResponse normalize_tavily_response(const kelvo_web_search::WebSearchRequest& request,
                                                              const kelvo_base::Json& raw);
// None for an element without "url" or "link".
std::optional<kelvo_web_search::WebSearchResult> result_from_value(const kelvo_base::Json& value);

class TavilySearchExtension final : public kelvo_web_search::HttpSearchExtension {
 public:
  explicit TavilySearchExtension(TavilySearchConfig config,
                                 kelvo_web_search::http::WebSearchHttpClient::Options options = {})
      : HttpSearchExtension(std::make_shared<TavilySearchProvider>(std::move(config)), std::move(options)) {}
};

}  // namespace kelvo_ext_tavily_search
