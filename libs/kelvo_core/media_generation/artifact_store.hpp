// MediaArtifactStore: generated media as files in one flat folder, each
// with a pretty JSON metadata file beside it (id + ".json"). No state in
// memory; cheap to make per call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_api/media.hpp"
#include "kelvo_config/env.hpp"

namespace kelvo_core::media_generation {

inline constexpr std::uint64_t kDefaultMaxReadBytes = 10485760;

// KELVO_DATA_DIR, else KELVO_CONFIG_DIR, else HOME/.kelvo, joined with
// "artifacts". Throws "could not resolve Kelvo data directory for media
// artifacts" when none is set.
std::filesystem::path default_media_artifact_dir(const kelvo_config::EnvLookup& env = kelvo_config::process_env());

// SipHash-1-3 (zero keys) of the prompt's bytes and 0xFF, as 16 hex digits.
std::string prompt_hash(std::string_view prompt);

struct GeneratedMediaWrite {
  std::string bytes;
  std::string mime_type;
  kelvo_api::media::MediaKind kind = kelvo_api::media::MediaKind::Image;
  std::string provider;
  std::string prompt;  // only hashed
  std::optional<kelvo_api::media::MediaDimensions> dimensions;
  std::optional<std::uint64_t> duration_millis;
  std::optional<kelvo_api::media::MediaGenerationMetadata> generation;
};

class MediaArtifactStore {
 public:
  MediaArtifactStore(std::filesystem::path root, std::uint64_t max_read_bytes = kDefaultMaxReadBytes)
      : root_(std::move(root)), max_read_bytes_(max_read_bytes) {}

  const std::filesystem::path& root() const noexcept { return root_; }

  std::pair<kelvo_api::media::MediaArtifact, kelvo_api::media::MediaPreview> write_generated(
      const GeneratedMediaWrite& request) const;
  // An id that is not a plain file name is not found.
  kelvo_api::media::MediaArtifact get(std::string_view id) const;
  // Ordered by id; an unreadable metadata file is skipped with a warning.
  std::vector<kelvo_api::media::MediaArtifact> list() const;
  // Throws "media artifact {id} is {size} bytes, over read limit {limit}",
  // or "artifact path escapes artifact root" for content outside the root.
  std::pair<kelvo_api::media::MediaArtifact, std::string> read(std::string_view id,
                                                               std::optional<std::uint64_t> limit) const;
  kelvo_api::media::MediaPreview preview(std::string_view id) const;
  // Throws "refusing to delete non-Kelvo-owned artifact {id}".
  bool remove(std::string_view id) const;

  static kelvo_api::media::MediaPreview preview_of(const kelvo_api::media::MediaArtifact& artifact);

 private:
  std::filesystem::path root_;
  std::uint64_t max_read_bytes_;
};

}  // namespace kelvo_core::media_generation
