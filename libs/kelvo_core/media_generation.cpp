#include "kelvo_core/media_generation.hpp"

#include <utility>

namespace kelvo_core::media_generation {

MediaGenerationService::MediaGenerationService(
    std::vector<std::shared_ptr<kelvo_api::media::MediaGeneratorProvider>> providers,
    RuntimeMediaGenerationConfig config)
    : providers_(std::move(providers)), config_(std::move(config)) {}

}  // namespace kelvo_core::media_generation
