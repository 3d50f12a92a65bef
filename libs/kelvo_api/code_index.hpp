// The code index's shared vocabulary: generations (one build of a
// workspace's index) with their counts, chunks of files, content proofs that
// tie search hits to what was indexed, search answers, and the payloads of
// the code-index events. Keys are camelCase; an absent value is written as
// null unless a field says it is left out.
//
// Paths are UTF-8 text in std::string; writing one that is not valid UTF-8
// fails with "path contains invalid UTF-8 characters".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_base/json_record.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_api::code_index {

// A value whose key must be present although it may be null: unlike a plain
// std::optional field, a missing key fails the read.
template <class T>
struct Nullable : std::optional<T> {
  using std::optional<T>::optional;
  using std::optional<T>::operator=;
  friend bool operator==(const Nullable& a, const Nullable& b) {
    return static_cast<const std::optional<T>&>(a) == static_cast<const std::optional<T>&>(b);
  }
};
template <class T>
kelvo_base::Json json_write(const Nullable<T>& value) {
  return kelvo_base::to_json(static_cast<const std::optional<T>&>(value));
}
template <class T>
Nullable<T> json_read(kelvo_base::JsonTag<Nullable<T>>, const kelvo_base::Json& json) {
  Nullable<T> out;
  if (auto value = kelvo_base::from_json<std::optional<T>>(json)) out = std::move(*value);
  return out;
}

namespace detail {
// The codec of path fields: text, refused on writing when not UTF-8.
kelvo_base::Json write_path(const std::string& path);
std::string read_path(const kelvo_base::Json& json);
}  // namespace detail

enum class CodeIndexStatus { Disabled, Missing, Building, Chunking, Embedding, Ready, Stale, Failed };
constexpr auto json_enum(kelvo_base::JsonTag<CodeIndexStatus>) {
  using S = CodeIndexStatus;
  return kelvo_base::enum_names<S>("CodeIndexStatus", {{S::Disabled, "disabled"},
                                                       {S::Missing, "missing"},
                                                       {S::Building, "building"},
                                                       {S::Chunking, "chunking"},
                                                       {S::Embedding, "embedding"},
                                                       {S::Ready, "ready"},
                                                       {S::Stale, "stale"},
                                                       {S::Failed, "failed"}});
}

