// The model's one provider-independent search tool, "web_search": the
// canonical schema whatever provider stands behind it. The configuration side
// chooses the provider (Tavily is the only one with an adapter) and the
// default number of results.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kelvo_api/extension.hpp"
#include "kelvo_api/tools.hpp"
#include "kelvo_ext_tavily_search/tavily.hpp"
#include "kelvo_web_search/provider.hpp"

namespace kelvo_ext_web_search {

// The provider the configuration chose.
struct WebSearchRouterProvider {
  kelvo_ext_tavily_search::TavilySearchConfig tavily;
};

class WebSearchRouterTool final : public kelvo_api::tools::ToolExecutor {
 public:
  // `default_max_results` is clamped to 1..20.
  WebSearchRouterTool(std::shared_ptr<const kelvo_web_search::HttpSearchClient> client, std::string provider_id,
                      std::uint8_t default_max_results);

  std::uint8_t default_max_results() const noexcept { return default_max_results_; }

  kelvo_api::tools::ToolSpec spec() const override;
  kelvo_api::tools::ToolExecutionMode execution_mode() const override;
  // The provider's search flow; arguments without "max_results" search for
  // the configured default.
  kelvo_base::Task<kelvo_api::tools::ToolResult> execute(kelvo_api::tools::ToolCall call,
                                                         kelvo_api::tools::ToolExecutionContext context) const override;

 private:
  std::shared_ptr<const kelvo_web_search::HttpSearchClient> client_;
  std::string provider_id_;
  std::uint8_t default_max_results_;
};

class WebSearchRouterContributor final : public kelvo_api::tools::ToolContributor {
 public:
  explicit WebSearchRouterContributor(std::shared_ptr<WebSearchRouterTool> tool) : tool_(std::move(tool)) {}
  std::string id() const override { return "web-search"; }
  void contribute(kelvo_api::tools::ToolRegistry& registry) const override;

 private:
  std::shared_ptr<WebSearchRouterTool> tool_;
};

class WebSearchRouterExtension final : public kelvo_api::extension::KelvoExtension {
 public:
  WebSearchRouterExtension(WebSearchRouterProvider provider, std::uint8_t max_results,
                           kelvo_web_search::http::WebSearchHttpClient::Options options = {})
      : provider_(std::move(provider)), max_results_(max_results), options_(std::move(options)) {}

  kelvo_api::extension::ExtensionManifest manifest() const override;
  // Builds the provider's client (its error, e.g. "Tavily API key is
  // required", is thrown and nothing is registered) and registers the tool.
  void install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const override;

 private:
  WebSearchRouterProvider provider_;
  std::uint8_t max_results_;
  kelvo_web_search::http::WebSearchHttpClient::Options options_;
};

}  // namespace kelvo_ext_web_search
