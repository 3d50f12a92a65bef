/*
 * Gives chunks their embedding vectors and keeps those vectors in the embedding_cache table as
 * JSON text. One path serves single calls and the reusable cache class: look the content hash up,
 * and on a miss derive the vector, store it and return it with false. Chunks with equal content
 * hashes share one row, while each returned embedding carries its own chunk's hash. The table must
 * exist before the statements are prepared, which migrate sees to.
 */
#include "kelvo_code_index/sqlite_embeddings.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/sha256.hpp"

namespace kelvo_code_index {

using kelvo_api::code_index::ChunkEmbedding;
using kelvo_api::code_index::CodeChunk;

// Cuts the 64 hex digits of the digest into 16 groups of four and sums the character codes of
// each, so equal hashes give equal vectors. A group "0000" sums to 4 * 48 = 192 and gives 0.192.
std::vector<float> fake_embedding(std::string_view content_hash) {
  std::string digest = kelvo_base::hex_sha256(content_hash);
  std::vector<float> out;
  out.reserve(16);
  for (std::size_t group = 0; group < 16; ++group) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < 4; ++i) sum += static_cast<unsigned char>(digest[group * 4 + i]);
    out.push_back(static_cast<float>(sum % 1000) / 1000.0f);
  }
  return out;
}

ChunkEmbedding embedding_for_chunk(const CodeChunk& chunk, std::vector<float> vector) {
  ChunkEmbedding out;
  out.chunk_hash = chunk.chunk_hash;
  out.provider = std::string(kEmbeddingProvider);
  out.model = std::string(kEmbeddingModel);
  // Read before the move below, which would leave no dependable size behind.
  out.dimensions = vector.size();
  out.vector = std::move(vector);
  return out;
}

std::vector<float> parse_vector(const std::string& json) {
  kelvo_base::Json parsed;
  try {
    parsed = kelvo_base::parse_json(json);
  } catch (const std::exception& error) {
    // The parser's exceptions are rethrown as kelvo_base::Error, so callers meet one type for bad
    // JSON and for a wrong shape.
    throw kelvo_base::Error(std::string("Conversion error from type Text at index: 0, ") + error.what());
  }
  const auto* items = parsed.if_array();
  if (items == nullptr) throw kelvo_base::Error("Conversion error from type Text at index: 0, expected a JSON array");
  std::vector<float> out;
  for (const auto& item : *items) {
    auto value = item.as_f64();
    // One item that is no number fails the whole vector; an empty array passes and gives an empty
    // vector.
    if (!item.is_number() || !value) {
      throw kelvo_base::Error("Conversion error from type Text at index: 0, expected an array of numbers");
    }
    out.push_back(static_cast<float>(*value));
  }
  return out;
}

namespace {

constexpr const char* kLookup = "SELECT vector_json, provider, model, dimensions FROM embedding_cache WHERE content_hash = ?1";
constexpr const char* kInsert =
    "INSERT INTO embedding_cache(content_hash, vector_json, provider, model, dimensions)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5)";

std::optional<std::vector<float>> lookup(SQLite::Statement& query, const std::string& content_hash) {
  // A hit leaves the statement standing on its row, and SQLite refuses new bindings until it is
  // reset.
  query.reset();
  query.bind(1, content_hash);
  if (!query.executeStep()) return std::nullopt;
  return parse_vector(query.getColumn(0).getString());
}

std::pair<ChunkEmbedding, bool> ensure_with(SQLite::Statement& query, SQLite::Statement& insert,
                                            const CodeChunk& chunk) {
  if (auto cached = lookup(query, chunk.content_hash)) return {embedding_for_chunk(chunk, std::move(*cached)), true};
  std::vector<float> vector = fake_embedding(chunk.content_hash);
  std::string json;
  json.push_back('[');
  for (std::size_t i = 0; i < vector.size(); ++i) {
    if (i != 0) json.push_back(',');
    kelvo_base::write_json_float(json, vector[i]);
  }
  json.push_back(']');
  insert.reset();
  insert.bind(1, chunk.content_hash);
  insert.bind(2, json);
  insert.bind(3, std::string(kEmbeddingProvider));
  insert.bind(4, std::string(kEmbeddingModel));
  insert.bind(5, static_cast<std::int64_t>(vector.size()));
  // A plain INSERT: content_hash is the primary key, so a row added by another connection since
  // the lookup makes this throw.
  insert.exec();
  return {embedding_for_chunk(chunk, std::move(vector)), false};
}

}  // namespace

std::optional<std::vector<float>> load_embedding(SQLite::Database& db, const std::string& content_hash) {
  SQLite::Statement query(db, kLookup);
  return lookup(query, content_hash);
}

std::pair<ChunkEmbedding, bool> ensure_embedding(SQLite::Database& db, const CodeChunk& chunk) {
  SQLite::Statement query(db, kLookup);
  SQLite::Statement insert(db, kInsert);
  return ensure_with(query, insert, chunk);
}

// Defined here so that the header needs no SQLiteCpp include. The database must outlive both
// statements.
struct EmbeddingCache::Statements {
  SQLite::Statement query;
  SQLite::Statement insert;
};

EmbeddingCache::EmbeddingCache(SQLite::Database& db)
    : statements_(std::make_unique<Statements>(Statements{SQLite::Statement(db, kLookup), SQLite::Statement(db, kInsert)})) {}

// Defaulted here, where Statements is complete, as unique_ptr needs to delete it.
EmbeddingCache::~EmbeddingCache() = default;

std::pair<ChunkEmbedding, bool> EmbeddingCache::ensure(const CodeChunk& chunk) {
  return ensure_with(statements_->query, statements_->insert, chunk);
}

}  // namespace kelvo_code_index
