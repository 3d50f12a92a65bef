#include "kelvo_code_index/sqlite.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <malloc.h>

#include <atomic>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <system_error>
#include <utility>

#include "kelvo_base/files.hpp"
#include "kelvo_base/sha256.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_code_index/chunk.hpp"
#include "kelvo_code_index/sqlite_columns.hpp"
#include "kelvo_code_index/sqlite_embeddings.hpp"
#include "kelvo_code_index/sqlite_schema.hpp"
#include "kelvo_code_index/term_index.hpp"
#include "kelvo_search/find.hpp"
#include "kelvo_search/walker.hpp"

namespace kelvo_code_index {

namespace fs = std::filesystem;
using kelvo_api::code_index::CodeChunk;
using kelvo_api::code_index::CodeIndexSearchResponse;
using kelvo_api::code_index::CodeIndexSearchResult;
using kelvo_api::code_index::CodeIndexStatus;
using kelvo_api::code_index::ContentProof;
using kelvo_api::code_index::IndexGeneration;
using kelvo_api::code_index::ProofFilteredDrop;

namespace {

std::uint64_t non_negative(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

// Gives `take` the bytes of the chunk's range in its file as it is now, a
// piece at a time, and whether they hash to its content hash: false for a
// path that is absolute or climbs (indexed paths never do), a file that
// cannot be read or is shorter now. A link in the file's place is not
// followed; a FIFO put there opens without waiting for a writer and is not
// read, nor is a device.
template <class Take>
bool chunk_range_holds(const fs::path& root, const CodeChunk& chunk, Take&& take) {
  const fs::path relative(chunk.path);
  if (relative.is_absolute() || chunk.byte_range.start > chunk.byte_range.end) return false;
  for (const auto& part : relative) {
    if (part == "..") return false;
  }
  const int fd = ::open((root / relative).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  bool holds = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
               static_cast<std::uint64_t>(st.st_size) >= chunk.byte_range.end;
  kelvo_base::Sha256Stream hash;
  std::string buffer(65536, '\0');
  for (std::uint64_t at = chunk.byte_range.start; holds && at < chunk.byte_range.end;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), chunk.byte_range.end - at));
    const ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      holds = false;
      break;
    }
    const std::string_view piece(buffer.data(), static_cast<std::size_t>(got));
    hash.update(piece);
    take(piece);
    at += static_cast<std::uint64_t>(got);
  }
  ::close(fd);
  return holds && hash.hex() == chunk.content_hash;
}

// Whether the chunk's bytes in the current file still hash to its content
// hash.
bool content_still_holds(const fs::path& root, const CodeChunk& chunk) {
  return chunk_range_holds(root, chunk, [](std::string_view) {});
}

// Terms for the chunks whose rows hold none: a rebuild keeps them in the
// term files only. They are cut again from the files' current bytes; a
// chunk whose bytes changed gets none, and its proof would fail anyway.
void terms_from_files(const fs::path& root, std::vector<SearchChunk>& chunks) {
  for (auto& chunk : chunks) {
    if (!chunk.terms.empty()) continue;
    TermCollector terms;
    if (chunk_range_holds(root, chunk.chunk, [&](std::string_view piece) { terms.feed(piece); })) {
      chunk.terms = terms.take();
    }
  }
}

// A tracker's record: per leaf its path, size, inode, both times and both
// hashes, and the tree's root and root hash.
using TrackedLeaf = std::pair<std::string, WorkspaceMerkleTracker::Leaf>;

class RecordWriter {
 public:
  template <class T>
  void number(T value) {
    out_.append(reinterpret_cast<const char*>(&value), sizeof value);
  }
  void text(std::string_view value) {
    number(static_cast<std::uint32_t>(value.size()));
    out_ += value;
  }
  std::string& bytes() { return out_; }

 private:
  std::string out_;
};

class RecordReader {
 public:
  explicit RecordReader(std::string_view bytes) : bytes_(bytes) {}
  template <class T>
  bool number(T& value) {
    if (bytes_.size() - at_ < sizeof value) return false;
    std::memcpy(&value, bytes_.data() + at_, sizeof value);
    at_ += sizeof value;
    return true;
  }
  bool text(std::string& value) {
    std::uint32_t length = 0;
    if (!number(length) || bytes_.size() - at_ < length) return false;
    value.assign(bytes_.substr(at_, length));
    at_ += length;
    return true;
  }
  bool done() const { return at_ == bytes_.size(); }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

// The record's file: a header, a table of the leaves (fixed rows), a hash
// table of their paths (open addressing, a row number per slot) by which
// they are looked up in place, the texts the rows point into, then the tree's
// root folder and root hash when there are both.
constexpr std::string_view kRecordMagic = "KCIFILE2";

// The slot of a path in the record's table of leaves: 64-bit FNV-1a, fixed
// here so that every build reads the same table.
std::uint64_t path_slot_hash(std::string_view path) noexcept {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : path) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// A power of two above twice the leaves, so that a lookup probes few slots.
std::size_t slot_count(std::size_t leaves) noexcept {
  std::size_t slots = 16;
  while (slots < leaves * 2) slots *= 2;
  return slots;
}
constexpr std::uint32_t kEmptySlot = std::numeric_limits<std::uint32_t>::max();

struct LeafRow {
  std::uint32_t path_at, path_size, content_at, content_size, path_hash_at, path_hash_size;
  std::uint64_t size, inode;
  std::int64_t mtime_ns, ctime_ns;
  std::uint32_t settled, unused;
};
static_assert(sizeof(LeafRow) == 64);

// A leaf's row; `place` puts each of its texts (path, content hash, path
// hash) in the record's text and gives its offset and size.
template <typename Place>
LeafRow leaf_row(std::string_view path, const WorkspaceMerkleTracker::Leaf& leaf, const Place& place) {
  LeafRow row{};
  place(path, row.path_at, row.path_size);
  place(leaf.content_hash, row.content_at, row.content_size);
  place(leaf.path_hash, row.path_hash_at, row.path_hash_size);
  row.size = leaf.size;
  row.inode = leaf.inode;
  row.mtime_ns = leaf.mtime_ns;
  row.ctime_ns = leaf.ctime_ns;
  row.settled = leaf.settled ? 1 : 0;
  return row;
}

// The record's head (its parts' sizes) and its tree part (the root's path
// and hash, where there is one).
struct RecordEnds {
  std::string head, tree;
};
RecordEnds record_head(std::uint64_t rows, std::uint64_t text_size, std::string_view root, std::string_view root_hash) {
  RecordWriter tree;
  if (!root_hash.empty()) {
    tree.text(root);
    tree.text(root_hash);
  }
  RecordWriter head;
  head.bytes() += kRecordMagic;
  head.number(rows);
  head.number(text_size);
  head.number(static_cast<std::uint64_t>(tree.bytes().size()));
  return {std::move(head.bytes()), std::move(tree.bytes())};
}

// Row `index` at the first free slot from its path's hash.
void take_slot(std::vector<std::uint32_t>& slots, std::string_view path, std::size_t index) {
  std::size_t slot = path_slot_hash(path) & (slots.size() - 1);
  while (slots[slot] != kEmptySlot) slot = (slot + 1) & (slots.size() - 1);
  slots[slot] = static_cast<std::uint32_t>(index);
}

// Writes the tracker's record file (write_replacing) a piece at a time:
// only the leaves' fixed rows and the table of slots are held, not the
// record nor the file's bytes. A record too large for the rows' offsets
// gives an empty file, which no process takes.
void write_record(const fs::path& file, WorkspaceMerkleTracker& tracker) {
  tracker.write_record([&](const std::function<void(const WorkspaceMerkleTracker::LeafVisitor&)>& each,
                           std::size_t leaves, std::string_view root, std::string_view root_hash) {
    std::vector<LeafRow> rows;
    rows.reserve(leaves);
    std::vector<std::uint32_t> slots(slot_count(leaves), kEmptySlot);
    std::uint64_t text_size = 0;
    const auto place = [&](std::string_view value, std::uint32_t& at, std::uint32_t& size) {
      at = static_cast<std::uint32_t>(text_size);
      size = static_cast<std::uint32_t>(value.size());
      text_size += value.size();
    };
    each([&](std::string_view path, const WorkspaceMerkleTracker::Leaf& leaf) {
      const LeafRow row = leaf_row(path, leaf, place);
      if (rows.size() < kEmptySlot) take_slot(slots, path, rows.size());
      rows.push_back(row);
    });
    if (text_size >= std::numeric_limits<std::uint32_t>::max() || rows.size() >= kEmptySlot) {
      write_replacing(file, std::string_view());
      return;
    }
    const RecordEnds ends = record_head(rows.size(), text_size, root, root_hash);
    write_replacing_pieces(file, [&](const std::function<void(std::string_view)>& put) {
      put(ends.head);
      put(std::string_view(reinterpret_cast<const char*>(rows.data()), rows.size() * sizeof(LeafRow)));
      put(std::string_view(reinterpret_cast<const char*>(slots.data()), slots.size() * sizeof(std::uint32_t)));
      each([&](std::string_view path, const WorkspaceMerkleTracker::Leaf& leaf) {
        put(path);
        put(leaf.content_hash);
        put(leaf.path_hash);
      });
      put(ends.tree);
    });
  });
}

// The record file mapped and read in place.
class MappedRecord final : public WorkspaceMerkleTracker::RecordView {
 public:
  // Nothing when the file is missing or its parts do not fit together.
  static std::shared_ptr<const MappedRecord> open(const fs::path& file) {
    auto mapped = MappedFile::open(file);
    if (!mapped) return nullptr;
    std::shared_ptr<MappedRecord> out(new MappedRecord(std::move(mapped)));
    if (!out->bind()) return nullptr;
    return out;
  }

