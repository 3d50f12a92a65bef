/*
 * Drives the installed search tool against a local fake server and reads back what was sent. The
 * fixture's install() takes the route of a real set-up, from extension to builder to contributor
 * to registry, and searched_count() runs one search and reports either the count in the request or
 * the error text. The tests cover the manifest and spec, the choice between configured and given
 * counts, and the wording of failures.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kelvo_api/registry.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/testing/errors.hpp"
#include "kelvo_ext_web_search/router.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "kelvo_fake_model_server/provider_fixtures.hpp"

namespace {

using kelvo_base::Json;
using kelvo_base::testing::error_of;
using kelvo_ext_tavily_search::TavilySearchConfig;
using kelvo_ext_web_search::WebSearchRouterExtension;
using kelvo_ext_web_search::WebSearchRouterProvider;
using kelvo_fake_model_server::FakeModelServer;
using kelvo_fake_model_server::ScriptedResponse;

class WebSearchRouter : public ::testing::Test {
 protected:
  WebSearchRouter() {
    // Answers requests that have no scripted response queued, so a test need only enqueue the
    // responses it cares about.
    server_.set_fallback([](const kelvo_fake_model_server::RecordedRequest&) {
      return ScriptedResponse::text(200, R"({"results":[{"url":"https://example.com","title":"Example"}]})");
    });
  }

  // The "web_search" tool of an installed router with `max_results`.
  std::shared_ptr<kelvo_api::tools::ToolExecutor> install(std::uint8_t max_results, std::string key = "tvly-key") {
    kelvo_web_search::http::WebSearchHttpClient::Options options;
    options.client = kelvo_fake_model_server::direct_client();
    WebSearchRouterExtension extension(
        WebSearchRouterProvider{TavilySearchConfig::with_key(std::move(key)).with_base_url(server_.base_url())},
        max_results, options);
    kelvo_api::extension::ExtensionRegistryBuilder builder;
    builder.install(extension);
    // A reference into the builder, so the builder has to live until the tool has been fetched.
    const auto& contributors = builder.services().tool_contributors;
    EXPECT_EQ(contributors.size(), 1u);
    // EXPECT_EQ records a failure but goes on, so this guard keeps the lines below from indexing
    // an empty list. Callers assert on the null pointer.
    if (contributors.empty()) return nullptr;
    EXPECT_EQ(contributors[0]->id(), "web-search");
    kelvo_api::tools::ToolRegistry registry;
    contributors[0]->contribute(registry);
    // The first contribution took the name; the second must report the clash and leave the tool
    // available for the lookup that follows.
    EXPECT_EQ(error_of([&] { contributors[0]->contribute(registry); }), "tool \"web_search\" is already registered");
    return registry.get("web_search");
  }

  // The max_results that the search sent for these arguments, or the error.
  std::string searched_count(const std::shared_ptr<kelvo_api::tools::ToolExecutor>& tool, Json arguments) {
    // Count and error share one string, which lets a table list "8" and a validation message in
    // the same column.
    kelvo_api::tools::ToolCall call{"call_1", "web_search", std::move(arguments), "", "thread", "turn"};
    try {
      kelvo_api::tools::ToolResult result =
          runtime_.block_on(tool->execute(std::move(call), kelvo_api::tools::ToolExecutionContext("thread", "turn")));
      EXPECT_EQ(result.name, "web_search");
      EXPECT_EQ(result.data.at("provider"), Json("tavily"));
      // The server lives for the whole test and gathers the requests of earlier cases, so the
      // latest one is the one to read.
      return std::to_string(server_.requests().back().json().at("max_results").get_uint());
    } catch (const kelvo_base::Error& error) {
      return error.what();
    }
  }

  FakeModelServer server_;
  // Declared after the server and therefore destroyed before it, so the runtime is gone by the
  // time the server goes.
  kelvo_base::Runtime runtime_{kelvo_base::RuntimeOptions{.worker_threads = 2}};
};

TEST_F(WebSearchRouter, ManifestAndSpec) {
  // The manifest comes from the configuration alone: no install and no server address are needed.
  // The "web" network capability is listed there as "network.web".
  WebSearchRouterExtension extension(WebSearchRouterProvider{TavilySearchConfig::with_key("k")}, 5);
  EXPECT_EQ(kelvo_base::to_json_string(extension.manifest()),
            R"({"id":"kelvo-ext-web-search","name":"Web Search Router","version":"0.3.2","api_version":"0.1.0",)"
            R"("description":"Canonical web_search router backed by tavily","provides":[{"ToolProvider":"web-search"}],)"
            R"("required_capabilities":[{"id":"network.web"}]})");
  auto tool = install(5);
  ASSERT_TRUE(tool);
  kelvo_api::tools::ToolSpec spec = tool->spec();
  EXPECT_EQ(spec.description,
            "Search the web with the configured tavily provider and return normalized URLs, snippets, answer text, "
            "and usage metadata.");
  EXPECT_EQ(spec.parameters, kelvo_web_search::canonical_web_search_schema());
  EXPECT_EQ(tool->execution_mode(), kelvo_api::tools::ToolExecutionMode::Serial);
}

// Configured values are clamped, 0 to 1 and 50 to 20, but a model's 25 is refused, not cut down.
// The array ["q"] has no max_results key and so searches for the configured 8.
TEST_F(WebSearchRouter, ConfiguredDefaultFillsOnlyAMissingCount) {
  struct Case {
    std::uint8_t configured;
    const char* arguments;
    std::string searched;
  };
  const Case cases[] = {
      {0, R"({"query":"q"})", "1"},
      {50, R"({"query":"q"})", "20"},
      {8, R"({"query":"q"})", "8"},
      {8, R"(["q"])", "8"},
      {8, R"({"query":"q","max_results":3})", "3"},
      {8, R"({"query":"q","max_results":25})", "web_search max_results must be between 1 and 20"},
      {8, R"({"query":"  "})", "web_search query is required"},
  };
  for (const Case& c : cases) {
    // The default is fixed when the tool is built, so each case installs a new one.
    auto tool = install(c.configured);
    ASSERT_TRUE(tool);
    EXPECT_EQ(searched_count(tool, kelvo_base::parse_json(c.arguments)), c.searched)
        << int(c.configured) << " " << c.arguments;
  }
}

TEST_F(WebSearchRouter, FailuresNameTheProvidersDisplayName) {
  // The queued response is served ahead of the fixture's fallback. Its body repeats the key that
  // install() uses by default, so the expected text proves that the key is cut out of provider
  // messages.
  server_.enqueue(ScriptedResponse::text(403, R"({"error":"key tvly-key has no access"})"));
  auto tool = install(5);
  ASSERT_TRUE(tool);
  EXPECT_EQ(searched_count(tool, Json{{"query", "q"}}),
            "Tavily search request failed: web search HTTP error 403: key [redacted] has no access");

  // An empty key has to fail during install, before a contributor is added; the last check
  // confirms that the builder was left empty.
  kelvo_api::extension::ExtensionRegistryBuilder builder;
  EXPECT_EQ(error_of([&] {
              builder.install(WebSearchRouterExtension(WebSearchRouterProvider{TavilySearchConfig::with_key("")}, 5));
            }),
            "Tavily API key is required");
  EXPECT_TRUE(builder.services().tool_contributors.empty());
}

}  // namespace
