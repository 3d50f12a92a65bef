/*
 * Runs a search for whichever HttpSearchProvider it is given and offers it as a tool. Installing
 * the extension builds the client, wraps it in a tool and passes that to a contributor, which puts
 * it in the registry. A tool call then runs from execute through search_with_arguments to
 * search_request, where the provider shapes the body and reads the answer and the HTTP client does
 * the sending.
 */
#include "kelvo_web_search/provider.hpp"

#include <utility>

#include "kelvo_api/registry.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_web_search/parse.hpp"
#include "kelvo_web_search/render.hpp"

namespace kelvo_web_search {

using kelvo_api::tools::ToolCall;
using kelvo_api::tools::ToolResult;
using kelvo_base::Json;
using kelvo_base::Task;

std::shared_ptr<const HttpSearchClient> HttpSearchClient::create(std::shared_ptr<const HttpSearchProvider> provider,
                                                                 http::WebSearchHttpClient::Options options) {
  provider->validate_config();
  http::HttpRequestConfig config = http::HttpRequestConfig::from_provider(provider->provider_config(std::nullopt));
  http::WebSearchHttpClient http(std::move(config), std::move(options));
  return std::make_shared<const HttpSearchClient>(std::move(provider), std::move(http));
}

// Public because make_shared in create needs to call it; a direct call skips validate_config.
HttpSearchClient::HttpSearchClient(std::shared_ptr<const HttpSearchProvider> provider, http::WebSearchHttpClient http)
    : provider_(std::move(provider)), http_(std::move(http)) {}

Task<ToolResult> HttpSearchClient::search_with_arguments(ToolCall call) const {
  // The arguments must be read before the next line moves the call away.
  WebSearchRequest request = WebSearchRequest::from_arguments(call.arguments);
  auto searching = search_request(std::move(call), std::move(request));
  co_return co_await std::move(searching);
}

Task<ToolResult> HttpSearchClient::search_request(ToolCall call, WebSearchRequest request) const {
  // Everything the search needs is copied or shared here, so that nothing
  // the coroutine refers to can go away while it waits.
  std::shared_ptr<const HttpSearchProvider> provider = provider_;
  // This refers to a member, so the client must stay alive until the search ends.
  const http::WebSearchHttpClient& http = http_;
  // Runs ahead of the provider's calls, so a request that breaks a rule throws before anything is
  // sent. Later steps use the normalized form only.
  WebSearchRequest normalized = std::move(request).validate_and_normalize();
  Json body = provider->build_body(normalized);
  std::string url = provider->search_url();
  const std::string operation = "search";
  kelvo_http_kit::HttpAuth auth = provider->auth();
  kelvo_http_kit::HttpHeaders headers = provider->headers();
  std::vector<std::string> secrets = provider->secrets();
  // Copied now because auth is moved into the request below, while the catch block still needs the
  // secret to redact it from the error text.
  if (std::string_view secret = auth.secret(); !secret.empty()) secrets.emplace_back(secret);

  Json raw;
  try {
    auto posting = http.post_json_with_auth(std::move(url), std::move(headers), std::move(body), std::move(auth));
    raw = co_await std::move(posting);
  } catch (const http::RedactedHttpError& error) {
    // Gives the failure the provider's name, as in "Tavily search request failed: web search HTTP
    // error 401: ...". Other exception types pass through unchanged.
    throw kelvo_base::Error(provider->info().display_name + " " + operation + " request failed: " +
                            parse::redact_secrets(error.what(), secrets));
  }
  WebSearchResponse response = provider->parse_response(normalized, raw);
  // Asked for again, now with the answer's request id, which WebSearchResponse::data writes as
  // provider_request_id.
  SearchProviderConfig config = provider->provider_config(provider->request_id(raw));
  co_return render::format_search_tool_result(call, response, config,
                                              normalized.response_format == ResponseFormat::Detailed);
}

kelvo_api::tools::ToolSpec HttpSearchTool::spec() const {
  const HttpSearchProviderInfo& info = client_->provider().info();
  return kelvo_api::tools::ToolSpec{info.tool_name, info.tool_description, canonical_web_search_schema()};
}

kelvo_api::tools::ToolExecutionMode HttpSearchTool::execution_mode() const {
  return kelvo_api::tools::ToolExecutionMode::Serial;
}

Task<ToolResult> HttpSearchTool::execute(ToolCall call, kelvo_api::tools::ToolExecutionContext) const {
  // The coroutine holds its own share of the client, so the search can finish even if the tool is
  // destroyed while it waits.
  std::shared_ptr<const HttpSearchClient> client = client_;
  auto searching = client->search_with_arguments(std::move(call));
  co_return co_await std::move(searching);
}

void HttpSearchContributor::contribute(kelvo_api::tools::ToolRegistry& registry) const {
  registry.register_tool(tool_);
}

// Built from info() without calling validate_config or creating a client, so describing the
// extension does not trigger the configuration check.
kelvo_api::extension::ExtensionManifest HttpSearchExtension::manifest() const {
  using kelvo_api::extension::ExtensionManifest;
  using kelvo_api::extension::ProvidedService;
  using kelvo_api::extension::ServiceKind;
  const HttpSearchProviderInfo& info = provider_->info();
  auto builder = ExtensionManifest::builder(info.extension_id, info.extension_name, info.extension_version)
                     .description(info.extension_description)
                     .provides(ProvidedService{ServiceKind::ToolProvider, info.service_id});
  // Each step is called on the moved builder, so its result has to be assigned back before the
  // next one.
  for (const std::string& host : info.network_hosts) builder = std::move(builder).network_capability(host);
  for (const std::string& name : info.secret_capabilities) builder = std::move(builder).secret_capability(name);
  return std::move(builder).build();
}

void HttpSearchExtension::install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const {
  // The options are copied, so a further install starts from the same ones, and an HTTP client set
  // in them is shared between installs.
  auto client = HttpSearchClient::create(provider_, options_);
  auto tool = std::make_shared<HttpSearchTool>(std::move(client));
  // The contributor's id must stay the service_id that manifest() declares.
  builder.tool_contributor(std::make_shared<HttpSearchContributor>(provider_->info().service_id, std::move(tool)));
}

}  // namespace kelvo_web_search
