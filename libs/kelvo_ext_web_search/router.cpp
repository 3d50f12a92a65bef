/*
 * Puts one search tool in front of a configured provider. Installing the extension builds the
 * Tavily provider, wraps it in an HTTP search client, gives that client to the tool and hands the
 * tool to a contributor, which registers it. A call then decodes its arguments, fills in the
 * result count if the model gave none, and leaves the search to the client.
 */
#include "kelvo_ext_web_search/router.hpp"

#include <algorithm>
#include <utility>

#include "kelvo_api/registry.hpp"
#include "kelvo_web_search/records.hpp"

namespace kelvo_ext_web_search {

using kelvo_api::tools::ToolCall;
using kelvo_api::tools::ToolResult;
using kelvo_base::Task;

// A configured 0 becomes 1 and 50 becomes 20, so the default can't fail the range check that a
// model's own count has to pass. The provider id is used just for the tool's description.
WebSearchRouterTool::WebSearchRouterTool(std::shared_ptr<const kelvo_web_search::HttpSearchClient> client,
                                         std::string provider_id, std::uint8_t default_max_results)
    : client_(std::move(client)),
      provider_id_(std::move(provider_id)),
      default_max_results_(std::clamp<std::uint8_t>(default_max_results, 1, kelvo_web_search::kMaxResultsLimit)) {}

kelvo_api::tools::ToolSpec WebSearchRouterTool::spec() const {
  return kelvo_api::tools::ToolSpec{
      "web_search",
      "Search the web with the configured " + provider_id_ +
          " provider and return normalized URLs, snippets, answer text, and usage metadata.",
      kelvo_web_search::canonical_web_search_schema()};
}

kelvo_api::tools::ToolExecutionMode WebSearchRouterTool::execution_mode() const {
  return kelvo_api::tools::ToolExecutionMode::Serial;
}

Task<ToolResult> WebSearchRouterTool::execute(ToolCall call, kelvo_api::tools::ToolExecutionContext) const {
  // The local copy holds the client in the coroutine frame, so it outlives the tool if that is
  // released during the search.
  std::shared_ptr<const kelvo_web_search::HttpSearchClient> client = client_;
  auto request = kelvo_web_search::WebSearchRequest::from_arguments(call.arguments);
  // A count the model gave is kept (and validated); otherwise the configured
  // default applies, also for arguments given as an array.
  if (!call.arguments.contains("max_results")) request.max_results = default_max_results_;
  // The call is moved away here, so the request and the max_results test, which both read its
  // arguments, have to come before.
  auto searching = client->search_request(std::move(call), std::move(request));
  co_return co_await std::move(searching);
}

void WebSearchRouterContributor::contribute(kelvo_api::tools::ToolRegistry& registry) const {
  // The same tool object is shared with each registry. Contributing twice to one registry fails,
  // as the name is taken.
  registry.register_tool(tool_);
}

kelvo_api::extension::ExtensionManifest WebSearchRouterExtension::manifest() const {
  using kelvo_api::extension::ExtensionManifest;
  using kelvo_api::extension::ProvidedService;
  using kelvo_api::extension::ServiceKind;
  return ExtensionManifest::builder("kelvo-ext-web-search", "Web Search Router", "0.3.2")
      .description("Canonical web_search router backed by " + std::string(kelvo_ext_tavily_search::kProviderId))
      .provides(ProvidedService{ServiceKind::ToolProvider, "web-search"})
      .network_capability("web")
      .build();
}

void WebSearchRouterExtension::install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const {
  // install() is const and leaves the stored configuration in place for a further install.
  auto provider = std::make_shared<kelvo_ext_tavily_search::TavilySearchProvider>(provider_.tavily);
  auto client = kelvo_web_search::HttpSearchClient::create(std::move(provider), options_);
  auto tool = std::make_shared<WebSearchRouterTool>(std::move(client), std::string(kelvo_ext_tavily_search::kProviderId),
                                                    max_results_);
  builder.tool_contributor(std::make_shared<WebSearchRouterContributor>(std::move(tool)));
}

}  // namespace kelvo_ext_web_search
