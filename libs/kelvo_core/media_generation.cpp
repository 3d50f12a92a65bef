#include "kelvo_core/media_generation.hpp"

#include <utility>

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_core::media_generation {

namespace {

using kelvo_api::media::MediaGenerationRequest;
using kelvo_api::media::MediaGenerationResponse;

}  // namespace

MediaGenerationService::MediaGenerationService(
    std::vector<std::shared_ptr<kelvo_api::media::MediaGeneratorProvider>> providers,
    RuntimeMediaGenerationConfig config)
    : providers_(std::move(providers)), config_(std::move(config)) {
  bool has_fake = false;
  for (const auto& provider : providers_) has_fake = has_fake || provider->provider_id() == "fake";
  if (!has_fake) providers_.push_back(std::make_shared<FakeImageProvider>());
}

std::vector<std::string> MediaGenerationService::provider_ids() const {
  std::vector<std::string> ids;
  for (const auto& provider : providers_) ids.emplace_back(provider->provider_id());
  return ids;
}

std::vector<kelvo_api::media::MediaProviderDescriptor> MediaGenerationService::provider_descriptors() const {
  std::vector<kelvo_api::media::MediaProviderDescriptor> out;
  for (const auto& provider : providers_) out.push_back(provider->descriptor());
  return out;
}

MediaArtifactStore MediaGenerationService::store(const kelvo_config::EnvLookup& env) const {
  std::filesystem::path root;
  if (config_.artifacts_dir) {
    root = *config_.artifacts_dir;
  } else if (auto dir = env("KELVO_MEDIA_ARTIFACT_DIR")) {
    root = *dir;
  } else {
    root = default_media_artifact_dir(env);
  }
  return MediaArtifactStore(std::move(root), config_.max_read_bytes.value_or(kDefaultMaxReadBytes));
}

void MediaGenerationService::resolve_input_artifacts(const MediaArtifactStore& store,
                                                     MediaGenerationRequest& request) {
  std::vector<std::string> ids = std::exchange(request.input_artifacts, {});
  for (const auto& id : ids) {
    std::pair<kelvo_api::media::MediaArtifact, std::string> read;
    try {
      read = store.read(id, std::nullopt);
    } catch (const std::exception& error) {
      throw kelvo_base::Error("could not read input artifact " + id + ": " + error.what());
    }
    if (read.first.kind != kelvo_api::media::MediaKind::Image) {
      throw kelvo_base::Error("input artifact " + id + " is not an image");
    }
    request.input_images.push_back({kelvo_base::base64_encode(read.second), read.first.mime_type});
  }
}

MediaGenerationResponse MediaGenerationService::persist_batch(const MediaArtifactStore& store,
                                                              const std::string& prompt,
                                                              const kelvo_api::media::ImageGenerationBatch& batch) {
  MediaGenerationResponse response;
  response.provider = batch.provider;
  response.model = batch.model;
  for (const auto& image : batch.images) {
    std::optional<std::string> bytes = kelvo_base::try_base64_decode(image.bytes_base64);
    if (!bytes) {
      throw kelvo_base::Error("image provider " + batch.provider +
                              " returned invalid base64 output: the text is not canonical standard base64");
    }
    GeneratedMediaWrite write;
    write.bytes = std::move(*bytes);
    write.mime_type = image.mime_type;
    write.kind = kelvo_api::media::MediaKind::Image;
    write.provider = batch.provider;
    write.prompt = prompt;
    write.dimensions = image.dimensions;
    kelvo_api::media::MediaGenerationMetadata generation;
    generation.provider = batch.provider;
    generation.model = batch.model;
    generation.revised_prompt = image.revised_prompt;
    generation.watermark = image.watermark;
    generation.safety = image.safety;
    generation.provider_response_id = batch.provider_response_id;
    write.generation = std::move(generation);
    auto [artifact, preview] = store.write_generated(write);
    response.outputs.push_back({std::move(artifact), std::move(preview), image.revised_prompt});
    if (!response.revised_prompt) response.revised_prompt = image.revised_prompt;
    if (!response.watermark) response.watermark = image.watermark;
    if (!response.safety) response.safety = image.safety;
  }
  response.provider_response_id = batch.provider_response_id;
  response.usage = batch.usage;
  response.output_errors = batch.output_errors;
  return response;
}

kelvo_base::Task<MediaGenerationResponse> MediaGenerationService::generate_image(MediaGenerationRequest request) const {
  if (kelvo_base::trim(request.prompt).empty()) throw kelvo_base::Error("image generation requires a non-empty prompt");
  const std::uint32_t count = request.count.value_or(1);
  if (count == 0 || count > config_.max_outputs) {
    throw kelvo_base::Error("requested " + std::to_string(count) + " outputs; configured limit is 1..=" +
                            std::to_string(config_.max_outputs));
  }
  const std::size_t inputs = request.input_artifacts.size() + request.input_images.size();
  if (inputs > config_.max_input_images) {
    throw kelvo_base::Error("requested " + std::to_string(inputs) + " input images; configured limit is " +
                            std::to_string(config_.max_input_images));
  }
  if (inputs == 0 && request.action == kelvo_api::media::ImageGenerationAction::Edit) {
    throw kelvo_base::Error("the edit action requires at least one input artifact or inline input image");
  }
  std::optional<std::string> provider_id = request.provider ? request.provider : config_.default_provider;
  if (!provider_id) {
    throw kelvo_base::Error(
        "No default image provider. Run `kelvo media providers` and select a live provider explicitly or set "
        "[media.image_generation] default_provider in config.toml. The fake provider only produces a transparent "
        "test pixel.");
  }
  std::shared_ptr<kelvo_api::media::MediaGeneratorProvider> provider;
  for (const auto& candidate : providers_) {
    if (candidate->provider_id() == *provider_id) {
      provider = candidate;
      break;
    }
  }
  if (!provider) {
    throw kelvo_base::Error("image provider " + kelvo_base::debug_quote(*provider_id) +
                            " is not available; installed providers: " + kelvo_base::join(provider_ids(), ", "));
  }
  if (!request.model && config_.default_provider == *provider_id) request.model = config_.default_model;
  request.provider = *provider_id;
  MediaArtifactStore media = store();
  resolve_input_artifacts(media, request);
  const std::string prompt = request.prompt;
  kelvo_api::media::ImageGenerationBatch batch = co_await provider->generate_image(std::move(request));
  if (batch.images.empty()) {
    if (!batch.output_errors.empty()) {
      throw kelvo_base::Error("image provider " + *provider_id +
                              " generated no images: " + kelvo_base::join(batch.output_errors, "; "));
    }
    throw kelvo_base::Error("image provider " + *provider_id + " returned no images");
  }
  co_return persist_batch(media, prompt, batch);
}

kelvo_api::media::MediaProviderDescriptor FakeImageProvider::descriptor() const {
  kelvo_api::media::MediaProviderDescriptor descriptor;
  descriptor.id = "fake";
  descriptor.display_name = "Fake Media (offline)";
  descriptor.supports_images = true;
  descriptor.configured = true;
  descriptor.default_model = "fake-image";
  kelvo_api::media::ImageModelDescriptor model;
  model.id = "fake-image";
  model.display_name = "Fake Image";
  model.provider = "fake";
  model.is_default = true;
  model.supports_edit = true;
  model.supports_multiple_outputs = true;
  descriptor.image_models.push_back(std::move(model));
  return descriptor;
}

kelvo_base::Task<kelvo_api::media::ImageGenerationBatch> FakeImageProvider::generate_image(
    MediaGenerationRequest request) const {
  kelvo_api::media::ImageGenerationBatch batch;
  batch.provider = "fake";
  batch.model = request.model.value_or("fake-image");
  const std::uint32_t count = request.count && *request.count > 1 ? *request.count : 1;
  for (std::uint32_t i = 0; i < count; ++i) {
    kelvo_api::media::GeneratedImage image;
    image.bytes_base64 = std::string(kPngBase64);
    image.mime_type = "image/png";
    image.dimensions = kelvo_api::media::MediaDimensions{1, 1};
    batch.images.push_back(std::move(image));
  }
  co_return batch;
}

}  // namespace kelvo_core::media_generation
