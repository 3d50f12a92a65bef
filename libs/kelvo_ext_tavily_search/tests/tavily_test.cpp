/*
 * Tests the Tavily provider directly and over HTTP. The plain tests hand JSON texts to the
 * settings, body and normalization code, and one installs the extension and inspects the tool it
 * contributes. The fixture tests wrap the provider in a search tool that talks to a loopback
 * server with scripted answers, then compare the recorded request, the tool result or the error
 * text. The sample answer kAnswer serves both the normalization test and the HTTP test, so a
 * change to it must be carried into the expectations of both.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kelvo_api/registry.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/testing/errors.hpp"
#include "kelvo_ext_tavily_search/tavily.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "kelvo_fake_model_server/provider_fixtures.hpp"

namespace {

using kelvo_base::Json;
using kelvo_base::parse_json;
using kelvo_base::testing::error_of;
using kelvo_ext_tavily_search::TavilySearchConfig;
using kelvo_ext_tavily_search::TavilySearchProvider;
using kelvo_fake_model_server::FakeModelServer;
using kelvo_fake_model_server::ScriptedResponse;
using kelvo_web_search::WebSearchRequest;

// Three elements, two usable: the first has the usual names, the second lacks a URL and must be
// dropped, the third uses the other spellings "link" and "name". The null "raw_content" must read
// as absent, and "favicon" is a key the reader doesn't know, which must end up in the metadata.
constexpr const char* kAnswer = R"({
  "query": "rust async runtimes",
  "answer": "Tokio is the most used.",
  "request_id": "req-42",
  "results": [
    {"url": "https://tokio.rs", "title": "Tokio", "content": "An async runtime.", "score": 0.9,
     "raw_content": null, "favicon": "https://tokio.rs/favicon.ico"},
    {"title": "no url here"},
    {"link": "https://async.rs", "name": "async-std", "published_date": "2024-01-02"}
  ],
  "usage": {"credits": 1},
  "warnings": ["slow upstream"]
})";

WebSearchRequest request(std::string_view arguments) {
  return WebSearchRequest::from_arguments(parse_json(arguments)).validate_and_normalize();
}

TEST(TavilyConfig, DefaultsAndSetters) {
  TavilySearchConfig config = TavilySearchConfig::with_key("tvly-key");
  EXPECT_EQ(config.base_url, "https://api.tavily.com");
  EXPECT_EQ(config.search_depth, "basic");
  EXPECT_EQ(config.timeout_seconds, 20u);
  EXPECT_TRUE(config.include_answer);
  EXPECT_FALSE(config.project_id);

  // The setters work on rvalues only, hence the move and the assignment back. Two trailing slashes
  // are given to show that more than one is removed.
  config = std::move(config).with_base_url("http://127.0.0.1:9//").with_project_id("  ");
  EXPECT_FALSE(config.project_id);
  // config is moved from here on; the checks that follow read the provider's copy. The blank
  // project above was dropped, while this one is kept and trimmed.
  TavilySearchProvider provider(std::move(config).with_project_id(" proj "));
  EXPECT_EQ(provider.search_url(), "http://127.0.0.1:9/search");
  EXPECT_EQ(provider.config().project_id, "proj");
  EXPECT_EQ(provider.headers().get("x-project-id"), "proj");
  // The project id is the only entry; the key "tvly-key" is not expected in this list.
  EXPECT_EQ(provider.secrets(), std::vector<std::string>{"proj"});
  kelvo_web_search::SearchProviderConfig reported = provider.provider_config("r-1");
  // The fields in order: base URL without slashes, user agent, name of the key's environment
  // variable, request id, timeout in seconds, and the raw response flag.
  EXPECT_EQ(reported, (kelvo_web_search::SearchProviderConfig{"http://127.0.0.1:9", "kelvo-ext-tavily-search/0.1",
                                                               "TAVILY_API_KEY", "r-1", 20, false}));
  EXPECT_TRUE(TavilySearchProvider(TavilySearchConfig::with_key("k")).headers().empty());
  // Building a provider with a blank key succeeds; only validate_config refuses it.
  EXPECT_EQ(error_of([] { TavilySearchProvider(TavilySearchConfig::with_key("  ")).validate_config(); }),
            "Tavily API key is required");
}

TEST(TavilyBody, HoldsOnlyTheKeysTheRequestAsksFor) {
  TavilySearchConfig config = TavilySearchConfig::with_key("k");
  // Compared as text, so the order of the keys is part of the check. Neither "exclude_domains" nor
  // "country" may appear, not even as null, because the request sets neither.
  EXPECT_EQ(kelvo_base::to_json_string(kelvo_ext_tavily_search::tavily_request_body(
                request(R"({"query":"q","freshness":"week","include_domains":["a.com","https://b.org/x"]})"), config)),
            R"({"query":"q","max_results":5,"search_depth":"basic","include_answer":true,)"
            R"("include_raw_content":false,"include_usage":true,"time_range":"week","include_domains":["a.com","b.org"]})");

  // Capitals and outer blanks in the setting must not matter.
  config.search_depth = " ADVANCED ";
  EXPECT_EQ(kelvo_base::to_json_string(kelvo_ext_tavily_search::tavily_request_body(
                request(R"({"query":"q","max_results":2,"exclude_domains":["c.net"],"country":" us ",)"
                        R"("include_content":true})"),
                config)),
            R"({"query":"q","max_results":2,"search_depth":"advanced","include_answer":true,)"
            R"("include_raw_content":true,"include_usage":true,"exclude_domains":["c.net"],"country":"US"})");
  // An unknown depth is no error and falls back to "basic".
  config.search_depth = "deep";
  EXPECT_EQ(kelvo_ext_tavily_search::tavily_request_body(request(R"({"query":"q"})"), config).at("search_depth"),
            Json("basic"));
}

TEST(TavilyResponse, NormalizesResultsAnswerUsageAndWarnings) {
  Json raw = parse_json(kAnswer);
  // The request's query differs from the one in the answer, which shows below that the answer's
  // query wins.
  kelvo_web_search::WebSearchResponse response =
      kelvo_ext_tavily_search::normalize_tavily_response(request(R"({"query":"fallback"})"), raw);
  EXPECT_EQ(response.provider, "tavily");
  EXPECT_EQ(response.query, "rust async runtimes");
  EXPECT_EQ(response.answer, "Tokio is the most used.");
  ASSERT_EQ(response.results.size(), 2u);
  // Absent fields are written as null. The metadata holds only "favicon", since the fields already
  // read are taken out of it.
  EXPECT_EQ(kelvo_base::to_json_string(response.results[0]),
            R"({"title":"Tokio","url":"https://tokio.rs","snippet":"An async runtime.","content":null,)"
            R"("published_at":null,"score":0.9,"source":null,"metadata":{"favicon":"https://tokio.rs/favicon.ico"}})");
  EXPECT_EQ(response.results[1].url, "https://async.rs");
  EXPECT_EQ(response.results[1].title, "async-std");
  EXPECT_EQ(response.results[1].published_at, "2024-01-02");
  ASSERT_TRUE(response.usage);
  // "credits" is kept under the provider's own usage data, with its name unchanged.
  EXPECT_EQ(response.usage->provider_metadata, Json({{"credits", 1}}));
  EXPECT_EQ(response.warnings, std::vector<std::string>{"slow upstream"});
  EXPECT_EQ(response.raw, raw);
  // The request id is read from the raw answer by the provider; normalization doesn't return it.
  EXPECT_EQ(TavilySearchProvider(TavilySearchConfig::with_key("k")).request_id(raw), "req-42");

  // The answer's other spellings.
  auto answer_of = [](std::string_view text) {
    return kelvo_ext_tavily_search::normalize_tavily_response(request(R"({"query":"q"})"), parse_json(text)).answer;
  };
  // The one-letter URL in these texts is the least that makes a result usable; without it
  // normalization would throw before it looks at the answer.
  EXPECT_EQ(answer_of(R"({"results":[{"url":"u"}],"answer":{"summary":"from object"}})"), "from object");
  EXPECT_EQ(answer_of(R"({"results":[{"url":"u"}],"summary":"top summary"})"), "top summary");
  // A blank answer counts as none, not as an empty text.
  EXPECT_EQ(answer_of(R"({"results":[{"url":"u"}],"answer":"  "})"), std::nullopt);
  // This answer has no query, so the request's own is used; it reads "mine" because validation has
  // already trimmed it.
  EXPECT_EQ(kelvo_ext_tavily_search::normalize_tavily_response(request(R"({"query":" mine "})"),
                                                               parse_json(R"({"results":[{"url":"u"}]})"))
                .query,
            "mine");
}

TEST(TavilyResponse, ErrorsAndEmptyResultsFail) {
  struct Case {
    const char* raw;
    const char* message;
  };
  // The first case has a usable result and still fails: the mere presence of "error", even null,
  // counts as a failure and gets the general text. An object under "results" is treated like an
  // empty list, even if it holds a URL.
  const Case cases[] = {
      {R"({"error":null,"results":[{"url":"u"}]})", "Tavily search failed"},
      {R"({"error":{"message":"invalid api key"}})", "invalid api key"},
      {R"({"results":[]})", "Tavily search response did not contain any usable results"},
      {R"({"results":[{"title":"no url"}]})", "Tavily search response did not contain any usable results"},
      {R"({"results":{"url":"u"}})", "Tavily search response did not contain any usable results"},
      {R"({})", "Tavily search response did not contain any usable results"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] {
                kelvo_ext_tavily_search::normalize_tavily_response(request(R"({"query":"q"})"), parse_json(c.raw));
              }),
              c.message)
        << c.raw;
  }
}

TEST(TavilyExtension, ManifestAndInstall) {
  kelvo_ext_tavily_search::TavilySearchExtension extension(TavilySearchConfig::with_key("k"));
  // The two required capabilities follow from the provider's info: the host gives
  // "network.api.tavily.com" and the name of the key's variable gives
  // "secret.read.TAVILY_API_KEY".
  EXPECT_EQ(kelvo_base::to_json_string(extension.manifest()),
            R"({"id":"kelvo-ext-tavily-search","name":"Tavily Search","version":"0.4.0","api_version":"0.1.0",)"
            R"("description":"Tavily web search tool provider","provides":[{"ToolProvider":"tavily-search"}],)"
            R"("required_capabilities":[{"id":"network.api.tavily.com"},{"id":"secret.read.TAVILY_API_KEY"}]})");
  kelvo_api::extension::ExtensionRegistryBuilder builder;
  builder.install(extension);
  kelvo_api::tools::ToolRegistry tools;
  ASSERT_EQ(builder.services().tool_contributors.size(), 1u);
  EXPECT_EQ(builder.services().tool_contributors[0]->id(), "tavily-search");
  // Installing only collects contributors; the tool exists in a registry once its contributor has
  // been run on it.
  for (const auto& contributor : builder.services().tool_contributors) contributor->contribute(tools);
  auto tool = tools.get("tavily_search");
  ASSERT_TRUE(tool);
  EXPECT_EQ(tool->spec().description,
            "Search the web with Tavily and return normalized answers, URLs, snippets, scores, and optional raw page "
            "content.");
  EXPECT_EQ(tool->spec().parameters, kelvo_web_search::canonical_web_search_schema());
  EXPECT_EQ(tool->execution_mode(), kelvo_api::tools::ToolExecutionMode::Serial);

  kelvo_api::extension::ExtensionRegistryBuilder refused;
  // The blank key is caught while the extension installs, not at the first search, and the check
  // after this shows that no contributor was left behind by the failed install.
  EXPECT_EQ(error_of([&] { refused.install(kelvo_ext_tavily_search::TavilySearchExtension(TavilySearchConfig::with_key(" "))); }),
            "Tavily API key is required");
  EXPECT_TRUE(refused.services().tool_contributors.empty());
}

// The provider through the generic search flow, against a loopback fake of
// the Tavily API.
class TavilyOverHttp : public ::testing::Test {
 protected:
  std::shared_ptr<kelvo_api::tools::ToolExecutor> tool(TavilySearchConfig config) {
    kelvo_web_search::http::WebSearchHttpClient::Options options;
    options.client = kelvo_fake_model_server::direct_client();
    // The base URL is always replaced by the server's, so no test here reaches the real service.
    // The added "/" makes each search depend on the slash removal: without it the path would be
    // "//search".
    auto client = kelvo_web_search::HttpSearchClient::create(
        std::make_shared<TavilySearchProvider>(std::move(config).with_base_url(server_.base_url() + "/")), options);
    return std::make_shared<kelvo_web_search::HttpSearchTool>(std::move(client));
  }

  // Calls execute directly, without a tool registry, and blocks until the result is there. A
  // failure leaves through block_on as an exception, which error_of then turns into text.
  kelvo_api::tools::ToolResult call(const std::shared_ptr<kelvo_api::tools::ToolExecutor>& tool, Json arguments) {
    kelvo_api::tools::ToolCall call{"call_1", "tavily_search", std::move(arguments), "", "thread", "turn"};
    return runtime_.block_on(tool->execute(std::move(call), kelvo_api::tools::ToolExecutionContext("thread", "turn")));
  }

  FakeModelServer server_;
  // Declared after the server and so destroyed before it: no task of the runtime can outlive the
  // server it talks to.
  kelvo_base::Runtime runtime_{kelvo_base::RuntimeOptions{.worker_threads = 2}};
};

TEST_F(TavilyOverHttp, SearchesAndRendersTheAnswer) {
  // Queued before the call, because the tool call blocks until an answer has come.
  server_.enqueue(ScriptedResponse::text(200, kAnswer));
  TavilySearchConfig config = TavilySearchConfig::with_key("tvly-secret");
  // Asks for the raw answer in the result data, which the check on "raw" below relies on.
  config.debug_raw_response = true;
  kelvo_api::tools::ToolResult result = call(tool(std::move(config)), Json{{"query", " rust async "}});
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path(), "/search");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer tvly-secret");
  EXPECT_EQ(requests[0].header("user-agent"), "kelvo-ext-tavily-search/0.1");
  // The blanks around the query are gone before it is sent.
  EXPECT_EQ(requests[0].json().at("query"), Json("rust async"));
  // The second result has a date but no snippet, so its entry ends after the URL. Answer, results
  // and warnings each get their own heading.
  EXPECT_EQ(result.output,
            "Answer:\nTokio is the most used.\n\nResults:\n1. Tokio\n   https://tokio.rs\n   An async runtime.\n"
            "2. async-std (2024-01-02)\n   https://async.rs\n\n\nWarnings:\nslow upstream");
  EXPECT_FALSE(result.is_error);
  EXPECT_EQ(result.data.at("provider"), Json("tavily"));
  EXPECT_EQ(result.data.at("provider_request_id"), Json("req-42"));
  EXPECT_EQ(result.data.at("raw"), parse_json(kAnswer));
  EXPECT_EQ(result.data.at("response_format"), Json("concise"));
}

TEST_F(TavilyOverHttp, FailuresAreRedactedAndBadCallsSendNothing) {
  // The message repeats both the key and the project id, and each must come out as "[redacted]".
  // The project id is covered because the provider lists it among its secrets.
  server_.enqueue(ScriptedResponse::text(401, R"({"error":{"message":"key tvly-secret is invalid for proj-9"}})"));
  auto search = tool(std::move(TavilySearchConfig::with_key("tvly-secret")).with_project_id("proj-9"));
  EXPECT_EQ(error_of([&] { call(search, Json{{"query", "q"}}); }),
            "Tavily search request failed: web search HTTP error 401: key [redacted] is invalid for [redacted]");

  // Failures before any request: reader, validation, a project id that is
  // no header value.
  std::size_t sent = server_.request_count();
  // The arguments are a plain string instead of an object, so the reader refuses them. The next
  // call is well formed but asks for 30 results where 20 is the most allowed.
  EXPECT_EQ(error_of([&] { call(search, Json("q")); }),
            "invalid type: string \"q\", expected struct WebSearchRequest");
  EXPECT_EQ(error_of([&] { call(search, Json{{"query", "q"}, {"max_results", 30}}); }),
            "web_search max_results must be between 1 and 20");
  // The control character makes the id unfit for a header; the error comes while the headers are
  // built.
  auto bad_header = tool(std::move(TavilySearchConfig::with_key("k")).with_project_id("a\x01z"));
  EXPECT_EQ(error_of([&] { call(bad_header, Json{{"query", "q"}}); }), "failed to parse header value");
  // Compared with the count taken before the three calls, since the 401 case has already sent a
  // request.
  EXPECT_EQ(server_.request_count(), sent);

  // The answer's own error is returned without the HTTP prefix.
  server_.enqueue(ScriptedResponse::text(200, R"({"error":"usage limit reached"})"));
  EXPECT_EQ(error_of([&] { call(search, Json{{"query", "q"}}); }), "usage limit reached");
}

TEST_F(TavilyOverHttp, OneToolServesConcurrentCalls) {
  // Builds the answer from the query it receives, so each result shows which request it belongs
  // to, in whatever order the two arrive.
  server_.set_fallback([](const kelvo_fake_model_server::RecordedRequest& request) {
    std::string query = request.json().at("query").get_string();
    return ScriptedResponse::text(200, kelvo_base::to_json_string(
                                           Json{{"results", Json::array({Json{{"url", "https://" + query + ".com"}}})}}));
  });
  auto search = tool(TavilySearchConfig::with_key("k"));
  auto both = [](std::shared_ptr<kelvo_api::tools::ToolExecutor> t) -> kelvo_base::Task<std::vector<std::string>> {
    // Lives in the coroutine's frame until both calls have been joined.
    kelvo_api::tools::ToolExecutionContext context("thread", "turn");
    // Both calls are started before either is joined, so they can overlap on the two workers;
    // awaiting the first before starting the second would test nothing concurrent.
    auto first = kelvo_base::spawn(t->execute({"a", "tavily_search", Json{{"query", "alpha"}}, "", "t", "u"}, context));
    auto second = kelvo_base::spawn(t->execute({"b", "tavily_search", Json{{"query", "beta"}}, "", "t", "u"}, context));
    auto joining_first = first.join();
    kelvo_api::tools::ToolResult a = co_await std::move(joining_first);
    auto joining_second = second.join();
    kelvo_api::tools::ToolResult b = co_await std::move(joining_second);
    // Joined in a fixed order, so the list is the same whichever call ends first. Pairing call id
    // and URL reveals a mix-up: "a" must come with alpha and "b" with beta.
    co_return std::vector<std::string>{a.call_id + " " + a.data.at("results").get_array().front().at("url").get_string(),
                                       b.call_id + " " + b.data.at("results").get_array().front().at("url").get_string()};
  };
  EXPECT_EQ(runtime_.block_on(both(search)),
            (std::vector<std::string>{"a https://alpha.com", "b https://beta.com"}));
}

}  // namespace
