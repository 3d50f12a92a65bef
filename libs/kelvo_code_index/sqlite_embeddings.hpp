// Embedding vectors of chunks, cached by chunk content so that a rebuild only
// computes a vector for content it has not seen. The vector is a fixed
// 16-value derivation of the content hash, not a model's output.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_api/code_index.hpp"

namespace SQLite {
class Database;
}

namespace kelvo_code_index {

inline constexpr std::string_view kEmbeddingProvider = "fake-code-index";
inline constexpr std::string_view kEmbeddingModel = "fake-code-vector-16";

std::vector<float> fake_embedding(std::string_view content_hash);
kelvo_api::code_index::ChunkEmbedding embedding_for_chunk(const kelvo_api::code_index::CodeChunk& chunk,
                                                          std::vector<float> vector);
// The cached vector of a content hash; throws when the stored JSON is not an
// array of numbers.
std::optional<std::vector<float>> load_embedding(SQLite::Database& db, const std::string& content_hash);
// The chunk's embedding and whether it came from the cache.
std::pair<kelvo_api::code_index::ChunkEmbedding, bool> ensure_embedding(SQLite::Database& db,
                                                                        const kelvo_api::code_index::CodeChunk& chunk);
// The cache's two statements, prepared once for the many chunks of a rebuild.
class EmbeddingCache {
 public:
  explicit EmbeddingCache(SQLite::Database& db);
  ~EmbeddingCache();
  std::pair<kelvo_api::code_index::ChunkEmbedding, bool> ensure(const kelvo_api::code_index::CodeChunk& chunk);

 private:
  struct Statements;
  std::unique_ptr<Statements> statements_;
};

// The vector read from vector_json; throws kelvo_base::Error.
std::vector<float> parse_vector(const std::string& json);

}  // namespace kelvo_code_index
