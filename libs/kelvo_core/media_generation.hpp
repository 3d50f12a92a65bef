// Media generation as the runtime holds it: the settings of the [media]
// section and the service that binds them to the registered image
// generators. The service is built once per runtime and never changes.
//
// Only what the runtime's construction needs is here so far: the service
// keeps its generators and settings; the generation requests themselves and
// the "media_generate_image" tool over the service come with the runtime's
// media operations.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvo_api::media {
class MediaGeneratorProvider;
}  // namespace kelvo_api::media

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

 private:
  std::vector<std::shared_ptr<kelvo_api::media::MediaGeneratorProvider>> providers_;
  RuntimeMediaGenerationConfig config_;
};

}  // namespace kelvo_core::media_generation