  std::size_t leaf_count() const noexcept override { return leaves_; }
  std::string_view tree_root() const noexcept override { return tree_root_; }
  std::string_view tree_root_hash() const noexcept override { return tree_root_hash_; }

  Match match(std::string_view relative, std::uint64_t size, std::uint64_t inode, std::int64_t mtime_ns,
              std::int64_t ctime_ns, std::string_view* content_hash) const noexcept override {
    const std::size_t mask = slots_ - 1;
    for (std::size_t slot = path_slot_hash(relative) & mask, probes = 0; probes < slots_;
         slot = (slot + 1) & mask, ++probes) {
      std::uint32_t at = 0;
      std::memcpy(&at, slot_table_ + slot * sizeof at, sizeof at);
      if (at == kEmptySlot || at >= leaves_) return Match::differs;
      const LeafRow found = row(at);
      // Another program may have written over the file since bind checked it.
      if (!within_text(found)) return Match::differs;
      if (path_of(found) != relative) continue;
      if (found.settled == 0) {
        *content_hash = text_.substr(found.content_at, found.content_size);
        return Match::unsettled;
      }
      return found.size == size && found.inode == inode && found.mtime_ns == mtime_ns && found.ctime_ns == ctime_ns
                 ? Match::same
                 : Match::differs;
    }
    return Match::differs;
  }

  // The rows whose paths are UTF-8 (the files a manifest names), in path
  // order.
  std::vector<std::uint32_t> named_rows_in_path_order() const {
    std::vector<std::uint32_t> rows;
    rows.reserve(leaves_);
    for (std::size_t i = 0; i < leaves_; ++i) {
      const LeafRow found = row(i);
      if (within_text(found) && kelvo_base::is_valid_utf8(path_of(found))) rows.push_back(static_cast<std::uint32_t>(i));
    }
    const auto path_less = [&](std::uint32_t a, std::uint32_t b) {
      return kelvo_search::walk_order_less(path_of(row(a)), path_of(row(b)));
    };
    // A record written from a tree is in path order already.
    if (!std::is_sorted(rows.begin(), rows.end(), path_less)) std::sort(rows.begin(), rows.end(), path_less);
    drop_pages();
    return rows;
  }

  // The manifest entry of row `i`. Throws kelvo_base::Error when the file was
  // written over since it was mapped.
  FileManifestEntry entry(std::uint32_t i) const {
    const LeafRow found = i < leaves_ ? row(i) : LeafRow{};
    if (i >= leaves_ || !within_text(found) || mapped_->damaged()) {
      throw kelvo_base::Error("code index record of the files changed while it was read");
    }
    return FileManifestEntry{fs::path(std::string(path_of(found))),
                             std::string(text_.substr(found.path_hash_at, found.path_hash_size)),
                             std::string(text_.substr(found.content_at, found.content_size)), found.size};
  }

  void drop_pages() const noexcept { mapped_->drop_pages(); }

  bool each_leaf(const std::function<void(std::string_view relative, const WorkspaceMerkleTracker::Leaf& leaf)>& visit)
      const override {
    WorkspaceMerkleTracker::Leaf leaf;
    for (std::size_t i = 0; i < leaves_; ++i) {
      const LeafRow found = row(i);
      if (!within_text(found)) return false;
      leaf.size = found.size;
      leaf.inode = found.inode;
      leaf.mtime_ns = found.mtime_ns;
      leaf.ctime_ns = found.ctime_ns;
      leaf.content_hash.assign(text_.substr(found.content_at, found.content_size));
      leaf.path_hash.assign(text_.substr(found.path_hash_at, found.path_hash_size));
      leaf.settled = found.settled != 0;
      visit(path_of(found), leaf);
    }
    // Rows read from a file written over since it was mapped are not the
    // record's.
    const bool sound = !mapped_->damaged();
    drop_pages();
    return sound;
  }

  std::optional<WorkspaceMerkleTracker::Record> decode() const override {
    WorkspaceMerkleTracker::Record record;
    record.leaves.reserve(leaves_);
    for (std::size_t i = 0; i < leaves_; ++i) {
      const LeafRow found = row(i);
      if (!within_text(found)) return std::nullopt;
      TrackedLeaf leaf;
      leaf.first = std::string(path_of(found));
      auto& stamp = leaf.second;
      stamp.size = found.size;
      stamp.inode = found.inode;
      stamp.mtime_ns = found.mtime_ns;
      stamp.ctime_ns = found.ctime_ns;
      stamp.content_hash = std::string(text_.substr(found.content_at, found.content_size));
      stamp.path_hash = std::string(text_.substr(found.path_hash_at, found.path_hash_size));
      stamp.settled = found.settled != 0;
      record.leaves.push_back(std::move(leaf));
    }
    // Rows read from a file written over since it was mapped are not the
    // record's: the tracker then reads every file.
    if (mapped_->damaged()) return std::nullopt;
    record.root = tree_root_;
    record.root_hash = tree_root_hash_;
    return record;
  }

 private:
  explicit MappedRecord(std::unique_ptr<const MappedFile> mapped) : mapped_(std::move(mapped)) {}

  bool bind() {
    const std::string_view bytes = mapped_->bytes();
    std::uint64_t counts[3];
    if (bytes.size() < kRecordMagic.size() + sizeof counts || !bytes.starts_with(kRecordMagic)) return false;
    std::memcpy(counts, bytes.data() + kRecordMagic.size(), sizeof counts);
    const auto [leaves, text, tree] = counts;
    const std::size_t rows_at = kRecordMagic.size() + sizeof counts;
    if (leaves > bytes.size() / sizeof(LeafRow) || text > bytes.size() || tree > bytes.size()) return false;
    leaves_ = static_cast<std::size_t>(leaves);
    slots_ = slot_count(leaves_);
    const std::size_t text_at = rows_at + leaves_ * sizeof(LeafRow) + slots_ * sizeof(std::uint32_t);
    if (text_at + text + tree != bytes.size()) return false;
    rows_ = bytes.data() + rows_at;
    slot_table_ = bytes.data() + rows_at + leaves_ * sizeof(LeafRow);
    text_ = bytes.substr(text_at, static_cast<std::size_t>(text));
    tree_ = bytes.substr(text_at + text_.size());
    // Every row must point into the texts, so that no lookup leaves them.
    for (std::size_t i = 0; i < leaves_; ++i) {
      if (!within_text(row(i))) return false;
    }
    if (!tree_.empty()) {
      RecordReader in(tree_);
      std::string root;
      std::string root_hash;
      if (!in.text(root) || !in.text(root_hash) || root_hash.empty() || !in.done()) return false;
      tree_root_ = std::move(root);
      tree_root_hash_ = std::move(root_hash);
    }
    return true;
  }

  LeafRow row(std::size_t i) const noexcept {
    LeafRow out;
    std::memcpy(&out, rows_ + i * sizeof(LeafRow), sizeof out);
    return out;
  }
  bool within_text(const LeafRow& found) const noexcept {
    for (const auto& [at, length] : {std::pair{found.path_at, found.path_size},
                                    std::pair{found.content_at, found.content_size},
                                    std::pair{found.path_hash_at, found.path_hash_size}}) {
      if (at > text_.size() || length > text_.size() - at) return false;
    }
    return true;
  }
  std::string_view path_of(const LeafRow& found) const noexcept {
    return text_.substr(found.path_at, found.path_size);
  }

  std::unique_ptr<const MappedFile> mapped_;
  std::size_t leaves_ = 0;
  std::size_t slots_ = 0;
  const char* rows_ = nullptr;
  const char* slot_table_ = nullptr;
  std::string_view text_;
  std::string_view tree_;
  std::string tree_root_;
  std::string tree_root_hash_;
};

// Writes the record file as a first walk hands it the leaves in path order
// (WorkspaceMerkleTracker::walk_into): the bytes write_record writes for the
// same leaves, with only the table of slots and two write buffers held. As
// there, a record too large for the rows' offsets gives an empty file.
class RecordFileSink final : public WorkspaceMerkleTracker::RecordSink {
 public:
  explicit RecordFileSink(fs::path file) : file_(std::move(file)) {}
  ~RecordFileSink() override {
    if (fd_ >= 0) ::close(fd_);
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
  }
  RecordFileSink(const RecordFileSink&) = delete;
  RecordFileSink& operator=(const RecordFileSink&) = delete;

