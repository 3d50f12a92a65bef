// A workspace's trigram index kept on disk, in a folder of its own per
// workspace: "manifest.json", "lookup.json" and one posting file per document
// in "postings", so that a rebuild rewrites only the documents that changed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_base/json_record.hpp"
#include "kelvo_search/index.hpp"
#include "kelvo_search/search_request.hpp"

namespace kelvo_search::store {

// One document of "lookup.json".
struct StoredDocument {
  std::uint64_t id = 0;
  std::string path;  // relative to the workspace root
  std::uint64_t content_hash = 0;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> modified_ms;  // written as null when absent
  std::optional<std::string> language_hint;
  std::string postings_file;
  friend bool operator==(const StoredDocument&, const StoredDocument&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<StoredDocument>) {
  using kelvo_base::field;
  using D = StoredDocument;
  return kelvo_base::record<D>("StoredDocument", field("id", &D::id), field("path", &D::path),
                               field("contentHash", &D::content_hash), field("size", &D::size),
                               field("modifiedMs", &D::modified_ms), field("languageHint", &D::language_hint),
                               field("postingsFile", &D::postings_file));
}

struct StoredLookup {
  std::vector<StoredDocument> documents;
  // The ids of the documents holding the Kelvin sign or the long s, which a
  // search without case finds for "k" or "s" although their trigrams lack
  // them; left out when there are none (so that most lookups are as they
  // were, and a store written before it reads as holding none).
  std::vector<std::uint64_t> folded_case;
};
constexpr auto json_record(kelvo_base::JsonTag<StoredLookup>) {
  using kelvo_base::field;
  return kelvo_base::record<StoredLookup>(
      "StoredLookup", field("documents", &StoredLookup::documents),
      field("foldedCaseDocuments", &StoredLookup::folded_case).with_default().skip_if_empty());
}

struct StoredDocumentPostings {
  std::vector<std::string> trigrams;
};
constexpr auto json_record(kelvo_base::JsonTag<StoredDocumentPostings>) {
  return kelvo_base::record<StoredDocumentPostings>("StoredDocumentPostings",
                                                    kelvo_base::field("trigrams", &StoredDocumentPostings::trigrams));
}

struct StoredManifest {
  std::string index_version;
  std::string workspace_key;
  std::string workspace_root;
  std::uint64_t document_count = 0;
  std::uint64_t index_bytes = 0;
  std::uint64_t build_time_ms = 0;
  std::uint64_t created_at_ms = 0;
  std::string lookup_file;
  std::string postings_dir;
};
constexpr auto json_record(kelvo_base::JsonTag<StoredManifest>) {
  using kelvo_base::field;
  using M = StoredManifest;
  return kelvo_base::record<M>("StoredManifest", field("indexVersion", &M::index_version),
                               field("workspaceKey", &M::workspace_key), field("workspaceRoot", &M::workspace_root),
                               field("documentCount", &M::document_count), field("indexBytes", &M::index_bytes),
                               field("buildTimeMs", &M::build_time_ms), field("createdAtMs", &M::created_at_ms),
                               field("lookupFile", &M::lookup_file), field("postingsDir", &M::postings_dir));
}

// What the manifest says of a stored index.
struct IndexStoreMetadata {
  std::uint64_t build_time_ms = 0;
  std::uint64_t created_at_ms = 0;
  std::uint64_t document_count = 0;
  std::uint64_t index_bytes = 0;
  std::string index_version;
  std::string workspace_key;
  std::filesystem::path workspace_root;

  // From a built index, the creation time read from the wall clock now.
  static IndexStoreMetadata from_index(const SearchIndex& index);
  friend bool operator==(const IndexStoreMetadata&, const IndexStoreMetadata&) = default;
};

// The 16 hex digits of SipHash-1-3 (zero keys) over the root's text (invalid
// UTF-8 replaced) and one 0xFF byte. The root is hashed exactly as passed.
std::string workspace_key(const std::filesystem::path& root);

// base/.kelvo/indexes/<workspace key>; touches nothing.
std::filesystem::path default_store_dir(std::filesystem::path base, const std::filesystem::path& root);

// "000000000000002a.json" for 42.
std::string posting_file_name(std::uint64_t id);

// Throw SearchError Io (read) or Store (JSON).
StoredLookup load_lookup_file(const std::filesystem::path& store_dir);
std::vector<StoredDocument> load_lookup(const std::filesystem::path& store_dir);
std::vector<Trigram> load_document_postings(const std::filesystem::path& store_dir, const std::string& file_name);

std::map<std::uint32_t, std::vector<Trigram>> document_trigrams(const SearchIndex& index);

// Deletes every entry of "postings" that no document names (names that are
// not UTF-8 stay). Throws SearchError Io.
void remove_stale_postings(const std::filesystem::path& store_dir, const std::vector<StoredDocument>& documents);

// Nothing when the folder holds no usable index (no manifest, another
// version, another workspace). Throws SearchError.
std::optional<std::pair<SearchIndex, IndexStoreMetadata>> load_persistent_index(
    const std::filesystem::path& store_dir, const std::filesystem::path& workspace_root, const SearchRequest& request);

struct RebuildOutcome {
  IndexStoreMetadata metadata;
  std::uint64_t changed = 0;  // posting files written
  std::uint64_t reused = 0;   // posting files left as they were
};

// Builds the index of the request's scope and writes it; unchanged documents
// keep their posting files. Throws SearchError.
RebuildOutcome rebuild_persistent_index(const std::filesystem::path& store_dir,
                                        const std::filesystem::path& workspace_root, const SearchRequest& request);

}  // namespace kelvo_search::store
