#include "kelvo_ext_jsonl_thread_store/store/index.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_set>

#include "kelvo_base/async/mutex.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_ext_jsonl_thread_store/store/files.hpp"
#include "kelvo_ext_jsonl_thread_store/store/metadata.hpp"

namespace kelvo_ext_jsonl_thread_store::store {

namespace {

using kelvo_api::thread::ThreadListPage;
using kelvo_api::thread::ThreadListQuery;
using kelvo_base::Json;

constexpr std::int64_t kSecondsPerDay = 86'400;

// The index only caches what the thread folders hold, at about 200 bytes a
// thread: one past this (over half a million threads) is damaged or
// something else in its place, rebuilt rather than loaded whole.
constexpr std::size_t kMaxIndexBytes = std::size_t{128} << 20;

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's
// civil-date algorithms).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::int64_t civil_year(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

namespace {

// Year, day of the year, hour, minute, second, nanosecond and the offset's
// hours, minutes and seconds.
std::array<std::int64_t, 9> date_time_fields(const kelvo_base::DateTime& t) {
  const std::int64_t offset_seconds = static_cast<std::int64_t>(t.offset_minutes()) * 60;
  const std::int64_t local = t.unix_seconds() + offset_seconds;
  const std::int64_t days = floor_div(local, kSecondsPerDay);
  const std::int64_t second_of_day = local - days * kSecondsPerDay;
  const std::int64_t year = civil_year(days);
  const std::int64_t ordinal = days - days_from_civil(year, 1, 1) + 1;
  const std::int64_t offset_hours = offset_seconds / 3600;
  const std::int64_t offset_minutes = (offset_seconds % 3600) / 60;
  return {year,           ordinal,        second_of_day / 3600, (second_of_day % 3600) / 60,
          second_of_day % 60, static_cast<std::int64_t>(t.nanoseconds()), offset_hours, offset_minutes, 0};
}

}  // namespace

Json date_time_to_array(const kelvo_base::DateTime& t) {
  Json out = Json::array();
  for (std::int64_t field : date_time_fields(t)) out.push_back(Json(field));
  return out;
}

// The nine fields checked and combined; nothing when one is out of range.
std::optional<kelvo_base::DateTime> date_time_from_fields(const std::array<std::int64_t, 9>& parts) {
  const auto [year, ordinal, hour, minute, second, nanos, off_h, off_m, off_s] =
      std::tuple(parts[0], parts[1], parts[2], parts[3], parts[4], parts[5], parts[6], parts[7], parts[8]);
  if (year < -9999 || year > 9999 || ordinal < 1 || ordinal > 366 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 59 || nanos < 0 || nanos >= 1'000'000'000 || off_h < -23 || off_h > 23 ||
      off_m < -59 || off_m > 59 || off_s < -59 || off_s > 59) {
    return std::nullopt;
  }
  const std::int64_t offset_seconds = off_h * 3600 + off_m * 60 + off_s;
  const std::int64_t days = days_from_civil(year, 1, 1) + ordinal - 1;
  const std::int64_t local = days * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  return kelvo_base::DateTime::from_unix(local - offset_seconds, static_cast<std::uint32_t>(nanos),
                                         static_cast<std::int16_t>(offset_seconds / 60));
}

kelvo_base::DateTime date_time_from_array(const Json& json) {
  const auto* array = json.if_array();
  if (array == nullptr || array->size() != 9) throw kelvo_base::JsonError("invalid updatedAt: expected 9 integers");
  std::array<std::int64_t, 9> parts{};
  for (std::size_t i = 0; i < 9; ++i) {
    const std::optional<std::int64_t> part = (*array)[i].as_i64();
    if (!part) throw kelvo_base::JsonError("invalid updatedAt: expected 9 integers");
    parts[i] = *part;
  }
  std::optional<kelvo_base::DateTime> t = date_time_from_fields(parts);
  if (!t) throw kelvo_base::JsonError("invalid updatedAt: value out of range");
  return *t;
}

// Reads the text index_text writes, byte for byte, and nothing else.
class WrittenIndexReader {
 public:
  explicit WrittenIndexReader(std::string_view text) : text_(text) {}

  std::optional<ThreadIndex> read() {
    ThreadIndex index;
    std::int64_t version = 0;
    if (!literal("{\n  \"version\": ") || !integer(version) || version < 0 ||
        version > std::numeric_limits<std::uint32_t>::max() || !literal(",\n  \"threads\": ")) {
      return std::nullopt;
    }
    index.version = static_cast<std::uint32_t>(version);
    if (literal("[]\n}")) return at_end() ? std::optional(std::move(index)) : std::nullopt;
    if (!literal("[")) return std::nullopt;
    do {
      if (!literal("\n    {\n      \"threadId\": ")) return std::nullopt;
      std::string_view id;
      if (!plain_string(id) || !literal(",\n      \"updatedAt\": [")) return std::nullopt;
      std::array<std::int64_t, 9> fields{};
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (!literal(i == 0 ? "\n        " : ",\n        ") || !integer(fields[i])) return std::nullopt;
      }
      if (!literal("\n      ]\n    }")) return std::nullopt;
      std::optional<kelvo_base::DateTime> updated = date_time_from_fields(fields);
      if (!updated) return std::nullopt;
      index.threads.push_back({std::string(id), *updated});
    } while (literal(","));
    if (!literal("\n  ]\n}") || !at_end()) return std::nullopt;
    return index;
  }