  void begin(std::size_t leaves, std::uint64_t text_bytes) override {
    leaves_ = leaves;
    text_bytes_ = text_bytes;
    if (text_bytes >= std::numeric_limits<std::uint32_t>::max() || leaves >= kEmptySlot) {
      too_large_ = true;
      return;
    }
    slots_.assign(slot_count(leaves), kEmptySlot);
    rows_at_ = kRecordMagic.size() + 3 * sizeof(std::uint64_t);
    text_at_ = rows_at_ + leaves * sizeof(LeafRow) + slots_.size() * sizeof(std::uint32_t);
    static std::atomic<std::uint64_t> counter{0};
    temporary_ = fs::path(file_.native() + ".tmp-" + std::to_string(::getpid()) + "-s" + std::to_string(counter++));
    // Private like the store: it names the workspace's files.
    fd_ = kelvo_base::open_private_file(temporary_, O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (fd_ < 0) failed_ = true;
  }

  void leaf(std::string_view relative, const WorkspaceMerkleTracker::Leaf& leaf) override {
    if (failed_ || too_large_) return;
    const auto place = [&](std::string_view value, std::uint32_t& at, std::uint32_t& size) {
      at = static_cast<std::uint32_t>(text_written_ + text_.size());
      size = static_cast<std::uint32_t>(value.size());
      text_ += value;
    };
    if (text_written_ + text_.size() + relative.size() + leaf.content_hash.size() + leaf.path_hash.size() >
            text_bytes_ ||
        rows_written_ + rows_.size() / sizeof(LeafRow) >= leaves_) {
      failed_ = true;  // more than begin said
      return;
    }
    const LeafRow row = leaf_row(relative, leaf, place);
    take_slot(slots_, relative, rows_written_ + rows_.size() / sizeof(LeafRow));
    rows_.append(reinterpret_cast<const char*>(&row), sizeof row);
    if (rows_.size() >= kBuffer) flush_rows();
    if (text_.size() >= kBuffer) flush_text();
  }

  std::shared_ptr<const WorkspaceMerkleTracker::RecordView> finish(std::string_view root,
                                                                    std::string_view root_hash) override {
    if (too_large_) {
      try {
        write_replacing(file_, std::string_view());
      } catch (const kelvo_base::Error&) {
        // no record at all reads the same to the next process
      }
      return nullptr;
    }
    flush_rows();
    flush_text();
    if (failed_ || rows_written_ != leaves_ || text_written_ != text_bytes_) return nullptr;
    const RecordEnds ends = record_head(leaves_, text_bytes_, root, root_hash);
    put(std::string_view(reinterpret_cast<const char*>(slots_.data()), slots_.size() * sizeof(std::uint32_t)),
        rows_at_ + leaves_ * sizeof(LeafRow));
    std::vector<std::uint32_t>().swap(slots_);
    put(ends.tree, text_at_ + text_bytes_);
    put(ends.head, 0);
    // On disk before it takes the old file's name, as write_replacing does.
    if (failed_ || ::fdatasync(fd_) != 0) return nullptr;
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 || ::rename(temporary_.c_str(), file_.c_str()) != 0) return nullptr;
    temporary_.clear();
    view_ = MappedRecord::open(file_);
    return view_;
  }

  // The record finish() gave.
  const std::shared_ptr<const MappedRecord>& view() const noexcept { return view_; }

 private:
  // Written 64 KB at a time, as the store's other files are: the page cache
  // keeps a file in pieces as large as the writes that made it.
  static constexpr std::size_t kBuffer = std::size_t{64} << 10;

  void put(std::string_view bytes, std::uint64_t at) {
    while (!failed_ && !bytes.empty()) {
      const ssize_t wrote = ::pwrite(fd_, bytes.data(), std::min(bytes.size(), kBuffer), static_cast<off_t>(at));
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) {
        failed_ = true;
        break;
      }
      bytes.remove_prefix(static_cast<std::size_t>(wrote));
      at += static_cast<std::uint64_t>(wrote);
    }
  }
  void flush_rows() {
    put(rows_, rows_at_ + rows_written_ * sizeof(LeafRow));
    rows_written_ += rows_.size() / sizeof(LeafRow);
    rows_.clear();
  }
  void flush_text() {
    put(text_, text_at_ + text_written_);
    text_written_ += text_.size();
    text_.clear();
  }

  fs::path file_;
  fs::path temporary_;
  int fd_ = -1;
  bool failed_ = false;
  bool too_large_ = false;
  std::size_t leaves_ = 0;
  std::uint64_t text_bytes_ = 0;
  std::uint64_t rows_at_ = 0;
  std::uint64_t text_at_ = 0;
  std::vector<std::uint32_t> slots_;
  std::string rows_;
  std::string text_;
  std::size_t rows_written_ = 0;
  std::uint64_t text_written_ = 0;
  std::shared_ptr<const MappedRecord> view_;
};

}  // namespace

std::string workspace_key(const fs::path& workspace) {
  return kelvo_base::hex_sha256(kelvo_base::from_utf8_lossy(workspace.native()));
}

fs::path default_store_path(const fs::path& base, const fs::path& workspace) {
  return base / workspace_key(workspace) / std::string(kStoreFileName);
}

fs::path store_base(const fs::path& config_home) {
  if (const char* home = std::getenv("KELVO_CODE_INDEX_HOME")) return fs::path(home);
  return config_home / "code-index";
}

namespace {

// How many files a rebuild from nothing cuts, stores and indexes at once.
constexpr std::size_t kRebuildBatchFiles = 2048;
std::atomic<std::size_t> g_rebuild_batch_files{kRebuildBatchFiles};

}  // namespace

void set_rebuild_batch_files_for_testing(std::size_t files) {
  g_rebuild_batch_files = files == 0 ? kRebuildBatchFiles : files;
}

std::string generation_id(std::string_view root_hash) { return "gen-" + std::string(root_hash.substr(0, 16)); }

std::string path_to_string(const fs::path& path) { return slash_form(path); }

namespace {

// path_to_string of a manifest path (relative, normal: its components joined
// by "/"), which is the path's own text when that is UTF-8.
std::string manifest_key(const fs::path& path) {
  const std::string& text = path.native();
  const bool normal = text.find("//") == std::string::npos && text.find("/./") == std::string::npos &&
                      text.rfind("./", 0) != 0 && text != "." && !text.ends_with("/.") && !text.ends_with('/') &&
                      (text.empty() || text.front() != '/');
  if (normal && kelvo_base::is_valid_utf8(text)) {
    return text;
  }
  return slash_form(path);
}

}  // namespace

std::uint64_t index_bytes(SQLite::Database& db) {
  std::int64_t pages = db.execAndGet("PRAGMA page_count").getInt64();
  std::int64_t size = db.execAndGet("PRAGMA page_size").getInt64();
  std::int64_t product = pages * size;
  return product < 0 ? 0 : static_cast<std::uint64_t>(product);
}

std::set<std::string> tokenize(std::string_view text) {
  std::set<std::string> out;
  std::string piece;
  auto flush = [&] {
    if (!piece.empty()) out.insert(piece);
    piece.clear();
  };
  for (char c : text) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (keep) {
      piece.push_back(kelvo_base::ascii_lower(c));
    } else {
      flush();
    }
  }
  flush();
  return out;
}

std::vector<FileManifestEntry> load_file_manifest(SQLite::Database& db) {
  SQLite::Statement query(db, "SELECT path, path_hash, content_hash, size FROM file_manifest ORDER BY path");
  std::vector<FileManifestEntry> out;
  while (query.executeStep()) {
    out.push_back(FileManifestEntry{fs::path(query.getColumn(0).getString()), query.getColumn(1).getString(),
                                    query.getColumn(2).getString(), non_negative(query.getColumn(3).getInt64())});
  }
  return out;
}

namespace {

// The chunk of a row whose first ten columns are the chunks table's, in the
// order load_chunks and load_search_chunks select them.
CodeChunk chunk_columns(SQLite::Statement& query) {
  CodeChunk chunk;
  chunk.chunk_hash = query.getColumn(0).getString();
  chunk.path = query.getColumn(1).getString();
  chunk.path_hash = query.getColumn(2).getString();
  chunk.content_hash = query.getColumn(3).getString();
  chunk.byte_range = {non_negative(query.getColumn(4).getInt64()), non_negative(query.getColumn(5).getInt64())};
  chunk.line_range = {static_cast<std::uint32_t>(query.getColumn(6).getInt64()),
                      static_cast<std::uint32_t>(query.getColumn(7).getInt64())};
  chunk.language = optional_text(query.getColumn(8));
  chunk.symbol_hint = optional_text(query.getColumn(9));
  return chunk;
}

}  // namespace

bool load_order_before(const SearchChunk& a, const SearchChunk& b) {
  const int order = a.chunk.path.compare(b.chunk.path);
  return order != 0 ? order < 0 : a.chunk.byte_range.start < b.chunk.byte_range.start;
}

std::vector<SearchChunk> load_search_chunks(SQLite::Database& db) {
  // As load_chunks, without the vectors and with the terms: a search ranks
  // by path, symbol and identifier terms.
  SQLite::Statement query(db,
                          "SELECT c.chunk_hash, c.path, c.path_hash, c.content_hash, c.start_byte, c.end_byte,\n"
                          "       c.start_line, c.end_line, c.language, c.symbol_hint, c.terms\n"
                          "FROM chunks c\n"
                          "JOIN embedding_cache e ON e.content_hash = c.content_hash");
  std::vector<SearchChunk> out;
  while (query.executeStep()) {
    SearchChunk row{chunk_columns(query), {}};
    if (!query.getColumn(10).isNull()) row.terms = query.getColumn(10).getString();
    out.push_back(std::move(row));
  }
  // The order of load_chunks (BINARY collation is byte order), sorted here
  // where it costs less than SQLite's temporary tree.
  std::sort(out.begin(), out.end(), load_order_before);
  return out;
}

std::vector<StoredChunk> load_chunks(SQLite::Database& db) {
  SQLite::Statement query(db,
                          "SELECT c.chunk_hash, c.path, c.path_hash, c.content_hash, c.start_byte, c.end_byte,\n"
                          "       c.start_line, c.end_line, c.language, c.symbol_hint,\n"
                          "       e.vector_json, e.provider, e.model, e.dimensions\n"
                          "FROM chunks c\n"
                          "JOIN embedding_cache e ON e.content_hash = c.content_hash\n"
                          "ORDER BY c.path, c.start_byte");
  std::vector<StoredChunk> out;
  while (query.executeStep()) {
    StoredChunk stored;
    stored.chunk = chunk_columns(query);
    stored.embedding.chunk_hash = stored.chunk.chunk_hash;
    stored.embedding.vector = parse_vector(query.getColumn(10).getString());
    stored.embedding.provider = query.getColumn(11).getString();
    stored.embedding.model = query.getColumn(12).getString();
    stored.embedding.dimensions = static_cast<std::size_t>(non_negative(query.getColumn(13).getInt64()));
    out.push_back(std::move(stored));
  }
  return out;
}

