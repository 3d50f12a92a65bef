// Media generation: image providers, the request they receive and the batch
// they return, provider and model descriptors, stored media artifacts with
// their previews, the response of one generation, and the inline attachment
// form.
//
// Image provider extensions implement `MediaGeneratorProvider`; the media
// service checks a `MediaGenerationRequest`, calls `generate_image`, stores
// every returned image as a `MediaArtifact` and answers with a
// `MediaGenerationResponse`. The artifact and preview records travel in the
// media events and the app server's media results.
//
// JSON: camelCase keys in declaration order; optional values are left out
// when absent and lists when empty, unless a record says otherwise. The
// request, the input image and the action are only read; the attachment is
// only written; `GeneratedImage` and `ImageGenerationBatch` have no JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/async/task.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_api::media {

enum class MediaKind : std::uint8_t { Image, Video, Audio, Other };
constexpr auto json_enum(kelvo_base::JsonTag<MediaKind>) {
  using E = MediaKind;
  return kelvo_base::enum_names<E>(
      "MediaKind", {{E::Image, "image"}, {E::Video, "video"}, {E::Audio, "audio"}, {E::Other, "other"}});
}

// How a client should show an artifact.
enum class MediaPreviewStrategy : std::uint8_t { InlineImage, Thumbnail, MetadataOnly };
constexpr auto json_enum(kelvo_base::JsonTag<MediaPreviewStrategy>) {
  using E = MediaPreviewStrategy;
  return kelvo_base::enum_names<E>(
      "MediaPreviewStrategy",
      {{E::InlineImage, "inlineImage"}, {E::Thumbnail, "thumbnail"}, {E::MetadataOnly, "metadataOnly"}});
}

enum class ImageGenerationAction : std::uint8_t { Auto, Generate, Edit };
constexpr auto json_enum(kelvo_base::JsonTag<ImageGenerationAction>) {
  using E = ImageGenerationAction;
  return kelvo_base::enum_names<E>("ImageGenerationAction",
                                   {{E::Auto, "auto"}, {E::Generate, "generate"}, {E::Edit, "edit"}});
}

// Pixels.
struct MediaDimensions {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const MediaDimensions&, const MediaDimensions&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<MediaDimensions>) {
  using kelvo_base::field;
  using T = MediaDimensions;
  return kelvo_base::record<T>("MediaDimensions", field("width", &T::width), field("height", &T::height));
}

