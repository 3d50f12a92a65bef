/*
 * Answers a prompt with at most one context block built from a code index. blocks is the
 * asynchronous entry: it replies in place when there is no runtime or no index, and otherwise runs
 * blocks_blocking on the blocking pool. blocks_blocking gets a handle from store(), goes on only
 * if the index is ready, searches it and renders the hits as text and as JSON metadata, with code
 * that chunk_snippet reads from the workspace. Copies of a lazy provider share one LazyStore,
 * whose mutex guards the open handle and the file identity it belongs to.
 */
#include "kelvo_context/code_index.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/regular_file.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_context {

namespace fs = std::filesystem;
using kelvo_api::code_index::CodeChunk;
using kelvo_api::code_index::CodeIndexStatus;
using kelvo_api::context::ContextBlock;
using kelvo_api::context::ContextQuery;

namespace {

constexpr std::size_t kSnippetBytes = 480;
constexpr std::size_t kMaxTextBytes = 4096;

// Drops "." and the empty component a trailing slash leaves, so "/w/./src/" and "/w/src" compare
// equal. ".." is kept and links are not resolved.
std::vector<std::string> parts(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    if (!part.native().empty() && part.native() != ".") out.push_back(part.native());
  }
  return out;
}

bool same_path(const fs::path& a, const fs::path& b) { return parts(a) == parts(b); }

// Compares whole components: "/work2/a" is not under "/work", though the strings share a prefix. A
// path is under itself. The size test comes first because std::equal would otherwise read past the
// end of a.
bool under(const fs::path& path, const fs::path& root) {
  auto a = parts(path);
  auto b = parts(root);
  return b.size() <= a.size() && std::equal(b.begin(), b.end(), a.begin());
}