namespace {

// A generation as the caches of a handle and the term file know it: its id
// and creation time.
std::string generation_key(const IndexGeneration& generation) {
  return generation.id + "\n" + format_time(generation.created_at);
}


// The chunk of one hash, as load_search_chunks reads it; nothing when the
// store holds none (or no vector for it).
std::optional<CodeChunk> load_chunk(SQLite::Statement& query, std::string_view hash) {
  query.reset();
  query.bind(1, std::string(hash));
  if (!query.executeStep()) return std::nullopt;
  return chunk_columns(query);
}

// Whether SQLite failed on a damaged file: not a database, or malformed.
bool damaged(const std::runtime_error& error) {
  const auto* failure = dynamic_cast<const SQLite::Exception*>(&error);
  const int code = failure != nullptr ? failure->getErrorCode() & 0xff : SQLITE_OK;
  return code == SQLITE_NOTADB || code == SQLITE_CORRUPT;
}

// A damaged file fails every program started in the workspace until it is
// gone, and the index holds nothing the workspace cannot give again: the
// error says, in its one line, which file it is and how to start afresh.
kelvo_base::Error damaged_error(std::string_view doing, const fs::path& path, std::string_view what) {
  return kelvo_base::Error(std::string(doing) + " " + kelvo_base::from_utf8_lossy(path.native()) + ": " +
                           std::string(what) + " (the index can be rebuilt: remove the folder " +
                           kelvo_base::from_utf8_lossy(path.parent_path().native()) + ", then run index/rebuild)");
}

constexpr std::string_view kOpenStore = "open code index sqlite store";

kelvo_base::Error open_error(const fs::path& path, const std::runtime_error& error) {
  if (damaged(error)) return damaged_error(kOpenStore, path, error.what());
  kelvo_base::Error out(error.what());
  out.context(std::string(kOpenStore) + " " + kelvo_base::from_utf8_lossy(path.native()));
  return out;
}

// The database of `path`, its folders and file made when missing, its
// tables migrated. Throws SQLite's failure or kelvo_base::Error.
std::unique_ptr<SQLite::Database> open_database(const fs::path& path) {
  // The index holds excerpts of the workspace's source: private like the
  // thread store, whatever the umask.
  if (path.has_parent_path()) {
    std::error_code error;
    kelvo_base::create_private_directories(path.parent_path(), error);
    if (error) throw kelvo_base::Error(kelvo_base::os_error_message(error.value()));
  }
  // An empty file made 0600 is a new database to SQLite, which gives its
  // journal files the same mode.
  if (const int fd = kelvo_base::open_private_file(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW); fd >= 0) ::close(fd);
  auto db = std::make_unique<SQLite::Database>(path.native(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  // Every program started in the workspace opens and migrates this file at
  // start-up; one started beside another waits for its lock.
  db->setBusyTimeout(30'000);
  // The index can always be rebuilt from the workspace: a commit need not
  // wait for the disk (one sync at checkpoints instead of three per rebuild),
  // and a crash still leaves the last committed index whole.
  db->exec("PRAGMA journal_mode=WAL");
  db->exec("PRAGMA synchronous=NORMAL");
  migrate(*db);
  return db;
}

// The record of the last page check that passed: the marks of the store's
// files as they were then.
fs::path check_record_path(const fs::path& path) { return path.native() + "-checked"; }
constexpr std::string_view kCheckRecordMagic = "KCICHECK1";

// What tells the store's files as they stand: the database's and its
// journal's device, inode, size and times (a journal that is absent or
// empty holds no pages and is marked as such, whatever its inode), and the
// later of their change times.
struct StoreMark {
  std::string text;
  timespec changed{};
};

bool later(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

std::optional<StoreMark> store_mark(const fs::path& path) {
  StoreMark mark;
  const auto add = [&](const struct stat& st) {
    mark.text += " " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) +
                 ":" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
                 std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
    if (later(st.st_ctim, mark.changed)) mark.changed = st.st_ctim;
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  add(st);
  const fs::path wal = path.native() + "-wal";
  if (::stat(wal.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    if (st.st_size == 0) {
      mark.text += " -";
    } else {
      add(st);
    }
  } else if (errno == ENOENT) {
    mark.text += " -";
  } else {
    return std::nullopt;
  }
  return mark;
}

// Whether the record says a check passed over the files as they stand. A
// record written within the same tick of the file clock as the files' last
// change proves nothing (a write in that tick would leave the same times),
// so it must be strictly later.
bool check_record_holds(const fs::path& path, const StoreMark& mark) {
  const fs::path record = check_record_path(path);
  struct stat st {};
  if (::stat(record.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 4096) return false;
  if (!later(st.st_mtim, mark.changed)) return false;
  try {
    const auto text = kelvo_base::read_file_if_exists(record);
    return text && *text == std::string(kCheckRecordMagic) + mark.text + "\n";
  } catch (const kelvo_base::Error&) {
    return false;  // an unreadable record proves nothing: the pages are read
  }
}

// Records that a check passed over the files marked `before`, when they are
// still so. Best effort: without the record the next handle checks again.
void write_check_record(const fs::path& path, const StoreMark& before) {
  const auto after = store_mark(path);
  if (!after || after->text != before.text) return;
  try {
    kelvo_base::write_file_atomic(check_record_path(path), std::string(kCheckRecordMagic) + before.text + "\n", 0600,
                                  kelvo_base::FileSync::Unsynced);
  } catch (const kelvo_base::Error&) {
    // a folder that takes no new file: the next handle reads the pages again
  }
}

// The files of a damaged store, so that it can be made again: the database,
// its journal (whose pages would be laid over a new file), the term files of
// its generations and the record of its last check. The record of the
// workspace's files holds for any store and stays.
void remove_store_files(const fs::path& path) {
  for (const fs::path& file : {path, fs::path(path.native() + "-wal"), fs::path(path.native() + "-shm"),
                               term_index_path(path), term_delta_path(path), check_record_path(path)}) {
    ::unlink(file.c_str());
  }
}

}  // namespace

SqliteCodeIndexStore::SqliteCodeIndexStore(fs::path path, std::unique_ptr<SQLite::Database> db)
    : path_(std::move(path)), db_(std::move(db)) {}

SqliteCodeIndexStore::~SqliteCodeIndexStore() = default;

bool SqliteCodeIndexStore::is_sqlite_error(const std::runtime_error& error) noexcept {
  return dynamic_cast<const SQLite::Exception*>(&error) != nullptr;
}

kelvo_base::Error SqliteCodeIndexStore::store_error(const std::runtime_error& error) {
  if (damaged(error)) return note_damage(error.what());
  return kelvo_base::Error(error.what());
}

kelvo_base::Error SqliteCodeIndexStore::note_damage(std::string_view why) {
  kelvo_base::Error out = damaged_error("read code index sqlite store", path_, why);
  if (damage_.empty()) damage_ = out.what();
  return out;
}

std::shared_ptr<SqliteCodeIndexStore> SqliteCodeIndexStore::open(const fs::path& path, bool replace_damaged) {
  std::unique_ptr<SQLite::Database> db;
  try {
    db = open_database(path);
  } catch (const SQLite::Exception& error) {
    if (!replace_damaged || !damaged(error)) throw open_error(path, error);
    remove_store_files(path);
    try {
      db = open_database(path);
    } catch (const SQLite::Exception& again) {
      throw open_error(path, again);
    }
  }
  return std::shared_ptr<SqliteCodeIndexStore>(new SqliteCodeIndexStore(path, std::move(db)));
}

void SqliteCodeIndexStore::start_afresh() {
  std::lock_guard guard(mutex_);
  if (poisoned_) throw kelvo_base::Error(std::string(kLockPoisoned));
  terms_.reset();
  manifest_cache_.reset();
  recorded_tracker_.reset();  // written again for the store made afresh
  rest_tracker_.reset();
  db_.reset();
  remove_store_files(path_);
  try {
    db_ = open_database(path_);
  } catch (const SQLite::Exception& error) {
    throw open_error(path_, error);
  }
  damage_.clear();
  pages_checked_ = true;  // a new file, every page written by this handle
}

void SqliteCodeIndexStore::check_pages() {
  with_conn([&](SQLite::Database& db) {
    if (!damage_.empty()) throw kelvo_base::Error(damage_);
    if (pages_checked_) return;
    pages_checked_ = true;
    // Reading every page costs about a millisecond per megabyte: it is not
    // done again over files that stand as they did when a check passed.
    const std::optional<StoreMark> before = store_mark(path_);
    if (before && check_record_holds(path_, *before)) return;
    SQLite::Statement check(db, "PRAGMA quick_check(1)");
    std::string verdict = check.executeStep() ? check.getColumn(0).getString() : std::string("no verdict");
    if (verdict == "ok") {
      if (before) write_check_record(path_, *before);
      return;
    }
    std::replace(verdict.begin(), verdict.end(), '\n', ' ');  // the error is one line
    throw note_damage("database disk image is malformed: " + verdict);
  });
}

IndexGeneration SqliteCodeIndexStore::status(const fs::path& workspace) {
  auto stored = with_conn([&](SQLite::Database& db) {
    if (!damage_.empty()) throw kelvo_base::Error(damage_);
    return load_generation(db);
  });
  if (stored) return *stored;
  IndexGeneration placeholder;
  placeholder.id = "missing";
  placeholder.status = CodeIndexStatus::Missing;
  placeholder.workspace_root = kelvo_base::from_utf8_lossy(workspace.native());
  placeholder.config_hash = std::string(kelvo_api::code_index::kLocalCodeIndexConfig);
  placeholder.created_at = kelvo_base::DateTime::now_utc();
  placeholder.stale_reason = std::string(kNotBuiltReason);
  return placeholder;
}

bool SqliteCodeIndexStore::format_outdated() {
  return with_conn([](SQLite::Database& db) { return store_format(db) < kStoreFormat; });
}

std::vector<StoredChunk> SqliteCodeIndexStore::list_chunks() {
  return with_conn([](SQLite::Database& db) { return load_chunks(db); });
}

std::shared_ptr<const TermSet> SqliteCodeIndexStore::open_terms(const std::string& key,
                                                               const std::shared_ptr<const TermIndex>& held) const {
  if (auto delta = TermIndex::open(term_delta_path(path_), key)) {
    // The whole index this handle already has mapped and checked is not
    // mapped and checked again (that costs a pass over the whole file).
    if (held && held->key() == delta->base_key() && !held->damaged()) {
      return std::make_shared<const TermSet>(held, std::move(delta));
    }
    if (auto base = TermIndex::open(term_index_path(path_), delta->base_key())) {
      return std::make_shared<const TermSet>(std::move(base), std::move(delta));
    }
  }
  if (auto base = TermIndex::open(term_index_path(path_), key)) return std::make_shared<const TermSet>(std::move(base), nullptr);
  return nullptr;
}

std::shared_ptr<const TermSet> SqliteCodeIndexStore::term_set(SQLite::Database& db, const std::string& key,
                                                              bool files_failed) {
  if (!files_failed) {
    if (terms_ && terms_->key() == key) return terms_;
    if (auto mapped = open_terms(key)) return terms_ = std::move(mapped);
  }
  // No term file for this generation (a store written before there were
  // any, or one whose file was lost): made from the rows, once, with the
  // terms the rows do not hold cut again from the files.
  std::vector<SearchChunk> chunks = load_search_chunks(db);
  if (const auto generation = load_generation(db)) terms_from_files(fs::path(generation->workspace_root), chunks);
  auto built = TermIndex::build(key, chunks);
  try {
    built->write(term_index_path(path_));
    ::unlink(term_delta_path(path_).c_str());  // over another whole index
    if (auto mapped = open_terms(key)) return terms_ = std::move(mapped);
  } catch (const kelvo_base::Error&) {
    // A folder that takes no file: this handle searches from memory.
  }
  return terms_ = std::make_shared<const TermSet>(std::move(built), nullptr);
}

CodeIndexSearchResponse SqliteCodeIndexStore::search(const CodeIndexSearchRequest& request) {
  auto tokens = tokenize(request.query);
  // A search of a large index holds arrays of its chunks' hits for a while:
  // what the heap kept of them goes back to the system once it is answered,
  // not to the server's idle size.
  std::size_t searched_chunks = 0;
  auto response = run_search(request, tokens, searched_chunks);
  if (searched_chunks >= (std::size_t{1} << 20)) ::malloc_trim(0);
  return response;
}

CodeIndexSearchResponse SqliteCodeIndexStore::run_search(const CodeIndexSearchRequest& request,
                                                           const std::set<std::string>& tokens,
                                                           std::size_t& searched_chunks) {
  return with_conn([&](SQLite::Database& db) {
    if (!damage_.empty()) throw kelvo_base::Error(damage_);
    // One snapshot for every read: the rows of the generation searched are
    // those its term files name, even while another process stores the next.
    SQLite::Transaction snapshot(db);
    auto stored = load_generation(db);
    if (!stored) throw kelvo_base::Error(std::string(kSearchBeforeGeneration));
    CodeIndexSearchResponse response;
    response.generation = std::move(*stored);
    if (tokens.empty() || request.limit == 0) return response;
    const IndexGeneration& generation = response.generation;
    const std::string root_hash = generation.root_hash.value_or("");
    // A term file another program cut short under the search reads as
    // zeros, and one that fails its checks may read anything: that answer
    // is not given, the file is made again from the rows and searched once
    // more.
    bool files_failed = false;
    for (int attempt = 0;; ++attempt) {
      const std::shared_ptr<const TermSet> terms = term_set(db, generation_key(generation), files_failed);
      searched_chunks = terms->base->chunk_count() + (terms->delta ? terms->delta->chunk_count() : 0);

      struct Scored {
        float score;
        const TermIndex* index;
        std::size_t chunk;
      };
      std::vector<Scored> scored;
      const auto score = [&](const TermIndex& index, const std::vector<bool>* skip) {
        const std::vector<std::uint32_t> hits = index.count_hits(tokens);
        for (std::size_t i = 0; i < hits.size(); ++i) {
          if (hits[i] == 0 || (skip != nullptr && (*skip)[i])) continue;
          scored.push_back(Scored{static_cast<float>(hits[i]) / static_cast<float>(tokens.size()), &index, i});
        }
      };
      score(*terms->base, terms->delta ? &terms->base_gone : nullptr);
      if (terms->delta) score(*terms->delta, nullptr);
      // Best score first, then path order, then stored order: a total order,
      // so sorting only as far as the results reach gives the order of sorting
      // it all (a hit whose proof fails takes the next one). The chunks of one
      // path all lie in one of the indexes.
      const auto better = [&](const Scored& a, const Scored& b) {
        if (a.score != b.score) return a.score > b.score;
        if (a.index == b.index) return a.index->tie_rank(a.chunk) < a.index->tie_rank(b.chunk);
        return kelvo_search::walk_order_less(a.index->chunk_path(a.chunk), b.index->chunk_path(b.chunk));
      };
      std::size_t sorted = 0;
      const auto sort_through = [&](std::size_t count) {
        count = std::min(count, scored.size());
        if (count <= sorted) return;
        std::partial_sort(scored.begin() + static_cast<std::ptrdiff_t>(sorted),
                          scored.begin() + static_cast<std::ptrdiff_t>(count), scored.end(), better);
        sorted = count;
      };

      // Only the chunks that are answered are read from the rows.
      SQLite::Statement row(db,
                            "SELECT c.chunk_hash, c.path, c.path_hash, c.content_hash, c.start_byte, c.end_byte,\n"
                            "       c.start_line, c.end_line, c.language, c.symbol_hint\n"
                            "FROM chunks c\n"
                            "JOIN embedding_cache e ON e.content_hash = c.content_hash\n"
                            "WHERE c.chunk_hash = ?1");
      fs::path root(generation.workspace_root);
      for (std::size_t next = 0; next < scored.size(); ++next) {
        if (response.results.size() >= request.limit) break;
        if (next == sorted) sort_through(sorted + std::max<std::size_t>(request.limit, 16));
        const Scored& candidate = scored[next];
        const std::string_view hash = candidate.index->chunk_hash(candidate.chunk);
        std::optional<CodeChunk> found = load_chunk(row, hash);
        if (!found) {
          // The term files passed their checks, so rows without a chunk they
          // name were lost or garbled: no answer without them is right.
          if (terms->damaged()) continue;  // the term file changed instead: searched again below
          throw note_damage("its rows lack chunk " + std::string(hash) + ", which the index's term file names");
        }
        CodeChunk& chunk = *found;
        ContentProof proof{chunk.path_hash, chunk.content_hash, root_hash, generation.id};
        bool holds = proof.workspace_root_hash == root_hash && proof.path_hash == chunk.path_hash &&
                     proof.content_hash == chunk.content_hash && content_still_holds(root, chunk);
        if (!holds) {
          response.dropped_results.push_back(
              ProofFilteredDrop{request.query_id, chunk.path_hash, chunk.content_hash,
                                std::string(kelvo_api::code_index::kContentProofFailed)});
          continue;
        }
        response.results.push_back(CodeIndexSearchResult{request.query_id, std::move(chunk), candidate.score,
                                                         std::move(proof), true, std::nullopt});
      }
      if (!terms->damaged()) return response;
      // Term files not as they were written are made again from the rows.
      files_failed = terms->checks_fail();
      terms_.reset();
      if (attempt > 0) {
        throw kelvo_base::Error("the code index's term file was changed by another program during the search");
      }
      response.results.clear();
      response.dropped_results.clear();
    }
  });
}

void SqliteCodeIndexStore::seed_tracker(WorkspaceMerkleTracker& tracker) {
  if (!tracker.fresh()) return;
  // Without a record (or with one that does not read whole) the tracker
  // reads every file, as it would anyway.
  if (auto record = MappedRecord::open(file_record_path(path_))) tracker.seed(std::move(record));
}

RebuildStats SqliteCodeIndexStore::rebuild_workspace(const fs::path& root) {
  const auto found_damaged = [&] { return with_conn([&](SQLite::Database&) { return !damage_.empty(); }); };
  if (found_damaged()) {
    start_afresh();
  } else {
    try {
      return rebuild_once(root);
    } catch (const kelvo_base::Error&) {
      if (!found_damaged()) throw;
      start_afresh();
    }
  }
  return rebuild_once(root);
}

RebuildStats SqliteCodeIndexStore::rebuild_once(const fs::path& root) {
  // The tracker reads only the files whose size or times moved since its
  // last picture; the chunks of files whose content the stored manifest
  // already holds are kept as they are, so only changed files are cut and
  // embedded again. What is stored is what a rebuild from nothing stores.
  const std::shared_ptr<WorkspaceMerkleTracker> tracker = workspace_merkle_tracker(root);
  seed_tracker(*tracker);
  const auto named = [](const FileManifestEntry& entry) { return kelvo_base::is_valid_utf8(entry.path.native()); };
  // The picture stored: the tracker's tree with its named files, or, for a
  // tracker resting on the record of the generation this handle stored last
  // and told of no change since, that generation's root alone (`tree` null).
  struct Picture {
    fs::path root;
    std::string root_hash;
    std::shared_ptr<const MerkleBuild> tree;
    // The tree's named files when some are not (else the tree's own).
    std::vector<FileManifestEntry> named_copy;
    bool all_named = true;
    // The tree rested on, decoded again for this rebuild.
    std::shared_ptr<const MerkleBuild> woken;
    // The record a first walk wrote instead of a tree, or one written again
    // with the `changes` found since the stored generation.
    std::shared_ptr<const WorkspaceMerkleTracker::RecordView> streamed;
    const std::vector<WorkspaceMerkleTracker::Change>* changes = nullptr;
    std::string previous_root_hash;  // of the generation the changes are against
  };
  const auto store = [&](Picture& picture) {
    return with_conn([&](SQLite::Database& db) -> std::optional<RebuildStats> {
      return store_picture(db, tracker, picture.root, picture.root_hash, picture.tree, picture.named_copy,
                           picture.all_named, picture.woken, picture.streamed, picture.changes,
                           picture.previous_root_hash);
    });
  };
  std::optional<RebuildStats> stats;
  if (auto rest = tracker->unchanged_rest()) {
    Picture picture;
    picture.root = fs::path(rest->root);
    picture.root_hash = rest->root_hash;
    stats = store(picture);
  }
  // A tracker at rest on the record of the generation stored, told of
  // writes to a few files since: the record is written again with those
  // files read anew, and only they are compared and cut, the tree not woken.
  if (!stats) {
    const std::string stored_root = with_conn([&](SQLite::Database& db) {
      auto stored = load_generation(db);
      return stored && rest_tracker_ == tracker && stored->root_hash ? *stored->root_hash : std::string();
    });
    if (!stored_root.empty()) {
      RecordFileSink sink(file_record_path(path_));
      if (auto restreamed = tracker->restream(sink, stored_root)) {
        with_conn([&](SQLite::Database&) {
          recorded_tracker_ = tracker;
          recorded_leaves_ = restreamed->streamed.leaf_version;
        });
        Picture picture;
        picture.root = fs::path(restreamed->streamed.root);
        picture.root_hash = restreamed->streamed.root_hash;
        picture.streamed = sink.view();
        picture.changes = &restreamed->changed;
        picture.previous_root_hash = stored_root;
        stats = store(picture);
      }
    }
  }
  // A first picture for a store holding nothing: the walk writes the record
  // as it goes and the files are stored from there, so that neither the
  // leaves nor the tree is held whole.
  if (!stats && tracker->fresh() &&
      with_conn([&](SQLite::Database& db) { return !load_generation(db).has_value(); })) {
    RecordFileSink sink(file_record_path(path_));
    if (auto streamed = tracker->walk_into(sink, path_.parent_path())) {
      with_conn([&](SQLite::Database&) {
        recorded_tracker_ = tracker;
        recorded_leaves_ = streamed->leaf_version;
      });
      Picture picture;
      picture.root = fs::path(streamed->root);
      picture.root_hash = streamed->root_hash;
      picture.streamed = sink.view();
      stats = store(picture);
    }
  }
  if (!stats) {
    Picture picture;
    picture.woken = tracker->wake();
    picture.tree = tracker->update();
    const MerkleBuild& merkle = *picture.tree;
    picture.root = merkle.root;
    picture.root_hash = merkle.root_hash;
    // A file whose name is not UTF-8 cannot be named in an answer nor found
    // again by the text a row holds (two such names may even give one text,
    // which the manifest cannot hold twice): it gets no rows, and the root
    // hash still covers it.
    // A tree found all named before is not looked through again.
    const bool known_named = with_conn([&](SQLite::Database&) { return named_tree_ == picture.tree; });
    const bool all_named = known_named || std::all_of(merkle.files.begin(), merkle.files.end(), named);
    if (all_named && !known_named) with_conn([&](SQLite::Database&) { named_tree_ = picture.tree; });
    if (!all_named) std::copy_if(merkle.files.begin(), merkle.files.end(), std::back_inserter(picture.named_copy), named);
    picture.all_named = all_named;
    stats = store(picture);
  }
  if (!stats) throw kelvo_base::Error("code index rebuild stored nothing");
  return std::move(*stats);
}

bool SqliteCodeIndexStore::write_tracker_record(const std::shared_ptr<WorkspaceMerkleTracker>& tracker) {
  // What the tracker knows of the files, for the next process's first
  // picture of the workspace; it holds for any generation, so a failure
  // to write it costs the next process only the reading of every file.
  // The record written last holds, unchanged, while no leaf moved.
  const std::uint64_t leaves = tracker->leaf_version();
  if (recorded_tracker_ == tracker && recorded_leaves_ == leaves) return false;
  try {
    recorded_tracker_.reset();
    write_record(file_record_path(path_), *tracker);
    recorded_tracker_ = tracker;
    recorded_leaves_ = leaves;
    return true;
  } catch (const kelvo_base::Error&) {
    // costs the next process only a full read, as said above
    return false;
  }
}

std::optional<RebuildStats> SqliteCodeIndexStore::store_picture(
    SQLite::Database& db, const std::shared_ptr<WorkspaceMerkleTracker>& tracker, const fs::path& root,
    const std::string& root_hash, std::shared_ptr<const MerkleBuild>& tracked,
    std::vector<FileManifestEntry>& named_copy, bool all_named, std::shared_ptr<const MerkleBuild>& woken,
    const std::shared_ptr<const WorkspaceMerkleTracker::RecordView>& streamed_view,
    const std::vector<WorkspaceMerkleTracker::Change>* changes, const std::string& previous_root_hash) {
  const auto named = [](const FileManifestEntry& entry) { return kelvo_base::is_valid_utf8(entry.path.native()); };
  static const std::vector<FileManifestEntry> kNone;
  const std::vector<FileManifestEntry>& files = !tracked ? kNone : all_named ? tracked->files : named_copy;
  {
    auto stored = load_generation(db);
    // The stored manifest against the current files, by path text: what
    // diff_file_manifests gives, without a tree of paths on either side. The
    // handle keeps the manifest of the generation it last read or stored;
    // one stored by another handle is read again.
    const std::string stored_key = stored ? generation_key(*stored) : std::string();
    const std::string workspace_root = kelvo_base::from_utf8_lossy(root.native());
    // A store of an older format holds chunks without their terms: all of
    // them are cut again.
    const bool incremental = stored && stored->status == CodeIndexStatus::Ready && store_format(db) >= kStoreFormat &&
                             stored->config_hash == kelvo_api::code_index::kLocalCodeIndexConfig &&
                             stored->workspace_root == workspace_root;
    // While the generation stored as the tracker came to rest is the stored
    // one, its manifest is the tree rested on: unchanged, it is stored again
    // as it is; woken, it is what the current files are compared with.
    const bool rest_holds = rest_tracker_ == tracker && stored && stored_key == rest_key_;
    // Made by this store's sink (rebuild_once).
    const std::shared_ptr<const MappedRecord> streamed = std::static_pointer_cast<const MappedRecord>(streamed_view);
    // Another handle stored a generation since the walk began (or another
    // than the one the changes are against): the tracker is woken and
    // compared with it instead.
    if (streamed && !changes && stored) return std::nullopt;
    if (changes && !(incremental && stored->root_hash == previous_root_hash)) return std::nullopt;
    const bool at_rest = !tracked && !streamed;
    if (at_rest && !(rest_holds && incremental && stored->root_hash == root_hash)) return std::nullopt;
    // (A store of its own for the same workspace may have let the tracker
    // rest on its record since: the root hashes tell.)
    if (woken && rest_holds && woken->root_hash == stored->root_hash) {
      auto kept = std::make_unique<ManifestCache>();
      kept->key = stored_key;
      kept->tree = woken;
      manifest_cache_ = std::move(kept);
    }
    std::unique_ptr<ManifestCache> manifest;
    if (!at_rest && !streamed) {
      if (!manifest_cache_ || !stored || manifest_cache_->key != stored_key) {
        auto fresh = std::make_unique<ManifestCache>();
        fresh->key = stored_key;
        SQLite::Statement rows(db, "SELECT path, content_hash FROM file_manifest");
        while (rows.executeStep()) fresh->hashes.emplace(rows.getColumn(0).getString(), rows.getColumn(1).getString());
        manifest_cache_ = std::move(fresh);
      }
      // Dropped until the new generation is committed: a failure below leaves
      // the stored manifest as it was, and the next rebuild reads it again.
      manifest = std::move(manifest_cache_);
    }
    // Only an incremental rebuild needs the changed and removed paths
    // themselves; a rebuild from nothing stores every file and counts them.
    FileManifestDiff diff;
    std::uint64_t changed = 0;
    std::uint64_t removed = 0;
    std::uint64_t unchanged = 0;
    std::vector<FileManifestEntry> changed_entries;
    // The record's named files, in path order: every one is new.
    std::vector<std::uint32_t> source_rows;
    if (streamed) {
      source_rows = streamed->named_rows_in_path_order();
      if (!changes) {
        changed = source_rows.size();
      } else {
        // The stored manifest is the record the changes were found against.
        for (const auto& change : *changes) {
          if (change.before == change.after || !kelvo_base::is_valid_utf8(change.relative)) continue;
          changed_entries.push_back(
              FileManifestEntry{fs::path(change.relative), change.path_hash, change.after, change.size});
        }
        changed = changed_entries.size();
        unchanged = source_rows.size() - changed;
      }
    } else if (at_rest) {
      unchanged = stored->stats.file_count;
    } else if (manifest->tree == tracked) {
      // The very tree the kept manifest was last brought up to date with
      // (the tracker hands back the same tree while no file changed): it
      // holds exactly these files, so nothing is compared.
      unchanged = files.size();
    } else if (manifest->tree) {
      // The kept manifest is the named files of the tree it was last
      // brought up to date with: both lists are in path order, and one walk
      // through them gives what the lookups by path give.
      const std::vector<FileManifestEntry>& before = manifest->tree->files;
      std::size_t at = 0;
      const auto skip_unnamed = [&] {
        while (at < before.size() && !named(before[at])) ++at;
      };
      const auto gone = [&] {
        ++removed;
        if (incremental) diff.removed.push_back(before[at].path);
        ++at;
        skip_unnamed();
      };
      skip_unnamed();
      for (const auto& entry : files) {
        while (at < before.size() && manifest_path_less(before[at].path, entry.path)) gone();
        const bool kept = at < before.size() && !manifest_path_less(entry.path, before[at].path);
        if (kept && before[at].content_hash == entry.content_hash) {
          ++unchanged;
        } else {
          ++changed;
          if (incremental) changed_entries.push_back(entry);
        }
        if (kept) {
          ++at;
          skip_unnamed();
        }
      }
      while (at < before.size()) gone();
    } else if (manifest->hashes.empty()) {
      changed = files.size();
      if (incremental) changed_entries = files;
    } else {
      std::vector<std::string> current_keys;
      current_keys.reserve(files.size());
      std::size_t matched = 0;
      for (const auto& entry : files) {
        current_keys.push_back(manifest_key(entry.path));
        auto found = manifest->hashes.find(current_keys.back());
        if (found == manifest->hashes.end() || found->second != entry.content_hash) {
          ++changed;
          // In the files' order.
          if (incremental) changed_entries.push_back(entry);
        } else {
          ++unchanged;
        }
        if (found != manifest->hashes.end()) ++matched;
      }
      if (matched != manifest->hashes.size()) {
        std::unordered_set<std::string_view> current(current_keys.begin(), current_keys.end());
        for (const auto& [path, hash] : manifest->hashes) {
          if (current.contains(path)) continue;
          ++removed;
          if (incremental) diff.removed.push_back(fs::path(path));
        }
        std::sort(diff.removed.begin(), diff.removed.end(), manifest_path_less);
      }
    }
    for (const auto& entry : changed_entries) diff.changed.push_back(entry.path);
    // Compared: the manifest's hashes and the tree rested on are not held
    // while the files are cut (the kept manifest takes the new tree once
    // committed).
    if (manifest) {
      manifest->hashes = {};
      manifest->tree.reset();
    }
    woken.reset();
    // A rebuild from nothing of a large tree cuts, stores and indexes its
    // files a batch at a time, so that it never holds every chunk at once;
    // the others hold only the changed files' chunks.
    const std::size_t batch_files = std::max<std::size_t>(1, g_rebuild_batch_files.load());
    // A streamed record of a few files is stored as a tree's list is.
    std::vector<FileManifestEntry> streamed_files;
    if (streamed && !incremental && source_rows.size() <= batch_files) {
      streamed_files.reserve(source_rows.size());
      for (std::uint32_t row : source_rows) streamed_files.push_back(streamed->entry(row));
    }
    const std::vector<FileManifestEntry>& to_store =
        incremental ? changed_entries : streamed && !streamed_files.empty() ? streamed_files : files;
    const std::size_t store_count = streamed && !incremental ? source_rows.size() : to_store.size();
    std::vector<std::string> terms;
    const bool batched = !incremental && store_count > batch_files;
    std::vector<CodeChunk> chunks;
    if (!batched) chunks = chunk_workspace(root, to_store, &terms);

    IndexGeneration generation;
    generation.id = generation_id(root_hash);
    generation.status = CodeIndexStatus::Ready;
    generation.workspace_root = workspace_root;
    generation.root_hash = root_hash;
    generation.config_hash = std::string(kelvo_api::code_index::kLocalCodeIndexConfig);
    generation.stats.file_count = at_rest ? stored->stats.file_count : streamed ? source_rows.size() : files.size();

    // A rebuild from nothing of a large tree takes its files from the
    // record of them, read where it lies, once the tracker rests on it: the
    // tree and its file list are not held while the files are cut.
    std::shared_ptr<const MappedRecord> source;
    if (streamed) {
      // The tracker rests on it already.
      if (batched) source = streamed;
      rest_tracker_ = tracker;
      rest_key_.clear();  // until committed
      manifest_cache_.reset();
      named_tree_.reset();
    } else if (batched) {
      write_tracker_record(tracker);
      auto view = recorded_tracker_ == tracker && recorded_leaves_ == tracker->leaf_version()
                      ? MappedRecord::open(file_record_path(path_))
                      : nullptr;
      if (view && view->tree_root_hash() == root_hash && view->tree_root() == root.native()) {
        source_rows = view->named_rows_in_path_order();
        if (source_rows.size() == store_count && tracker->rest_on(view, recorded_leaves_)) {
          source = std::move(view);
          rest_tracker_ = tracker;
          rest_key_.clear();  // until committed
          manifest_cache_.reset();
          named_tree_.reset();
          tracked.reset();
          named_copy = {};
          ::malloc_trim(0);
        } else {
          source_rows = {};
        }
      }
    }
    // The files to store, `count` from the `first`, in path order.
    const auto entries_at = [&](std::size_t first, std::size_t count) {
      std::vector<FileManifestEntry> out;
      if (!source) {
        out.assign(to_store.begin() + static_cast<std::ptrdiff_t>(first),
                   to_store.begin() + static_cast<std::ptrdiff_t>(first + count));
        return out;
      }
      out.reserve(count);
      for (std::size_t at = first; at < first + count; ++at) out.push_back(source->entry(source_rows[at]));
      // Its pages are read again by the next batch's lookups only.
      source->drop_pages();
      return out;
    };

    // A larger page cache for the many inserts of one rebuild; the file and
    // its settings stay as they are, and the connection goes back to
    // SQLite's default (this store sets no cache size anywhere else), its
    // pages given back once the rows are in, before the term index is made.
    struct CacheSize {
      SQLite::Database& db;
      bool large = true;
      void release() noexcept {
        if (!large) return;
        large = false;
        try {
          db.exec("PRAGMA cache_size = -2000");
          db.exec("PRAGMA shrink_memory");
        } catch (const std::exception&) {
          // the pragmas only give memory back
        }
      }
      ~CacheSize() { release(); }
    } cache_size{db};
    db.exec("PRAGMA cache_size = -65536");

    // Abandoned unless committed: a failure anywhere below rolls back.
    SQLite::Transaction transaction(db);
    std::uint64_t kept_chunks = 0;
    if (incremental) {
      // The rows of changed and removed files go in one pass over each table.
      db.exec("CREATE TEMP TABLE IF NOT EXISTS rebuild_gone(manifest_path TEXT, chunk_path TEXT)");
      db.exec("DELETE FROM temp.rebuild_gone");
      {
        SQLite::Statement gone(db, "INSERT INTO temp.rebuild_gone(manifest_path, chunk_path) VALUES (?1, ?2)");
        for (const auto* list : {&diff.changed, &diff.removed}) {
          for (const auto& path : *list) {
            gone.reset();
            gone.bind(1, path_to_string(path));
            gone.bind(2, slash_form(path));
            gone.exec();
          }
        }
      }
      const int deleted = db.exec("DELETE FROM chunks WHERE path IN (SELECT chunk_path FROM temp.rebuild_gone)");
      db.exec("DELETE FROM file_manifest WHERE path IN (SELECT manifest_path FROM temp.rebuild_gone)");
      db.exec("DELETE FROM temp.rebuild_gone");
      // Every generation counts the rows it stored, so the kept ones are the
      // last count less the rows just deleted; counting them all again costs
      // a pass over the table.
      if (deleted >= 0 && stored->stats.chunk_count >= static_cast<std::uint64_t>(deleted)) {
        kept_chunks = stored->stats.chunk_count - static_cast<std::uint64_t>(deleted);
      } else {
        SQLite::Statement count(db, "SELECT COUNT(*) FROM chunks");
        if (count.executeStep()) {
          kept_chunks = static_cast<std::uint64_t>(std::max<std::int64_t>(0, count.getColumn(0).getInt64()));
        }
      }
    } else {
      db.exec("DELETE FROM chunks");
      db.exec("DELETE FROM file_manifest");
    }
    // Kept chunks have their vectors cached, as a rebuild from nothing finds them.
    generation.stats.cached_embedding_count = kept_chunks;
    generation.stats.chunk_count = kept_chunks + chunks.size();
    // The batches' term indexes, each in a file of its own, mapped, and
    // merged into the term file as it is written. The files go however the
    // rebuild ends (not sooner: a file unlinked under its mapping reads as
    // changed since it was opened).
    std::vector<std::shared_ptr<const TermIndex>> pieces;
    struct PieceFiles {
      std::vector<fs::path> files;
      ~PieceFiles() {
        for (const auto& file : files) ::unlink(file.c_str());
      }
    } piece_files;
    {
      SQLite::Statement insert(db,
                               "INSERT INTO file_manifest(path, path_hash, content_hash, size)\n"
                               "             VALUES (?1, ?2, ?3, ?4)");
      const auto insert_entry = [&](const FileManifestEntry& entry) {
        insert.reset();
        insert.bind(1, path_to_string(entry.path));
        insert.bind(2, entry.path_hash);
        insert.bind(3, entry.content_hash);
        insert.bind(4, static_cast<std::int64_t>(entry.size));
        insert.exec();
      };
      if (!source) {
        for (const auto& entry : to_store) insert_entry(entry);
      } else {
        for (std::size_t first = 0; first < store_count; first += batch_files) {
          for (const auto& entry : entries_at(first, std::min(batch_files, store_count - first))) insert_entry(entry);
        }
      }
    }
    {
      SQLite::Statement insert(db,
                               "INSERT INTO chunks(\n"
                               "                chunk_hash, path, path_hash, content_hash, start_byte, end_byte,\n"
                               "                start_line, end_line, language, symbol_hint, embedding_provider,\n"
                               "                embedding_model, embedding_dimensions\n"
                               "            ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
      EmbeddingCache cache(db);
      const auto insert_chunk = [&](const CodeChunk& chunk) {
        auto [embedding, cached] = cache.ensure(chunk);
        ++(cached ? generation.stats.cached_embedding_count : generation.stats.embedded_chunk_count);
        insert.reset();
        insert.bind(1, chunk.chunk_hash);
        insert.bind(2, chunk.path);
        insert.bind(3, chunk.path_hash);
        insert.bind(4, chunk.content_hash);
        insert.bind(5, static_cast<std::int64_t>(chunk.byte_range.start));
        insert.bind(6, static_cast<std::int64_t>(chunk.byte_range.end));
        insert.bind(7, static_cast<std::int64_t>(chunk.line_range.start));
        insert.bind(8, static_cast<std::int64_t>(chunk.line_range.end));
        bind_optional(insert, 9, chunk.language);
        bind_optional(insert, 10, chunk.symbol_hint);
        insert.bind(11, embedding.provider);
        insert.bind(12, embedding.model);
        insert.bind(13, static_cast<std::int64_t>(embedding.dimensions));
        insert.exec();
      };
      for (const CodeChunk& chunk : chunks) insert_chunk(chunk);
      if (batched) {
        for (std::size_t first = 0; first < store_count; first += batch_files) {
          const std::vector<FileManifestEntry> batch = entries_at(first, std::min(batch_files, store_count - first));
          std::vector<std::string> batch_terms;
          std::vector<CodeChunk> cut = chunk_workspace(root, batch, &batch_terms);
          for (const CodeChunk& chunk : cut) insert_chunk(chunk);
          generation.stats.chunk_count += cut.size();
          std::vector<SearchChunk> fresh;
          fresh.reserve(cut.size());
          for (std::size_t at = 0; at < cut.size(); ++at) {
            fresh.push_back(SearchChunk{std::move(cut[at]), std::move(batch_terms[at])});
          }
          cut = {};
          batch_terms = {};
          std::sort(fresh.begin(), fresh.end(), load_order_before);
          std::shared_ptr<const TermIndex> piece = TermIndex::build(std::string(), fresh);
          fresh = {};
          const fs::path piece_file =
              fs::path(path_.native() + "-terms.piece-" + std::to_string(::getpid()) + "-" + std::to_string(pieces.size()));
          try {
            piece_files.files.push_back(piece_file);
            piece->write(piece_file);
            if (auto mapped = TermIndex::open(piece_file, "")) piece = std::move(mapped);
            // Its pages go back once its own checks are done: the merge
            // reads them again, and the mapped pieces together would
            // otherwise stay resident, in proportion to the tree.
            (void)piece->checks_fail();
            piece->drop_pages();
          } catch (const kelvo_base::Error&) {
            // kept in memory instead: the merge takes it all the same
          }
          pieces.push_back(std::move(piece));
        }
        ::malloc_trim(0);
      }
    }
    generation.stats.index_bytes = index_bytes(db);
    generation.created_at = kelvo_base::DateTime::now_utc();
    generation.updated_at = kelvo_base::DateTime::now_utc();
    save_generation(db, generation);
    set_store_format(db, kStoreFormat);
    transaction.commit();
    cache_size.release();
    // The kept manifest becomes the new generation's.
    bool rest_key_stored = false;
    if (auto now = load_generation(db)) {
      if (at_rest || source || streamed) {
        rest_key_ = generation_key(*now);
        rest_key_stored = true;
      } else {
        // The tree's named files are the stored manifest from here on: its
        // hashes by path need not be kept beside them.
        manifest->hashes = {};
        manifest->key = generation_key(*now);
        manifest->tree = tracked;
        manifest_cache_ = std::move(manifest);
      }
    }
    const bool rewritten = write_tracker_record(tracker);
    // The tracker's leaves and tree as the record just written (or the one
    // still holding) has them: the tracker rests on that file, and the
    // stored manifest is the tree rested on. The heap then holds no picture
    // of the workspace between rebuilds. (A tracker at rest that wrote its
    // record again, woken for it, rests on the new one.)
    // A tracker still at rest on the record that holds is left so (mapping
    // the record again costs a pass over its rows).
    const bool manifest_is_tree = source || streamed ? false
                                  : at_rest ? rest_key_stored && rewritten
                                            : manifest_cache_ && manifest_cache_->tree == tracked;
    if (manifest_is_tree && recorded_tracker_ == tracker && recorded_leaves_ == tracker->leaf_version()) {
      auto view = MappedRecord::open(file_record_path(path_));
      // The tracker may have moved on since its picture was taken: only a
      // record of the tree just stored stands for the stored manifest.
      if (view && view->tree_root_hash() == root_hash && tracker->rest_on(std::move(view), recorded_leaves_)) {
        rest_tracker_ = tracker;
        if (!at_rest && !source) rest_key_ = manifest_cache_->key;
        manifest_cache_.reset();
        named_tree_.reset();
        // The caller's tree and file list too: neither is read from here
        // on, and what the heap kept of them goes back before the term
        // index is made.
        tracked.reset();
        named_copy = {};
        ::malloc_trim(0);
      }
    }
    // The term index of the new generation. After an incremental rebuild
    // only a delta over the whole index is written: the chunks of the files
    // cut again, and the paths whose chunks in the whole index no longer
    // count; a delta past an eighth of the whole is folded into it. After a
    // rebuild from nothing the whole index is made from the chunks just cut.
    // A failure here costs only time: the next search makes it from the rows.
    try {
      const auto now = load_generation(db);
      std::shared_ptr<const TermSet> before;
      if (now && incremental) {
        const std::string old_key = generation_key(*stored);
        before = terms_ && terms_->key() == old_key ? terms_ : open_terms(old_key);
      }
      terms_.reset();
      if (now && (!incremental || before)) {
        const std::string key = generation_key(*now);
        std::vector<SearchChunk> fresh;
        fresh.reserve(chunks.size());
        for (std::size_t at = 0; at < chunks.size(); ++at) {
          fresh.push_back(SearchChunk{std::move(chunks[at]), std::move(terms[at])});
        }
        const auto whole = [&](const std::shared_ptr<const TermIndex>& made) {
          made->write(term_index_path(path_));
          ::unlink(term_delta_path(path_).c_str());  // of an older generation now
          terms_ = open_terms(key);
          if (!terms_) terms_ = std::make_shared<const TermSet>(made, nullptr);
        };
        if (before) {
          std::set<std::string> gone;
          for (const auto* list : {&diff.changed, &diff.removed}) {
            for (const auto& path : *list) gone.insert(slash_form(path));
          }
          DeltaOf delta = before->delta ? before->delta->delta_of() : DeltaOf{std::string(before->base->key()), {}};
          delta.gone.insert(gone.begin(), gone.end());
          std::shared_ptr<const TermIndex> made;
          if (before->delta) {
            made = TermIndex::patch(*before->delta, key, gone, std::move(fresh), &delta);
          } else {
            std::sort(fresh.begin(), fresh.end(), load_order_before);
            made = TermIndex::build(key, fresh, &delta);
          }
          const TermIndex& base = *before->base;
          if (made->chunk_count() * 8 > base.chunk_count() + 512 || delta.gone.size() * 8 > base.path_count() + 512) {
            auto merged = TermIndex::merge(base, key, delta.gone, *made);
            if (before->damaged()) throw kelvo_base::Error("code index term file changed while it was read");
            whole(merged);
          } else {
            if (before->damaged()) throw kelvo_base::Error("code index term file changed while it was read");
            made->write(term_delta_path(path_));
            terms_ = open_terms(key, before->base);
            if (!terms_) terms_ = std::make_shared<const TermSet>(before->base, made);
          }
        } else if (batched) {
          TermIndex::write_merged(pieces, key, term_index_path(path_));
          pieces.clear();
          ::unlink(term_delta_path(path_).c_str());  // of an older generation now
          terms_ = open_terms(key);
        } else {
          std::sort(fresh.begin(), fresh.end(), load_order_before);
          whole(TermIndex::build(key, fresh));
        }
      }
    } catch (const kelvo_base::Error&) {
      terms_.reset();
    } catch (const SQLite::Exception&) {
      terms_.reset();
    }
    // A rebuild from nothing held every chunk and its terms at once: what
    // the heap kept of them goes back to the system, not to the server's
    // size for the rest of its life.
    if (!incremental) {
      chunks = {};
      terms = {};
      ::malloc_trim(0);
    }
    return RebuildStats{std::move(generation), changed, removed, unchanged};
  }
}

}  // namespace kelvo_code_index
