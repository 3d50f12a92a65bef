// Image generation and editing through the OpenAI Images API.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kelvo_api/extension.hpp"
#include "kelvo_api/media.hpp"
#include "kelvo_api/reliability.hpp"
#include "kelvo_http_kit/http_client.hpp"

namespace kelvo_ext_openai_images {

inline constexpr std::string_view kOpenAiImagesBaseUrl = "https://api.openai.com/v1";
inline constexpr std::string_view kOpenAiImagesHost = "api.openai.com";
inline constexpr std::string_view kDefaultImageModel = "gpt-image-2.5-flare";

struct OpenAiImagesConfig {
  // The braces are needed: std::string takes a string_view only through an explicit constructor,
  // so "= kOpenAiImagesBaseUrl" would not compile.
  std::string base_url{kOpenAiImagesBaseUrl};
  kelvo_api::reliability::ReliabilityRequestPolicy reliability;
  // May be empty: a provider can be built without a key, and the missing key is then reported as
  // an error when an image is requested, before anything is sent.
  std::optional<std::string> api_key;
  // Test seams: the client (default: the shared one with a 300 s read
  // time-out) and the wait between attempts.
  std::shared_ptr<kelvo_http_kit::HttpClient> client;
  std::function<kelvo_base::Task<void>(std::chrono::milliseconds)> sleep;

  static OpenAiImagesConfig make(std::optional<std::string> api_key);
  // Callable on an rvalue, so it chains onto make(key); a named config has to be passed through
  // std::move first. A trailing slash does no harm: a base ending in "/v1/" still leads to
  // "/v1/images/generations".
  OpenAiImagesConfig with_base_url(std::string_view url) &&;
};

// "1024x1536" -> 1024 x 1536.
std::optional<kelvo_api::media::MediaDimensions> parse_dimensions(std::string_view text);
std::string map_provider_error(std::uint16_t status, std::string_view body);

class OpenAiImagesProvider final : public kelvo_api::media::MediaGeneratorProvider {
 public:
  explicit OpenAiImagesProvider(OpenAiImagesConfig config) : config_(std::move(config)) {}
  std::string_view provider_id() const override { return "openai"; }
  kelvo_api::media::MediaProviderDescriptor descriptor() const override;
  kelvo_base::Task<kelvo_api::media::ImageGenerationBatch> generate_image(
      kelvo_api::media::MediaGenerationRequest request) const override;

 private:
  OpenAiImagesConfig config_;
};

class OpenAiImagesExtension final : public kelvo_api::extension::KelvoExtension {
 public:
  explicit OpenAiImagesExtension(OpenAiImagesConfig config) : config_(std::move(config)) {}
  kelvo_api::extension::ExtensionManifest manifest() const override;
  // Being const, this sees config_ as const too, so what it registers can copy the config but not
  // move it out.
  void install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const override;

 private:
  OpenAiImagesConfig config_;
};

}  // namespace kelvo_ext_openai_images