// The counts of one generation.
struct CodeIndexStats {
  std::uint64_t file_count = 0;  // files of the manifest
  std::uint64_t chunk_count = 0;
  std::uint64_t embedded_chunk_count = 0;    // embedded during the build
  std::uint64_t cached_embedding_count = 0;  // taken from the embedding cache
  std::uint64_t index_bytes = 0;             // database size
  friend bool operator==(const CodeIndexStats&, const CodeIndexStats&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<CodeIndexStats>) {
  using kelvo_base::field;
  using S = CodeIndexStats;
  return kelvo_base::record<S>(
      "CodeIndexStats", field("fileCount", &S::file_count), field("chunkCount", &S::chunk_count),
      field("embeddedChunkCount", &S::embedded_chunk_count), field("cachedEmbeddingCount", &S::cached_embedding_count),
      field("indexBytes", &S::index_bytes));
}

// One build of the code index of one workspace.
struct IndexGeneration {
  std::string id;  // "gen-" and the first 16 characters of the root hash
  CodeIndexStatus status = CodeIndexStatus::Missing;
  std::string workspace_root;  // path
  std::optional<std::string> root_hash;
  std::string config_hash;
  CodeIndexStats stats;
  kelvo_base::DateTime created_at;
  Nullable<kelvo_base::DateTime> updated_at;  // the key is required, null allowed
  std::optional<std::string> stale_reason;    // set with the status "stale"
  friend bool operator==(const IndexGeneration&, const IndexGeneration&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<IndexGeneration>) {
  using kelvo_base::field;
  using G = IndexGeneration;
  return kelvo_base::record<G>(
      "IndexGeneration", field("id", &G::id), field("status", &G::status),
      field("workspaceRoot", &G::workspace_root).with_codec(detail::write_path, detail::read_path),
      field("rootHash", &G::root_hash), field("configHash", &G::config_hash), field("stats", &G::stats),
      field("createdAt", &G::created_at), field("updatedAt", &G::updated_at), field("staleReason", &G::stale_reason));
}

// The byte span of a chunk; `end` is one past its last byte.
struct CodeByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const CodeByteRange&, const CodeByteRange&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<CodeByteRange>) {
  using kelvo_base::field;
  return kelvo_base::record<CodeByteRange>("CodeByteRange", field("start", &CodeByteRange::start),
                                           field("end", &CodeByteRange::end));
}

// The line span of a chunk, from 1 and inclusive at both ends.
struct CodeLineRange {
  std::uint32_t start = 1;
  std::uint32_t end = 1;
  friend bool operator==(const CodeLineRange&, const CodeLineRange&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<CodeLineRange>) {
  using kelvo_base::field;
  return kelvo_base::record<CodeLineRange>("CodeLineRange", field("start", &CodeLineRange::start),
                                           field("end", &CodeLineRange::end));
}

// One indexed piece of a file.
struct CodeChunk {
  std::string chunk_hash;  // from the path, the byte range and the content hash
  std::string path;
  std::string path_hash;
  CodeByteRange byte_range;
  CodeLineRange line_range;
  std::string content_hash;
  std::optional<std::string> language;     // null for an unknown extension
  std::optional<std::string> symbol_hint;  // the symbol the chunk begins with
  friend bool operator==(const CodeChunk&, const CodeChunk&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<CodeChunk>) {
  using kelvo_base::field;
  using C = CodeChunk;
  return kelvo_base::record<C>("CodeChunk", field("chunkHash", &C::chunk_hash),
                               field("path", &C::path).with_codec(detail::write_path, detail::read_path),
                               field("pathHash", &C::path_hash), field("byteRange", &C::byte_range),
                               field("lineRange", &C::line_range), field("contentHash", &C::content_hash),
                               field("language", &C::language), field("symbolHint", &C::symbol_hint));
}

// Ties a hit to the generation and the content it was indexed from.
struct ContentProof {
  std::string path_hash;
  std::string content_hash;
  std::string workspace_root_hash;
  std::string generation_id;
  friend bool operator==(const ContentProof&, const ContentProof&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ContentProof>) {
  using kelvo_base::field;
  using P = ContentProof;
  return kelvo_base::record<P>("ContentProof", field("pathHash", &P::path_hash), field("contentHash", &P::content_hash),
                               field("workspaceRootHash", &P::workspace_root_hash),
                               field("generationId", &P::generation_id));
}

// One hit of a search.
struct CodeIndexSearchResult {
  std::string query_id;  // the search's id
  CodeChunk chunk;
  float score = 0;  // the built-in search's lies between 0 and 1
  ContentProof proof;
  bool proof_verified = false;  // checked against the current content, and held
  std::optional<std::string> snippet;
  friend bool operator==(const CodeIndexSearchResult&, const CodeIndexSearchResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<CodeIndexSearchResult>) {
  using kelvo_base::field;
  using R = CodeIndexSearchResult;
  return kelvo_base::record<R>("CodeIndexSearchResult", field("queryId", &R::query_id), field("chunk", &R::chunk),
                               field("score", &R::score), field("proof", &R::proof),
                               field("proofVerified", &R::proof_verified),
                               field("snippet", &R::snippet).skip_if_absent().with_default());
}

// A hit that a search dropped because its content proof no longer held.
struct ProofFilteredDrop {
  std::string query_id;
  std::string path_hash;
  std::string content_hash;
  std::string reason;
  friend bool operator==(const ProofFilteredDrop&, const ProofFilteredDrop&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ProofFilteredDrop>) {
  using kelvo_base::field;
  using D = ProofFilteredDrop;
  return kelvo_base::record<D>("ProofFilteredDrop", field("queryId", &D::query_id), field("pathHash", &D::path_hash),
                               field("contentHash", &D::content_hash), field("reason", &D::reason));
}

// The answer to one search.
struct CodeIndexSearchResponse {
  IndexGeneration generation;
  std::vector<CodeIndexSearchResult> results;  // ranked
  std::vector<ProofFilteredDrop> dropped_results;
  friend bool operator==(const CodeIndexSearchResponse&, const CodeIndexSearchResponse&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<CodeIndexSearchResponse>) {
  using kelvo_base::field;
  using R = CodeIndexSearchResponse;
  return kelvo_base::record<R>("CodeIndexSearchResponse", field("generation", &R::generation),
                               field("results", &R::results), field("droppedResults", &R::dropped_results));
}

// The embedding of one chunk. Never leaves the process.
struct ChunkEmbedding {
  std::string chunk_hash;
  std::string provider;
  std::string model;
  std::vector<float> vector;
  std::size_t dimensions = 0;  // the number of values in `vector`
  friend bool operator==(const ChunkEmbedding&, const ChunkEmbedding&) = default;
};

// One node of the Merkle tree over a workspace's files. Never leaves the
// process. A folder's child hashes are its direct children's node hashes,
// sorted; a file has none.
struct WorkspaceMerkleNode {
  std::string path;
  std::string path_hash;
  std::string node_hash;
  std::vector<std::string> child_hashes;
  bool is_directory = false;
  friend bool operator==(const WorkspaceMerkleNode&, const WorkspaceMerkleNode&) = default;
};

// The configuration hash that the built-in index writes.
inline constexpr std::string_view kLocalCodeIndexConfig = "local-code-index-v1";
// The reason the built-in search gives for a dropped hit.
inline constexpr std::string_view kContentProofFailed = "content proof failed";

// "gen-" and the first 16 characters of a root hash.
std::string generation_id(std::string_view root_hash);

// ---------------------------------------------------------------------------
// Event payloads. Every key is written and required, except the context's
// optional ids.

// Which workspace, and if known which generation, thread and turn, an event
// is about.
struct CodeIndexEventContext {
  std::string workspace_root;  // path
  std::optional<std::string> generation_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  friend bool operator==(const CodeIndexEventContext&, const CodeIndexEventContext&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<CodeIndexEventContext>) {
  using kelvo_base::field;
  using C = CodeIndexEventContext;
  return kelvo_base::record<C>(
      "CodeIndexEventContext",
      field("workspaceRoot", &C::workspace_root).with_codec(detail::write_path, detail::read_path),
      field("generationId", &C::generation_id), field("threadId", &C::thread_id), field("turnId", &C::turn_id));
}

// "code_index.started"
struct CodeIndexingStarted {
  CodeIndexEventContext context;
  std::string config_hash;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const CodeIndexingStarted&, const CodeIndexingStarted&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<CodeIndexingStarted>) {
  using kelvo_base::field;
  using S = CodeIndexingStarted;
  return kelvo_base::record<S>("CodeIndexingStarted", field("context", &S::context),
                               field("configHash", &S::config_hash), field("timestamp", &S::timestamp));
}

// "code_index.chunked"
struct CodeIndexChunked {
  CodeIndexEventContext context;
  std::uint64_t file_count = 0;
  std::uint64_t chunk_count = 0;
  std::uint64_t changed_chunk_count = 0;  // new or changed against the previous generation
  kelvo_base::DateTime timestamp;
  friend bool operator==(const CodeIndexChunked&, const CodeIndexChunked&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<CodeIndexChunked>) {
  using kelvo_base::field;
  using C = CodeIndexChunked;
  return kelvo_base::record<C>("CodeIndexChunked", field("context", &C::context), field("fileCount", &C::file_count),
                               field("chunkCount", &C::chunk_count),
                               field("changedChunkCount", &C::changed_chunk_count), field("timestamp", &C::timestamp));
}

// "code_index.embedded"
struct CodeIndexEmbedded {
  CodeIndexEventContext context;
  std::string provider;
  std::string model;
  std::uint64_t embedded_chunk_count = 0;
  std::uint64_t cached_embedding_count = 0;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const CodeIndexEmbedded&, const CodeIndexEmbedded&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<CodeIndexEmbedded>) {
  using kelvo_base::field;
  using E = CodeIndexEmbedded;
  return kelvo_base::record<E>("CodeIndexEmbedded", field("context", &E::context), field("provider", &E::provider),
                               field("model", &E::model), field("embeddedChunkCount", &E::embedded_chunk_count),
                               field("cachedEmbeddingCount", &E::cached_embedding_count),
                               field("timestamp", &E::timestamp));
}

// "code_index.ready": the only payload without a context.
struct CodeIndexReady {
  IndexGeneration generation;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const CodeIndexReady&, const CodeIndexReady&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<CodeIndexReady>) {
  using kelvo_base::field;
  return kelvo_base::record<CodeIndexReady>("CodeIndexReady", field("generation", &CodeIndexReady::generation),
                                            field("timestamp", &CodeIndexReady::timestamp));
}

// "code_index.stale"
struct CodeIndexStale {
  CodeIndexEventContext context;
  std::string reason;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const CodeIndexStale&, const CodeIndexStale&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<CodeIndexStale>) {
  using kelvo_base::field;
  return kelvo_base::record<CodeIndexStale>("CodeIndexStale", field("context", &CodeIndexStale::context),
                                            field("reason", &CodeIndexStale::reason),
                                            field("timestamp", &CodeIndexStale::timestamp));
}

// "code_index.failed"
struct CodeIndexFailed {
  CodeIndexEventContext context;
  std::string error;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const CodeIndexFailed&, const CodeIndexFailed&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<CodeIndexFailed>) {
  using kelvo_base::field;
  return kelvo_base::record<CodeIndexFailed>("CodeIndexFailed", field("context", &CodeIndexFailed::context),
                                             field("error", &CodeIndexFailed::error),
                                             field("timestamp", &CodeIndexFailed::timestamp));
}

// "code_index.proof_filtered_result_dropped"
struct CodeIndexProofFilteredResultDropped {
  CodeIndexEventContext context;
  ProofFilteredDrop drop;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const CodeIndexProofFilteredResultDropped&,
                         const CodeIndexProofFilteredResultDropped&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<CodeIndexProofFilteredResultDropped>) {
  using kelvo_base::field;
  using D = CodeIndexProofFilteredResultDropped;
  return kelvo_base::record<D>("CodeIndexProofFilteredResultDropped", field("context", &D::context),
                               field("drop", &D::drop), field("timestamp", &D::timestamp));
}

}  // namespace kelvo_api::code_index
