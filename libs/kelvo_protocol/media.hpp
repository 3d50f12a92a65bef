// Results of the stored-media and image-generation methods. No key is ever
// left out: absent values are written as null, empty lists as [].
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/media.hpp"
#include "kelvo_api/transcript.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_protocol {

// Defines the JSON shapes in which stored-media and image-generation answers go to a client. Each
// struct holds the C++ values, and the json_record overload after it binds a record name and keys
// to the members through member pointers; kelvo_base converts from that description. The structs
// hold no logic and share no state, so filling them is left to the code that answers the method. A
// member added to a struct stays out of the JSON until its json_record names it too.
struct MediaListResult {
  std::vector<kelvo_api::media::MediaArtifact> artifacts;
  friend bool operator==(const MediaListResult&, const MediaListResult&) = default;
};
// JsonTag carries the result type as a template argument, so argument-dependent lookup can reach
// this overload through the type's own namespace. It has to stay in kelvo_protocol beside the
// struct.
constexpr auto json_record(kelvo_base::JsonTag<MediaListResult>) {
  return kelvo_base::record<MediaListResult>("MediaListResult",
                                             kelvo_base::field("artifacts", &MediaListResult::artifacts));
}

struct MediaReadResult {
  kelvo_api::media::MediaArtifact artifact;
  // The text is about a third longer than the data: 3 bytes give 4 characters, and 5 bytes give 8,
  // the last of them one "=".
  std::string bytes_base64;  // standard alphabet, padded with "=" (kelvo_base::base64_encode)
  friend bool operator==(const MediaReadResult&, const MediaReadResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<MediaReadResult>) {
  using kelvo_base::field;
  return kelvo_base::record<MediaReadResult>("MediaReadResult", field("artifact", &MediaReadResult::artifact),
                                             field("bytesBase64", &MediaReadResult::bytes_base64));
}

struct MediaThumbnailResult {
  kelvo_api::media::MediaPreview preview;
  friend bool operator==(const MediaThumbnailResult&, const MediaThumbnailResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<MediaThumbnailResult>) {
  return kelvo_base::record<MediaThumbnailResult>("MediaThumbnailResult",
                                                  kelvo_base::field("preview", &MediaThumbnailResult::preview));
}

// The store's answer, unchanged: false is a successful answer too.
struct MediaDeleteResult {
  // Starts false, so a result that was never filled in does not report a deletion.
  bool deleted = false;
  friend bool operator==(const MediaDeleteResult&, const MediaDeleteResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<MediaDeleteResult>) {
  return kelvo_base::record<MediaDeleteResult>("MediaDeleteResult",
                                               kelvo_base::field("deleted", &MediaDeleteResult::deleted));
}

struct MediaAttachToTurnResult {
  kelvo_api::media::MediaAttachment attachment;
  std::optional<kelvo_api::transcript::InputImage> image;  // null when none was made
  friend bool operator==(const MediaAttachToTurnResult&, const MediaAttachToTurnResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<MediaAttachToTurnResult>) {
  using kelvo_base::field;
  // An attachment can come without an image, so the two are separate keys. required_key() is set
  // on the optional one: "image" belongs to the record even when its value is null.
  return kelvo_base::record<MediaAttachToTurnResult>("MediaAttachToTurnResult",
                                                     field("attachment", &MediaAttachToTurnResult::attachment),
                                                     field("image", &MediaAttachToTurnResult::image).required_key());
}

struct MediaImageProvidersListResult {
  std::string default_provider;
  std::vector<kelvo_api::media::MediaProviderDescriptor> providers;
  friend bool operator==(const MediaImageProvidersListResult&, const MediaImageProvidersListResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<MediaImageProvidersListResult>) {
  using kelvo_base::field;
  using R = MediaImageProvidersListResult;
  return kelvo_base::record<R>("MediaImageProvidersListResult", field("defaultProvider", &R::default_provider),
                               field("providers", &R::providers));
}

struct MediaImageGenerateResult {
  kelvo_api::media::MediaGenerationResponse response;
  friend bool operator==(const MediaImageGenerateResult&, const MediaImageGenerateResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<MediaImageGenerateResult>) {
  return kelvo_base::record<MediaImageGenerateResult>(
      "MediaImageGenerateResult", kelvo_base::field("response", &MediaImageGenerateResult::response));
}

}  // namespace kelvo_protocol
