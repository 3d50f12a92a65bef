// Image generation with Gemini image models (generateContent).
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

namespace kelvo_ext_google_images {

// Has no trailing slash, because generate_image appends "/models/" directly.
inline constexpr std::string_view kGoogleImagesBaseUrl = "https://generativelanguage.googleapis.com/v1beta";
inline constexpr std::string_view kGoogleImagesHost = "generativelanguage.googleapis.com";
// Used when a request names no model, and also reported by the descriptor, so the two agree.
inline constexpr std::string_view kDefaultImageModel = "gemini-3.1-flash-image";

// Passed by value into the extension and from there into the provider; changing one copy later
// does not affect the others.
struct GoogleImagesConfig {
  std::string base_url{kGoogleImagesBaseUrl};
  kelvo_api::reliability::ReliabilityRequestPolicy reliability;
  // May be absent: construction and installation still work, and generate_image reports the
  // missing key when a request reaches that point.
  std::optional<std::string> api_key;
  // Test seams: the client (default: the shared one with a 300 s read
  // time-out) and the wait between attempts.
  std::shared_ptr<kelvo_http_kit::HttpClient> client;
  // Handed to the sending helper as it is. The tests put in a function that returns at once, so
  // retries take no real time.
  std::function<kelvo_base::Task<void>(std::chrono::milliseconds)> sleep;

  static GoogleImagesConfig make(std::optional<std::string> api_key);
  GoogleImagesConfig with_base_url(std::string_view url) &&;
};

// Builds the text for a failed HTTP status from the status and the response body, under this
// provider's vendor name.
std::string map_provider_error(std::uint16_t status, std::string_view body);

class GoogleImagesProvider final : public kelvo_api::media::MediaGeneratorProvider {
 public:
  explicit GoogleImagesProvider(GoogleImagesConfig config) : config_(std::move(config)) {}
  // The same id is used for the catalogue lookup and for batch.provider.
  std::string_view provider_id() const override { return "google"; }
  kelvo_api::media::MediaProviderDescriptor descriptor() const override;
  kelvo_base::Task<kelvo_api::media::ImageGenerationBatch> generate_image(
      kelvo_api::media::MediaGenerationRequest request) const override;

 private:
  GoogleImagesConfig config_;
};

class GoogleImagesExtension final : public kelvo_api::extension::KelvoExtension {
 public:
  explicit GoogleImagesExtension(GoogleImagesConfig config) : config_(std::move(config)) {}
  kelvo_api::extension::ExtensionManifest manifest() const override;
  void install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const override;

 private:
  GoogleImagesConfig config_;
};

}  // namespace kelvo_ext_google_images
