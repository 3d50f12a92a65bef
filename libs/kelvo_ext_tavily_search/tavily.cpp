/*
 * Turns a web search request into the JSON body that Tavily takes, and Tavily's JSON answer into
 * the normalized response. The provider holds the settings and mostly forwards: body and response
 * go to free functions that work without a provider, and the URL, headers and authorization are
 * derived from the settings when asked for. Reading an answer is lenient about field names but
 * strict about the outcome: an error message, or no result with a URL, throws.
 */
#include "kelvo_ext_tavily_search/tavily.hpp"

#include <utility>

#include "kelvo_base/error.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_web_search/parse.hpp"

namespace kelvo_ext_tavily_search {

using kelvo_base::Error;
using kelvo_base::Json;
using kelvo_base::JsonObject;
using kelvo_web_search::WebSearchRequest;
using kelvo_web_search::WebSearchResponse;
using kelvo_web_search::WebSearchResult;
namespace parse = kelvo_web_search::parse;

namespace {

std::string without_trailing_slashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

}  // namespace

TavilySearchConfig TavilySearchConfig::with_key(std::string api_key) {
  TavilySearchConfig config;
  config.api_key = std::move(api_key);
  return config;
}

// Callable on an rvalue only: the settings are changed in place and then moved out, so a named
// config must be passed through std::move and assigned again.
TavilySearchConfig TavilySearchConfig::with_base_url(std::string_view url) && {
  base_url = without_trailing_slashes(url);
  return std::move(*this);
}

TavilySearchConfig TavilySearchConfig::with_project_id(std::string_view project) && {
  project_id = parse::non_empty(project);
  return std::move(*this);
}

kelvo_web_search::SearchProviderConfig TavilySearchConfig::provider_config_with_request_id(
    std::optional<std::string> request_id) const {
  // The base URL is stripped again because the field is public and can be set without
  // with_base_url. The record names the environment variable of the key, never the key itself.
  return kelvo_web_search::SearchProviderConfig{without_trailing_slashes(base_url), std::string(kUserAgent),
                                                std::string(kApiKeyEnv), std::move(request_id), timeout_seconds,
                                                debug_raw_response};
}

const kelvo_web_search::HttpSearchProviderInfo& tavily_provider_info() {
  // Built on the first call and kept until the program ends, so callers may hold the reference.
  // The host listed is the default one, whatever base_url says.
  static const kelvo_web_search::HttpSearchProviderInfo info{
      "Tavily",
      "tavily_search",
      "Search the web with Tavily and return normalized answers, URLs, snippets, scores, and optional raw page "
      "content.",
      "tavily-search",
      "kelvo-ext-tavily-search",
      "Tavily Search",
      "0.4.0",
      "Tavily web search tool provider",
      {std::string(kDefaultHost)},
      {std::string(kApiKeyEnv)}};
  return info;
}

kelvo_web_search::SearchProviderConfig TavilySearchProvider::provider_config(
    std::optional<std::string> request_id) const {
  return config_.provider_config_with_request_id(std::move(request_id));
}

void TavilySearchProvider::validate_config() const {
  if (kelvo_base::trim(config_.api_key).empty()) throw Error("Tavily API key is required");
}

std::vector<std::string> TavilySearchProvider::secrets() const {
  // These texts are blanked out of error messages. Only the project id is listed here, not the API
  // key.
  if (config_.project_id) return {*config_.project_id};
  return {};
}

std::string TavilySearchProvider::search_url() const { return without_trailing_slashes(config_.base_url) + "/search"; }

kelvo_http_kit::HttpHeaders TavilySearchProvider::headers() const {
  kelvo_http_kit::HttpHeaders headers;
  if (config_.project_id) {
    // Checked before it is added, so an id with a control character throws while the headers are
    // built and no request goes out.
    kelvo_web_search::http::check_header_value(*config_.project_id);
    headers.add("x-project-id", *config_.project_id);
  }
  return headers;
}

kelvo_http_kit::HttpAuth TavilySearchProvider::auth() const { return kelvo_http_kit::HttpAuth::bearer(config_.api_key); }

Json TavilySearchProvider::build_body(const WebSearchRequest& request) const {
  return tavily_request_body(request, config_);
}

WebSearchResponse TavilySearchProvider::parse_response(const WebSearchRequest& request, const Json& raw) const {
  return normalize_tavily_response(request, raw);
}

std::optional<std::string> TavilySearchProvider::request_id(const Json& raw) const {
  return parse::default_request_id(raw);
}

// Copies the request's values without checking them; ranges and domain forms must have been
// settled by the request's own validation. Optional keys are left out when unset, not sent as
// null, and keys keep the order in which they are pushed.
Json tavily_request_body(const WebSearchRequest& request, const TavilySearchConfig& config) {
  JsonObject body;
  body.push_back_new("query", Json(request.query));
  body.push_back_new("max_results", Json(request.max_results));
  // Case and outer blanks don't matter: " ADVANCED " selects advanced. An unknown word such as
  // "deep" quietly becomes "basic".
  bool advanced = kelvo_base::to_ascii_lower(kelvo_base::trim(config.search_depth)) == "advanced";
  body.push_back_new("search_depth", Json(advanced ? "advanced" : "basic"));
  body.push_back_new("include_answer", Json(config.include_answer));
  body.push_back_new("include_raw_content", Json(request.include_content));
  body.push_back_new("include_usage", Json(true));
  if (request.freshness) body.push_back_new("time_range", kelvo_base::to_json(*request.freshness));
  if (!request.include_domains.empty()) body.push_back_new("include_domains", kelvo_base::to_json(request.include_domains));
  if (!request.exclude_domains.empty()) body.push_back_new("exclude_domains", kelvo_base::to_json(request.exclude_domains));
  if (request.country) body.push_back_new("country", Json(*request.country));
  return Json(std::move(body));
}

std::optional<WebSearchResult> result_from_value(const Json& value) {
  std::optional<std::string> url = parse::string_field(value, {"url", "link"});
  if (!url) return std::nullopt;
  WebSearchResult result;
  result.url = std::move(*url);
  result.title = parse::string_field(value, {"title", "name"});
  result.snippet = parse::string_field(value, {"content", "snippet", "description"});
  result.content = parse::string_field(value, {"raw_content", "rawContent"});
  result.published_at = parse::string_field(value, {"published_date", "publishedDate", "date"});
  result.score = parse::number_field(value, {"score", "relevance_score", "relevanceScore"});
  result.source = parse::string_field(value, {"source", "site_name", "siteName"});
  // Must name every spelling read above; one left out would appear both in its own field and in
  // the metadata. Unknown keys such as "favicon" stay.
  result.metadata = parse::metadata_without_fields(
      value, {"url", "link", "title", "name", "content", "snippet", "description", "raw_content", "rawContent",
              "published_date", "publishedDate", "date", "score", "relevance_score", "relevanceScore", "source",
              "site_name", "siteName"});
  return result;
}

WebSearchResponse normalize_tavily_response(const WebSearchRequest& request, const Json& raw) {
  // Comes first, since an error answer often has no results and would otherwise be reported as
  // merely empty.
  if (auto message = parse::extract_error_message(raw, "Tavily search failed")) throw Error(*message);
  WebSearchResponse response;
  // A missing "results", or one that is no array, is not an error here; it leaves the list empty
  // and ends in the throw below. Elements without a URL are dropped one by one, so a single usable
  // one is enough.
  if (const Json* results = raw.find("results"); results && results->is_array()) {
    for (const Json& item : results->get_array()) {
      if (auto result = result_from_value(item)) response.results.push_back(std::move(*result));
    }
  }
  if (response.results.empty()) throw Error("Tavily search response did not contain any usable results");
  const Json* answer = raw.find("answer");
  if (answer && answer->is_string()) {
    // A blank string gives no answer and does not fall back to "summary"; the top-level summary
    // counts only when "answer" is missing or is neither string nor object, for example null.
    response.answer = parse::non_empty(answer->get_string());
  } else if (answer && answer->is_object()) {
    response.answer = parse::string_field(*answer, {"text", "answer", "content", "summary"});
  } else {
    response.answer = parse::string_field(raw, {"summary"});
  }
  response.provider = std::string(kProviderId);
  response.query = parse::string_field(raw, {"query"}).value_or(request.query);
  response.usage = parse::usage_from_raw(raw);
  response.warnings = parse::warnings_from_raw(raw);
  // The whole answer is kept whatever debug_raw_response says, as this function sees no settings.
  response.raw = raw;
  return response;
}

}  // namespace kelvo_ext_tavily_search
