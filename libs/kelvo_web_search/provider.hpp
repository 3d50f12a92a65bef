// A search provider reached by one JSON POST per search is added by writing
// one HttpSearchProvider; this library supplies the rest generically: the
// client with the search flow, a model-facing tool, its contributor and an
// installable extension.
//
//   auto provider = std::make_shared<MyProvider>(settings);
//   builder.install(HttpSearchExtension(provider));  // offers the provider's tool
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/extension.hpp"
#include "kelvo_api/tools.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_http_kit/http_client.hpp"
#include "kelvo_http_kit/request_options.hpp"
#include "kelvo_web_search/http.hpp"
#include "kelvo_web_search/records.hpp"

namespace kelvo_web_search {

// The fixed texts of a provider that the generic code uses unchanged.
struct HttpSearchProviderInfo {
  std::string display_name;  // in error texts, e.g. "Tavily"
  std::string tool_name;
  std::string tool_description;
  std::string service_id;  // of the contributor and the manifest
  std::string extension_id;
  std::string extension_name;
  std::string extension_version;
  std::string extension_description;
  std::vector<std::string> network_hosts;       // each becomes "network.<host>"
  std::vector<std::string> secret_capabilities;  // each becomes "secret.read.<name>"
};

// One provider adapter. Shared by concurrent searches: implementations hold
// immutable settings only.
class HttpSearchProvider {
 public:
  virtual ~HttpSearchProvider() = default;

  virtual const HttpSearchProviderInfo& info() const = 0;
  virtual SearchProviderConfig provider_config(std::optional<std::string> request_id) const = 0;
  // Throws kelvo_base::Error, e.g. for a missing key.
  virtual void validate_config() const = 0;
  // Texts never to appear in error messages, besides the authentication's
  // own secret (which the framework adds).
  virtual std::vector<std::string> secrets() const = 0;
  virtual std::string search_url() const = 0;
  // Extra request headers; throws for a value that is not a header value.
  virtual kelvo_http_kit::HttpHeaders headers() const = 0;
  virtual kelvo_http_kit::HttpAuth auth() const = 0;
  virtual kelvo_base::Json build_body(const WebSearchRequest& request) const = 0;
  // Throws kelvo_base::Error when the answer holds an error or no results.
  virtual WebSearchResponse parse_response(const WebSearchRequest& request, const kelvo_base::Json& raw) const = 0;
  virtual std::optional<std::string> request_id(const kelvo_base::Json& raw) const = 0;
};

class HttpSearchClient {
 public:
  // validate_config, then the HTTP client for the provider's settings; their
  // errors are thrown.
  static std::shared_ptr<const HttpSearchClient> create(std::shared_ptr<const HttpSearchProvider> provider,
                                                        http::WebSearchHttpClient::Options options = {});

  const HttpSearchProvider& provider() const noexcept { return *provider_; }

  // Reads the request from the call's arguments, then searches.
  kelvo_base::Task<kelvo_api::tools::ToolResult> search_with_arguments(kelvo_api::tools::ToolCall call) const;
  // The flow from validation on, for a request already read.
  kelvo_base::Task<kelvo_api::tools::ToolResult> search_request(kelvo_api::tools::ToolCall call,
                                                                WebSearchRequest request) const;

  HttpSearchClient(std::shared_ptr<const HttpSearchProvider> provider, http::WebSearchHttpClient http);

 private:
  std::shared_ptr<const HttpSearchProvider> provider_;
  http::WebSearchHttpClient http_;
};

// The provider's own tool, with the canonical schema. Serial: a search never
// runs alongside other calls of the turn.
class HttpSearchTool final : public kelvo_api::tools::ToolExecutor {
 public:
  explicit HttpSearchTool(std::shared_ptr<const HttpSearchClient> client) : client_(std::move(client)) {}
  kelvo_api::tools::ToolSpec spec() const override;
  kelvo_api::tools::ToolExecutionMode execution_mode() const override;
  kelvo_base::Task<kelvo_api::tools::ToolResult> execute(kelvo_api::tools::ToolCall call,
                                                         kelvo_api::tools::ToolExecutionContext context) const override;

 private:
  std::shared_ptr<const HttpSearchClient> client_;
};

class HttpSearchContributor final : public kelvo_api::tools::ToolContributor {
 public:
  HttpSearchContributor(std::string id, std::shared_ptr<kelvo_api::tools::ToolExecutor> tool)
      : id_(std::move(id)), tool_(std::move(tool)) {}
  std::string id() const override { return id_; }
  // Registers the shared tool (not a copy).
  void contribute(kelvo_api::tools::ToolRegistry& registry) const override;

 private:
  std::string id_;
  std::shared_ptr<kelvo_api::tools::ToolExecutor> tool_;
};

class HttpSearchExtension : public kelvo_api::extension::KelvoExtension {
 public:
  explicit HttpSearchExtension(std::shared_ptr<const HttpSearchProvider> provider,
                               http::WebSearchHttpClient::Options options = {})
      : provider_(std::move(provider)), options_(std::move(options)) {}
  kelvo_api::extension::ExtensionManifest manifest() const override;
  // Builds the client (key check first) and registers the contributor;
  // throws and registers nothing on failure.
  void install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const override;

 private:
  std::shared_ptr<const HttpSearchProvider> provider_;
  http::WebSearchHttpClient::Options options_;
};

}  // namespace kelvo_web_search
