// The hosted kelvo-cloud engine: a reduced, non-streaming Responses API
// answered with one JSON document, authorised by exchanged tokens.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_api/extension.hpp"
#include "kelvo_api/inference_engine.hpp"
#include "kelvo_api/inference_request.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_ext_kelvo_cloud/token_source.hpp"

namespace kelvo_ext_kelvo_cloud {

inline constexpr std::string_view kDefaultWebUrl = "https://kelvonet.dev";
inline constexpr std::string_view kServiceHost = "kelvonet.dev";

std::optional<std::string> nonempty(const std::optional<std::string>& text);
// (role, text) of the user, assistant and compaction entries.
std::vector<std::pair<std::string, std::string>> flatten_input(
    std::span<const kelvo_api::transcript::TranscriptItem> transcript);
std::string turn_error_message(std::uint16_t status, std::string_view code, std::string_view message,
                               std::string_view web_url);

class KelvoCloudEngine final : public kelvo_api::inference_engine::InferenceEngine {
 public:
  KelvoCloudEngine(std::optional<std::string> api_key, std::optional<std::string> base_url,
                   std::optional<std::string> web_url, std::shared_ptr<kelvo_http_kit::HttpClient> client = nullptr);

  static kelvo_base::Json map_request(const kelvo_api::inference_request::AgentInferenceRequest& request);

  std::string id() const override { return "kelvo-cloud"; }
  kelvo_api::inference_engine::InferenceCapabilities capabilities() const override;
  kelvo_api::inference_engine::InferenceEngineMetadata metadata() const override;
  kelvo_base::Task<std::vector<kelvo_api::inference_engine::ModelDescriptor>> list_models(std::string) const override;
  kelvo_base::Task<kelvo_api::inference_engine::InferenceEventStreamPtr> stream_turn(
      kelvo_api::inference_engine::InferenceTurnContext context,
      kelvo_api::inference_request::AgentInferenceRequest request) const override;

 private:
  kelvo_base::Task<kelvo_base::Json> send_turn(kelvo_base::Json body) const;
  // The given client, else the shared one, looked up when a request is
  // made: the engine is built at every start, mostly never to send one.
  std::shared_ptr<kelvo_http_kit::HttpClient> http() const {
    return http_ ? http_ : kelvo_http_kit::shared_http_client();
  }

  std::optional<std::string> inference_url_;
  std::string web_url_;
  std::shared_ptr<KelvoCloudTokenSource> token_source_;
  std::shared_ptr<kelvo_http_kit::HttpClient> http_;  // none: the shared client
};

class KelvoCloudExtension final : public kelvo_api::extension::KelvoExtension {
 public:
  KelvoCloudExtension(std::optional<std::string> api_key, std::optional<std::string> base_url,
                      std::optional<std::string> web_url)
      : api_key_(std::move(api_key)), base_url_(std::move(base_url)), web_url_(std::move(web_url)) {}
  kelvo_api::extension::ExtensionManifest manifest() const override;
  void install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const override;

 private:
  std::optional<std::string> api_key_, base_url_, web_url_;
};

}  // namespace kelvo_ext_kelvo_cloud