std::string slash_path(std::string_view path) {
  std::string out = kelvo_base::from_utf8_lossy(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

}  // namespace

// Gives an empty string whenever the code cannot be shown; the caller then lists the hit without a
// snippet.
std::string chunk_snippet(const fs::path& root, const CodeChunk& chunk) {
  std::error_code error;
  fs::path canonical_root = fs::canonical(root, error);
  if (error) return {};
  // Resolving links and ".." before the test means a chunk path that leads out of the workspace
  // yields nothing.
  fs::path file = fs::canonical(canonical_root / chunk.path, error);
  if (error || !under(file, canonical_root)) return {};
  std::optional<std::string> text;
  try {
    // An indexed source file; one replaced by a disk image is not read whole
    // for a snippet of it.
    text = kelvo_base::read_regular_file(file, kelvo_base::kMaxHandWrittenFileBytes);
  } catch (const std::exception&) {
    // a chunk whose file cannot be read is left out
    return {};
  }
  if (!text || !kelvo_base::is_valid_utf8(*text)) return {};
  std::uint64_t start = chunk.byte_range.start;
  // A range of 100 to 900 is cut to 100 to 580. The size test below uses this cut end, so a file
  // that has shrunk to 700 bytes still gives a snippet, and one of 500 bytes gives none. If the
  // sum wraps, end falls below start and the result is empty.
  std::uint64_t end = std::min(chunk.byte_range.end, start + kSnippetBytes);
  if (end <= start || start >= text->size() || end > text->size()) return {};
  std::size_t from = static_cast<std::size_t>(start);
  while (from < text->size() && !kelvo_base::is_char_boundary(*text, from)) ++from;
  // The start moves forward and the end back, so a character split by either edge is dropped. Both
  // can meet in a tiny range, and the test below keeps the unsigned subtraction from wrapping.
  std::size_t to = kelvo_base::floor_char_boundary(*text, static_cast<std::size_t>(end));
  if (to <= from) return {};
  return text->substr(from, to - from);
}

// Opens nothing and does not look at the path; that waits for the first store() call.
std::shared_ptr<CodeIndexContextProvider> CodeIndexContextProvider::lazy(fs::path root, fs::path store_path) {
  auto lazy = std::make_shared<LazyStore>();
  lazy->path = std::move(store_path);
  return std::shared_ptr<CodeIndexContextProvider>(new CodeIndexContextProvider(std::move(root), std::move(lazy)));
}

// The lock covers both the check and the opening, so concurrent turns share one handle. A search
// under way holds its own shared_ptr and keeps its store alive when another call resets this one.
std::shared_ptr<kelvo_code_index::SqliteCodeIndexStore> CodeIndexContextProvider::store() const {
  if (!lazy_) return store_;
  std::lock_guard lock(lazy_->mutex);
  // One stat a turn: the handle keeps the file it opened, so a file put in
  // its place (or none) is only seen by comparing identities.
  struct stat st {};
  if (::stat(lazy_->path.c_str(), &st) != 0) {
    // No file, no index: nothing can be ready, and nothing is created.
    lazy_->store.reset();
    return nullptr;
  }
  const auto device = static_cast<std::uint64_t>(st.st_dev);
  const auto inode = static_cast<std::uint64_t>(st.st_ino);
  // An inode number is unique only within its device, so both are compared. Writes into the same
  // file change neither, and the handle stays.
  if (lazy_->store && (lazy_->device != device || lazy_->inode != inode)) lazy_->store.reset();
  if (!lazy_->store) {
    // If opening throws, the handle is still empty and the next call tries again.
    lazy_->store = kelvo_code_index::SqliteCodeIndexStore::open(lazy_->path);
    lazy_->device = device;
    lazy_->inode = inode;
  }
  return lazy_->store;
}

// Only a hint that avoids opening the store: true does not mean the index is ready, which
// blocks_blocking still checks.
bool CodeIndexContextProvider::may_have_index() const {
  if (!lazy_) return true;
  std::lock_guard lock(lazy_->mutex);
  if (lazy_->store) return true;
  std::error_code ec;
  return fs::exists(lazy_->path, ec);
}

std::vector<ContextBlock> CodeIndexContextProvider::blocks_blocking(const ContextQuery& query) const {
  // A query that names no workspace is accepted; one that names another gets nothing.
  if (query.workspace_root && !same_path(fs::path(*query.workspace_root), root_)) return {};
  const std::shared_ptr<kelvo_code_index::SqliteCodeIndexStore> index = store();
  if (!index) return {};
  auto generation = index->status(root_);
  if (generation.status != CodeIndexStatus::Ready) return {};
  kelvo_code_index::CodeIndexSearchRequest request;
  request.query_id = query.thread_id + ":" + query.turn_id;
  request.query = query.prompt;
  request.workspace = kelvo_base::from_utf8_lossy(root_.native());
  request.limit = 5;
  auto response = index->search(request);
  if (response.results.empty()) return {};

  std::string text = "Indexed semantic code context:";
  kelvo_base::Json results = kelvo_base::Json::array();
  for (const auto& hit : response.results) {
    // Slashes are normalised for display only; chunk_snippet uses the chunk's own path.
    std::string path = slash_path(hit.chunk.path);
    std::string snippet = chunk_snippet(root_, hit.chunk);
    char score[32];
    std::snprintf(score, sizeof score, "%.2f", static_cast<double>(hit.score));
    text += "\n- " + path + ":" + std::to_string(hit.chunk.line_range.start) + "-" +
            std::to_string(hit.chunk.line_range.end) + " score " + score + " proof " +
            (hit.proof_verified ? "verified" : "unverified") + " chunk " + hit.chunk.chunk_hash.substr(0, 12);
    if (!snippet.empty()) {
      text += "\n  ```\n";
      text += snippet;
      // Keeps the closing fence on a line of its own.
      if (snippet.back() != '\n') text += '\n';
      text += "  ```";
    }
    // The metadata keeps the full hash and unrounded score, which the text shortens to 12
    // characters and two decimals.
    kelvo_base::Json rendered = kelvo_base::Json::object();
    rendered["path"] = path;
    rendered["startLine"] = hit.chunk.line_range.start;
    rendered["endLine"] = hit.chunk.line_range.end;
    rendered["score"] = hit.score;
    rendered["chunkHash"] = hit.chunk.chunk_hash;
    rendered["proofVerified"] = hit.proof_verified;
    rendered["snippet"] = std::move(snippet);
    results.push_back(std::move(rendered));
  }
  // Only the text is cut, so the metadata still has the hits that fall off the end. The marker
  // comes on top: the result can reach 4100 bytes.
  if (text.size() > kMaxTextBytes) {
    text.resize(kelvo_base::floor_char_boundary(text, kMaxTextBytes));
    text += "\n...";
  }
  kelvo_base::Json metadata = kelvo_base::Json::object();
  metadata["provider"] = std::string(kCodeIndexProviderId);
  metadata["source"] = "indexed_semantic_code_search";
  metadata["query"] = query.prompt;
  metadata["result_count"] = static_cast<std::uint64_t>(response.results.size());
  metadata["proof_filtered_drop_count"] = static_cast<std::uint64_t>(response.dropped_results.size());
  // Fixed values, since an index that is not ready has already returned above.
  metadata["stale_index_fallback"] = false;
  metadata["index_status"] = "ready";
  metadata["generation_id"] = response.generation.id;
  metadata["root_hash"] = response.generation.root_hash ? kelvo_base::Json(*response.generation.root_hash)
                                                        : kelvo_base::Json(nullptr);
  metadata["stats"] = kelvo_base::to_json(response.generation.stats);
  metadata["results"] = std::move(results);
  std::vector<ContextBlock> out;
  out.push_back(ContextBlock{std::string(kCodeIndexProviderId), kelvo_api::context::RetrievedDocument{},
                             std::move(text), 86, std::nullopt, std::move(metadata)});
  return out;
}

kelvo_base::Task<std::vector<ContextBlock>> CodeIndexContextProvider::blocks(ContextQuery query) {
  if (kelvo_base::Runtime::current() == nullptr) co_return blocks_blocking(query);
  // Most workspaces have no index: one stat says so in place, where the hop
  // to the blocking pool and back cost more than the answer.
  if (!may_have_index()) co_return std::vector<ContextBlock>{};
  // The job owns a copy of the provider and the query, so it does not rely on this object while it
  // runs on the pool.
  auto work = kelvo_base::spawn_blocking(
      [self = CodeIndexContextProvider(*this), query = std::move(query)] { return self.blocks_blocking(query); });
  co_return co_await std::move(work);
}

}  // namespace kelvo_context
