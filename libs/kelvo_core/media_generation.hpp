// Media generation as the runtime holds it: the settings of the [media]
// section and the service that binds them to the registered image
// generators. The service is built once per runtime and never changes.
//
// A request is checked against the limits, routed to its provider (the
// built-in offline "fake" provider is always installed), given its input
// artifacts as inline images, and every returned image is stored as a media
// artifact.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/media.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_core/media_generation/artifact_store.hpp"

namespace kelvo_core::media_generation {

struct RuntimeMediaGenerationConfig {
  std::optional<std::uint64_t> max_read_bytes;  // read limit of the media store; absent: 10485760
  std::optional<std::string> default_provider;  // used when a request names none
  std::optional<std::string> default_model;     // used with the default provider
  std::optional<std::filesystem::path> artifacts_dir;  // root of the media store
  std::uint32_t max_outputs = 4;                       // images per request
  std::uint32_t max_input_images = 16;                 // input images per request
  friend bool operator==(const RuntimeMediaGenerationConfig&, const RuntimeMediaGenerationConfig&) = default;
};

// Shared by reference between the runtime and the tools bound to it.
class MediaGenerationService {
 public:
  MediaGenerationService(std::vector<std::shared_ptr<kelvo_api::media::MediaGeneratorProvider>> providers,
                         RuntimeMediaGenerationConfig config);

  // In registration order.
  const std::vector<std::shared_ptr<kelvo_api::media::MediaGeneratorProvider>>& providers() const noexcept {
    return providers_;
  }
  const RuntimeMediaGenerationConfig& config() const noexcept { return config_; }

  std::vector<std::string> provider_ids() const;
  std::vector<kelvo_api::media::MediaProviderDescriptor> provider_descriptors() const;
  // The configured folder, else KELVO_MEDIA_ARTIFACT_DIR, else the default
  // media folder (whose error is thrown).
  MediaArtifactStore store(const kelvo_config::EnvLookup& env = kelvo_config::process_env()) const;

  // Throws the checks' messages ("image generation requires a non-empty
  // prompt", the limits, the provider choice), the provider's own error, or
  // the storing error; images stored before a failure stay.
  kelvo_base::Task<kelvo_api::media::MediaGenerationResponse> generate_image(
      kelvo_api::media::MediaGenerationRequest request) const;
  static void resolve_input_artifacts(const MediaArtifactStore& store, kelvo_api::media::MediaGenerationRequest& request);
  static kelvo_api::media::MediaGenerationResponse persist_batch(const MediaArtifactStore& store,
                                                                 const std::string& prompt,
                                                                 const kelvo_api::media::ImageGenerationBatch& batch);

 private:
  std::vector<std::shared_ptr<kelvo_api::media::MediaGeneratorProvider>> providers_;
  RuntimeMediaGenerationConfig config_;
};

// The offline provider "fake": one 1x1 PNG per requested image, at once.
class FakeImageProvider final : public kelvo_api::media::MediaGeneratorProvider {
 public:
  static constexpr std::string_view kPngBase64 =
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";
  std::string_view provider_id() const override { return "fake"; }
  kelvo_api::media::MediaProviderDescriptor descriptor() const override;
  kelvo_base::Task<kelvo_api::media::ImageGenerationBatch> generate_image(
      kelvo_api::media::MediaGenerationRequest request) const override;
};

}  // namespace kelvo_core::media_generation
