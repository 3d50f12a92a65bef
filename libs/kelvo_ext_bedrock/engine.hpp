// The Amazon Bedrock ConverseStream engine ("bedrock") and its extension.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "kelvo_api/extension.hpp"
#include "kelvo_api/inference_engine.hpp"
#include "kelvo_ext_bedrock/sigv4.hpp"
#include "kelvo_http_kit/http_client.hpp"

namespace kelvo_ext_bedrock {

// Settings for one engine or extension. The optionals are empty until set, which is not the same
// as holding an empty string, and the engine tests set either api_key or the key pair.
struct BedrockConfig {
  // Sent as "Authorization: Bearer <key>"; a turn that uses it carries no SigV4 signature.
  std::optional<std::string> api_key;
  std::optional<std::string> access_key_id;
  std::optional<std::string> secret_access_key;
  std::optional<std::string> session_token;
  std::optional<std::string> profile;
  // The chain tests leave this unset and expect AWS_REGION to win over the profile's region, with
  // us-east-1 when nothing names one.
  std::optional<std::string> region;
  std::optional<std::string> base_url;
  bool force_http1 = false;

  std::optional<std::string> effective_bearer() const;
  std::optional<AwsCredentials> effective_static_keys() const;
  std::optional<std::string> effective_explicit_region() const;
  bool looks_configured() const;
};

inline constexpr const char* kCredentialChainSentinel = "__aws_credential_chain__";

// Holds exactly one way to authenticate. Bearer is the first alternative, so a default-built value
// is a Bearer with an empty token, and std::get for the other type throws std::bad_variant_access.
struct ResolvedAuth {
  struct Bearer {
    std::string token;
  };
  // The region sits beside the keys because it is part of the signed scope: a signature made for
  // one region does not hold in another.
  struct SigV4 {
    std::string region;
    AwsCredentials credentials;
  };
  std::variant<Bearer, SigV4> value;
};

std::optional<std::string> env_nonempty(const char* name);
// Bearer key, else static keys, else the AWS credential chain (aws_chain.hpp).
// Throws kelvo_base::Error when no credentials can be found or loaded.
kelvo_base::Task<std::pair<ResolvedAuth, std::string>> resolve_region_and_credentials(BedrockConfig config);
std::string resolve_base_url(const BedrockConfig& config, std::string_view region);
std::chrono::milliseconds bedrock_stream_idle_timeout();

// Seams for tests; a user never sets these.
struct BedrockEngineOptions {
  std::shared_ptr<kelvo_http_kit::HttpClient> client;
  // Awaited in place of a real delay; the tests pass one that returns at once, so retries cost no
  // time.
  std::function<kelvo_base::Task<void>(std::chrono::milliseconds)> sleep;
};

class BedrockEngine final : public kelvo_api::inference_engine::InferenceEngine {
 public:
  explicit BedrockEngine(BedrockConfig config, BedrockEngineOptions options = {})
      : config_(std::move(config)), options_(std::move(options)) {}

  std::string id() const override { return "bedrock"; }
  kelvo_api::inference_engine::InferenceCapabilities capabilities() const override;
  kelvo_api::inference_engine::InferenceEngineMetadata metadata() const override;
  kelvo_base::Task<std::vector<kelvo_api::inference_engine::ModelDescriptor>> list_models(std::string) const override;
  bool tool_result_image_input(std::string_view) const override { return true; }
  std::optional<std::chrono::seconds> prompt_cache_lifetime(
      const kelvo_api::inference_request::AgentInferenceRequest& request) const override;
  // Context and request are taken by value, so the task does not depend on the caller's objects.
  // The tests expect a failure before any output to be sent again, up to three sends in all, while
  // a stream cut after its first text ends as StreamInterrupted.
  kelvo_base::Task<kelvo_api::inference_engine::InferenceEventStreamPtr> stream_turn(
      kelvo_api::inference_engine::InferenceTurnContext context,
      kelvo_api::inference_request::AgentInferenceRequest request) const override;

 private:
  BedrockConfig config_;
  BedrockEngineOptions options_;
};

class BedrockExtension final : public kelvo_api::extension::KelvoExtension {
 public:
  explicit BedrockExtension(BedrockConfig config) : config_(std::move(config)) {}
  kelvo_api::extension::ExtensionManifest manifest() const override;
  void install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const override;

 private:
  BedrockConfig config_;
};

}  // namespace kelvo_ext_bedrock
