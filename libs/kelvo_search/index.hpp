// Which files of a workspace are searchable text, and the in-memory trigram
// index of one scope of it. Everything here is blocking file-system work.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_search/postings.hpp"
#include "kelvo_search/search_request.hpp"

struct stat;

namespace kelvo_search {

class CompiledQuery;
class ScanFilter;

inline constexpr std::string_view kIndexVersion = "kelvo-search-v2";

// One searchable file found by the walk.
struct TextFile {
  std::filesystem::path path;  // relative to the walk's base folder
  std::string content;
  std::uint64_t content_hash = 0;  // SipHash-1-3, zero keys, over content and one 0xFF byte
  std::uint64_t size = 0;
  std::optional<std::uint64_t> modified_ms;
  std::optional<std::string> language_hint;  // the extension as written
};

// One indexed file; `id` is its position in the index's document list.
struct Document {
  std::optional<std::uint64_t> modified_ms;
  // Relative to the root, as the walk lists it ("a/b.txt"). Plain text: an
  // index made from a stored record makes one per file before its first
  // answer, and a std::filesystem::path splits its components on every
  // construction (several allocations a file).
  std::string path;
  std::optional<std::string> language_hint;
  std::uint32_t id = 0;
  std::uint64_t content_hash = 0;
  std::uint64_t size = 0;
  friend bool operator==(const Document&, const Document&) = default;
};

using Postings = std::map<Trigram, PostingSet>;

// The 64-bit hash of a text file's bytes: SipHash-1-3 with zero keys over
// the bytes followed by one 0xFF byte.
std::uint64_t content_hash(std::string_view bytes);

// The lexically normalised location a search path names. Throws SearchError
// InvalidPath "search path must stay inside the workspace" (a relative path
// climbing out of the root) or "search path escapes the filesystem root".
std::filesystem::path scoped_path(const std::filesystem::path& root, const std::filesystem::path& path);

// True when `path` lies outside `root` or crosses an excluded folder name.
bool ignored_path(const std::filesystem::path& root, const std::filesystem::path& path);
bool scope_is_ignored(const std::filesystem::path& root, const std::filesystem::path& scope);

// Whether `path` starts with `prefix`, whole components compared.
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& prefix);
// Path order of the walk: component by component, each by its bytes.
bool path_less(const std::filesystem::path& a, const std::filesystem::path& b);

// The modification time in whole milliseconds since the epoch; none before it.
std::optional<std::uint64_t> modified_ms(const std::filesystem::path& path, bool follow_links);

// What the walk does with each file beyond taking its bytes. A caller that
// only reads the files once, now, can leave both out (one read call and no
// hash per file).
struct TextFileReading {
  // Fills content_hash; it stays 0 without.
  bool hash = true;
  // A file that grew since its size was taken is read to its new end;
  // without, the content stops at the size taken (which `size` is anyway).
  bool past_listed_size = true;
  // Requested: the walk ends early (throwing WalkStopped).
  const std::stop_token* stop = nullptr;
};

// What a walk throws when its TextFileReading::stop was requested.
struct WalkStopped {};

// The text files under `walk_folder` (paths relative to `base`), sorted.
// With `include_ignored` no git ignore file and no ignore file above the walk
// folder is read, and the excluded names count from the walk folder down.
// Throws SearchError Io.
std::vector<TextFile> walk_text_files(const std::filesystem::path& base, const std::filesystem::path& walk_folder,
                                      std::uint64_t max_file_bytes, bool include_ignored,
                                      TextFileReading reading = {});

// One text file met by visit_text_files; valid during the visit only.
struct TextFileVisit {
  unsigned worker;        // below walk_threads(0); one worker never has two visits at once
  std::string_view path;  // relative to the base folder, as TextFile::path
  std::string_view name;  // the last component
  // The file's bytes, in a buffer of the worker's that the visitor may change
  // or take; null for a file passed over for its size (TextVisitOptions::oversized)
  // and with TextVisitOptions::view_only.
  std::string* content;
  std::uint64_t size;
  std::optional<std::uint64_t> modified_ms;
  // The file's bytes, wherever they were read to; empty when not read.
  std::string_view text = {};
  // The open file's status, taken before its bytes were read; null where the
  // walk took none (a view-only walk's single read tells the size).
  const struct stat* status = nullptr;
};

