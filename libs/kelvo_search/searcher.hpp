// The text search of one workspace: answers from an in-memory trigram index
// built on first use for the requested scope, or by scanning the files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_search/index.hpp"
#include "kelvo_search/scan_filter.hpp"
#include "kelvo_search/search_request.hpp"

namespace kelvo_search {

// Scan: files read directly; Fallback: a scan because the index could not
// narrow the search.
enum class SearchEngine { Indexed, Scan, Fallback };

struct SearchLine {
  std::filesystem::path path;  // relative to the walk's base folder (normally the root)
  std::string text;            // without its terminator
  std::uint64_t line_number = 0;  // from 1
  // "path:line:text", the path's components joined by "/".
  std::string formatted() const;
  friend bool operator==(const SearchLine&, const SearchLine&) = default;
};

struct SearchMetadata {
  std::optional<std::uint64_t> index_build_time_ms;
  std::optional<std::uint64_t> index_bytes;
  std::uint64_t elapsed_ms = 0;
  std::string index_version = std::string(kIndexVersion);
  std::uint64_t candidate_files = 0;
  std::uint64_t verified_files = 0;
  bool stale = false;
  SearchEngine engine = SearchEngine::Scan;
};

struct SearchOutcome {
  SearchMetadata metadata;
  std::vector<std::string> lines;  // formatted, in order
  std::vector<SearchLine> matches;
};

// The process-wide switch for index use (on at start).
bool search_index_enabled() noexcept;
void set_search_index_enabled(bool enabled) noexcept;

// No locking of its own: the owner serialises search, warm and invalidate.
class WorkspaceSearcher {
 public:
  explicit WorkspaceSearcher(std::filesystem::path root) : root_(std::move(root)) {}

  const std::filesystem::path& root() const noexcept { return root_; }
  // Null until one is built or installed.
  const SearchIndex* index() const noexcept { return index_.get(); }

  // Throws SearchError.
  SearchOutcome search(const SearchRequest& request);
  // Builds the index of the request's scope; a failed build keeps the old one.
  const SearchIndex& warm(const SearchRequest& request);
  // Drops the index, so that the next indexed search rebuilds it.
  void invalidate() noexcept { index_.reset(); }

  // Off: an Auto search that finds no index covering its scope scans
  // instead of building one, and says so through wants_index(), so that the
  // owner can build it away from the caller (install()).
  void set_build_on_demand(bool on) noexcept { build_on_demand_ = on; }
  // Whether the last search scanned where an index of the root would have
  // answered.
  bool wants_index() const noexcept { return wants_index_; }
  // Takes an index built by SearchIndex::build for this root; shared, it
  // may be read elsewhere meanwhile (the owner writing its record) without
  // a copy.
  void install(SearchIndex index) { index_ = std::make_shared<const SearchIndex>(std::move(index)); }
  void install(std::shared_ptr<const SearchIndex> index) { index_ = std::move(index); }

  // A stored record of this root's files, which scans use to pass over
  // files that cannot match (kept across invalidate(): it vouches for a file
  // only while the file is as recorded).
  void set_scan_filter(std::shared_ptr<const ScanFilter> filter) { filter_ = std::move(filter); }
  const std::shared_ptr<const ScanFilter>& scan_filter() const noexcept { return filter_; }
  // Whether the last search used the record and found it behind the tree
  // (a file it does not know, one changed, one gone).
  bool scan_filter_outdated() const noexcept { return filter_outdated_; }
  // Whether the last search used the record over the whole root and met
  // every file it records, each as recorded, and no other: an index of the
  // root can then be made from the record alone (recorded_stamped_index).
  bool scan_filter_current() const noexcept { return filter_current_; }

 private:
  SearchOutcome search_once(const SearchRequest& request);
  // Drops the record, and an index that reads from it, once another
  // program changed it under them; whether one was dropped.
  bool drop_damaged_record() noexcept;

  std::filesystem::path root_;
  std::shared_ptr<const SearchIndex> index_;
  bool build_on_demand_ = true;
  bool wants_index_ = false;
  std::shared_ptr<const ScanFilter> filter_;
  bool filter_outdated_ = false;
  bool filter_current_ = false;
};

// A one-off search with a searcher of its own.
SearchOutcome search_workspace(const std::filesystem::path& root, const SearchRequest& request);

// Appends the matching lines of one file's text (`path` as a document
// holds it; made a path only for a file with a match).
class CompiledQuery;
void append_matches(const CompiledQuery& query, std::string_view path, std::string_view content,
                    std::vector<SearchLine>& out);

}  // namespace kelvo_search
