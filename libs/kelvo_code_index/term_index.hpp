// What a code-index search matches, kept in a file of its own beside the
// store and read in place (memory-mapped): for one generation, the distinct
// lower-case terms of every chunk (the identifier runs of its text, path and
// symbol) and, per term, the chunks holding it. A search scans the term list
// for each query token and counts the chunks of the terms it lies in, so a
// fresh process answers without loading the chunks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/code_index.hpp"

namespace kelvo_code_index {

struct SearchChunk;

// The name of the term file of the store file `store`, and of the delta
// over it that an incremental rebuild writes in its place.
std::filesystem::path term_index_path(const std::filesystem::path& store);
std::filesystem::path term_delta_path(const std::filesystem::path& store);
// The name of the file beside `store` that records the workspace's files for
// the next process's tracker.
std::filesystem::path file_record_path(const std::filesystem::path& store);

// A regular file mapped read-only, whole. Another program may cut the file
// short or write over it while it is mapped (Kelvo itself only ever replaces
// it by a rename): a read past the file's new end then reads zeros instead of
// ending the process by SIGBUS, and the mapping counts as damaged from then
// on, as it does once the file was written to, so that what was read from it
// is not trusted.
class MappedFile {
 public:
  // Nothing when the file is missing, empty or not a regular file (a link in
  // its place is not followed), or cannot be mapped.
  static std::unique_ptr<const MappedFile> open(const std::filesystem::path& file);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  std::string_view bytes() const noexcept { return {data_, size_}; }
  // Whether a read found the file cut short under the mapping, or the file
  // mapped was written to (its times or size moved) since it was opened.
  bool damaged() const noexcept;
  // Gives the pages read so far back to the page cache: they are read from
  // it again when needed (for a pass over a large file).
  void drop_pages() const noexcept;

 private:
  struct Stamp {
    std::uint64_t size;
    std::int64_t mtime_ns, ctime_ns;
    bool operator==(const Stamp&) const = default;
  };
  MappedFile(const char* data, std::size_t size, int slot, int fd, Stamp stamp)
      : data_(data), size_(size), slot_(slot), fd_(fd), stamp_(stamp) {}
  const char* data_;
  std::size_t size_;
  int slot_;  // in the table of guarded mappings; -1 when it was full
  // Kept open so that a write in place is told apart from a replacement by
  // a rename, which leaves the mapped file as it was.
  int fd_;
  Stamp stamp_;
};

// Writes `bytes` to `file` (private to the user) through a temporary file,
// synced, and a rename, so that a reader reads the old file or the new one,
// whole. Throws kelvo_base::Error.
void write_replacing(const std::filesystem::path& file, std::string_view bytes);
// As write_replacing, with the bytes handed over a piece at a time to the
// `put` that `write` is given (buffered), so that they are never held whole.
// An exception from `write` leaves the old file as it was.
void write_replacing_pieces(const std::filesystem::path& file,
                            const std::function<void(const std::function<void(std::string_view)>& put)>& write);

// What makes an index a delta over a whole one: the key of that whole
// index, and the paths whose chunks in it no longer count (changed or
// removed since), sorted. A delta's own chunks take their places.
struct DeltaOf {
  std::string base_key;
  std::set<std::string> gone;
};

class TermIndex {
 public:
  ~TermIndex();
  TermIndex(const TermIndex&) = delete;
  TermIndex& operator=(const TermIndex&) = delete;

  // The file's index when it holds one for `key`; nothing when it is
  // missing, of another key or format, or not whole. Whether its bytes are
  // those written (the checks of its blocks) is found beside the first
  // reads: see damaged().
  static std::shared_ptr<const TermIndex> open(const std::filesystem::path& file, std::string_view key);
  // The index of `chunks` (in load order: path bytes, then start), in memory;
  // with `delta`, a delta over the index it names.
  static std::shared_ptr<const TermIndex> build(std::string key, const std::vector<SearchChunk>& chunks,
                                                const DeltaOf* delta = nullptr);
  // The index of `from` less the chunks of the paths `gone`, with `added`
  // (whose paths are all in `gone` or new) in their places.
  static std::shared_ptr<const TermIndex> patch(const TermIndex& from, std::string key,
                                                const std::set<std::string>& gone, std::vector<SearchChunk> added,
                                                const DeltaOf* delta = nullptr);
  // As patch, with the chunks of another index (its own gone paths aside).
  static std::shared_ptr<const TermIndex> merge(const TermIndex& from, std::string key,
                                                const std::set<std::string>& gone, const TermIndex& added,
                                                const DeltaOf* delta = nullptr);
  // Writes the index to `file` through a temporary file and a rename, so
  // that a reader maps the old file or the new one. Throws kelvo_base::Error.
  void write(const std::filesystem::path& file) const;
  // Writes to `file`, as write() does, the whole index `key` of the chunks of
  // `pieces` (whole indexes of paths no two share): the file build() makes
  // of all their chunks, byte for byte, made as it is written, so that it
  // is never in memory whole. Throws kelvo_base::Error (also for a piece
  // that is not as written).
  static void write_merged(const std::vector<std::shared_ptr<const TermIndex>>& pieces, std::string_view key,
                           const std::filesystem::path& file);
  // A mapped index's pages go back to the page cache (MappedFile::drop_pages).
  void drop_pages() const noexcept;

