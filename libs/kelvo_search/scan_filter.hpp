// A record of one workspace's files kept on disk between processes, so that
// a new process's first search need not read every file: per file its
// identity, size and times as a full build read it, and per trigram the text
// files holding it. A scan still walks the tree under the ignore rules of
// the moment; it only passes over, unread, a file whose status is the one
// recorded and whose recorded trigrams rule out a match. Whatever the record
// says, a file it does not vouch for is read, so the answer is a scan's.
//
// The file is private (0600 in a 0700 folder), written whole under a
// temporary name and renamed into place, and checked on every load: a
// damaged, foreign or other-version file is never used.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_search/index.hpp"
#include "kelvo_search/search_request.hpp"

struct stat;

namespace kelvo_search {

class CompiledQuery;

// What tells one version of a file from another without reading it.
struct FileStamp {
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  static FileStamp of(const struct stat& status) noexcept;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// One file a build read: relative to the root, text or not.
struct StampedFile {
  std::string path;
  FileStamp stamp;
  bool text = false;
};

// An index built together with the stamps of the files it read.
struct StampedIndex {
  SearchIndex index;
  std::vector<StampedFile> files;  // the index's documents first, in id order, then the other files
  std::int64_t started_ns = 0;     // wall clock before the first file was read
  std::uint64_t max_file_bytes = 0;
};

// The whole-root build of SearchIndex::build (the request's size limit),
// also stamping every file it read. Nothing once `stop` is requested.
// Throws SearchError.
std::optional<StampedIndex> build_stamped_index(const std::filesystem::path& root, const SearchRequest& request,
                                                const std::stop_token& stop);

class ScanFilter;

// The same index made from a stored record: the tree is walked under the
// ignore rules of the moment, and only the files the record does not vouch
// for as they are now (new, changed, not recorded) are read; the others
// keep their recorded trigrams, which the index reads from the record where
// a query needs them (SearchIndex::stored): nothing is decoded up front.
// What it gives equals build_stamped_index's index. `unchanged` tells
// whether the tree was found exactly as recorded (nothing read, nothing
// gone), so that the record need not be written again. A record of another
// size limit is not used (a full build). A damaged posting list shows when
// it is read (ScanFilter::verify tells it at once). Without
// `files_if_unchanged`, a tree found as recorded gives no `files`: they
// would only write the record again as it is.
std::optional<StampedIndex> refresh_stamped_index(const ScanFilter& record, const std::filesystem::path& root,
                                                  const SearchRequest& request, const std::stop_token& stop,
                                                  bool& unchanged, bool files_if_unchanged = true);

// The same index when a scan of the whole root (its ignore rules and size
// limit) has just found every file exactly as the record has it and no
// other (WorkspaceSearcher::scan_filter_current): made from the record
// alone, without another walk. Nothing when the record is of another size
// limit. `files_if_unchanged` as for refresh_stamped_index.
std::optional<StampedIndex> recorded_stamped_index(const ScanFilter& record, const std::filesystem::path& root,
                                                   const SearchRequest& request, const std::stop_token& stop,
                                                   bool& unchanged, bool files_if_unchanged = true);

// How build_recorded_index works through the tree.
struct RecordedBuild {
  // About how many trigram occurrences (one per distinct trigram of each
  // file) a batch of files holds before its lists go to disk: what bounds
  // the build's memory, whatever the tree's size.
  std::size_t batch_codes = std::size_t{4} << 20;
  // Added to the wall clock the build takes as its start, for tests: files
  // changed within two seconds before it are never vouched for.
  std::int64_t clock_offset_ns = 0;
};

// The whole-root build of build_stamped_index (the same documents and
// lists), made a batch of files at a time and written as it goes to the
// record `file`, which the index then reads its lists from
// (SearchIndex::stored): the lists are never all in memory. The files are
// listed first, then read in path order, each batch's lists written beside
// the record and merged into it at the end; `written` gets the record
// opened. Nothing once `stop` is requested, or when the record cannot be
// written (its folder unwritable, the tree past what a record can hold):
// then nothing is left of it. Throws SearchError (the walk's).
std::optional<StampedIndex> build_recorded_index(const std::filesystem::path& root, const SearchRequest& request,
                                                 const std::stop_token& stop, const std::filesystem::path& file,
                                                 std::shared_ptr<const ScanFilter>& written,
                                                 const RecordedBuild& how = {});

// Where a workspace's record goes in a cache folder: "<workspace key>.idx".
std::filesystem::path scan_filter_file(const std::filesystem::path& cache_dir, const std::filesystem::path& root);

// The largest record written, and how much all records of a cache folder
// may take together (the oldest written go first).
// A record is the index itself, read where it lies, so it may be as large
// as the format's 32-bit offsets allow; the other workspaces' records go
// first when the folder passes its bound.
inline constexpr std::uint64_t kMostScanFilterBytes = 0xFFFFFFFFull;
inline constexpr std::uint64_t kMostScanCacheBytes = 2ull << 30;
inline constexpr std::size_t kMostScanCacheFiles = 32;

// Writes the record of a build to `file` (its folder made 0700 as needed),
// leaving out files changed too shortly before the build to be told apart
// from a later change by their times. False when it was not written: too
// large, stopped, or the folder cannot be written (a cache, so never an
// error). Then trims the folder to the bounds above.
bool write_scan_filter(const std::filesystem::path& file, const StampedIndex& built, const std::stop_token& stop);

class ScanFilter : public std::enable_shared_from_this<ScanFilter> {
 public:
  // Nothing when the file is missing or not to be trusted: not a regular
  // file of this user, another format, another root, or damaged.
  static std::shared_ptr<const ScanFilter> open(const std::filesystem::path& file, const std::filesystem::path& root);
  ~ScanFilter();
  ScanFilter(const ScanFilter&) = delete;
  ScanFilter& operator=(const ScanFilter&) = delete;

