/*
 * Checks how search arguments become a normalized request, which messages bad arguments produce,
 * and how a response is turned into JSON. Arguments take two steps, reading the JSON into a
 * request and then validating and normalizing it, and the helpers run both, so a test can meet a
 * failure from either. JSON outputs are compared as serialized text, which makes key order part of
 * what is checked.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo_base/json.hpp"
#include "kelvo_base/testing/errors.hpp"
#include "kelvo_web_search/records.hpp"

namespace {

using kelvo_base::Json;
using kelvo_base::parse_json;
using kelvo_base::testing::error_of;
using kelvo_web_search::Freshness;
using kelvo_web_search::ResponseFormat;
using kelvo_web_search::WebSearchRequest;

WebSearchRequest normalized(std::string_view arguments) {
  // The order matters: normalizing works on a request that already has its field types, so type
  // errors surface first.
  return WebSearchRequest::from_arguments(parse_json(arguments)).validate_and_normalize();
}

std::string failure(std::string_view arguments) {
  // The normalized request is discarded; only the message of the error it raises is of interest.
  return error_of([&] { normalized(arguments); });
}

TEST(WebSearchSchema, IsTheCanonicalObjectInItsKeyOrder) {
  // Because the text is compared whole, even a reworded description or a moved key fails here.
  EXPECT_EQ(
      kelvo_base::to_json_string(kelvo_web_search::canonical_web_search_schema()),
      R"({"type":"object","additionalProperties":false,"properties":{)"
      R"("query":{"type":"string","description":"Concrete entity, technology, person, company, error, or claim to investigate."},)"
      R"("max_results":{"type":"integer","minimum":1,"maximum":20,"default":5},)"
      R"("include_domains":{"type":"array","items":{"type":"string"},"description":"Domain names to prefer, without paths or URL schemes."},)"
      R"("exclude_domains":{"type":"array","items":{"type":"string"},"description":"Domain names to exclude, without paths or URL schemes."},)"
      R"("freshness":{"type":"string","enum":["day","week","month","year"]},)"
      R"("country":{"type":"string","description":"Optional provider-specific country or location preference."},)"
      R"("include_content":{"type":"boolean","default":false},)"
      R"("response_format":{"type":"string","enum":["concise","detailed"],"default":"concise","description":"concise keeps answer and result snippets compact; detailed allows larger answer and snippet text."}},)"
      R"("required":["query"]})");
}

TEST(WebSearchRequest, QueryAloneGetsEveryDefault) {
  // The unknown key is ignored instead of being refused, and the query is trimmed.
  WebSearchRequest request = normalized(R"({"query":"  rust async  ","unknown":1})");
  WebSearchRequest expected;
  expected.query = "rust async";
  // Comparing with a default-constructed request covers the fields not checked one by one below.
  EXPECT_EQ(request, expected);
  EXPECT_EQ(request.max_results, 5);
  EXPECT_EQ(request.response_format, ResponseFormat::Concise);
}

TEST(WebSearchRequest, ReadsEveryFieldAndTheArrayForm) {
  WebSearchRequest request = normalized(
      R"({"query":"q","max_results":3,"include_domains":["a.com"],"exclude_domains":["b.org"],)"
      R"("freshness":"week","country":" de ","include_content":true,"response_format":"detailed"})");
  EXPECT_EQ(request.max_results, 3);
  EXPECT_EQ(request.include_domains, std::vector<std::string>{"a.com"});
  EXPECT_EQ(request.exclude_domains, std::vector<std::string>{"b.org"});
  EXPECT_EQ(request.freshness, Freshness::Week);
  // The country is trimmed and put in upper case.
  EXPECT_EQ(request.country, "DE");
  EXPECT_TRUE(request.include_content);
  EXPECT_EQ(request.response_format, ResponseFormat::Detailed);

  // The array form assigns values by position: query, max_results, then include_domains. It may
  // stop early, as it does here.
  WebSearchRequest array = normalized(R"(["q", 7, ["x.io"]])");
  EXPECT_EQ(array.query, "q");
  EXPECT_EQ(array.max_results, 7);
  EXPECT_EQ(array.include_domains, std::vector<std::string>{"x.io"});

  // An explicit null and a blank country both count as not given, so neither is an error.
  EXPECT_FALSE(normalized(R"({"query":"q","freshness":null})").freshness.has_value());
  EXPECT_FALSE(normalized(R"({"query":"q","country":"   "})").country.has_value());
}

TEST(WebSearchRequest, BadArgumentsFailWithTheirMessages) {
  struct Case {
    const char* arguments;
    std::string message;
  };
  const Case cases[] = {
      {R"("just text")", "invalid type: string \"just text\", expected struct WebSearchRequest"},
      {R"({"max_results":2})", "missing field `query`"},
      {R"({"query":"q","max_results":256})", "invalid value: integer `256`, expected u8"},
      {R"({"query":"q","freshness":"hour"})",
       "unknown variant `hour`, expected one of `day`, `week`, `month`, `year`"},
      {R"({"query":" \t\n "})", "web_search query is required"},
      {R"({"query":"q","max_results":0})", "web_search max_results must be between 1 and 20"},
      {R"({"query":"q","max_results":21})", "web_search max_results must be between 1 and 20"},
      {R"({"query":"q","include_domains":["ok.com","   "]})", "web_search domains must not be empty"},
      {R"({"query":"q","exclude_domains":[" me@host.com"]})",
       "web_search domain must be a domain name:  me@host.com"},
      {R"({"query":"q","include_domains":["example.com:8080"]})",
       "web_search domain must be a domain name: example.com:8080"},
      {R"({"query":"q","include_domains":["intranet"]})", "web_search domain must be a domain name: intranet"},
      {R"({"query":"q","include_domains":["www."]})", "web_search domain must be a domain name: www."},
      {R"({"query":"q","include_domains":["a b.com"]})", "web_search domain must be a domain name: a b.com"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(c.arguments), c.message) << c.arguments;
  // The bounds themselves pass.
  EXPECT_EQ(normalized(R"({"query":"q","max_results":1})").max_results, 1);
  EXPECT_EQ(normalized(R"({"query":"q","max_results":20})").max_results, 20);
}

TEST(WebSearchRequest, DomainListsAreNormalizedAndDeduplicated) {
  EXPECT_EQ(kelvo_web_search::normalize_domain_list(
                {"HTTPS://WWW.Example.com/docs?x=1#top", "example.com", " www.www.example.com. ", "Docs.Rs#a",
                 "http://docs.rs?q", "news.ycombinator.com/"}),
            (std::vector<std::string>{"example.com", "docs.rs", "news.ycombinator.com"}));
}

TEST(WebSearchResponse, DataHoldsEveryKeyInOrderAndRawOnlyWhenAsked) {
  kelvo_web_search::WebSearchResponse response;
  response.provider = "tavily";
  response.query = "q";
  kelvo_web_search::WebSearchResult result;
  result.url = "https://a.com";
  result.score = 0.5;
  response.results.push_back(result);
  response.raw = Json{{"x", 1}};
  kelvo_web_search::SearchProviderConfig config;
  // The raw payload is set, yet the key is left out entirely under the default configuration,
  // while other unset values appear as null.
  EXPECT_EQ(kelvo_base::to_json_string(response.data(config)),
            R"({"provider":"tavily","provider_request_id":null,"query":"q","results":[{"title":null,)"
            R"("url":"https://a.com","snippet":null,"content":null,"published_at":null,"score":0.5,"source":null,)"
            R"("metadata":{}}],"answer":null,"usage":null,"warnings":[]})");
  // The response has no request id of its own here, so the one in the configuration fills
  // provider_request_id.
  config.request_id = "req-1";
  config.debug_raw_response = true;
  Json data = response.data(config);
  EXPECT_EQ(data.at("provider_request_id"), Json("req-1"));
  EXPECT_EQ(data.at("raw"), Json({{"x", 1}}));
}

}  // namespace
