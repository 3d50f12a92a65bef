// Where the runtime keeps context artifacts (large tool outputs and context
// blocks the model pages through instead of reading whole).
//
// The thread store may offer a store of its own; otherwise the runtime's
// file-backed store serves a folder: the thread store's local thread root,
// with an "artifacts" folder between each thread's folder and its turn
// folders, or else the default folder below. Only the choice is made here so
// far; the file-backed store that serves the folder comes with the runtime's
// artifact operations.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/artifacts.hpp"
#include "kelvo_config/env.hpp"

namespace kelvo_api::thread {
class ThreadStore;
}  // namespace kelvo_api::thread

namespace kelvo_core::context_artifacts {

// KELVO_DATA_DIR joined with "context-artifacts" when that variable is set
// (even to an empty value); else HOME/.kelvo/context-artifacts when HOME is
// set; else the relative ".kelvo/context-artifacts".
std::filesystem::path default_context_artifact_dir(const kelvo_config::EnvLookup& env = kelvo_config::process_env());

struct ContextArtifactPlacement {
  // The thread store's own store; when present the two fields below are not
  // used.
  std::optional<kelvo_api::artifacts::ContextArtifactStore> thread_store_own;
  std::filesystem::path root;        // the folder the file-backed store serves
  bool thread_store_layout = false;  // root is the thread store's thread root
};

// The thread store's own store when it offers one; else its local thread
// root (when not empty) with the thread-store layout; else the default
// folder. `store` may be null (a runtime without a thread store).
ContextArtifactPlacement choose_context_artifact_placement(const kelvo_api::thread::ThreadStore* store,
                                                           const kelvo_config::EnvLookup& env =
                                                               kelvo_config::process_env());

// Maps a text to a safe folder name: ASCII letters, digits, "-", "." and
// "_" stay; every other character (one per code point) becomes "_".
std::string safe_component(std::string_view text);

// Splits content by the line rule of every paged view: invalid UTF-8
// replaced, "\r\n" read as "\n", no empty line after a final line feed.
std::vector<std::string> content_lines(std::string_view content);
// content_lines(content).size(), without building the lines.
std::size_t content_line_count(std::string_view content) noexcept;

// The runtime's file-backed artifact store: per thread and turn folder, one
// content file (artifact id + ".txt") and one metadata file (".json") per
// artifact. No in-memory state besides a lock that serialises metadata
// writes, which go through a temporary file and a rename.
class ContextArtifactStore final : public kelvo_api::artifacts::ContextArtifactAccess {
 public:
  ContextArtifactStore(std::filesystem::path root, bool thread_store_layout)
      : root_(std::move(root)), thread_store_layout_(thread_store_layout) {}

  const std::filesystem::path& root() const noexcept { return root_; }
  std::filesystem::path turn_dir(std::string_view thread_id, std::string_view turn_id) const;
  // Throws "unknown artifact {id}".
  kelvo_api::artifacts::ContextArtifact get(std::string_view artifact_id) const;
  // Throws "artifact {id} does not belong to thread {thread}".
  kelvo_api::artifacts::ContextArtifact get_scoped(std::string_view thread_id, std::string_view artifact_id) const;

  kelvo_api::artifacts::ContextArtifact create_artifact(const kelvo_api::artifacts::NewContextArtifact& request) override;
  // Each piece goes straight to the content file.
  kelvo_api::artifacts::ContextArtifact create_artifact_streamed(
      const kelvo_api::artifacts::NewContextArtifact& request,
      const kelvo_api::artifacts::ArtifactContentWriter& write) override;
  kelvo_api::artifacts::ContextArtifact append_artifact(std::string_view thread_id, std::string_view artifact_id,
                                                        std::string_view text) override;
  // Oldest first (ties by id). A metadata file that cannot be read is
  // skipped with a warning on standard error.
  std::vector<kelvo_api::artifacts::ContextArtifact> list_artifacts(std::string_view thread_id) override;
  kelvo_api::artifacts::ArtifactReadPage read_artifact(std::string_view thread_id, std::string_view artifact_id,
                                                       std::uint64_t start_line, std::uint64_t limit) override;
  kelvo_api::artifacts::ArtifactGrepPage grep_artifact(std::string_view thread_id, std::string_view artifact_id,
                                                       std::string_view query, std::uint64_t offset,
                                                       std::uint64_t limit) override;
  kelvo_api::artifacts::ArtifactTailPage tail_artifact(std::string_view thread_id, std::string_view artifact_id,
                                                       std::uint64_t lines) override;
  bool delete_artifact(std::string_view thread_id, std::string_view artifact_id) override;

 private:
  std::vector<std::filesystem::path> metadata_paths() const;
  void write_metadata(const kelvo_api::artifacts::ContextArtifact& artifact);
  // The artifact and its whole content, checked to lie under the root.
  std::pair<kelvo_api::artifacts::ContextArtifact, std::string> read_bytes_scoped(std::string_view thread_id,
                                                                                  std::string_view artifact_id) const;

  std::filesystem::path root_;
  bool thread_store_layout_;
  std::mutex metadata_mutex_;
};

// Throws "artifact path escapes artifact root" unless `path` resolves
// (links followed) to a place under the resolved root; the I/O error when
// either cannot be resolved.
void ensure_under_root(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace kelvo_core::context_artifacts
