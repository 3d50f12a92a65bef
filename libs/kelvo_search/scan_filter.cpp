#include "kelvo_search/scan_filter.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <random>
#include <type_traits>

#include "kelvo_base/check_hash.hpp"
#include "kelvo_base/guarded_mapping.hpp"
#include "kelvo_base/siphash.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_search/literals.hpp"
#include "kelvo_search/query.hpp"
#include "kelvo_search/walker.hpp"

namespace kelvo_search {

namespace fs = std::filesystem;
using kelvo_base::check_hash;

// The layout: a header, then one block of tables read whole at load and
// checked by one hash (the root, the files, their hash slots, the trigram
// directory, the path bytes), then the posting lists, each read when a query
// needs it and checked by a hash of its own. Numbers are in the machine's
// own byte order: the file never leaves it.
struct ScanFilter::Entry {
  std::uint64_t inode;
  std::uint64_t size;
  std::int64_t modified_ns;
  std::int64_t changed_ns;
  std::uint32_t path_offset;  // into the path bytes
  std::uint32_t path_bytes;
  std::uint32_t doc;  // the text file's number, kNotText otherwise
  std::uint32_t trigrams;  // how many trigram lists hold the text file (kFoldedCaseCode not counted)
  std::uint64_t content_hash;  // of a text file, as its document has it
};

struct ScanFilter::TrigramEntry {
  std::uint32_t code;
  std::uint32_t count;   // documents in its list
  std::uint32_t offset;  // of its list in the postings; the next entry's (or the end) bounds it
  std::uint32_t check;   // low half of the list's hash
};

namespace {

constexpr char kMagic[8] = {'K', 'L', 'V', 'S', 'C', 'A', 'N', '1'};
// 2: each file's content hash, so that an index made from the record is the
// one a build makes. 3: each text file's count of trigrams, so that such an
// index knows its size without reading every list. 4: the texts holding the
// Kelvin sign or the long s, under kFoldedCaseCode.
constexpr std::uint32_t kVersion = 4;
constexpr std::size_t kEntryBytes = 56;
constexpr std::uint32_t kNotText = 0xFFFFFFFFu;
static_assert(ScanFilter::kNotTextDoc == kNotText && StoredPostings::kGone == kNotText);
// Timestamps tick coarsely (a kernel tick; a second on some file systems): a
// file changed this shortly before the build read it could change again
// without its times moving, so it is not vouched for.
constexpr std::int64_t kNsPerSecond = 1'000'000'000;
constexpr std::int64_t kRacyNs = 2 * kNsPerSecond;

struct Header {
  char magic[8];
  std::uint32_t version;
  std::uint32_t entry_count;
  std::uint32_t text_count;
  std::uint32_t slot_count;
  std::uint32_t trigram_count;
  std::uint32_t root_bytes;
  std::uint64_t file_bytes;
  std::uint64_t max_file_bytes;
  std::uint64_t tables_bytes;    // follow the header
  std::uint64_t postings_bytes;  // follow the tables
  std::uint64_t tables_check;
  std::uint64_t reserved[6];
  std::uint64_t header_check;  // of the bytes before it
};
static_assert(sizeof(Header) == 128 && std::is_trivially_copyable_v<Header>);

std::size_t pad8(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

// Where each table lies in the tables block.
struct Layout {
  std::size_t root = 0;
  std::size_t entries = 0;
  std::size_t slots = 0;
  std::size_t trigrams = 0;
  std::size_t paths = 0;
};
Layout layout_of(std::size_t root_bytes, std::size_t entries, std::size_t slots) {
  Layout at;
  at.entries = pad8(root_bytes);
  at.slots = at.entries + entries * kEntryBytes;
  at.trigrams = pad8(at.slots + slots * 4);
  return at;
}

std::uint64_t path_hash(std::string_view path) { return check_hash(path, 0x5CA7F117E5ull); }

std::int64_t nanos(const struct timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(time.tv_nsec);
}

std::int64_t wall_ns() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return nanos(now);
}

void put_varint(std::string& out, std::uint32_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// A list's bytes: ascending ids, each after the first as its distance from
// the one before.
void encode_list(const std::vector<std::uint32_t>& ids, std::string& out) {
  std::uint32_t last = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    put_varint(out, i == 0 ? ids[i] : ids[i] - last);
    last = ids[i];
  }
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

bool read_all_at(int fd, char* out, std::size_t size, std::uint64_t offset) {
  std::size_t have = 0;
  while (have < size) {
    ssize_t got = ::pread(fd, out + have, size - have, static_cast<off_t>(offset + have));
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return false;
    have += static_cast<std::size_t>(got);
  }
  return true;
}

// A read-only mapping of a whole record, for the passes over all its lists:
// the page cache's pages, with no copy. Writers never change a record in
// place (they rename a new one over it), but another program may cut it
// short while it is mapped: the lost pages then read as zeros (see
// kelvo_base::guard_mapping) and the pass counts as damaged.
class RecordMapping {
 public:
  RecordMapping(int fd, std::size_t size) : size_(size) {
    void* at = size == 0 ? MAP_FAILED : ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    data_ = at == MAP_FAILED ? nullptr : static_cast<const char*>(at);
    if (data_ != nullptr) slot_ = kelvo_base::guard_mapping(data_, size_);
  }
  RecordMapping(const RecordMapping&) = delete;
  RecordMapping& operator=(const RecordMapping&) = delete;
  ~RecordMapping() {
    kelvo_base::release_mapping(slot_);
    if (data_ != nullptr) ::munmap(const_cast<char*>(data_), size_);
  }
  const char* data() const noexcept { return data_; }
  bool damaged() const noexcept { return kelvo_base::mapping_damaged(slot_); }

 private:
  const char* data_ = nullptr;
  std::size_t size_;
  int slot_ = -1;
};

// The folder, made private when this process makes it.
bool make_private_dir(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  if (dir.has_parent_path() && dir.parent_path() != dir && !make_private_dir(dir.parent_path())) return false;
  return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

// Keeps the folder's records within the bounds, the oldest written going
// first; `keep` stays whatever it takes. Leftover temporaries of writers that
// died go once an hour old.
void trim_cache(const fs::path& dir, const fs::path& keep) {
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return;
  struct Record {
    std::string name;
    std::int64_t written_ns;
    std::uint64_t bytes;
  };
  std::vector<Record> records;
  std::vector<std::string> notes;  // of verify, one beside a record
  std::int64_t now = wall_ns();
  while (struct dirent* entry = ::readdir(listing)) {
    std::string_view name = entry->d_name;
    bool record = name.size() > 4 && name.substr(name.size() - 4) == ".idx";
    bool temporary = name.find(".idx.tmp.") != std::string_view::npos;
    constexpr std::string_view kNote = ".idx.checked";
    if (name.size() > kNote.size() && name.substr(name.size() - kNote.size()) == kNote) {
      notes.emplace_back(name);
      continue;
    }
    if (!record && !temporary) continue;
    struct stat st {};
    if (::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (temporary) {
      if (now - nanos(st.st_mtim) > 3600 * kNsPerSecond) (void)::unlinkat(::dirfd(listing), entry->d_name, 0);
      continue;
    }
    records.push_back(Record{std::string(name), nanos(st.st_mtim), static_cast<std::uint64_t>(st.st_size)});
  }
  std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) { return a.written_ns > b.written_ns; });
  std::uint64_t total = 0;
  std::size_t kept = 0;
  std::string keep_name = keep.filename().native();
  for (const Record& record : records) {
    bool mine = record.name == keep_name;
    if (mine || (kept < kMostScanCacheFiles && total + record.bytes <= kMostScanCacheBytes)) {
      total += record.bytes;
      ++kept;
      continue;
    }
    (void)::unlinkat(::dirfd(listing), record.name.c_str(), 0);
  }
  // A note goes with its record.
  for (const std::string& note : notes) {
    std::string of = note.substr(0, note.size() - std::string_view(".checked").size());
    struct stat st {};
    if (::fstatat(::dirfd(listing), of.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      (void)::unlinkat(::dirfd(listing), note.c_str(), 0);
    }
  }
  ::closedir(listing);
}

}  // namespace

FileStamp FileStamp::of(const struct stat& status) noexcept {
  return FileStamp{static_cast<std::uint64_t>(status.st_ino), static_cast<std::uint64_t>(status.st_size),
                   nanos(status.st_mtim), nanos(status.st_ctim)};
}

fs::path scan_filter_file(const fs::path& cache_dir, const fs::path& root) {
  std::string message = root.native();
  message.push_back(static_cast<char>(0xFF));
  return cache_dir / (kelvo_base::hash_hex16(kelvo_base::siphash13(message)) + ".idx");
}

namespace {

std::optional<std::uint64_t> millis_of(const struct timespec& time) {
  if (time.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(time.tv_sec) * 1000 + static_cast<std::uint64_t>(time.tv_nsec) / 1'000'000;
}

std::optional<std::string> language_of(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view extension = name.substr(dot + 1);
  if (!kelvo_base::is_valid_utf8(extension)) return std::nullopt;
  return std::string(extension);
}

// A text file the record vouches for: indexed from its recorded trigrams.
// Its path is the record's own bytes, so that keeping it costs no copy
// until its document is made.
struct KeptFile {
  std::string_view path;
  FileStamp stamp;
  std::uint32_t old_doc = 0;
  std::uint32_t trigrams = 0;
  std::uint64_t content_hash = 0;
  std::optional<std::uint64_t> modified_ms;
};

// What one walk thread of a stamped build found.
struct Found {
  std::vector<std::pair<TextFile, FileStamp>> text;  // read
  std::vector<StampedFile> other;                     // not text, read or kept
  std::vector<KeptFile> kept;
  std::size_t kept_other = 0;
};

// The walk threads' kept files, moved once into `kept` in the order of
// their numbers in the record, which is path order in a record as written;
// false when it is not (two files of one number, or numbers out of path
// order).
bool in_record_order(std::vector<Found>& found, std::size_t count, std::size_t text_count,
                     std::vector<KeptFile>& kept) {
  std::vector<KeptFile*> at(text_count, nullptr);
  for (Found& list : found) {
    for (KeptFile& file : list.kept) {
      if (file.old_doc >= text_count || at[file.old_doc] != nullptr) return false;
      at[file.old_doc] = &file;
    }
  }
  kept.reserve(count);
  for (KeptFile* file : at) {
    if (file != nullptr) kept.push_back(std::move(*file));
  }
  for (std::size_t k = 1; k < kept.size(); ++k) {
    if (!walk_order_less(kept[k - 1].path, kept[k].path)) return false;
  }
  return true;
}

std::optional<StampedIndex> assemble(const fs::path& root, const SearchRequest& request, const std::stop_token& stop,
                                     const ScanFilter* record, bool* unchanged, std::vector<Found>& found,
                                     StampedIndex built, std::chrono::steady_clock::time_point started,
                                     bool files_if_unchanged);

// The walk of a stamped build; with a record, the files it vouches for are
// passed over unread and their recorded trigrams taken instead.
std::optional<StampedIndex> stamped_build(const fs::path& root, const SearchRequest& request,
                                          const std::stop_token& stop, const ScanFilter* record, bool* unchanged,
                                          bool files_if_unchanged = true) {
  auto started = std::chrono::steady_clock::now();
  StampedIndex built;
  built.started_ns = wall_ns();
  built.max_file_bytes = request.max_file_bytes;
  std::vector<Found> found(walk_threads(0));
  TextVisitOptions options;
  options.max_file_bytes = request.max_file_bytes;
  options.unchecked_content = true;
  options.own_descriptors = true;
  if (record != nullptr) {
    options.pass_over = [&](unsigned worker, std::string_view path, const struct stat& status) {
      if (stop.stop_requested()) throw WalkStopped{};
      auto known = record->recorded(path, status);
      if (!known) return false;
      Found& mine = found[worker];
      if (known->doc == ScanFilter::kNotTextDoc) {
        mine.other.push_back(StampedFile{std::string(path), FileStamp::of(status), false});
        ++mine.kept_other;
      } else {
        mine.kept.push_back(KeptFile{known->path, FileStamp::of(status), known->doc, known->trigrams,
                                     known->content_hash, millis_of(status.st_mtim)});
      }
      return true;
    };
  }
  try {
    visit_text_files(root, root, options, [&](const TextFileVisit& visited) {
      if (stop.stop_requested()) throw WalkStopped{};
      Found& mine = found[visited.worker];
      // Every file this walk reads has its status taken first.
      FileStamp stamp = visited.status != nullptr ? FileStamp::of(*visited.status) : FileStamp{};
      std::string& bytes = *visited.content;
      if (!is_text_content(bytes)) {
        if (visited.status != nullptr) mine.other.push_back(StampedFile{std::string(visited.path), stamp, false});
        return;
      }
      TextFile file;
      file.content_hash = content_hash(bytes);
      file.content = std::move(bytes);
      file.size = visited.size;
      file.modified_ms = visited.modified_ms;
      file.language_hint = language_of(visited.name);
      file.path = fs::path(visited.path);
      mine.text.emplace_back(std::move(file), visited.status != nullptr ? stamp : FileStamp{});
    });
  } catch (const WalkStopped&) {
    // The caller asked the scan to stop: no result.
    return std::nullopt;
  }
  if (stop.stop_requested()) return std::nullopt;
  return assemble(root, request, stop, record, unchanged, found, std::move(built), started, files_if_unchanged);
}

// The index of what the walk threads found: the files read are indexed,
// and the kept ones keep their lists in the record.
std::optional<StampedIndex> assemble(const fs::path& root, const SearchRequest& request, const std::stop_token& stop,
                                     const ScanFilter* record, bool* unchanged, std::vector<Found>& found,
                                     StampedIndex built, std::chrono::steady_clock::time_point started,
                                     bool files_if_unchanged) {
  std::vector<std::pair<TextFile, FileStamp>> text;
  std::vector<StampedFile> other;
  std::vector<KeptFile> kept;
  std::size_t kept_other = 0;
  std::size_t sizes[3] = {};
  for (const auto& list : found) {
    sizes[0] += list.text.size();
    sizes[1] += list.other.size();
    sizes[2] += list.kept.size();
  }
  text.reserve(sizes[0]);
  other.reserve(sizes[1]);
  for (auto& list : found) {
    std::move(list.text.begin(), list.text.end(), std::back_inserter(text));
    std::move(list.other.begin(), list.other.end(), std::back_inserter(other));
    kept_other += list.kept_other;
  }
  std::sort(text.begin(), text.end(),
            [](const auto& a, const auto& b) { return walk_order_less(a.first.path.native(), b.first.path.native()); });
  if (sizes[2] > 0 && !in_record_order(found, sizes[2], record->text_count(), kept)) {
    // The record's documents are numbered in path order, which lets the
    // index keep reading their lists from it; one that is not cannot be.
    if (unchanged != nullptr) *unchanged = false;
    return stamped_build(root, request, stop, nullptr, nullptr);
  }
  if (unchanged != nullptr) {
    *unchanged = record != nullptr && text.empty() && other.size() == kept_other &&
                 kept.size() + kept_other == record->file_count() && kept.size() == record->text_count();
  }

  // The documents in path order: the files read and those kept, merged.
  // Both lists are in that order, so each one's ids stay ascending. Which
  // goes where is settled first, then the documents are made.
  const std::size_t total = text.size() + kept.size();
  std::vector<std::uint32_t> read_id(text.size());
  std::vector<std::uint32_t> new_of_old(record != nullptr ? record->text_count() : 0, ScanFilter::kNotTextDoc);
  constexpr std::uint32_t kRead = 0x80000000u;  // marks a file read; the rest is its place in `text`
  std::vector<std::uint32_t> source(total);
  for (std::size_t r = 0, k = 0; r < text.size() || k < kept.size();) {
    auto id = static_cast<std::uint32_t>(r + k);
    bool take_read = k == kept.size() || (r < text.size() && walk_order_less(text[r].first.path.native(), kept[k].path));
    if (take_read) {
      source[id] = kRead | static_cast<std::uint32_t>(r);
      read_id[r++] = id;
    } else {
      source[id] = static_cast<std::uint32_t>(k);
      if (kept[k].old_doc < new_of_old.size()) new_of_old[kept[k].old_doc] = id;
      ++k;
    }
  }
  // Without kept files the index build makes the documents itself.
  std::vector<Document> documents;
  documents.reserve(kept.empty() ? 0 : total);
  // The stamps only write a record: none for a tree found as recorded,
  // unless asked for.
  const bool stamps = files_if_unchanged || unchanged == nullptr || !*unchanged;
  if (stamps) built.files.reserve(total + other.size());
  // Made on this thread: making them is mostly allocating (a block for
  // each path), and threads that allocate at once wait on the locks of the
  // program's two allocator arenas. For the 15k documents of the Boost
  // headers this takes about 1.8 ms (5.3 while each path was a
  // std::filesystem::path of several blocks).
  if (stop.stop_requested()) return std::nullopt;
  for (std::size_t id = 0; id < total; ++id) {
    if ((id & 255) == 0 && stop.stop_requested()) return std::nullopt;
    auto at = static_cast<std::uint32_t>(id);
    // In id order, each made in its place.
    if (source[id] & kRead) {
      auto& [file, stamp] = text[source[id] & ~kRead];
      // A file read without a status (none here) stays unvouched for: its
      // zero stamp matches no file.
      if (stamps) built.files.push_back(StampedFile{file.path.native(), stamp, true});
      if (!kept.empty()) {
        documents.push_back(
            Document{file.modified_ms, file.path.native(), file.language_hint, at, file.content_hash, file.size});
      }
    } else {
      KeptFile& file = kept[source[id]];
      std::string_view name = file.path;
      if (std::size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
      documents.push_back(Document{file.modified_ms, std::string(file.path), language_of(name), at, file.content_hash,
                                   file.stamp.size});
      if (stamps) built.files.push_back(StampedFile{std::string(file.path), file.stamp, true});
    }
  }
  std::vector<TextFile> files;
  files.reserve(text.size());
  if (stamps) std::move(other.begin(), other.end(), std::back_inserter(built.files));
  for (auto& pair : text) files.push_back(std::move(pair.first));

  if (kept.empty()) {
    built.index = index_text_files(root, root, std::move(files));
  } else {
    // The files read are indexed on their own and their ids moved to their
    // places among all documents; the kept files' lists stay in the record,
    // read where a query needs one, so nothing of it is decoded here.
    SearchIndex fresh = index_text_files(root, root, std::move(files));
    SearchIndex index;
    index.root = root;
    index.scope = root;
    std::uint64_t ids = 0;
    // The size is estimated as estimate_index_bytes does: trigram lists only.
    for (auto& [trigram, local] : fresh.postings) {
      for (std::uint32_t& id : local) id = read_id[id];
      if (trigram.code() != kFoldedCaseCode) ids += local.size();
    }
    for (const KeptFile& file : kept) ids += file.trigrams;
    // The size estimate counts each non-empty list once. A recorded list is
    // empty now only when every document in it is gone, so only the lists
    // no longer than the number gone are read to tell; with none gone, each
    // recorded list counts and the directory is not gone through (the usual
    // case: a tree found as recorded, or with files added or changed only).
    const std::size_t gone = record->text_count() - kept.size();
    std::uint64_t lists = fresh.postings.size() - fresh.postings.count(Trigram::from_code(kFoldedCaseCode));
    bool whole = true;
    if (gone == 0) {
      lists += record->list_count() - (record->holds_list(kFoldedCaseCode) ? 1 : 0);
      for (const auto& entry : fresh.postings) {
        const std::uint32_t code = entry.first.code();
        if (code != kFoldedCaseCode && record->holds_list(code)) --lists;  // counted as fresh
      }
    } else {
      std::size_t seen = 0;
      auto fresh_at = fresh.postings.begin();  // both go in trigram order
      whole = record->each_list(
          static_cast<std::uint32_t>(std::min<std::size_t>(gone, ScanFilter::kNotTextDoc - 1)),
          [&](std::uint32_t code, std::uint32_t, const std::vector<std::uint32_t>* docs) {
            if ((++seen & 4095) == 0 && stop.stop_requested()) return false;
            if (code == kFoldedCaseCode) return true;
            while (fresh_at != fresh.postings.end() && fresh_at->first.code() < code) ++fresh_at;
            if (fresh_at != fresh.postings.end() && fresh_at->first.code() == code) return true;  // counted
            bool any = docs == nullptr || std::any_of(docs->begin(), docs->end(), [&](std::uint32_t doc) {
                         return doc < new_of_old.size() && new_of_old[doc] != ScanFilter::kNotTextDoc;
                       });
            if (any) ++lists;
            return true;
          });
    }
    if (stop.stop_requested()) return std::nullopt;
    if (!whole) {
      // A damaged record: every file is read.
      if (unchanged != nullptr) *unchanged = false;
      return stamped_build(root, request, stop, nullptr, nullptr);
    }
    index.postings = std::move(fresh.postings);
    auto stored = std::make_shared<StoredPostings>();
    stored->record = record->shared_from_this();
    stored->ids = std::move(new_of_old);
    index.stored = std::move(stored);
    index.documents = std::move(documents);
    index.document_count = index.documents.size();
    index.estimated_bytes = 8 * ids + 3 * lists;
    for (const Document& document : index.documents) index.estimated_bytes += document.path.size() + 48;
    built.index = std::move(index);
  }
  built.index.build_time_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  return built;
}

}  // namespace

std::optional<StampedIndex> build_stamped_index(const fs::path& root, const SearchRequest& request,
                                                const std::stop_token& stop) {
  return stamped_build(root, request, stop, nullptr, nullptr);
}

std::optional<StampedIndex> refresh_stamped_index(const ScanFilter& record, const fs::path& root,
                                                  const SearchRequest& request, const std::stop_token& stop,
                                                  bool& unchanged, bool files_if_unchanged) {
  unchanged = false;
  if (record.max_file_bytes() != request.max_file_bytes) return stamped_build(root, request, stop, nullptr, nullptr);
  return stamped_build(root, request, stop, &record, &unchanged, files_if_unchanged);
}

std::optional<StampedIndex> recorded_stamped_index(const ScanFilter& record, const fs::path& root,
                                                   const SearchRequest& request, const std::stop_token& stop,
                                                   bool& unchanged, bool files_if_unchanged) {
  unchanged = false;
  if (record.max_file_bytes() != request.max_file_bytes) return std::nullopt;
  auto started = std::chrono::steady_clock::now();
  StampedIndex built;
  built.started_ns = wall_ns();
  built.max_file_bytes = request.max_file_bytes;
  std::vector<Found> found(1);
  Found& all = found.front();
  all.kept.reserve(record.text_count_);
  for (std::size_t i = 0; i < record.entry_count_; ++i) {
    if ((i & 1023) == 0 && stop.stop_requested()) return std::nullopt;
    const ScanFilter::Entry& entry = record.entries_[i];
    if (entry.path_offset > record.paths_.size() || entry.path_bytes > record.paths_.size() - entry.path_offset) {
      return std::nullopt;
    }
    std::string_view path = record.paths_.substr(entry.path_offset, entry.path_bytes);
    FileStamp stamp{entry.inode, entry.size, entry.modified_ns, entry.changed_ns};
    if (entry.doc == kNotText) {
      all.other.push_back(StampedFile{std::string(path), stamp, false});
      ++all.kept_other;
      continue;
    }
    std::optional<std::uint64_t> modified;
    if (entry.modified_ns >= 0) modified = static_cast<std::uint64_t>(entry.modified_ns) / 1'000'000;
    all.kept.push_back(KeptFile{path, stamp, entry.doc, entry.trigrams, entry.content_hash, modified});
  }
  return assemble(root, request, stop, &record, &unchanged, found, std::move(built), started, files_if_unchanged);
}

// Writes a record: the posting lists, in trigram order, go as they come to
// an unlinked file beside it (so that only the list at hand is in memory);
// then the header and tables go to the record's temporary name, the lists
// are copied after them, and the temporary is renamed into place.
class RecordWriter {
 public:
  using Entry = ScanFilter::Entry;
  using TrigramEntry = ScanFilter::TrigramEntry;

  RecordWriter() = default;
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;
  ~RecordWriter() {
    if (lists_fd_ >= 0) ::close(lists_fd_);
  }

  // False when the record's folder cannot be written.
  bool open(const fs::path& file) {
    file_ = file;
    if (!make_private_dir(file.parent_path())) return false;
    const fs::path lists = temporary_name(".lists");
    lists_fd_ = ::open(lists.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lists_fd_ < 0) return false;
    // Nothing is left of it however the build ends.
    (void)::unlink(lists.c_str());
    return true;
  }

  // One list: ascending ids, each after the first as its distance from the
  // one before (encode_list). False once a write failed or the lists pass
  // what a record can hold.
  bool add(std::uint32_t code, std::uint32_t count, std::string_view bytes) {
    if (failed_) return false;
    if (lists_bytes_ + bytes.size() > kMostScanFilterBytes) return fail();
    auto check = static_cast<std::uint32_t>(check_hash(bytes, code));
    directory_.push_back(TrigramEntry{code, count, static_cast<std::uint32_t>(lists_bytes_), check});
    lists_bytes_ += bytes.size();
    buffer_.append(bytes);
    if (buffer_.size() >= kFlushBytes && !flush()) return fail();
    return true;
  }

  // The record of `built` (its files and documents) with the lists added;
  // `trigrams_of` counts, per document, the lists holding it
  // (kFoldedCaseCode's aside). False when it was not written.
  bool finish(const StampedIndex& built, const std::vector<std::uint32_t>& trigrams_of, const std::stop_token& stop);

 private:
  static constexpr std::size_t kFlushBytes = 1 << 20;

  fs::path temporary_name(std::string_view what) const {
    std::random_device random;
    return file_.parent_path() / (file_.filename().native() + ".tmp" + std::string(what) + "." +
                                  std::to_string(::getpid()) + "." + std::to_string(random()));
  }
  bool fail() {
    failed_ = true;
    return false;
  }
  bool flush() {
    if (!write_all(lists_fd_, buffer_)) return false;
    buffer_.clear();
    return true;
  }
  // The lists written so far, appended to `to`.
  bool copy_lists(int to) {
    if (::lseek(lists_fd_, 0, SEEK_SET) != 0) return false;
    std::uint64_t left = lists_bytes_;
    while (left > 0) {
      ssize_t moved = ::copy_file_range(lists_fd_, nullptr, to, nullptr, static_cast<std::size_t>(left), 0);
      if (moved < 0 && errno == EINTR) continue;
      if (moved <= 0) break;  // not offered here: copied by reads below
      left -= static_cast<std::uint64_t>(moved);
    }
    std::string chunk(std::min<std::uint64_t>(left, kFlushBytes), '\0');
    while (left > 0) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
      if (!read_all_at(lists_fd_, chunk.data(), want, lists_bytes_ - left)) return false;
      if (!write_all(to, std::string_view(chunk.data(), want))) return false;
      left -= want;
    }
    return true;
  }

  fs::path file_;
  int lists_fd_ = -1;
  std::string buffer_;
  std::uint64_t lists_bytes_ = 0;
  std::vector<TrigramEntry> directory_;
  bool failed_ = false;
};

bool RecordWriter::finish(const StampedIndex& built, const std::vector<std::uint32_t>& trigrams_of,
                          const std::stop_token& stop) {
  static_assert(sizeof(Entry) == kEntryBytes && std::is_trivially_copyable_v<Entry>);
  const SearchIndex& index = built.index;
  const std::string& root = index.root.native();
  const std::size_t text_count = index.documents.size();
  if (failed_ || lists_fd_ < 0 || !flush()) return false;
  if (text_count >= kNotText || root.size() > 0xFFFFu || trigrams_of.size() != text_count) return false;

  // Files changed too close to the build, or read without a status, are
  // left out: they are read again by every search that meets them.
  std::vector<std::uint32_t> kept;
  kept.reserve(built.files.size());
  std::uint64_t path_bytes = 0;
  for (std::size_t i = 0; i < built.files.size(); ++i) {
    const StampedFile& f = built.files[i];
    if (f.stamp == FileStamp{}) continue;
    if (std::max(f.stamp.modified_ns, f.stamp.changed_ns) >= built.started_ns - kRacyNs) continue;
    if (f.text && i >= text_count) continue;
    kept.push_back(static_cast<std::uint32_t>(i));
    path_bytes += f.path.size();
  }
  const std::size_t slots = std::max<std::size_t>(16, std::bit_ceil(kept.size() * 2));
  const std::size_t trigram_count = directory_.size();
  Layout at = layout_of(root.size(), kept.size(), slots);
  at.paths = at.trigrams + trigram_count * sizeof(TrigramEntry);
  const std::size_t tables_bytes = pad8(at.paths + path_bytes);
  if (sizeof(Header) + tables_bytes + lists_bytes_ > kMostScanFilterBytes || path_bytes > 0xFFFFFFFFu) return false;

  std::string out(sizeof(Header) + tables_bytes, '\0');
  char* tables = out.data() + sizeof(Header);
  std::memcpy(tables + at.root, root.data(), root.size());
  auto* entries = reinterpret_cast<Entry*>(tables + at.entries);
  auto* slot_table = reinterpret_cast<std::uint32_t*>(tables + at.slots);
  std::size_t path_at = 0;
  for (std::size_t k = 0; k < kept.size(); ++k) {
    const StampedFile& f = built.files[kept[k]];
    Entry entry{f.stamp.inode, f.stamp.size, f.stamp.modified_ns, f.stamp.changed_ns,
                static_cast<std::uint32_t>(path_at), static_cast<std::uint32_t>(f.path.size()),
                f.text ? kept[k] : kNotText, f.text ? trigrams_of[kept[k]] : 0,
                f.text ? index.documents[kept[k]].content_hash : 0};
    std::memcpy(&entries[k], &entry, sizeof entry);
    std::memcpy(tables + at.paths + path_at, f.path.data(), f.path.size());
    path_at += f.path.size();
    for (std::size_t slot = path_hash(f.path) & (slots - 1);; slot = (slot + 1) & (slots - 1)) {
      if (slot_table[slot] == 0) {
        slot_table[slot] = static_cast<std::uint32_t>(k + 1);
        break;
      }
    }
  }
  if (!directory_.empty()) {
    std::memcpy(tables + at.trigrams, directory_.data(), directory_.size() * sizeof(TrigramEntry));
  }

  Header header{};
  std::memcpy(header.magic, kMagic, sizeof kMagic);
  header.version = kVersion;
  header.entry_count = static_cast<std::uint32_t>(kept.size());
  header.text_count = static_cast<std::uint32_t>(text_count);
  header.slot_count = static_cast<std::uint32_t>(slots);
  header.trigram_count = static_cast<std::uint32_t>(trigram_count);
  header.root_bytes = static_cast<std::uint32_t>(root.size());
  header.file_bytes = out.size() + lists_bytes_;
  header.max_file_bytes = built.max_file_bytes;
  header.tables_bytes = tables_bytes;
  header.postings_bytes = lists_bytes_;
  header.tables_check = check_hash(std::string_view(tables, tables_bytes), kVersion);
  header.header_check = check_hash(std::string_view(reinterpret_cast<const char*>(&header), offsetof(Header, header_check)), 0);
  std::memcpy(out.data(), &header, sizeof header);
  if (stop.stop_requested()) return false;

  const fs::path temporary = temporary_name("");
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool wrote = write_all(fd, out);
  std::string().swap(out);
  wrote = wrote && copy_lists(fd);
  wrote = ::close(fd) == 0 && wrote;
  if (!wrote || stop.stop_requested() || ::rename(temporary.c_str(), file_.c_str()) != 0) {
    (void)::unlink(temporary.c_str());
    return false;
  }
  trim_cache(file_.parent_path(), file_);
  return true;
}

bool write_scan_filter(const fs::path& file, const StampedIndex& built, const std::stop_token& stop) {
  const SearchIndex& index = built.index;
  const std::size_t text_count = index.documents.size();
  if (text_count >= kNotText || index.root.native().size() > 0xFFFFu) return false;
  RecordWriter writer;
  if (!writer.open(file)) return false;
  // The lists are streamed from the index (an index made from a record
  // merges its lists into the fresh ones here), one at a time.
  std::vector<std::uint32_t> trigrams_of(text_count, 0);
  std::string bytes;
  bool fits = true;
  bool whole = index.each_postings(
      [&](Trigram trigram, const PostingSet& ids) {
        if (!fits) return;
        bytes.clear();
        encode_list(ids, bytes);
        for (std::uint32_t id : ids) {
          if (id < text_count && trigram.code() != kFoldedCaseCode) ++trigrams_of[id];
        }
        fits = writer.add(trigram.code(), static_cast<std::uint32_t>(ids.size()), bytes);
      },
      stop);
  if (!whole || !fits) return false;
  return writer.finish(built, trigrams_of, stop);
}

namespace {

// What a batch's read found of one listed file.
struct BatchFile {
  bool seen = false;  // read: a text file, or another regular file with its status
  bool text = false;
  FileStamp stamp;
  std::uint64_t size = 0;
  std::uint64_t content_hash = 0;
  std::optional<std::uint64_t> modified_ms;
  std::vector<std::uint32_t> codes;
};

// One trigram's list within a batch, where the batch's lists were written.
struct BatchList {
  std::uint64_t at = 0;  // of its bytes in the batches' file
  std::uint32_t code = 0;
  std::uint32_t count = 0;
  std::uint32_t bytes = 0;
  std::uint32_t last = 0;  // its last document
};
static_assert(std::is_trivially_copyable_v<BatchList>);

// Where one batch's lists, and then their directory, lie in the batches' file.
struct Batch {
  std::uint64_t directory_at = 0;
  std::uint32_t lists = 0;
};

// Reads a batch's directory and lists back in trigram order, through
// buffers of its own, for the merge.
class BatchCursor {
 public:
  BatchCursor(int fd, const Batch& batch) : fd_(fd), batch_(batch) { next(); }
  bool valid() const noexcept { return valid_; }
  bool failed() const noexcept { return failed_; }
  const BatchList& list() const noexcept { return list_; }
  // The current list's bytes, then the next list.
  bool take(std::string& bytes) {
    bytes.resize(list_.bytes);
    if (!read_all_at(fd_, bytes.data(), bytes.size(), list_.at)) return fail();
    next();
    return !failed_;
  }

 private:
  static constexpr std::size_t kRun = 4096;
  bool fail() {
    failed_ = true;
    valid_ = false;
    return false;
  }
  void next() {
    if (read_ == batch_.lists) {
      valid_ = false;
      return;
    }
    if (held_ == run_.size()) {
      const std::size_t want = std::min<std::size_t>(kRun, batch_.lists - read_);
      run_.resize(want);
      if (!read_all_at(fd_, reinterpret_cast<char*>(run_.data()), want * sizeof(BatchList),
                       batch_.directory_at + read_ * sizeof(BatchList))) {
        fail();
        return;
      }
      held_ = 0;
    }
    list_ = run_[held_++];
    ++read_;
    valid_ = true;
  }

  int fd_;
  Batch batch_;
  std::vector<BatchList> run_;
  std::size_t held_ = 0;
  std::uint32_t read_ = 0;
  BatchList list_;
  bool valid_ = false;
  bool failed_ = false;
};

// The files of the whole root as a stamped build's walk meets them (its
// ignore rules and size limit), unread, in walk order.
std::vector<std::string> list_root(const fs::path& root, const SearchRequest& request, const std::stop_token& stop) {
  std::vector<std::vector<std::string>> found(walk_threads(0));
  TextVisitOptions options;
  options.max_file_bytes = request.max_file_bytes;
  options.own_descriptors = true;
  options.only = [&](unsigned worker, std::string_view path) {
    if (stop.stop_requested()) throw WalkStopped{};
    found[worker].emplace_back(path);
    return false;
  };
  visit_text_files(root, root, options, [](const TextFileVisit&) {});
  std::vector<std::string> all;
  std::size_t total = 0;
  for (const auto& list : found) total += list.size();
  all.reserve(total);
  for (auto& list : found) std::move(list.begin(), list.end(), std::back_inserter(all));
  std::sort(all.begin(), all.end(), [](const std::string& a, const std::string& b) { return walk_order_less(a, b); });
  return all;
}

}  // namespace

std::optional<StampedIndex> build_recorded_index(const fs::path& root, const SearchRequest& request,
                                                 const std::stop_token& stop, const fs::path& file,
                                                 std::shared_ptr<const ScanFilter>& written, const RecordedBuild& how) {
  written.reset();
  auto started = std::chrono::steady_clock::now();
  StampedIndex built;
  built.started_ns = wall_ns() + how.clock_offset_ns;
  built.max_file_bytes = request.max_file_bytes;
  RecordWriter writer;
  if (!writer.open(file)) return std::nullopt;
  // The batches' lists, unlinked at once: nothing is left of them however
  // the build ends.
  std::random_device random;
  const fs::path batches_name = file.parent_path() / (file.filename().native() + ".tmp.batches." +
                                                      std::to_string(::getpid()) + "." + std::to_string(random()));
  const int batches_fd = ::open(batches_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (batches_fd < 0) return std::nullopt;
  (void)::unlink(batches_name.c_str());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{batches_fd};

  std::vector<std::string> paths;
  try {
    paths = list_root(root, request, stop);
  } catch (const WalkStopped&) {
    // The caller asked the build to stop: no index, and no record written.
    return std::nullopt;
  }

  SearchIndex& index = built.index;
  index.root = root;
  index.scope = root;
  std::vector<StampedFile> others;
  std::vector<std::uint32_t> trigrams_of;
  std::vector<Batch> batches;
  std::uint64_t batches_bytes = 0;
  std::uint64_t ids = 0;  // list entries, kFoldedCaseCode's aside
  // Per trigram code, the batch's count and then where its documents go:
  // made once, so that no batch allocates it again.
  std::vector<std::uint32_t> slot(kTrigramCodes, 0);
  std::size_t per_batch = 256;
  std::string bytes;
  for (std::size_t first = 0; first < paths.size();) {
    if (stop.stop_requested()) return std::nullopt;
    if (const WalkGate* gate = WalkGate::current()) gate->wait_open();
    const std::size_t last = std::min(paths.size(), first + per_batch);
    std::vector<std::string_view> views(paths.begin() + static_cast<std::ptrdiff_t>(first),
                                        paths.begin() + static_cast<std::ptrdiff_t>(last));
    std::vector<BatchFile> read(views.size());
    TextVisitOptions options;
    options.max_file_bytes = request.max_file_bytes;
    options.unchecked_content = true;
    options.own_descriptors = true;
    try {
      visit_listed_text_files(root, views, options, [&](const TextFileVisit& visited) {
        if (stop.stop_requested()) throw WalkStopped{};
        auto at = std::lower_bound(views.begin(), views.end(), visited.path, walk_order_less);
        if (at == views.end() || *at != visited.path) return;
        BatchFile& mine = read[static_cast<std::size_t>(at - views.begin())];
        std::string& content = *visited.content;
        mine.stamp = visited.status != nullptr ? FileStamp::of(*visited.status) : FileStamp{};
        mine.text = is_text_content(content);
        mine.seen = mine.text || visited.status != nullptr;
        if (!mine.text) return;
        content.push_back(static_cast<char>(0xFF));
        mine.content_hash = kelvo_base::siphash13(content);
        content.pop_back();
        mine.size = visited.size;
        mine.modified_ms = visited.modified_ms;
        trigram_codes(content, false, mine.codes, true);
      });
    } catch (const WalkStopped&) {
      // The caller asked the build to stop: the batches' file is unlinked.
      return std::nullopt;
    }

    // The batch's text files take the next numbers, in path order, so that
    // every list of the batch comes out ascending and after the last batch's.
    std::size_t codes = 0;
    const auto base = static_cast<std::uint32_t>(index.documents.size());
    for (std::size_t i = 0; i < read.size(); ++i) {
      BatchFile& f = read[i];
      if (!f.seen) continue;
      if (!f.text) {
        others.push_back(StampedFile{std::string(views[i]), f.stamp, false});
        continue;
      }
      if (index.documents.size() >= kNotText - 1) return std::nullopt;
      const auto id = static_cast<std::uint32_t>(index.documents.size());
      std::string_view name = views[i];
      if (std::size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
      index.documents.push_back(Document{f.modified_ms, std::string(views[i]), language_of(name), id, f.content_hash, f.size});
      built.files.push_back(StampedFile{std::string(views[i]), f.stamp, true});
      std::uint32_t own = 0;
      for (std::uint32_t code : f.codes) {
        ++slot[code];
        if (code != kFoldedCaseCode) ++own;
      }
      trigrams_of.push_back(own);
      ids += own;
      codes += f.codes.size();
    }
    // Each list's documents, counted above, placed in number order.
    std::vector<std::uint32_t> docs(codes);
    std::vector<BatchList> lists;
    {
      std::uint32_t at = 0;
      for (std::uint32_t code = 0; code < kTrigramCodes; ++code) {
        if (slot[code] == 0) continue;
        lists.push_back(BatchList{0, code, slot[code], 0, 0});
        const std::uint32_t count = slot[code];
        slot[code] = at;
        at += count;
      }
      std::uint32_t id = base;
      for (BatchFile& f : read) {
        if (!f.text) continue;
        for (std::uint32_t code : f.codes) docs[slot[code]++] = id;
        std::vector<std::uint32_t>().swap(f.codes);
        ++id;
      }
    }
    // Written, each list as the record holds it, then the directory.
    std::string out;
    std::size_t from = 0;
    std::vector<std::uint32_t> one;
    for (BatchList& list : lists) {
      one.assign(docs.begin() + static_cast<std::ptrdiff_t>(from),
                 docs.begin() + static_cast<std::ptrdiff_t>(from + list.count));
      from += list.count;
      slot[list.code] = 0;
      const std::size_t before = out.size();
      encode_list(one, out);
      list.at = batches_bytes + before;
      list.bytes = static_cast<std::uint32_t>(out.size() - before);
      list.last = one.back();
    }
    Batch batch;
    batch.lists = static_cast<std::uint32_t>(lists.size());
    batch.directory_at = batches_bytes + out.size();
    out.append(reinterpret_cast<const char*>(lists.data()), lists.size() * sizeof(BatchList));
    if (!write_all(batches_fd, out)) return std::nullopt;
    batches_bytes += out.size();
    if (batch.lists > 0) batches.push_back(batch);
    // The next batch sized from what this one's files held.
    const std::size_t texts = index.documents.size() - base;
    if (texts > 0) {
      const std::size_t each = std::max<std::size_t>(1, codes / texts);
      per_batch = std::clamp<std::size_t>(how.batch_codes / each, 1, 65536);
    }
    first = last;
  }
  std::vector<std::string>().swap(paths);

  // The batches merged, trigram by trigram: a list's pieces follow one
  // another in batch order, each but the first starting with its distance
  // from the piece before.
  std::vector<BatchCursor> cursors;
  cursors.reserve(batches.size());
  for (const Batch& batch : batches) cursors.emplace_back(batches_fd, batch);
  std::uint64_t lists = 0;
  std::string merged;
  for (;;) {
    if ((lists & 4095) == 0 && stop.stop_requested()) return std::nullopt;
    std::uint32_t code = kTrigramCodes;
    for (const BatchCursor& cursor : cursors) {
      if (cursor.failed()) return std::nullopt;
      if (cursor.valid()) code = std::min(code, cursor.list().code);
    }
    if (code == kTrigramCodes) break;
    merged.clear();
    std::uint32_t count = 0;
    std::uint32_t last = 0;
    for (BatchCursor& cursor : cursors) {
      if (!cursor.valid() || cursor.list().code != code) continue;
      const BatchList piece = cursor.list();
      if (!cursor.take(bytes)) return std::nullopt;
      if (count == 0) {
        merged += bytes;
      } else {
        // The piece's first number is its first document: written again
        // as its distance from the piece before.
        std::size_t length = 0;
        std::uint64_t first_id = 0;
        while (length < bytes.size()) {
          const auto byte = static_cast<unsigned char>(bytes[length]);
          first_id |= std::uint64_t{byte & 0x7Fu} << (7 * length);
          ++length;
          if ((byte & 0x80u) == 0) break;
        }
        put_varint(merged, static_cast<std::uint32_t>(first_id) - last);
        merged.append(bytes, length, std::string::npos);
      }
      count += piece.count;
      last = piece.last;
    }
    if (!writer.add(code, count, merged)) return std::nullopt;
    if (code != kFoldedCaseCode) ++lists;
  }
  std::vector<std::uint32_t>().swap(slot);

  const std::size_t text_count = built.files.size();
  std::move(others.begin(), others.end(), std::back_inserter(built.files));
  std::vector<StampedFile>().swap(others);
  if (!writer.finish(built, trigrams_of, stop)) return std::nullopt;
  written = ScanFilter::open(file, root);
  if (!written || written->text_count() != text_count) {
    written.reset();
    return std::nullopt;
  }
  auto stored = std::make_shared<StoredPostings>();
  stored->record = written;
  stored->ids.resize(text_count);
  for (std::size_t i = 0; i < text_count; ++i) stored->ids[i] = static_cast<std::uint32_t>(i);
  index.stored = std::move(stored);
  index.document_count = index.documents.size();
  // As estimate_index_bytes counts an index in memory.
  index.estimated_bytes = 8 * ids + 3 * lists;
  for (const Document& document : index.documents) index.estimated_bytes += document.path.size() + 48;
  index.build_time_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  return built;
}

ScanFilter::~ScanFilter() {
  if (fd_ >= 0) ::close(fd_);
  kelvo_base::release_mapping(tables_slot_);
  if (tables_ != nullptr) ::munmap(tables_, tables_size_);
}

bool ScanFilter::damaged() const noexcept {
  if (kelvo_base::mapping_damaged(tables_slot_)) return true;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return true;
  return static_cast<std::uint64_t>(st.st_size) != written_.size || nanos(st.st_mtim) != written_.mtime_ns ||
         nanos(st.st_ctim) != written_.ctime_ns;
}

std::shared_ptr<const ScanFilter> ScanFilter::open(const fs::path& file, const fs::path& root) {
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  std::shared_ptr<ScanFilter> filter(new ScanFilter());
  filter->fd_ = fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return nullptr;
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < sizeof(Header) || size > kMostScanFilterBytes) return nullptr;
  Header header{};
  if (!read_all_at(fd, reinterpret_cast<char*>(&header), sizeof header, 0)) return nullptr;
  if (header.header_check !=
      check_hash(std::string_view(reinterpret_cast<const char*>(&header), offsetof(Header, header_check)), 0)) {
    return nullptr;
  }
  if (std::memcmp(header.magic, kMagic, sizeof kMagic) != 0 || header.version != kVersion) return nullptr;
  if (header.file_bytes != size || header.tables_bytes > size ||
      sizeof(Header) + header.tables_bytes + header.postings_bytes != size) {
    return nullptr;
  }
  const std::string& want_root = root.native();
  if (header.root_bytes != want_root.size() || header.entry_count >= kNotText || header.text_count >= kNotText) {
    return nullptr;
  }
  if (header.slot_count == 0 || !std::has_single_bit(header.slot_count) || header.slot_count < header.entry_count) {
    return nullptr;
  }
  Layout at = layout_of(header.root_bytes, header.entry_count, header.slot_count);
  at.paths = at.trigrams + std::size_t{header.trigram_count} * sizeof(TrigramEntry);
  if (at.paths > header.tables_bytes) return nullptr;
  if (header.tables_bytes == 0) return nullptr;
  // The tables are used where the page cache holds them, all made present
  // at once: copying them out, or faulting them in page by page, costs more
  // than the rest of the load. Writers never change a record in place (they
  // rename a new one over it), so the mapped file keeps its size.
  const std::size_t mapped_bytes = sizeof(Header) + header.tables_bytes;
  void* mapped = ::mmap(nullptr, mapped_bytes, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  if (mapped == MAP_FAILED) return nullptr;
  filter->tables_ = static_cast<char*>(mapped);
  filter->tables_size_ = mapped_bytes;
  filter->tables_slot_ = kelvo_base::guard_mapping(filter->tables_, mapped_bytes);
  const char* tables = filter->tables_ + sizeof(Header);
  if (check_hash(std::string_view(tables, header.tables_bytes), kVersion) != header.tables_check) return nullptr;
  if (std::string_view(tables + at.root, header.root_bytes) != want_root) return nullptr;

  filter->entries_ = reinterpret_cast<const Entry*>(tables + at.entries);
  filter->slots_ = reinterpret_cast<const std::uint32_t*>(tables + at.slots);
  filter->trigrams_ = reinterpret_cast<const TrigramEntry*>(tables + at.trigrams);
  filter->paths_ = std::string_view(tables + at.paths, header.tables_bytes - at.paths);
  filter->entry_count_ = header.entry_count;
  filter->text_count_ = header.text_count;
  filter->slot_count_ = header.slot_count;
  filter->trigram_count_ = header.trigram_count;
  filter->postings_at_ = sizeof(Header) + header.tables_bytes;
  filter->postings_bytes_ = header.postings_bytes;
  filter->max_file_bytes_ = header.max_file_bytes;
  // The bounds of each slot, entry and list are checked where they are used.
  // A record in use is kept by the cache's trim, which goes by write time:
  // one not written for a day is touched.
  if (wall_ns() - nanos(st.st_mtim) > 86400ll * kNsPerSecond && ::futimens(fd, nullptr) == 0) {
    if (::fstat(fd, &st) != 0) return nullptr;
  }
  filter->file_ = file;
  filter->stamp_ = std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " + std::to_string(st.st_size) +
                   " " + std::to_string(nanos(st.st_mtim)) + " " + std::to_string(nanos(st.st_ctim)) + "\n";
  filter->stamp_time_ns_ = std::max(nanos(st.st_mtim), nanos(st.st_ctim));
  filter->written_ = {static_cast<std::uint64_t>(st.st_size), nanos(st.st_mtim), nanos(st.st_ctim)};
  return filter;
}

namespace {

fs::path checked_note(const fs::path& file) { return fs::path(file.native() + ".checked"); }

}  // namespace

bool ScanFilter::checked_before() const {
  int fd = ::open(checked_note(file_).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  char note[128];
  ssize_t got = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) got = ::read(fd, note, sizeof note);
  ::close(fd);
  return got > 0 && std::string_view(note, static_cast<std::size_t>(got)) == stamp_;
}

void ScanFilter::mark_checked(std::int64_t now_ns) const {
  if (now_ns - stamp_time_ns_ <= kRacyNs) return;
  fs::path note = checked_note(file_);
  // Named as the record's temporaries are, so that the trim takes a leftover.
  fs::path temporary = fs::path(file_.native() + ".tmp.checked." + std::to_string(::getpid()));
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  bool wrote = write_all(fd, stamp_);
  wrote = ::close(fd) == 0 && wrote;
  if (!wrote || ::rename(temporary.c_str(), note.c_str()) != 0) (void)::unlink(temporary.c_str());
}

const ScanFilter::Entry* ScanFilter::find(std::string_view path) const {
  // Every slot filled would never end a miss; the writer leaves half free.
  std::size_t mask = slot_count_ - 1;
  for (std::size_t slot = path_hash(path) & mask, probes = 0; probes < slot_count_; slot = (slot + 1) & mask, ++probes) {
    std::uint32_t at = slots_[slot];
    if (at == 0 || at > entry_count_) return nullptr;
    const Entry& entry = entries_[at - 1];
    if (entry.path_offset > paths_.size() || entry.path_bytes > paths_.size() - entry.path_offset) return nullptr;
    if (entry.doc != kNotText && entry.doc >= text_count_) return nullptr;
    if (paths_.substr(entry.path_offset, entry.path_bytes) == path) return &entry;
  }
  return nullptr;
}

namespace {

// One posting list's bytes as ascending ids below `limit`; false when they
// do not make `count` such ids.
bool decode_list(std::string_view bytes, std::uint32_t count, std::size_t limit, std::vector<std::uint32_t>& out) {
  out.clear();
  out.reserve(count);
  std::uint64_t value = 0;
  std::uint32_t shift = 0;
  std::uint64_t last = 0;
  for (char c : bytes) {
    auto byte = static_cast<unsigned char>(c);
    value |= std::uint64_t{byte & 0x7Fu} << shift;
    if (byte & 0x80u) {
      shift += 7;
      if (shift > 28) return false;
      continue;
    }
    std::uint64_t id = out.empty() ? value : last + value;
    if ((!out.empty() && value == 0) || id >= limit) return false;
    out.push_back(static_cast<std::uint32_t>(id));
    last = id;
    value = 0;
    shift = 0;
  }
  return shift == 0 && out.size() == count;
}

// The trigrams every match holds: the query's own, and those of every plain
// run a pattern's matches must hold.
std::vector<Trigram> filter_trigrams(const SearchRequest& request, const CompiledQuery& query) {
  std::vector<Trigram> out = query.required_trigrams();
  if (request.regex) {
    for (const std::string& run : required_runs(request.query, 3)) {
      std::vector<Trigram> more = trigrams(run, false);
      out.insert(out.end(), more.begin(), more.end());
    }
  }
  if (!request.case_sensitive) drop_case_folded_trigrams(out);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

std::optional<ScanFilter::Candidates> ScanFilter::candidates(const SearchRequest& request,
                                                             const CompiledQuery& query) const {
  const std::vector<Trigram> required = filter_trigrams(request, query);
  if (required.empty()) return std::nullopt;
  Candidates out;
  out.bits_.assign(text_count_, false);
  std::vector<const TrigramEntry*> lists;
  for (const Trigram& trigram : required) {
    const TrigramEntry* found = directory_entry(trigram.code());
    if (found == nullptr) return out;  // no text file holds it
    lists.push_back(found);
  }
  std::sort(lists.begin(), lists.end(), [](const TrigramEntry* a, const TrigramEntry* b) { return a->count < b->count; });
  std::vector<std::uint32_t> have;
  std::vector<std::uint32_t> next;
  std::string bytes;
  bool first = true;
  for (const TrigramEntry* list : lists) {
    // Few candidates left and a long list to go: reading them costs less
    // than the list. The set only ever holds more than the matches.
    if (!first && (have.empty() || (have.size() <= 64 && list->count > 64 * have.size()))) break;
    auto index = static_cast<std::size_t>(list - trigrams_);
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    if (!list_bounds(index, begin, end)) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(end - begin));
    if (!read_all_at(fd_, bytes.data(), bytes.size(), postings_at_ + begin)) return std::nullopt;
    if (!decode(index, bytes, next)) return std::nullopt;
    if (first) {
      have.swap(next);
      first = false;
    } else {
      std::vector<std::uint32_t> both;
      std::set_intersection(have.begin(), have.end(), next.begin(), next.end(), std::back_inserter(both));
      have.swap(both);
    }
  }
  for (std::uint32_t id : have) out.bits_[id] = true;
  return out;
}

ScanFilter::Verdict ScanFilter::check(std::string_view path, const struct stat& status, const Candidates& candidates,
                                      bool& changed) const {
  const Entry* entry = find(path);
  if (entry == nullptr || FileStamp{entry->inode, entry->size, entry->modified_ns, entry->changed_ns} != FileStamp::of(status)) {
    changed = true;
    return Verdict::Read;
  }
  changed = false;
  if (entry->doc == kNotText) return Verdict::PassOther;
  return candidates.contains(entry->doc) ? Verdict::Read : Verdict::PassText;
}

std::optional<ScanFilter::Recorded> ScanFilter::recorded(std::string_view path, const struct stat& status) const {
  const Entry* entry = find(path);
  if (entry == nullptr || FileStamp{entry->inode, entry->size, entry->modified_ns, entry->changed_ns} != FileStamp::of(status)) {
    return std::nullopt;
  }
  std::string_view recorded_path = paths_.substr(entry->path_offset, entry->path_bytes);  // bounds checked by find
  if (entry->doc == kNotText) return Recorded{kNotTextDoc, 0, 0, recorded_path};
  return Recorded{entry->doc, entry->trigrams, entry->content_hash, recorded_path};
}

const ScanFilter::TrigramEntry* ScanFilter::directory_entry(std::uint32_t code) const noexcept {
  const TrigramEntry* end = trigrams_ + trigram_count_;
  const TrigramEntry* found =
      std::lower_bound(trigrams_, end, code, [](const TrigramEntry& e, std::uint32_t c) { return e.code < c; });
  return found == end || found->code != code ? nullptr : found;
}

bool ScanFilter::list_bounds(std::size_t index, std::uint64_t& begin, std::uint64_t& end) const noexcept {
  const TrigramEntry& list = trigrams_[index];
  begin = list.offset;
  end = index + 1 < trigram_count_ ? trigrams_[index + 1].offset : postings_bytes_;
  return begin <= end && end <= postings_bytes_ && list.count <= text_count_ &&
         (index == 0 || trigrams_[index - 1].code < list.code);
}

bool ScanFilter::decode(std::size_t index, std::string_view bytes, std::vector<std::uint32_t>& docs) const {
  const TrigramEntry& list = trigrams_[index];
  return static_cast<std::uint32_t>(check_hash(bytes, list.code)) == list.check &&
         decode_list(bytes, list.count, text_count_, docs);
}

bool ScanFilter::postings_of(std::uint32_t code, std::vector<std::uint32_t>& docs) const {
  docs.clear();
  const TrigramEntry* found = directory_entry(code);
  if (found == nullptr) return true;
  auto index = static_cast<std::size_t>(found - trigrams_);
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  if (!list_bounds(index, begin, end)) return false;
  // Read through the descriptor, as the scans' filter reads: a list is at
  // most a few tens of kilobytes, and a query wants only a few.
  std::string bytes(static_cast<std::size_t>(end - begin), '\0');
  return read_all_at(fd_, bytes.data(), bytes.size(), postings_at_ + begin) && decode(index, bytes, docs);
}

bool ScanFilter::each_list(
    std::uint32_t decode_most,
    const std::function<bool(std::uint32_t code, std::uint32_t count, const std::vector<std::uint32_t>* docs)>& take)
    const {
  std::optional<RecordMapping> mapped;
  if (decode_most > 0) {
    mapped.emplace(fd_, static_cast<std::size_t>(postings_at_ + postings_bytes_));
    if (mapped->data() == nullptr) return false;
  }
  std::vector<std::uint32_t> docs;
  for (std::size_t index = 0; index < trigram_count_; ++index) {
    const TrigramEntry& list = trigrams_[index];
    const std::vector<std::uint32_t>* decoded = nullptr;
    if (list.count <= decode_most) {
      std::uint64_t begin = 0;
      std::uint64_t end = 0;
      if (!list_bounds(index, begin, end)) return false;
      std::string_view bytes(mapped->data() + postings_at_ + begin, static_cast<std::size_t>(end - begin));
      if (!decode(index, bytes, docs)) return false;
      decoded = &docs;
    }
    if (!take(list.code, list.count, decoded)) break;
  }
  return !mapped || !mapped->damaged();
}

bool ScanFilter::verify(const std::stop_token& stop) const {
  // Mapped here, where the record's descriptor is open, and checked on the
  // walk's threads a run of lists at a time, so that a stop is seen soon.
  if (stop.stop_requested()) return false;
  RecordMapping mapped(fd_, static_cast<std::size_t>(postings_at_ + postings_bytes_));
  if (mapped.data() == nullptr) return false;
  const std::string_view bytes(mapped.data() + postings_at_, static_cast<std::size_t>(postings_bytes_));
  constexpr std::size_t kRun = 2048;
  const std::size_t runs = (trigram_count_ + kRun - 1) / kRun;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> whole{true};
  const auto parts = static_cast<unsigned>(std::clamp<std::size_t>(runs, 1, walk_threads(0)));
  run_parts(parts, [&](unsigned) {
    for (std::size_t run = next++; run < runs && whole.load(std::memory_order_relaxed); run = next++) {
      if (stop.stop_requested()) {
        whole = false;
        return;
      }
      for (std::size_t index = run * kRun; index < std::min(trigram_count_, (run + 1) * kRun); ++index) {
        std::uint64_t begin = 0;
        std::uint64_t end = 0;
        if (!list_bounds(index, begin, end) ||
            static_cast<std::uint32_t>(check_hash(bytes.substr(begin, end - begin), trigrams_[index].code)) !=
                trigrams_[index].check) {
          whole = false;
          return;
        }
      }
    }
  });
  return whole.load() && !mapped.damaged();
}


bool ScanFilter::read_postings(unsigned parts,
                               const std::function<void(unsigned, std::uint32_t, std::vector<std::uint32_t>&)>& take,
                               const std::stop_token& stop) const {
  // Mapped here, where the record's descriptor is open: the page cache's
  // pages, which the kernel may drop again, not a copy of every list.
  // Decoded on the walk's threads, each a run of the directory.
  RecordMapping mapped(fd_, static_cast<std::size_t>(postings_at_ + postings_bytes_));
  if (mapped.data() == nullptr) return false;
  const std::string_view bytes(mapped.data() + postings_at_, static_cast<std::size_t>(postings_bytes_));
  parts = static_cast<unsigned>(std::clamp<std::size_t>(trigram_count_ / 4096, 1, std::max(1u, parts)));
  std::atomic<bool> whole{true};
  run_parts(parts, [&](unsigned part) {
    const std::size_t first = trigram_count_ * part / parts;
    const std::size_t last = trigram_count_ * (part + 1) / parts;
    std::vector<std::uint32_t> docs;
    for (std::size_t index = first; index < last; ++index) {
      if ((index & 1023) == 0 && (stop.stop_requested() || !whole.load(std::memory_order_relaxed))) {
        whole = false;
        return;
      }
      std::uint64_t begin = 0;
      std::uint64_t end = 0;
      if (!list_bounds(index, begin, end) ||
          !decode(index, bytes.substr(begin, static_cast<std::size_t>(end - begin)), docs)) {
        whole = false;
        return;
      }
      take(part, trigrams_[index].code, docs);
    }
  });
  return whole.load() && !stop.stop_requested() && !mapped.damaged();
}

}  // namespace kelvo_search