  // The text files that may hold a match of the request, by document
  // number; nothing when the record cannot narrow it (no trigram that every
  // match holds, or a posting list found damaged).
  class Candidates;
  std::optional<Candidates> candidates(const SearchRequest& request, const CompiledQuery& query) const;

  enum class Verdict {
    Read,      // not recorded, changed since, or may match
    PassText,  // recorded text that cannot match
    PassOther  // recorded as not text
  };
  // `path` relative to the root; `changed` is set when the file is not
  // recorded as it is now.
  Verdict check(std::string_view path, const struct stat& status, const Candidates& candidates, bool& changed) const;

  // A file recorded exactly as it is now (same identity, size and times).
  struct Recorded {
    std::uint32_t doc = 0;  // its document number; kNotTextDoc when recorded as not text
    std::uint32_t trigrams = 0;  // how many trigram lists hold it
    std::uint64_t content_hash = 0;
    std::string_view path;  // the recorded path's bytes, valid while the record is
  };
  static constexpr std::uint32_t kNotTextDoc = 0xFFFFFFFFu;
  std::optional<Recorded> recorded(std::string_view path, const struct stat& status) const;

  // Hands every posting list over (ascending document numbers), decoded on
  // up to `parts` threads (run_parts): part p gets a run of the trigrams
  // after those of the parts below it, in trigram order. False when a list
  // is found damaged or `stop` was requested.
  bool read_postings(unsigned parts,
                     const std::function<void(unsigned part, std::uint32_t code, std::vector<std::uint32_t>& docs)>& take,
                     const std::stop_token& stop) const;

  // One trigram's list (ascending document numbers; empty when no text
  // file holds it). False when the list is found damaged.
  bool postings_of(std::uint32_t code, std::vector<std::uint32_t>& docs) const;
  // Every list's trigram and count, in trigram order, while `take` says on;
  // the documents too (else null) of each list of at most `decode_most`.
  // False when such a list is found damaged.
  bool each_list(
      std::uint32_t decode_most,
      const std::function<bool(std::uint32_t code, std::uint32_t count, const std::vector<std::uint32_t>* docs)>& take)
      const;
  // Whether every posting list is as written.
  bool verify(const std::stop_token& stop) const;
  // Whether an earlier verify found this very file whole: a note beside it
  // ("<record>.checked") names the file's identity, size and times as they
  // were, and any change to the file since moves its times. The note is
  // left only for a file whose times are older than a clock tick can blur
  // (`now_ns` is the wall clock), so that a change right after it still
  // shows. Either is a cache: a failure to read or write the note only
  // means checking again.
  bool checked_before() const;
  void mark_checked(std::int64_t now_ns) const;

  // Whether what was read from the record may be wrong: another program
  // cut it short under its mapping, or wrote to it (its size or times
  // moved) since it was opened.
  bool damaged() const noexcept;

  std::size_t file_count() const noexcept { return entry_count_; }
  std::size_t text_count() const noexcept { return text_count_; }
  // How many posting lists the record holds, and whether it holds one for
  // `code`, without reading any.
  std::size_t list_count() const noexcept { return trigram_count_; }
  bool holds_list(std::uint32_t code) const noexcept { return directory_entry(code) != nullptr; }
  std::uint64_t max_file_bytes() const noexcept { return max_file_bytes_; }

 private:
  friend bool write_scan_filter(const std::filesystem::path&, const StampedIndex&, const std::stop_token&);
  friend class RecordWriter;
  friend std::optional<StampedIndex> recorded_stamped_index(const ScanFilter&, const std::filesystem::path&,
                                                            const SearchRequest&, const std::stop_token&, bool&,
                                                            bool);
  ScanFilter() = default;
  struct Entry;
  struct TrigramEntry;
  const Entry* find(std::string_view path) const;
  const TrigramEntry* directory_entry(std::uint32_t code) const noexcept;
  // Where directory entry `index`'s list lies in the postings; false when
  // it does not fit.
  bool list_bounds(std::size_t index, std::uint64_t& begin, std::uint64_t& end) const noexcept;
  // Entry `index`'s list from its bytes; false when they are not as written.
  bool decode(std::size_t index, std::string_view bytes, std::vector<std::uint32_t>& docs) const;

  int fd_ = -1;
  std::filesystem::path file_;
  std::string stamp_;  // the file's device, identity, size and times, as a note states them
  std::int64_t stamp_time_ns_ = 0;  // the later of its times
  char* tables_ = nullptr;  // the header and tables, mapped
  std::size_t tables_size_ = 0;
  int tables_slot_ = -1;  // of kelvo_base::guard_mapping
  struct Written {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
  } written_;  // the file's size and times when opened
  std::uint64_t postings_at_ = 0;
  std::uint64_t postings_bytes_ = 0;
  std::uint64_t max_file_bytes_ = 0;
  std::size_t entry_count_ = 0;
  std::size_t text_count_ = 0;
  std::size_t slot_count_ = 0;
  std::size_t trigram_count_ = 0;
  const Entry* entries_ = nullptr;
  const std::uint32_t* slots_ = nullptr;
  const TrigramEntry* trigrams_ = nullptr;
  std::string_view paths_;
};

class ScanFilter::Candidates {
 public:
  bool contains(std::uint32_t doc) const noexcept { return doc < bits_.size() && bits_[doc]; }

 private:
  friend class ScanFilter;
  std::vector<bool> bits_;
};

}  // namespace kelvo_search
