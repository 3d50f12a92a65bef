/*
 * Decodes and checks search requests, and writes answers and the tool schema as JSON. A request
 * passes through from_arguments and then validate_and_normalize, which trims the query, bounds the
 * result count and reduces domains to bare names. Later code should see only the normalized
 * request, since decoding alone does not apply these rules.
 */
#include "kelvo_web_search/records.hpp"

#include <algorithm>
#include <utility>

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_web_search {

using kelvo_base::Error;
using kelvo_base::Json;
using kelvo_base::JsonObject;

namespace {

// Works on whole code points, so whitespace of more than one byte can be recognized; invalid bytes
// are stepped over. The loop relies on decode_utf8 giving a length of at least 1, even for those.
bool has_whitespace(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    kelvo_base::Utf8Char c = kelvo_base::decode_utf8(text, i);
    if (c.valid && kelvo_base::is_whitespace(c.value)) return true;
    i += c.length;
  }
  return false;
}

std::string normalize_domain(const std::string& entry) {
  std::string_view trimmed = kelvo_base::trim(entry);
  if (trimmed.empty()) throw Error("web_search domains must not be empty");
  std::string text = kelvo_base::to_ascii_lower(trimmed);
  // The scheme has to go before the path is cut, because the slashes of "://" would otherwise
  // count as the start of the path and leave just "https:".
  if (std::size_t scheme = text.find("://"); scheme != std::string::npos) text.erase(0, scheme + 3);
  if (std::size_t cut = text.find_first_of("/?#"); cut != std::string::npos) text.resize(cut);
  while (text.starts_with("www.")) text.erase(0, 4);
  while (text.ends_with('.')) text.pop_back();
  if (text.empty() || text.find_first_of("@:") != std::string::npos || has_whitespace(text) ||
      text.find('.') == std::string::npos) {
    throw Error("web_search domain must be a domain name: " + entry);
  }
  return text;
}

}  // namespace

WebSearchRequest WebSearchRequest::from_arguments(const Json& arguments) {
  try {
    // The record sets no range for max_results, so a 50 is decoded here and refused only by
    // validate_and_normalize.
    return kelvo_base::from_json<WebSearchRequest>(arguments);
  } catch (const kelvo_base::JsonError& error) {
    throw Error(error.what());
  }
}

WebSearchRequest WebSearchRequest::validate_and_normalize() && {
  // The request is moved out before the checks, so the caller must not use the old object again,
  // even after a throw.
  WebSearchRequest out = std::move(*this);
  std::string_view query = kelvo_base::trim(out.query);
  if (query.empty()) throw Error("web_search query is required");
  // The view points into out.query itself, so a separate string is built before the old text is
  // replaced.
  out.query = std::string(query);
  // Values out of range are refused, not clamped: 1 and 20 pass, 0 and 21 throw.
  if (out.max_results < 1 || out.max_results > kMaxResultsLimit) {
    throw Error("web_search max_results must be between 1 and " + std::to_string(kMaxResultsLimit));
  }
  // The two lists are handled separately, so the same domain may stand in both.
  out.include_domains = normalize_domain_list(out.include_domains);
  out.exclude_domains = normalize_domain_list(out.exclude_domains);
  if (out.country) {
    std::string country = kelvo_base::to_ascii_upper(kelvo_base::trim(*out.country));
    // A blank country counts as not given, unlike a blank domain, which throws; " us " becomes
    // "US".
    if (country.empty()) {
      out.country.reset();
    } else {
      out.country = std::move(country);
    }
  }
  return out;
}

std::vector<std::string> normalize_domain_list(const std::vector<std::string>& domains) {
  std::vector<std::string> out;
  for (const std::string& entry : domains) {
    std::string domain = normalize_domain(entry);
    if (std::find(out.begin(), out.end(), domain) == out.end()) out.push_back(std::move(domain));
  }
  return out;
}

Json WebSearchResponse::data(const SearchProviderConfig& config) const {
  JsonObject out;
  out.push_back_new("provider", Json(provider));
  // Taken from the configuration, not from the answer, so the caller must put the id there first,
  // as search_request does.
  out.push_back_new("provider_request_id", config.request_id ? Json(*config.request_id) : Json());
  out.push_back_new("query", Json(query));
  out.push_back_new("results", kelvo_base::to_json(results));
  out.push_back_new("answer", answer ? Json(*answer) : Json());
  out.push_back_new("usage", usage ? kelvo_base::to_json(*usage) : Json());
  out.push_back_new("warnings", kelvo_base::to_json(warnings));
  if (config.debug_raw_response) out.push_back_new("raw", raw);
  return Json(std::move(out));
}

std::string_view web_search_provider_kind_name(WebSearchProviderKind kind) noexcept {
  switch (kind) {
    case WebSearchProviderKind::Firecrawl: return "firecrawl";
    case WebSearchProviderKind::Perplexity: return "perplexity";
    case WebSearchProviderKind::Tavily: return "tavily";
    case WebSearchProviderKind::Parallel: return "parallel";
    case WebSearchProviderKind::Synthetic: return "synthetic";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast. With no default
  // case in the switch, compilers can warn when a new enumerator lacks a name.
  return "tavily";
}

// The limits and defaults are written out as literals here, so they must change together with
// kMaxResultsLimit (20) and the initializers of WebSearchRequest (5 results, concise, no content).
Json canonical_web_search_schema() {
  Json string_array{{"type", "array"}, {"items", Json{{"type", "string"}}}};
  // Each list gets its own copy of string_array, so the two descriptions stay apart.
  Json include = string_array;
  include["description"] = "Domain names to prefer, without paths or URL schemes.";
  Json exclude = string_array;
  exclude["description"] = "Domain names to exclude, without paths or URL schemes.";
  // Only "query" is required, in step with the WebSearchRequest record, where the other fields
  // have defaults.
  return Json{
      {"type", "object"},
      {"additionalProperties", false},
      {"properties",
       Json{{"query", Json{{"type", "string"},
                           {"description", "Concrete entity, technology, person, company, error, or claim to "
                                           "investigate."}}},
            {"max_results", Json{{"type", "integer"}, {"minimum", 1}, {"maximum", 20}, {"default", 5}}},
            {"include_domains", std::move(include)},
            {"exclude_domains", std::move(exclude)},
            {"freshness", Json{{"type", "string"}, {"enum", Json::array({"day", "week", "month", "year"})}}},
            {"country",
             Json{{"type", "string"}, {"description", "Optional provider-specific country or location preference."}}},
            {"include_content", Json{{"type", "boolean"}, {"default", false}}},
            {"response_format",
             Json{{"type", "string"},
                  {"enum", Json::array({"concise", "detailed"})},
                  {"default", "concise"},
                  {"description", "concise keeps answer and result snippets compact; detailed allows larger answer "
                                  "and snippet text."}}}}},
      {"required", Json::array({"query"})}};
}

}  // namespace kelvo_web_search
