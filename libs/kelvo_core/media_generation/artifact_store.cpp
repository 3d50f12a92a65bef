#include "kelvo_core/media_generation/artifact_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iostream>
#include <mutex>

#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/regular_file.hpp"
#include "kelvo_base/siphash.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_base/uuid.hpp"
#include "kelvo_core/context_artifacts.hpp"

namespace kelvo_core::media_generation {

namespace {

using kelvo_api::media::MediaArtifact;

std::mutex& metadata_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::string extension_for(std::string_view mime) {
  if (mime == "image/png") return "png";
  if (mime == "image/jpeg") return "jpg";
  if (mime == "image/gif") return "gif";
  if (mime == "video/mp4") return "mp4";
  return "bin";
}

bool plain_file_name(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\\') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

}  // namespace

std::filesystem::path default_media_artifact_dir(const kelvo_config::EnvLookup& env) {
  if (auto dir = env("KELVO_DATA_DIR")) return std::filesystem::path(*dir) / "artifacts";
  if (auto dir = env("KELVO_CONFIG_DIR")) return std::filesystem::path(*dir) / "artifacts";
  if (auto home = env("HOME")) return std::filesystem::path(*home) / ".kelvo" / "artifacts";
  throw kelvo_base::Error("could not resolve Kelvo data directory for media artifacts");
}

std::string prompt_hash(std::string_view prompt) {
  std::string bytes(prompt);
  bytes.push_back(static_cast<char>(0xFF));
  return kelvo_base::hash_hex16(kelvo_base::siphash13(bytes));
}

kelvo_api::media::MediaPreview MediaArtifactStore::preview_of(const MediaArtifact& artifact) {
  kelvo_api::media::MediaPreview preview;
  preview.artifact_id = artifact.id;
  preview.strategy = artifact.kind == kelvo_api::media::MediaKind::Image
                         ? kelvo_api::media::MediaPreviewStrategy::Thumbnail
                         : kelvo_api::media::MediaPreviewStrategy::MetadataOnly;
  preview.thumbnail_path = artifact.thumbnail_path;
  preview.fallback_label =
      artifact.provider + " " + artifact.mime_type + " (" + std::to_string(artifact.byte_size) + " bytes)";
  return preview;
}

std::pair<MediaArtifact, kelvo_api::media::MediaPreview> MediaArtifactStore::write_generated(
    const GeneratedMediaWrite& request) const {
  std::error_code error;
  kelvo_base::create_private_directories(root_, error);
  if (error) throw kelvo_base::Error("failed to create " + root_.string() + ": " + error.message());
  MediaArtifact artifact;
  artifact.id = "media-" + kelvo_base::new_uuid_v4();
  const auto content = root_ / (artifact.id + "." + extension_for(request.mime_type));
  {
    if (const int fd = kelvo_base::open_private_file(content, O_WRONLY | O_CLOEXEC); fd >= 0) ::close(fd);
    std::ofstream out(content, std::ios::binary | std::ios::trunc);
    out.write(request.bytes.data(), static_cast<std::streamsize>(request.bytes.size()));
    out.flush();
    if (!out) throw kelvo_base::Error("failed to write " + content.string());
  }
  artifact.kind = request.kind;
  artifact.mime_type = request.mime_type;
  artifact.dimensions = request.dimensions;
  artifact.duration_millis = request.duration_millis;
  artifact.byte_size = request.bytes.size();
  artifact.provider = request.provider;
  artifact.prompt_hash = prompt_hash(request.prompt);
  artifact.store_path = content.string();
  artifact.thumbnail_path = artifact.store_path;
  artifact.generation = request.generation;
  artifact.created_at = kelvo_base::DateTime::now_utc();
  artifact.kelvo_owned = true;
  {
    std::lock_guard lock(metadata_mutex());
    kelvo_base::write_file_atomic(root_ / (artifact.id + ".json"), kelvo_base::to_json_pretty(artifact));
  }
  auto preview = preview_of(artifact);
  return {std::move(artifact), std::move(preview)};
}

MediaArtifact MediaArtifactStore::get(std::string_view id) const {
  const auto path = root_ / (std::string(id) + ".json");
  if (!plain_file_name(id)) {
    // Never a path out of the folder: answered as a missing file.
    throw kelvo_base::Error("failed to read " + kelvo_base::debug_quote(path.string()) + ": " +
                            kelvo_base::os_error_message(ENOENT));
  }
  std::string text;
  try {
    text = kelvo_base::read_required_regular_file(path, kelvo_base::kMaxHandWrittenFileBytes);
  } catch (const std::exception& error) {
    throw kelvo_base::Error(error.what());
  }
  return kelvo_base::from_json_text<MediaArtifact>(text);
}

std::vector<MediaArtifact> MediaArtifactStore::list() const {
  std::vector<MediaArtifact> out;
  std::error_code error;
  if (!std::filesystem::is_directory(root_, error)) return out;
  std::filesystem::directory_iterator it(root_, error);
  if (error) throw kelvo_base::Error("failed to list " + root_.string() + ": " + error.message());
  for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
    if (error) throw kelvo_base::Error("failed to list " + root_.string() + ": " + error.message());
    if (it->path().extension() != ".json") continue;
    try {
      out.push_back(kelvo_base::from_json_text<MediaArtifact>(
          kelvo_base::read_required_regular_file(it->path(), kelvo_base::kMaxHandWrittenFileBytes)));
    } catch (const std::exception& failure) {
      // One damaged record must not hide the others.
      std::cerr << "skipping unreadable media metadata " << it->path().string() << ": "
                << kelvo_base::error_chain_text(failure) << "\n";
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const MediaArtifact& a, const MediaArtifact& b) { return a.id < b.id; });
  return out;
}

std::pair<MediaArtifact, std::string> MediaArtifactStore::read(std::string_view id,
                                                               std::optional<std::uint64_t> limit) const {
  MediaArtifact artifact = get(id);
  const std::uint64_t cap = limit.value_or(max_read_bytes_);
  if (cap < artifact.byte_size) {
    throw kelvo_base::Error("media artifact " + std::string(id) + " is " + std::to_string(artifact.byte_size) +
                            " bytes, over read limit " + std::to_string(cap));
  }
  // A metadata file must not turn the store into a reader of any file.
  context_artifacts::ensure_under_root(root_, artifact.store_path);
  // Nor a FIFO or device there a reader without end, nor a file grown past
  // what its record says a reader of more than the limit.
  std::string bytes = kelvo_base::read_required_regular_file(
      artifact.store_path, static_cast<std::size_t>(std::min<std::uint64_t>(cap, SIZE_MAX)));
  return {std::move(artifact), std::move(bytes)};
}

kelvo_api::media::MediaPreview MediaArtifactStore::preview(std::string_view id) const { return preview_of(get(id)); }

bool MediaArtifactStore::remove(std::string_view id) const {
  MediaArtifact artifact = get(id);
  if (!artifact.kelvo_owned) {
    throw kelvo_base::Error("refusing to delete non-Kelvo-owned artifact " + std::string(id));
  }
  bool removed = false;
  std::error_code error;
  if (std::filesystem::exists(artifact.store_path, error)) {
    context_artifacts::ensure_under_root(root_, artifact.store_path);
    removed = std::filesystem::remove(artifact.store_path, error);
    if (error) throw kelvo_base::Error("failed to remove " + artifact.store_path + ": " + error.message());
  }
  const auto metadata = root_ / (std::string(id) + ".json");
  if (std::filesystem::remove(metadata, error)) return true;
  if (error) throw kelvo_base::Error("failed to remove " + metadata.string() + ": " + error.message());
  return removed;
}

}  // namespace kelvo_core::media_generation