  std::string_view key() const noexcept { return key_; }
  // Whether the mapped file was cut short under a read or written to (see
  // MappedFile), or is not as it was written (checks_fail): what was read
  // from it may be wrong, though never out of bounds. Waits for the checks.
  bool damaged() const { return (mapped_ && mapped_->damaged()) || checks_fail(); }
  // Whether a block of the mapped file read so far (or that every search
  // reads) fails its check; waits for the latter.
  bool checks_fail() const;
  // Compares every block's check: whether the whole file is as written.
  bool holds_whole() const;
  // A delta's base key (empty for a whole index) and gone paths.
  std::string_view base_key() const noexcept { return base_key_; }
  DeltaOf delta_of() const;
  // Per chunk, whether `delta` counts its path gone.
  std::vector<bool> chunks_gone_in(const TermIndex& delta) const;
  std::size_t chunk_count() const noexcept { return chunks_; }
  std::size_t path_count() const noexcept { return paths_; }
  std::string_view chunk_hash(std::size_t chunk) const noexcept;
  std::string_view chunk_path(std::size_t chunk) const noexcept;
  // The chunk's place in the order of equal scores: path order component by
  // component, then load order.
  std::uint32_t tie_rank(std::size_t chunk) const noexcept;
  // Per chunk, how many of the tokens lie within one of its terms.
  std::vector<std::uint32_t> count_hits(const std::set<std::string>& tokens) const;

 private:
  TermIndex() = default;
  bool bind(std::string_view bytes, std::string_view key);

  std::string owned_;             // the bytes when built in memory
  std::unique_ptr<const MappedFile> mapped_;  // the bytes when mapped
  std::string_view bytes_;
  std::string_view key_;
  std::size_t chunks_ = 0;
  std::size_t paths_ = 0;
  std::size_t terms_ = 0;
  std::size_t path_bytes_ = 0;
  std::size_t posting_count_ = 0;
  std::size_t gone_bytes_ = 0;
  const std::uint32_t* chunk_path_ = nullptr;
  const std::uint32_t* chunk_rank_ = nullptr;
  const char* chunk_hashes_ = nullptr;
  const std::uint32_t* path_start_ = nullptr;
  const char* path_text_ = nullptr;
  const std::uint32_t* term_start_ = nullptr;
  const char* term_text_ = nullptr;
  std::size_t term_bytes_ = 0;
  const std::uint32_t* posting_start_ = nullptr;
  const std::uint32_t* postings_ = nullptr;
  std::string_view base_key_;
  std::size_t gone_ = 0;
  const std::uint32_t* gone_start_ = nullptr;
  const char* gone_text_ = nullptr;
  std::size_t body_bytes_ = 0;  // the bytes before the blocks' checks
  // A mapped file's checks (none for an index built here), and the
  // comparing of those every search reads, on a thread of its own, which
  // the destructor waits for.
  struct Checks;
  std::unique_ptr<Checks> checks_;
  std::shared_future<void> eager_;
  // Compares the checks of the blocks holding [at, at + bytes) not yet
  // compared; a failure shows in checks_fail().
  void vouch(const void* at, std::size_t bytes) const noexcept;
  std::string_view gone_path(std::size_t i) const noexcept;
  bool is_gone(std::string_view path) const noexcept;
};

// What a search of one generation reads: a whole index and, after
// incremental rebuilds, a delta over it, with the whole index's chunks whose
// paths the delta counts gone marked.
struct TermSet {
  std::shared_ptr<const TermIndex> base;
  std::shared_ptr<const TermIndex> delta;  // may be null
  std::vector<bool> base_gone;             // per chunk of `base`, with a delta

  TermSet(std::shared_ptr<const TermIndex> whole, std::shared_ptr<const TermIndex> over);
  bool damaged() const { return base->damaged() || (delta && delta->damaged()); }
  bool checks_fail() const { return base->checks_fail() || (delta && delta->checks_fail()); }
  std::string_view key() const noexcept { return delta ? delta->key() : base->key(); }
};

}  // namespace kelvo_code_index