 private:
  bool literal(std::string_view expected) {
    if (!text_.substr(at_).starts_with(expected)) return false;
    at_ += expected.size();
    return true;
  }
  bool at_end() const { return at_ == text_.size(); }
  // A string of printable ASCII with no escape: what a thread id is. Any
  // other string is left to the full parser.
  bool plain_string(std::string_view& out) {
    if (!literal("\"")) return false;
    const std::size_t start = at_;
    while (at_ < text_.size()) {
      const unsigned char c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        out = text_.substr(start, at_ - start);
        ++at_;
        return true;
      }
      if (c < 0x20 || c == '\\' || c >= 0x80) return false;
      ++at_;
    }
    return false;
  }
  // A JSON integer as the writer prints one: no leading zero, no "-0".
  bool integer(std::int64_t& out) {
    const char* begin = text_.data() + at_;
    const char* end = text_.data() + text_.size();
    const char* digits = begin != end && *begin == '-' ? begin + 1 : begin;
    if (digits == end || *digits < '0' || *digits > '9') return false;
    const auto [next, error] = std::from_chars(begin, end, out);
    if (error != std::errc()) return false;
    if (*digits == '0' && (next - digits != 1 || digits != begin)) return false;
    if (next != end && (*next == '.' || *next == 'e' || *next == 'E')) return false;
    at_ += static_cast<std::size_t>(next - begin);
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

bool entry_before(const ThreadIndexEntry& a, const ThreadIndexEntry& b) {
  const auto order = a.updated_at <=> b.updated_at;
  if (order != 0) return order > 0;
  return a.thread_id > b.thread_id;  // byte order, descending
}

void append_integer(std::string& out, std::int64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

// One element of the file's "threads" array as write_json_pretty prints it,
// without the comma before it.
void append_entry_text(std::string& out, const ThreadIndexEntry& entry) {
  out += "\n    {\n      \"threadId\": ";
  kelvo_base::write_json_string(out, entry.thread_id);
  out += ",\n      \"updatedAt\": [";
  bool first_field = true;
  for (std::int64_t field : date_time_fields(entry.updated_at)) {
    out += first_field ? "\n        " : ",\n        ";
    first_field = false;
    append_integer(out, field);
  }
  out += "\n      ]\n    }";
}

// The file's text around its "threads" elements, which
// `append_elements(out)` appends with the commas between them.
template <typename AppendElements>
std::string index_text_of(std::uint32_t version, bool empty, std::size_t reserve, AppendElements&& append_elements) {
  std::string out;
  out.reserve(reserve);
  out += "{\n  \"version\": ";
  append_integer(out, static_cast<std::int64_t>(version));
  out += ",\n  \"threads\": ";
  if (empty) {
    out += "[]\n}";
    return out;
  }
  out += '[';
  append_elements(out);
  out += "\n  ]\n}";
  return out;
}

}  // namespace

Json index_to_json(const ThreadIndex& index) {
  Json threads = Json::array();
  for (const ThreadIndexEntry& entry : index.threads) {
    threads.push_back(Json{{"threadId", Json(entry.thread_id)}, {"updatedAt", date_time_to_array(entry.updated_at)}});
  }
  return Json{{"version", Json(static_cast<std::uint64_t>(index.version))}, {"threads", std::move(threads)}};
}

std::string index_text(const ThreadIndex& index) {
  // What write_json_pretty makes of index_to_json, without building the
  // document: the index is rewritten on every transcript item.
  return index_text_of(index.version, index.threads.empty(), 64 + index.threads.size() * 200, [&](std::string& out) {
    for (std::size_t i = 0; i < index.threads.size(); ++i) {
      if (i > 0) out += ',';
      append_entry_text(out, index.threads[i]);
    }
  });
}

std::optional<ThreadIndex> read_written_index_text(std::string_view text) {
  return WrittenIndexReader(text).read();
}

ThreadIndex index_from_json(const Json& json) {
  const auto* object = json.if_object();
  if (object == nullptr) throw kelvo_base::JsonError("invalid type: expected struct ThreadIndex");
  const Json* version = object->find("version");
  const Json* threads = object->find("threads");
  if (version == nullptr) throw kelvo_base::JsonError("missing field `version`");
  if (threads == nullptr) throw kelvo_base::JsonError("missing field `threads`");
  const std::optional<std::uint64_t> number = version->as_u64();
  if (!number || *number > std::numeric_limits<std::uint32_t>::max()) {
    throw kelvo_base::JsonError("invalid value for `version`");
  }
  ThreadIndex index;
  index.version = static_cast<std::uint32_t>(*number);
  const auto* list = threads->if_array();
  if (list == nullptr) throw kelvo_base::JsonError("invalid type: expected a sequence of threads");
  for (const Json& item : *list) {
    const Json* id = item.find("threadId");
    const Json* updated = item.find("updatedAt");
    if (id == nullptr || !id->is_string()) throw kelvo_base::JsonError("missing field `threadId`");
    if (updated == nullptr) throw kelvo_base::JsonError("missing field `updatedAt`");
    index.threads.push_back({id->get_string(), date_time_from_array(*updated)});
  }
  return index;
}

void sort_thread_index_entries(std::vector<ThreadIndexEntry>& entries) {
  if (entries.size() < 2) return;
  std::stable_sort(entries.begin(), entries.end(), entry_before);
}

void upsert_thread_index_entry(std::vector<ThreadIndexEntry>& entries, ThreadIndexEntry entry) {
  const auto it = std::find_if(entries.begin(), entries.end(),
                               [&](const ThreadIndexEntry& e) { return e.thread_id == entry.thread_id; });
  if (it != entries.end()) {
    it->updated_at = entry.updated_at;
  } else {
    entries.push_back(std::move(entry));
  }
  sort_thread_index_entries(entries);
}

std::optional<ThreadIndex> load_thread_index(const fs::path& root) {
  const fs::path path = root / kIndexFile;
  std::optional<std::string> text;
  try {
    text = read_regular_file_if_exists(path, kMaxIndexBytes);
  } catch (...) {
    kelvo_base::rethrow_with_context("read thread index " + path.string());
  }
  if (!text) return std::nullopt;
  try {
    // The file as this program writes it is read without a JSON tree: the
    // first transaction of every process reads the whole index (tens of
    // kilobytes for a few hundred threads) before it can change one entry.
    std::optional<ThreadIndex> index = read_written_index_text(*text);
    if (!index) index = index_from_json(kelvo_base::parse_json_marking_duplicates(*text));
    // A thread named twice (an index edited or merged by hand) would be
    // listed twice for good: an upsert changes only its first entry.
    std::unordered_set<std::string_view> seen;
    for (const ThreadIndexEntry& entry : index->threads) {
      if (!seen.insert(entry.thread_id).second) {
        throw kelvo_base::JsonError("thread " + entry.thread_id + " is indexed twice");
      }
    }
    return index;
  } catch (...) {
    kelvo_base::rethrow_with_context("parse thread index " + path.string());
  }
}

bool thread_index_dirty_or_unknown(const fs::path& root) {
  struct stat st {};
  if (::lstat((root / kIndexDirtyFile).c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

ThreadIndex load_or_rebuild_thread_index(const fs::path& root) {
  if (!thread_index_dirty_or_unknown(root)) {
    try {
      std::optional<ThreadIndex> index = load_thread_index(root);
      if (index && index->version == 1) return std::move(*index);
    } catch (const std::exception&) {
      // A damaged index is derived data: rebuild it below.
    }
  }
  return rebuild_thread_index(root);
}

namespace {

// The index the thread folders give, in memory only.
ThreadIndex scanned_thread_index(const fs::path& root) {
  ThreadIndex index;
  index.threads = scan_thread_index_entries(root);
  sort_thread_index_entries(index.threads);
  return index;
}

// Whether this process is out of descriptors now. A thread read that failed
// then says nothing of that thread: skipping it, with a warning, would drop
// every thread the scan reaches (from a rebuilt index too), one line each.
bool out_of_descriptors() noexcept {
  const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (probe >= 0) {
    ::close(probe);
    return false;
  }
  return errno == EMFILE || errno == ENFILE;
}

// Whether this user cannot take the index lock at all: a thread root it may
// only read (another user's, a read-only mount). Neither the lock nor a
// rebuilt index could be written there, and nothing of this process can
// change the root while it is so.
bool index_lock_unwritable(const fs::path& root) {
  const fs::path lock = root / kIndexLockFile;
  if (::faccessat(AT_FDCWD, lock.c_str(), W_OK, AT_EACCESS) == 0) return false;
  if (errno == ENOENT && ::faccessat(AT_FDCWD, root.c_str(), W_OK, AT_EACCESS) == 0) return false;
  return errno == EACCES || errno == EROFS || errno == EPERM;
}

}  // namespace

ThreadIndex rebuild_thread_index(const fs::path& root) {
  ThreadIndex index = scanned_thread_index(root);
  write_thread_index(root, index);
  clear_thread_index_dirty(root);
  sweep_thread_root_later(root);
  return index;
}

std::vector<ThreadIndexEntry> scan_thread_index_entries(const fs::path& root) {
  std::vector<ThreadIndexEntry> entries;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) throw std::move(kelvo_base::Error(ec.message()).context("read thread directory " + root.string()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw std::move(kelvo_base::Error(ec.message()).context("read thread entry under " + root.string()));
    const fs::file_status status = it->symlink_status(ec);
    if (ec) throw std::move(kelvo_base::Error(ec.message()).context("read thread entry type under " + root.string()));
    if (!fs::is_directory(status)) continue;
    const std::string name = kelvo_base::from_utf8_lossy(it->path().filename().string());
    if (!is_thread_dir_name(name)) continue;
    const fs::path dir = it->path();
    if (!path_queryable(dir / kMetadataFile)) continue;
    try {
      const ThreadMetadata metadata = load_or_infer_metadata(dir, root, name);
      entries.push_back({name, metadata.updated_at});
    } catch (const std::exception& error) {
      // The whole scan fails for what is no thread's fault.
      if (out_of_descriptors()) throw;
      // One damaged thread must not hide every other one.
      warn("warning: skipped thread " + name + " in the thread index: " + error.what());
    }
  }
  if (ec) throw std::move(kelvo_base::Error(ec.message()).context("read thread entry under " + root.string()));
  return entries;
}

namespace {

void write_index_text(const fs::path& root, std::string_view text) {
  // The root holds every thread's folder: reading it whole for old
  // temporaries is left to sweep_thread_root_later.
  write_atomic_text(root / kIndexFile, "thread index", text, false);
}

}  // namespace

void write_thread_index(const fs::path& root, const ThreadIndex& index) { write_index_text(root, index_text(index)); }

void sweep_thread_root_later(const fs::path& root) {
  struct Sweeps {
    std::mutex mutex;
    std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> last;
  };
  // Never destroyed: transactions on other threads may still end at exit.
  static Sweeps* const sweeps = new Sweeps;
  kelvo_base::Runtime* runtime = kelvo_base::Runtime::current();
  {
    std::lock_guard lock(sweeps->mutex);
    const auto now = std::chrono::steady_clock::now();
    auto [it, fresh] = sweeps->last.try_emplace(root.native(), now);
    if (!fresh && now - it->second < kelvo_base::kStaleTemporaryAge) return;
    it->second = now;
  }
  // Off any caller's path when a runtime runs this thread; in place otherwise.
  if (runtime != nullptr) {
    try {
      runtime->submit_blocking([root] { kelvo_base::sweep_stale_temporaries(root); });
      return;
    } catch (const std::exception&) {
      // A runtime that takes no more work (shutting down): the sweep runs here instead.
    }
  }
  kelvo_base::sweep_stale_temporaries(root);
}

void mark_thread_index_dirty(const fs::path& root) {
  const fs::path marker = root / kIndexDirtyFile;
  // A second name for the lock file, which the transaction holds: no inode
  // is made now or freed when the marker goes, where creating an empty file
  // costs both (and inode allocation slows down in a folder that has seen
  // many files come and go). Readers only ask whether the name is there.
  if (::link((root / kIndexLockFile).c_str(), marker.c_str()) == 0 || errno == EEXIST) return;
  // No hard links here (or no lock file): an empty file of its own.
  const int fd = kelvo_base::open_private_file(marker, O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) throw std::move(kelvo_base::Error(os_error(errno)).context("mark thread index dirty"));
  ::close(fd);
}

void clear_thread_index_dirty(const fs::path& root) {
  if (::unlink((root / kIndexDirtyFile).c_str()) != 0 && errno != ENOENT) {
    throw std::move(kelvo_base::Error(os_error(errno)).context("clear thread index dirty marker"));
  }
}

IndexLock& IndexLock::operator=(IndexLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

IndexLock::~IndexLock() { release(); }

void IndexLock::release() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

kelvo_base::Task<IndexLock> acquire_thread_index_lock(fs::path root, std::chrono::steady_clock::duration timeout) {
  std::error_code ec;
  kelvo_base::create_private_directories(root, ec);
  if (ec) throw std::move(kelvo_base::Error(ec.message()).context("create thread root " + root.string()));
  const fs::path path = root / kIndexLockFile;
  IndexLock lock(kelvo_base::open_private_file(path, O_RDWR | O_CLOEXEC));
  if (lock.fd() < 0) {
    throw std::move(kelvo_base::Error(os_error(errno)).context("open thread index lock " + path.string()));
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (::flock(lock.fd(), LOCK_EX | LOCK_NB) == 0) co_return lock;
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EWOULDBLOCK) {
      throw std::move(kelvo_base::Error(os_error(error)).context("acquire thread index lock " + path.string()));
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) throw kelvo_base::Error("timed out waiting for thread index lock " + path.string());
    const std::chrono::steady_clock::duration pause =
        std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(2), deadline - now);
    co_await kelvo_base::sleep(pause);
  }
}

kelvo_base::Task<void> with_thread_index_lock(fs::path root, std::function<void()> operation) {
  auto acquire = acquire_thread_index_lock(root, kIndexLockTimeout);
  auto lock = std::make_shared<IndexLock>(co_await std::move(acquire));
  // The lock travels with the blocking job, so that it is held until the
  // operation has really ended.
  auto job = kelvo_base::spawn_blocking([lock, operation = std::move(operation)] {
    operation();
    lock->release();
  });
  co_await std::move(job);
}

namespace {

namespace {

// The index with each entry's text as index_text writes it, so that a
// change renders only the entries it touches: the rest of the file's text is
// copied. While the entries are strictly in order with no id twice (as every
// index this process sorted), a changed entry moves to its place by
// bisection, which leaves them as a stable sort would; any other index takes
// the sort and is rendered whole.
class RenderedIndex {
 public:
  RenderedIndex() = default;
  explicit RenderedIndex(ThreadIndex index) : index_(std::move(index)) { render_all(); }

  // False when the entry is there as it is: the file stays as it is. A
  // change that throws (out of memory) leaves the index as it was.
  bool upsert(const ThreadIndexEntry& entry) {
    std::vector<ThreadIndexEntry>& threads = index_.threads;
    if (!ordered_) {
      if (std::find(threads.begin(), threads.end(), entry) != threads.end()) return false;
      ThreadIndex changed{index_.version, threads};
      upsert_thread_index_entry(changed.threads, entry);
      *this = RenderedIndex(std::move(changed));
      return true;
    }
    const auto found = std::find_if(threads.begin(), threads.end(),
                                    [&](const ThreadIndexEntry& e) { return e.thread_id == entry.thread_id; });
    if (found != threads.end() && *found == entry) return false;
    const auto at = static_cast<std::size_t>(found - threads.begin());
    std::string text;
    append_entry_text(text, entry);
    if (found == threads.end()) {
      ThreadIndexEntry added = entry;
      threads.reserve(threads.size() + 1);
      texts_.reserve(texts_.size() + 1);
      threads.push_back(std::move(added));
      texts_.push_back(std::move(text));
    } else {
      found->updated_at = entry.updated_at;
      texts_[at] = std::move(text);
    }
    move_into_place(at);
    return true;
  }

  void remove(const std::string& thread_id) {
    std::vector<ThreadIndexEntry>& threads = index_.threads;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < threads.size(); ++i) {
      if (threads[i].thread_id == thread_id) continue;
      if (kept != i) {
        threads[kept] = std::move(threads[i]);
        texts_[kept] = std::move(texts_[i]);
      }
      ++kept;
    }
    threads.resize(kept);
    texts_.resize(kept);
  }

  std::string text() const {
    std::size_t bytes = texts_.empty() ? 0 : texts_.size() - 1;  // the commas
    for (const std::string& text : texts_) bytes += text.size();
    return index_text_of(index_.version, texts_.empty(), 64 + bytes, [&](std::string& out) {
      for (std::size_t i = 0; i < texts_.size(); ++i) {
        if (i > 0) out += ',';
        out += texts_[i];
      }
    });
  }

 private:
  void render_all() {
    const std::vector<ThreadIndexEntry>& threads = index_.threads;
    std::vector<std::string> texts(threads.size());
    for (std::size_t i = 0; i < threads.size(); ++i) append_entry_text(texts[i], threads[i]);
    bool ordered = true;
    std::unordered_set<std::string_view> ids;
    ids.reserve(threads.size());
    for (std::size_t i = 0; i < threads.size() && ordered; ++i) {
      ordered = (i == 0 || entry_before(threads[i - 1], threads[i])) && ids.insert(threads[i].thread_id).second;
    }
    texts_ = std::move(texts);
    ordered_ = ordered;
  }

  // The entry at `at` to its place among the others, which are in order.
  void move_into_place(std::size_t at) {
    std::vector<ThreadIndexEntry>& threads = index_.threads;
    const ThreadIndexEntry& moved = threads[at];
    const auto before_moved = [&](const ThreadIndexEntry& e) { return entry_before(e, moved); };
    const auto first = threads.begin();
    const auto left = static_cast<std::size_t>(std::partition_point(first, first + at, before_moved) - first);
    if (left < at) {
      std::rotate(first + left, first + at, first + at + 1);
      std::rotate(texts_.begin() + left, texts_.begin() + at, texts_.begin() + at + 1);
      return;
    }
    const auto right =
        static_cast<std::size_t>(std::partition_point(first + at + 1, threads.end(), before_moved) - first);
    std::rotate(first + at, first + at + 1, first + right);
    std::rotate(texts_.begin() + at, texts_.begin() + at + 1, texts_.begin() + right);
  }

  ThreadIndex index_;
  std::vector<std::string> texts_;  // one per entry, in the same order
  bool ordered_ = false;
};

// The index this process last wrote, kept so that the next transaction on the
// same root reads no file and parses nothing while the file is still the one
// written (the same inode, size and times: any other writer renames a new
// file into place).
struct KnownIndex {
  FileIdentity identity;
  RenderedIndex index;
};

struct KnownIndexes {
  std::mutex mutex;
  std::map<std::string, KnownIndex, std::less<>> by_root;
};

// Never destroyed: blocking-pool threads may still finish a transaction while
// the process exits.
KnownIndexes& known_indexes() {
  static KnownIndexes* const instance = new KnownIndexes;
  return *instance;
}

// Under the index lock. `checked`: known_small_index has just found the
// file to be the kept one, with no marker, under this same lock.
RenderedIndex take_index_for_change(const fs::path& root, bool checked) {
  if (checked) {
    KnownIndexes& known = known_indexes();
    std::lock_guard lock(known.mutex);
    auto found = known.by_root.find(root.native());
    if (found != known.by_root.end()) {
      RenderedIndex index = std::move(found->second.index);
      known.by_root.erase(found);
      return index;
    }
  }
  if (!thread_index_dirty_or_unknown(root)) {
    if (const std::optional<FileIdentity> identity = regular_file_identity(root / kIndexFile)) {
      KnownIndexes& known = known_indexes();
      std::lock_guard lock(known.mutex);
      auto found = known.by_root.find(root.native());
      if (found != known.by_root.end() && found->second.identity == *identity) {
        RenderedIndex index = std::move(found->second.index);
        known.by_root.erase(found);
        return index;
      }
    }
  }
  return RenderedIndex(load_or_rebuild_thread_index(root));
}

// Under the index lock, right after the index was written.
void remember_index(const fs::path& root, RenderedIndex index) {
  const std::optional<FileIdentity> identity = regular_file_identity(root / kIndexFile);
  KnownIndexes& known = known_indexes();
  std::lock_guard lock(known.mutex);
  if (identity) {
    known.by_root.insert_or_assign(root.native(), KnownIndex{*identity, std::move(index)});
  } else {
    known.by_root.erase(root.native());
  }
}

}  // namespace

// Whether the index file is whole and of a size that is read and rewritten
// in a few small writes, with no marker asking for a rebuild: the one this
// process last wrote or read, or else read now (and kept for the
// transaction). Under the index lock.
bool known_small_index(const fs::path& root) {
  constexpr off_t kSmallIndexBytes = 64 * 1024;
  if (thread_index_dirty_or_unknown(root)) return false;
  const std::optional<FileIdentity> identity = regular_file_identity(root / kIndexFile);
  if (!identity || identity->size > kSmallIndexBytes) return false;
  KnownIndexes& known = known_indexes();
  {
    std::lock_guard lock(known.mutex);
    auto found = known.by_root.find(root.native());
    if (found != known.by_root.end() && found->second.identity == *identity) return true;
  }
  std::optional<ThreadIndex> index;
  try {
    index = load_thread_index(root);
  } catch (const std::exception&) {
    return false;  // damaged: rebuilt on the pool
  }
  if (!index || index->version != 1 || regular_file_identity(root / kIndexFile) != identity) return false;
  std::lock_guard lock(known.mutex);
  known.by_root.insert_or_assign(root.native(), KnownIndex{*identity, RenderedIndex(std::move(*index))});
  return true;
}

// A transaction of this process waiting for its turn on a root.
struct PendingTransaction {
  std::function<ThreadIndexChange()> operation;
  TransactionWeight weight = TransactionWeight::Heavy;
  std::chrono::steady_clock::time_point deadline;  // for the index lock
  // Under RootTransactions::mutex once queued.
  bool done = false;
  std::exception_ptr error;
};

// The transactions of this process on one root take turns holding the index
// lock. Those that queue up while another holds it go in with the next
// holder's turn, each as its own step under the one lock and dirty marker,
// with one index rewrite for them all: many turns of one server at once
// then neither poll for the lock nor each rewrite the index.
struct RootTransactions {
  kelvo_base::AsyncMutex turn;
  std::mutex mutex;
  std::vector<std::shared_ptr<PendingTransaction>> waiting;
};

RootTransactions& root_transactions(const fs::path& root) {
  struct Roots {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<RootTransactions>, std::less<>> by_root;
  };
  // Never destroyed: transactions on other threads may still end at exit.
  static Roots* const roots = new Roots;
  std::lock_guard lock(roots->mutex);
  std::unique_ptr<RootTransactions>& state = roots->by_root[root.native()];
  if (!state) state = std::make_unique<RootTransactions>();
  return *state;
}

// Under the index lock: the batch's operations in order, between the marker
// and the one rewrite. A failed operation fails alone and leaves the marker;
// a failure of the index itself fails every operation that had not failed.
void run_batch(const fs::path& root, const std::vector<std::shared_ptr<PendingTransaction>>& batch, bool checked) {
  std::vector<std::shared_ptr<PendingTransaction>> ran;
  try {
    RenderedIndex index = take_index_for_change(root, checked);
    mark_thread_index_dirty(root);
    bool changed = false;
    bool failed = false;
    for (const std::shared_ptr<PendingTransaction>& transaction : batch) {
      try {
        const ThreadIndexChange change = transaction->operation();
        ran.push_back(transaction);
        if (const auto* upsert = std::get_if<IndexUpsert>(&change)) {
          // An entry that is already there as it is leaves the file as it is.
          if (index.upsert(upsert->entry)) changed = true;
        } else if (const auto* remove = std::get_if<IndexRemove>(&change)) {
          index.remove(remove->thread_id);
          changed = true;
        }
      } catch (...) {
        transaction->error = std::current_exception();
        failed = true;
      }
    }
    if (changed) write_index_text(root, index.text());
    if (!failed) clear_thread_index_dirty(root);
    // The file now holds `index`, written or not.
    remember_index(root, std::move(index));
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    for (const std::shared_ptr<PendingTransaction>& transaction : batch) {
      if (!transaction->error) transaction->error = error;
    }
  }
}

kelvo_base::Task<void> run_transaction(fs::path root, std::function<ThreadIndexChange()> operation,
                                       TransactionWeight weight) {
  RootTransactions& state = root_transactions(root);
  auto mine = std::make_shared<PendingTransaction>();
  mine->operation = std::move(operation);
  mine->weight = weight;
  mine->deadline = std::chrono::steady_clock::now() + kIndexLockTimeout;
  {
    std::lock_guard lock(state.mutex);
    state.waiting.push_back(mine);
  }
  auto turn = co_await state.turn.lock();
  std::vector<std::shared_ptr<PendingTransaction>> batch;
  {
    std::lock_guard lock(state.mutex);
    if (!mine->done) batch.swap(state.waiting);
  }
  if (!batch.empty()) {
    std::optional<IndexLock> index_lock;
    try {
      const auto left = std::max(mine->deadline - std::chrono::steady_clock::now(),
                                 std::chrono::steady_clock::duration::zero());
      auto acquire = acquire_thread_index_lock(root, left);
      index_lock.emplace(co_await std::move(acquire));
    } catch (...) {
      // Each transaction waits for the lock as long as its own time-out:
      // those whose time is up fail with this one, the others wait on.
      const std::exception_ptr error = std::current_exception();
      const auto now = std::chrono::steady_clock::now();
      std::vector<std::shared_ptr<PendingTransaction>> later;
      std::lock_guard lock(state.mutex);
      for (const std::shared_ptr<PendingTransaction>& transaction : batch) {
        if (transaction == mine || transaction->deadline <= now) {
          transaction->error = error;
          transaction->done = true;
        } else {
          later.push_back(transaction);
        }
      }
      state.waiting.insert(state.waiting.begin(), later.begin(), later.end());
    }
    if (index_lock) {
      auto lock = std::make_shared<IndexLock>(std::move(*index_lock));
      const bool light = std::all_of(batch.begin(), batch.end(), [](const auto& transaction) {
        return transaction->weight == TransactionWeight::Light;
      });
      auto work = [lock, root, batch](bool checked) {
        run_batch(root, batch, checked);
        lock->release();
      };
      // A light change of a small whole index is a dozen small file
      // operations, which cost less than the hop to the blocking pool and
      // back (the two thread wake-ups): it runs in place, like an append. A
      // rebuild, a large index or an operation that may read a whole log
      // goes to the pool.
      std::exception_ptr pool_error;
      if (light && known_small_index(root)) {
        work(true);
      } else {
        try {
          auto job = kelvo_base::spawn_blocking([work = std::move(work)] { work(false); });
          co_await std::move(job);
        } catch (...) {
          pool_error = std::current_exception();
        }
      }
      std::lock_guard guard(state.mutex);
      for (const std::shared_ptr<PendingTransaction>& transaction : batch) {
        if (pool_error && !transaction->error) transaction->error = pool_error;
        transaction->done = true;
      }
    }
  }
  turn.unlock();
  sweep_thread_root_later(root);
  std::exception_ptr error;
  {
    std::lock_guard lock(state.mutex);
    error = mine->error;
  }
  if (error) std::rethrow_exception(error);
}

struct CollectedPage {
  ThreadListPage page;
  bool stale = false;
};

CollectedPage collect_page(const fs::path& root, const ThreadIndex& index, const ThreadListQuery& query) {
  const std::uint64_t total = index.threads.size();
  const std::uint64_t start = std::min(parse_list_cursor(query.cursor), total);
  const std::uint64_t count = query.limit.value_or(total - start);
  const std::uint64_t end = std::min(kelvo_base::saturating_add(start, count), total);

  CollectedPage out;
  for (std::uint64_t i = start; i < end; ++i) {
    const std::string& thread_id = index.threads[i].thread_id;
    try {
      if (std::optional<ThreadMetadata> metadata = load_thread_metadata_sync(root, thread_id)) {
        if (metadata->thread_id != thread_id) {
          // A folder copied or renamed by hand: listed, it would show the
          // other thread's id (twice, beside that thread) and open that one.
          warn("warning: skipped thread folder " + thread_dir(root, thread_id).string() +
               " in the thread listing: its metadata.json is that of thread " + metadata->thread_id);
          continue;
        }
        out.page.threads.push_back(std::move(*metadata));
      } else {
        out.stale = true;
      }
    } catch (const std::exception& error) {
      if (out_of_descriptors()) throw;
      // One unreadable thread is left out of the listing, not the listing.
      warn("warning: skipped thread " + thread_id + " in the thread listing: " + error.what());
    }
  }
  std::stable_sort(out.page.threads.begin(), out.page.threads.end(),
                   [](const ThreadMetadata& a, const ThreadMetadata& b) { return (a.updated_at <=> b.updated_at) > 0; });
  if (end < total) out.page.next_cursor = std::to_string(end);
  if (start > 0) out.page.backwards_cursor = std::to_string(count > start ? 0 : start - count);
  return out;
}

}  // namespace

kelvo_base::Task<void> mutate_thread_index(fs::path root, std::function<ThreadIndexChange()> operation,
                                           TransactionWeight weight) {
  auto handle = kelvo_base::spawn(run_transaction(std::move(root), std::move(operation), weight));
  try {
    co_await handle.join();
  } catch (const kelvo_base::TaskAborted&) {
    kelvo_base::rethrow_with_context("thread index transaction task");
  }
}

std::uint64_t parse_list_cursor(const std::optional<std::string>& cursor) noexcept {
  if (!cursor) return 0;
  std::string_view text = *cursor;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return 0;
  return value;
}

namespace {

// A root this user may only read is still listed: from its folders, as a
// rebuild would, without the lock or a written index. None when the lock
// can be taken.
kelvo_base::Task<std::optional<ThreadListPage>> list_read_only_root(fs::path root, ThreadListQuery query) {
  auto scan = kelvo_base::spawn_blocking([root, query]() -> std::optional<ThreadListPage> {
    if (!index_lock_unwritable(root)) return std::nullopt;
    return collect_page(root, scanned_thread_index(root), query).page;
  });
  co_return co_await std::move(scan);
}

}  // namespace

kelvo_base::Task<ThreadListPage> list_indexed_threads(fs::path root, ThreadListQuery query) {
  auto unlocked = kelvo_base::spawn_blocking([root]() -> std::optional<ThreadIndex> {
        if (thread_index_dirty_or_unknown(root)) return std::nullopt;
        try {
          std::optional<ThreadIndex> loaded = load_thread_index(root);
          if (loaded && loaded->version == 1) return loaded;
        } catch (const std::exception&) {
          // The index only caches the thread folders: it is rebuilt below, under the lock.
        }
        return std::nullopt;
      });
  auto index = std::make_shared<std::optional<ThreadIndex>>(co_await std::move(unlocked));
  if (!*index) {
    std::optional<ThreadListPage> read_only = co_await list_read_only_root(root, query);
    if (read_only) co_return std::move(*read_only);
    std::function<void()> load = [root, index] { *index = load_or_rebuild_thread_index(root); };
    auto locked = with_thread_index_lock(root, std::move(load));
    co_await std::move(locked);
  }
  auto collect = kelvo_base::spawn_blocking([root, index, query] { return collect_page(root, **index, query); });
  CollectedPage first = co_await std::move(collect);
  if (!first.stale) co_return std::move(first.page);

  // A thread left the root behind the index's back: rebuild and page again.
  std::optional<ThreadListPage> read_only = co_await list_read_only_root(root, query);
  if (read_only) co_return std::move(*read_only);
  auto repaired = std::make_shared<ThreadListPage>();
  std::function<void()> repair = [root, query, repaired] {
    const ThreadIndex rebuilt = rebuild_thread_index(root);
    *repaired = collect_page(root, rebuilt, query).page;
  };
  auto locked = with_thread_index_lock(root, std::move(repair));
  co_await std::move(locked);
  co_return std::move(*repaired);
}

}  // namespace kelvo_ext_jsonl_thread_store::store
