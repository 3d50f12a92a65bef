#include "kelvo_ext_anthropic/engine.hpp"

#include <cstdlib>

#include "kelvo_api/catalog.hpp"
#include "kelvo_api/provider_error.hpp"
#include "kelvo_api/registry.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_config/loader.hpp"
#include "kelvo_ext_anthropic/anthropic_request.hpp"
#include "kelvo_ext_anthropic/anthropic_stream.hpp"
#include "kelvo_ext_anthropic/sse_turn.hpp"
#include "kelvo_http_kit/provider_metadata.hpp"

namespace kelvo_ext_anthropic {

namespace pe = kelvo_api::provider_error;
using kelvo_api::inference_engine::InferenceCapabilities;
using kelvo_api::inference_engine::InferenceEngineMetadata;

AnthropicEngine::AnthropicEngine(std::optional<std::string> api_key, AnthropicEngineOptions options)
    : api_key_(std::move(api_key)), options_(std::move(options)) {}

std::optional<std::string> AnthropicEngine::resolve_api_key() const {
  if (api_key_) {
    auto trimmed = kelvo_base::trim(*api_key_);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  if (!options_.read_environment) return std::nullopt;
  if (const char* env = std::getenv("ANTHROPIC_API_KEY")) {
    auto trimmed = kelvo_base::trim(env);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return kelvo_config::provider_api_key("anthropic");
}

InferenceCapabilities AnthropicEngine::capabilities() const {
  // image_input: user images go as image blocks (the API takes them).
  return InferenceCapabilities{true, true, false, false, false, true, true, true, true};
}

InferenceEngineMetadata AnthropicEngine::metadata() const {
  bool authenticated = false;
  try {
    authenticated = resolve_api_key().has_value();
  } catch (const std::exception&) {
    authenticated = false;  // an unreadable config.toml holds no usable key
  }
  return kelvo_http_kit::api_key_engine_metadata("Anthropic", "Anthropic API key provider", "API key", 30, true, authenticated);
}

kelvo_base::Task<std::vector<kelvo_api::inference_engine::ModelDescriptor>> AnthropicEngine::list_models(std::string) const {
  co_return kelvo_api::catalog::models_for_provider("anthropic", false);
}

std::optional<std::chrono::seconds> AnthropicEngine::prompt_cache_lifetime(
    const kelvo_api::inference_request::AgentInferenceRequest& request) const {
  if (request.model.model.starts_with("claude-")) return std::chrono::seconds(300);
  return std::nullopt;
}

kelvo_base::Task<kelvo_api::inference_engine::InferenceEventStreamPtr> AnthropicEngine::stream_turn(
    kelvo_api::inference_engine::InferenceTurnContext, kelvo_api::inference_request::AgentInferenceRequest request) const {
  auto key = resolve_api_key();
  if (!key) {
    throw pe::ProviderFailureError(pe::ProviderFailure::make(
        pe::ProviderFailureKind::Authentication,
        "Anthropic API key is missing; set ANTHROPIC_API_KEY or configure it from the provider menu"));
  }
  auto config = std::make_shared<SseTurnConfig>();
  config->client = options_.client ? options_.client
                                   : build_stream_client("KELVO_ANTHROPIC_STREAM_IDLE_TIMEOUT_MS", std::chrono::seconds(60));
  auto betas = anthropic_betas(request);
  config->url = options_.base_url + "/v1/messages";
  config->headers = {{"x-api-key", *key}, {"anthropic-version", "2023-06-01"}};
  if (!betas.empty()) config->headers.emplace_back("anthropic-beta", kelvo_base::join(betas, ","));
  config->policy = request.runtime.reliability.value_or(kelvo_api::reliability::ReliabilityRequestPolicy{});
  config->body = write_anthropic_request(request);
  config->provider_label = "Anthropic";
  config->secrets = {*key};
  config->sleep = options_.sleep;

  auto attempts = std::make_shared<std::uint32_t>(0);
  std::vector<kelvo_base::Json> records;
  std::shared_ptr<const SseTurnConfig> shared = config;
  auto response = co_await send_sse_turn(shared, attempts, &records);
  auto tools = request.tools;
  co_return stream_sse_turn(shared, std::move(response), attempts, std::move(records),
                            [tools]() -> std::unique_ptr<SseStreamParser> { return std::make_unique<AnthropicStreamState>(tools); });
}

kelvo_api::extension::ExtensionManifest AnthropicExtension::manifest() const {
  using kelvo_api::extension::ExtensionManifest;
  using kelvo_api::extension::ProvidedService;
  using kelvo_api::extension::ServiceKind;
  return ExtensionManifest::builder("kelvo-ext-anthropic", "Anthropic Provider", "0.3.6")
      .description("Anthropic Inference Provider")
      .provides(ProvidedService{ServiceKind::InferenceEngine, "anthropic"})
      .network_capability(kAnthropicApiHost)
      .secret_capability("ANTHROPIC_API_KEY")
      .build();
}

void AnthropicExtension::install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const {
  builder.inference_engine(std::make_shared<AnthropicEngine>(api_key_));
}

}  // namespace kelvo_ext_anthropic
