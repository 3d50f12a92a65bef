// The code-index context provider: searches the workspace's code index with
// the turn's prompt and, when the index is ready and finds something, adds
// one block listing the best chunks with excerpts of their current source.
#pragma once

#include <filesystem>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/context.hpp"
#include "kelvo_code_index/sqlite.hpp"

namespace kelvo_context {

inline constexpr std::string_view kCodeIndexProviderId = "code-index-context-provider";

class CodeIndexContextProvider final : public kelvo_api::context::ContextProvider {
 public:
  CodeIndexContextProvider(std::filesystem::path root, std::shared_ptr<kelvo_code_index::SqliteCodeIndexStore> store)
      : root_(std::move(root)), store_(std::move(store)) {}
  // The store at `store_path`, opened when a turn first asks for context and
  // only once the file exists: a workspace nobody indexed gets no database,
  // and a run that never plans context never opens one. A file replaced
  // since (a rebuild that made a damaged store afresh, a folder removed and
  // indexed again) is opened again; one removed leaves no index.
  static std::shared_ptr<CodeIndexContextProvider> lazy(std::filesystem::path root, std::filesystem::path store_path);

  std::string id() const override { return std::string(kCodeIndexProviderId); }
  // Runs on the blocking pool when called on a runtime; throws what the
  // store's status read or search throws.
  kelvo_base::Task<std::vector<kelvo_api::context::ContextBlock>> blocks(kelvo_api::context::ContextQuery query) override;
  std::vector<kelvo_api::context::ContextBlock> blocks_blocking(const kelvo_api::context::ContextQuery& query) const;

 private:
  struct LazyStore {
    std::filesystem::path path;
    std::mutex mutex;
    std::shared_ptr<kelvo_code_index::SqliteCodeIndexStore> store;
    // The identity of the file `store` was opened from.
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
  };
  CodeIndexContextProvider(std::filesystem::path root, std::shared_ptr<LazyStore> lazy)
      : root_(std::move(root)), lazy_(std::move(lazy)) {}
  // The store, or null while an indexless workspace has no database yet.
  std::shared_ptr<kelvo_code_index::SqliteCodeIndexStore> store() const;
  // False only for a lazy store whose file is not there (nothing to search).
  bool may_have_index() const;

  std::filesystem::path root_;
  std::shared_ptr<kelvo_code_index::SqliteCodeIndexStore> store_;
  std::shared_ptr<LazyStore> lazy_;
};

// Up to 480 bytes of the chunk's current source, cut to whole characters;
// empty when the file is gone, outside the root or shorter than the window.
std::string chunk_snippet(const std::filesystem::path& root, const kelvo_api::code_index::CodeChunk& chunk);

}  // namespace kelvo_context