struct TextVisitOptions {
  std::uint64_t max_file_bytes = 0;
  bool include_ignored = false;   // as walk_text_files'
  bool past_listed_size = true;   // as TextFileReading's
  bool oversized = false;         // also visit the regular files over max_file_bytes, unread
  // Hand over every file read, text or not: the visitor tells text by
  // is_text_content, for a file it keeps (most files of a search hold no
  // match and need never be checked).
  bool unchecked_content = false;
  // The visitor reads the bytes through `text` only: they go to a buffer
  // each thread maps once and keeps until it ends, so that no buffer grows,
  // comes or goes during a walk (each such change of the mappings stalls
  // every thread's page faults, and a removal interrupts every core they ran
  // on). A visitor must not keep them past its visit.
  bool view_only = false;
  // Asked with its status (not following a link) before a regular file
  // within the size limit is opened: true passes it over unread, as a
  // stored record of the tree allows for a file unchanged since it was
  // recorded. Costs one status call per file. Called on the walk's threads,
  // on local file systems (local_file_system) only.
  std::function<bool(unsigned worker, std::string_view path, const struct stat& status)> pass_over;
  // Asked with each listed file's path (relative to the base) before the
  // file is opened or stated: false passes it over unread. A walk that
  // answers false for all lists the files the walk would consider; one that
  // answers true for a few reads them exactly as a whole walk would. Called
  // on the walk's threads.
  std::function<bool(unsigned worker, std::string_view path)> only;
  // As WalkOptions::own_descriptors: for a visitor (and pass_over) that uses
  // no descriptor opened elsewhere.
  bool own_descriptors = false;
  // As WalkOptions::confine; a single file's folder is checked so too.
  std::string confine;
};

// Whether a file's bytes are text as the walk takes it: no NUL byte, UTF-8.
bool is_text_content(std::string_view bytes);

// The walk of walk_text_files without collecting: each text file is handed
// to `visit` on the walk's threads as it is read, in no fixed order. The
// buffer is reused from file to file, so a visitor that keeps no bytes costs
// no allocation per file. Throws what walk_text_files throws; an exception
// from `visit` ends the walk and propagates.
void visit_text_files(const std::filesystem::path& base, const std::filesystem::path& walk_folder,
                      const TextVisitOptions& options, const std::function<void(const TextFileVisit&)>& visit);

// Reads files a walk of visit_text_files listed (paths relative to `base`,
// each once, as TextFileVisit::path gave them) exactly as that walk reads
// them, on up to walk_threads(0) threads; `options.only` is not asked. A
// file or folder gone since is passed over. Throws what the walk throws.
void visit_listed_text_files(const std::filesystem::path& base, const std::vector<std::string_view>& paths,
                             const TextVisitOptions& options, const std::function<void(const TextFileVisit&)>& visit);

// The walk as searches use it: a scope that the ignore rules hide entirely is
// walked again with them off, paths still relative to the root.
std::vector<TextFile> collect_text_files(const std::filesystem::path& root, const std::filesystem::path& scope,
                                         std::uint64_t max_file_bytes, TextFileReading reading = {});

std::uint64_t estimate_index_bytes(const std::vector<Document>& documents, const Postings& postings);

// The posting lists of an index's documents that a stored record holds,
// read from it where a query needs one and renumbered into the index's ids.
struct StoredPostings {
  std::shared_ptr<const ScanFilter> record;
  // By the record's document number: the index's id, ascending where
  // present; kGone for a document not in the index.
  std::vector<std::uint32_t> ids;
  static constexpr std::uint32_t kGone = 0xFFFFFFFFu;
};

// The in-memory trigram index of one scope; read-only once built.
struct SearchIndex {
  std::uint64_t build_time_ms = 0;
  std::string index_version = std::string(kIndexVersion);
  std::uint64_t document_count = 0;
  std::uint64_t estimated_bytes = 0;
  std::filesystem::path root;
  std::filesystem::path scope;
  std::vector<Document> documents;  // in id order
  // Every document's lists; with `stored`, those of the documents it does
  // not hold.
  Postings postings;
  std::shared_ptr<const StoredPostings> stored;

  // Throws SearchError (InvalidPath, Io).
  static SearchIndex build(const std::filesystem::path& root, const SearchRequest& request);
  // The same, given up (nothing) soon after `stop` is requested: a build in
  // the background must not hold up its owner's end.
  static std::optional<SearchIndex> build(const std::filesystem::path& root, const SearchRequest& request,
                                          const std::stop_token& stop);

  // Whether the file behind a document changed since the build; an unknown
  // id or a file that cannot be looked at is stale.
  bool document_is_stale(std::uint64_t id) const;
  bool has_stale_documents() const;
  bool has_documents_under(const std::filesystem::path& path) const;
  // The documents that can contain the query; none when the query has no
  // required trigrams.
  std::optional<PostingSet> candidate_file_ids(const CompiledQuery& query) const;

  // One trigram's whole list (empty when no document holds it). False when
  // a stored list is found damaged.
  bool postings_of(Trigram trigram, PostingSet& out) const;
  // Every non-empty whole list, in trigram order. False when a stored list
  // is found damaged or `stop` was requested.
  bool each_postings(const std::function<void(Trigram, const PostingSet&)>& take,
                     const std::stop_token& stop = {}) const;
  // All the whole lists; nothing when a stored list is damaged.
  std::optional<Postings> all_postings() const;
};

// Builds the index from files already read, sorted by path (ids in order).
// Trigram extraction runs on several threads for large inputs.
SearchIndex index_text_files(const std::filesystem::path& root, const std::filesystem::path& scope,
                             std::vector<TextFile> files);

}  // namespace kelvo_search