// How a stored image was produced.
struct MediaGenerationMetadata {
  std::string provider;  // provider id
  std::optional<std::string> model;
  std::optional<std::string> revised_prompt;  // the prompt as the provider rewrote it
  std::optional<std::string> watermark;       // the provider's watermark note
  std::optional<std::string> safety;          // the provider's safety note
  std::optional<std::string> provider_response_id;
  friend bool operator==(const MediaGenerationMetadata&, const MediaGenerationMetadata&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<MediaGenerationMetadata>) {
  using kelvo_base::field;
  using T = MediaGenerationMetadata;
  return kelvo_base::record<T>("MediaGenerationMetadata", field("provider", &T::provider),
                               field("model", &T::model).skip_if_absent(),
                               field("revisedPrompt", &T::revised_prompt).skip_if_absent(),
                               field("watermark", &T::watermark).skip_if_absent(),
                               field("safety", &T::safety).skip_if_absent(),
                               field("providerResponseId", &T::provider_response_id).skip_if_absent());
}

// One stored media file.
struct MediaArtifact {
  std::string id;
  MediaKind kind = MediaKind::Image;
  std::string mime_type;
  std::optional<MediaDimensions> dimensions;
  std::optional<std::uint64_t> duration_millis;  // audio and video
  std::uint64_t byte_size = 0;
  std::string provider;     // the provider id, or the source that attached it
  std::string prompt_hash;  // computed by the media service
  std::string store_path;
  std::optional<std::string> thumbnail_path;
  std::optional<MediaGenerationMetadata> generation;
  kelvo_base::DateTime created_at;
  bool kelvo_owned = false;  // the file belongs to the system's own media store
  friend bool operator==(const MediaArtifact&, const MediaArtifact&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<MediaArtifact>) {
  using kelvo_base::field;
  using T = MediaArtifact;
  return kelvo_base::record<T>(
      "MediaArtifact", field("id", &T::id), field("kind", &T::kind), field("mimeType", &T::mime_type),
      field("dimensions", &T::dimensions).skip_if_absent(),
      field("durationMillis", &T::duration_millis).skip_if_absent(),
      field("byteSize", &T::byte_size), field("provider", &T::provider), field("promptHash", &T::prompt_hash),
      field("storePath", &T::store_path), field("thumbnailPath", &T::thumbnail_path).skip_if_absent(),
      field("generation", &T::generation).skip_if_absent(), field("createdAt", &T::created_at),
      field("kelvoOwned", &T::kelvo_owned).with_default());
}

// How to show one artifact.
struct MediaPreview {
  std::string artifact_id;
  MediaPreviewStrategy strategy = MediaPreviewStrategy::MetadataOnly;
  std::optional<std::string> thumbnail_path;
  std::string fallback_label;  // shown when no image can be drawn
  std::optional<std::string> warning;
  friend bool operator==(const MediaPreview&, const MediaPreview&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<MediaPreview>) {
  using kelvo_base::field;
  using T = MediaPreview;
  return kelvo_base::record<T>("MediaPreview", field("artifactId", &T::artifact_id), field("strategy", &T::strategy),
                               field("thumbnailPath", &T::thumbnail_path).skip_if_absent(),
                               field("fallbackLabel", &T::fallback_label),
                               field("warning", &T::warning).skip_if_absent());
}

// An image handed to a model or client inline. Only written.
struct MediaAttachment {
  std::string artifact_id;
  std::string mime_type;
  std::string data_url;  // made by data_url()
  friend bool operator==(const MediaAttachment&, const MediaAttachment&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<MediaAttachment>) {
  using kelvo_base::field;
  using T = MediaAttachment;
  return kelvo_base::record<T>("MediaAttachment", field("artifactId", &T::artifact_id),
                               field("mimeType", &T::mime_type), field("dataUrl", &T::data_url));
}

// Token counts a provider reported.
struct MediaGenerationUsage {
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> input_image_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> total_tokens;
  friend bool operator==(const MediaGenerationUsage&, const MediaGenerationUsage&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<MediaGenerationUsage>) {
  using kelvo_base::field;
  using T = MediaGenerationUsage;
  return kelvo_base::record<T>("MediaGenerationUsage", field("inputTokens", &T::input_tokens).skip_if_absent(),
                               field("inputImageTokens", &T::input_image_tokens).skip_if_absent(),
                               field("outputTokens", &T::output_tokens).skip_if_absent(),
                               field("totalTokens", &T::total_tokens).skip_if_absent());
}

// One generated image after it was stored.
struct MediaGenerationOutput {
  MediaArtifact artifact;
  MediaPreview preview;
  std::optional<std::string> revised_prompt;
  friend bool operator==(const MediaGenerationOutput&, const MediaGenerationOutput&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<MediaGenerationOutput>) {
  using kelvo_base::field;
  using T = MediaGenerationOutput;
  return kelvo_base::record<T>("MediaGenerationOutput", field("artifact", &T::artifact),
                               field("preview", &T::preview),
                               field("revisedPrompt", &T::revised_prompt).skip_if_absent());
}

// The result of one generation.
struct MediaGenerationResponse {
  std::string provider;
  std::optional<std::string> model;
  std::vector<MediaGenerationOutput> outputs;
  std::optional<std::string> revised_prompt;
  std::optional<std::string> provider_response_id;
  std::optional<MediaGenerationUsage> usage;
  std::optional<std::string> watermark;
  std::optional<std::string> safety;
  std::vector<std::string> output_errors;  // failures of single outputs
  friend bool operator==(const MediaGenerationResponse&, const MediaGenerationResponse&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<MediaGenerationResponse>) {
  using kelvo_base::field;
  using T = MediaGenerationResponse;
  return kelvo_base::record<T>(
      "MediaGenerationResponse", field("provider", &T::provider), field("model", &T::model).skip_if_absent(),
      field("outputs", &T::outputs), field("revisedPrompt", &T::revised_prompt).skip_if_absent(),
      field("providerResponseId", &T::provider_response_id).skip_if_absent(),
      field("usage", &T::usage).skip_if_absent(), field("watermark", &T::watermark).skip_if_absent(),
      field("safety", &T::safety).skip_if_absent(),
      field("outputErrors", &T::output_errors).skip_if_empty().with_default());
}

// An inline input image. Only read.
struct MediaImageInput {
  std::string bytes_base64;  // standard base64
  std::string mime_type;
  friend bool operator==(const MediaImageInput&, const MediaImageInput&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<MediaImageInput>) {
  using kelvo_base::field;
  using T = MediaImageInput;
  return kelvo_base::record<T>("MediaImageInput", field("bytesBase64", &T::bytes_base64),
                               field("mimeType", &T::mime_type));
}

// What a caller asks an image provider for. Only read; no key is required
// (but a "prompt" that is present must be a string). Each provider decides
// which options it supports and refuses the rest.
struct MediaGenerationRequest {
  std::string prompt;
  std::optional<std::string> provider;  // provider id
  std::optional<std::string> model;
  std::optional<ImageGenerationAction> action;
  std::vector<std::string> input_artifacts;  // ids of stored artifacts used as input images
  std::vector<MediaImageInput> input_images;
  std::optional<std::uint32_t> count;        // images wanted
  std::optional<std::string> aspect_ratio;   // e.g. "16:9"
  std::optional<std::string> size;           // pixel size, "1024x1024"
  std::optional<std::string> image_size;     // a provider's resolution tier
  std::optional<std::string> quality;
  std::optional<std::string> output_format;
  std::optional<std::string> background;
  std::optional<std::uint32_t> output_compression;
  std::optional<std::string> moderation;
  std::optional<std::uint32_t> partial_images;
  std::optional<std::string> output_path;  // where the caller wants the image copied
  std::optional<kelvo_base::Json> provider_options;  // handed to the provider unchanged
  friend bool operator==(const MediaGenerationRequest&, const MediaGenerationRequest&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<MediaGenerationRequest>) {
  using kelvo_base::field;
  using T = MediaGenerationRequest;
  return kelvo_base::record<T>(
      "MediaGenerationRequest", field("prompt", &T::prompt).with_default(),
      field("provider", &T::provider).skip_if_absent(), field("model", &T::model).skip_if_absent(),
      field("action", &T::action).skip_if_absent(),
      field("inputArtifacts", &T::input_artifacts).skip_if_empty().with_default(),
      field("inputImages", &T::input_images).skip_if_empty().with_default(),
      field("count", &T::count).skip_if_absent(), field("aspectRatio", &T::aspect_ratio).skip_if_absent(),
      field("size", &T::size).skip_if_absent(), field("imageSize", &T::image_size).skip_if_absent(),
      field("quality", &T::quality).skip_if_absent(), field("outputFormat", &T::output_format).skip_if_absent(),
      field("background", &T::background).skip_if_absent(),
      field("outputCompression", &T::output_compression).skip_if_absent(),
      field("moderation", &T::moderation).skip_if_absent(),
      field("partialImages", &T::partial_images).skip_if_absent(),
      field("outputPath", &T::output_path).skip_if_absent(),
      field("providerOptions", &T::provider_options).skip_if_absent());
}

// One image model of a provider.
struct ImageModelDescriptor {
  std::string id;
  std::string display_name;
  std::string provider;
  bool is_default = false;
  bool legacy = false;
  bool supports_edit = false;
  bool supports_multiple_outputs = false;
  std::vector<std::string> supported_aspect_ratios;
  std::vector<std::string> supported_sizes;
  std::vector<std::string> supported_image_sizes;
  bool supports_transparent_background = false;
  bool supports_partial_images = false;
  friend bool operator==(const ImageModelDescriptor&, const ImageModelDescriptor&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ImageModelDescriptor>) {
  using kelvo_base::field;
  using T = ImageModelDescriptor;
  return kelvo_base::record<T>(
      "ImageModelDescriptor", field("id", &T::id), field("displayName", &T::display_name),
      field("provider", &T::provider), field("isDefault", &T::is_default).with_default(),
      field("legacy", &T::legacy).with_default(), field("supportsEdit", &T::supports_edit).with_default(),
      field("supportsMultipleOutputs", &T::supports_multiple_outputs).with_default(),
      field("supportedAspectRatios", &T::supported_aspect_ratios).skip_if_empty().with_default(),
      field("supportedSizes", &T::supported_sizes).skip_if_empty().with_default(),
      field("supportedImageSizes", &T::supported_image_sizes).skip_if_empty().with_default(),
      field("supportsTransparentBackground", &T::supports_transparent_background).with_default(),
      field("supportsPartialImages", &T::supports_partial_images).with_default());
}

// What a provider tells about itself.
struct MediaProviderDescriptor {
  std::string id;
  std::string display_name;
  bool supports_images = false;
  bool supports_videos = false;
  bool configured = false;  // the provider has the credentials it needs
  std::optional<std::string> default_model;
  std::vector<ImageModelDescriptor> image_models;
  friend bool operator==(const MediaProviderDescriptor&, const MediaProviderDescriptor&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<MediaProviderDescriptor>) {
  using kelvo_base::field;
  using T = MediaProviderDescriptor;
  return kelvo_base::record<T>(
      "MediaProviderDescriptor", field("id", &T::id), field("displayName", &T::display_name),
      field("supportsImages", &T::supports_images).with_default(),
      field("supportsVideos", &T::supports_videos).with_default(),
      field("configured", &T::configured).with_default(), field("defaultModel", &T::default_model).skip_if_absent(),
      field("imageModels", &T::image_models).skip_if_empty().with_default());
}

// One image as a provider returns it.
struct GeneratedImage {
  std::string bytes_base64;  // standard base64
  std::string mime_type;
  std::optional<std::string> revised_prompt;  // the prompt as rewritten for this image
  std::optional<std::string> watermark;
  std::optional<std::string> safety;
  std::optional<MediaDimensions> dimensions;  // when the provider reports it
  friend bool operator==(const GeneratedImage&, const GeneratedImage&) = default;
};

// Everything one generate_image call produced. The media service stores each
// image as an artifact whose generation metadata is the batch's provider,
// model and response id with the image's own revised prompt, watermark and
// safety note; the response takes the batch's provider, model, response id,
// usage and output errors.
struct ImageGenerationBatch {
  std::string provider;
  std::string model;  // the model that served the request
  std::vector<GeneratedImage> images;  // in the provider's order
  std::vector<std::string> output_errors;  // single outputs that failed without failing the call
  std::optional<std::string> provider_response_id;
  std::optional<MediaGenerationUsage> usage;
  friend bool operator==(const ImageGenerationBatch&, const ImageGenerationBatch&) = default;
};

// An image provider. Shared by the registry and the media service and called
// from several threads at once: every operation must be thread-safe.
class MediaGeneratorProvider {
 public:
  virtual ~MediaGeneratorProvider() = default;

  // The id the provider is registered under, chosen by a request's
  // "provider" and written into every record it produces. The view stays
  // valid, and the same, for the provider's life.
  virtual std::string_view provider_id() const = 0;
  // The provider and its image models as of now (e.g. whether it has its
  // credentials).
  virtual MediaProviderDescriptor descriptor() const = 0;
  // Generates or edits images. The media service has checked the prompt, the
  // edit inputs and the limits, and resolved input artifacts; the provider
  // checks its own options. Throws kelvo_base::Error (a refused option, a
  // failed call). Cancellable at its suspension points.
  virtual kelvo_base::Task<ImageGenerationBatch> generate_image(MediaGenerationRequest request) const = 0;
};

// "data:<mime_type>;base64,<base64>": `base64` is already encoded and is
// copied as it is.
std::string data_url(std::string_view mime_type, std::string_view base64);

// The two parts of a "data:<media type>;base64,<payload>" URL, split at the
// first ";base64,". Either may be empty: which media types and payloads a
// reader takes is its own rule. None for text of another form.
struct DataUrlParts {
  std::string_view media_type;
  std::string_view base64;
};
std::optional<DataUrlParts> parse_data_url(std::string_view url);

}  // namespace kelvo_api::media
