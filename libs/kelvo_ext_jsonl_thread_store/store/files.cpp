#include "kelvo_ext_jsonl_thread_store/store/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <limits.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <charconv>
#include <mutex>
#include <span>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/unique_fd.hpp"
#include "kelvo_base/later_close.hpp"
#include "kelvo_base/regular_file.hpp"
#include "kelvo_base/spare_files.hpp"
#include "kelvo_base/uuid.hpp"

namespace kelvo_ext_jsonl_thread_store::store {

std::string os_error(int error) { return std::generic_category().message(error) + " (os error " + std::to_string(error) + ")"; }

namespace {

[[noreturn]] void throw_os(const std::string& context, int error) {
  kelvo_base::Error failure(os_error(error));
  throw std::move(failure.context(context));
}

bool is_ascii_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view trim_ascii(std::string_view text) noexcept {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes now and reports the error of close().
  int close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// The pieces in order, in one writev while the kernel takes them whole: an
// O_APPEND record goes down in one piece beside other appenders without
// being copied into one buffer first.
template <std::size_t N>
int write_all(int fd, std::array<std::string_view, N> pieces) {
  std::array<iovec, N> iov{};
  for (std::size_t i = 0; i < N; ++i) iov[i] = {const_cast<char*>(pieces[i].data()), pieces[i].size()};
  std::size_t first = 0;
  while (first < N && iov[first].iov_len == 0) ++first;
  while (first < N) {
    const ssize_t n = ::writev(fd, iov.data() + first, static_cast<int>(N - first));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    auto left = static_cast<std::size_t>(n);
    while (first < N && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
    }
    if (first < N) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return 0;
}

}  // namespace

bool is_path_component(std::string_view thread_id) noexcept {
  if (thread_id.empty() || thread_id == "." || thread_id == "..") return false;
  for (const char c : thread_id) {
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  return true;
}

void check_path_component(std::string_view thread_id) {
  if (!is_path_component(thread_id)) throw kelvo_base::Error("invalid saved thread id");
}

bool is_thread_dir_name(std::string_view thread_id) noexcept {
  return is_path_component(thread_id) && thread_id != kReservedDirectory;
}

fs::path thread_dir(const fs::path& root, std::string_view thread_id) {
  check_path_component(thread_id);
  if (thread_id == kReservedDirectory) throw kelvo_base::Error("reserved thread directory");
  return root / fs::path(std::string(thread_id));
}

fs::path archived_threads_root(const fs::path& root) {
  fs::path parent = root.parent_path();
  if (parent.empty()) return fs::path("archived_threads");
  return parent / "archived_threads";
}

fs::path archived_thread_dir(const fs::path& root, std::string_view thread_id) {
  check_path_component(thread_id);
  return archived_threads_root(root) / fs::path(std::string(thread_id));
}

void ensure_thread_not_archived(const fs::path& root, const std::string& thread_id) {
  std::error_code ec;
  const bool exists = fs::exists(archived_thread_dir(root, thread_id), ec);
  if (ec) throw kelvo_base::Error(ec.message());
  if (exists) throw kelvo_base::Error("thread " + thread_id + " has been archived");
}

std::optional<FileIdentity> regular_file_identity(const fs::path& path) noexcept {
  bool missing = false;
  return regular_file_identity(path, missing);
}

std::optional<FileIdentity> regular_file_identity(const fs::path& path, bool& missing) noexcept {
  struct stat st {};
  const bool queried = ::lstat(path.c_str(), &st) == 0;
  missing = !queried && errno == ENOENT;
  if (!queried || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  return FileIdentity{st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

bool path_queryable(const fs::path& path) noexcept {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_real_directory(const fs::path& path) noexcept {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void write_atomic_json(const fs::path& path, std::string_view label, const kelvo_base::Json& value) {
  std::string buffer;
  buffer.reserve(128);
  try {
    kelvo_base::write_json_pretty(buffer, value);
  } catch (...) {
    kelvo_base::rethrow_with_context("serialize " + std::string(label));
  }
  write_atomic_text(path, label, buffer);
}

void write_atomic_text(const fs::path& path, std::string_view label, std::string_view buffer, bool sweep_folder,
                       std::optional<FileIdentity>* placed) {
  if (placed != nullptr) placed->reset();
  const fs::path parent = path.parent_path();
  if (parent.empty()) throw kelvo_base::Error(std::string(label) + " path has no parent: " + path.string());
  std::error_code ec;
  kelvo_base::create_private_directories(parent, ec);
  if (ec) throw std::move(kelvo_base::Error(ec.message()).context("create directory " + parent.string()));
  // What a killed writer left here is removed now that the folder is written.
  if (sweep_folder) kelvo_base::sweep_stale_temporaries(parent);

  // A new file is private; a file being replaced keeps its mode. The file
  // being replaced is held (by a path descriptor: nothing is opened) across
  // the rename and let go off this thread, where freeing its blocks may wait
  // for the disk (file systems that discard freed blocks at once).
  mode_t mode = 0600;
  Fd previous(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (struct stat st {}; previous.get() >= 0 && ::fstat(previous.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    mode = st.st_mode & 07777;
  } else if (previous.get() >= 0) {
    previous.close();
  }

  std::string name = path.filename().string();
  if (name.empty()) name = "data.json";
  // Marked with this process and locked while written: a sweep elsewhere
  // knows it for a write in progress, whatever the clocks say.
  fs::path temp = parent / kelvo_base::atomic_write_temporary_name(name, kelvo_base::new_uuid_v4());
  kelvo_base::UniqueFd lock;  // held until the rename or the removal
  dev_t written_dev = 0;
  ino_t written_ino = 0;
  const auto fill = [&](int fd) {
    int error = ::fchmod(fd, mode) == 0 ? 0 : errno;
    if (error == 0) error = write_all(fd, buffer);
    if (struct stat st {}; error == 0 && placed != nullptr && ::fstat(fd, &st) == 0) {
      written_dev = st.st_dev;
      written_ino = st.st_ino;
    }
    return error;
  };
  // A file made ahead is filled before it gets the temporary name: a write
  // that fails leaves nothing in the folder. One that cannot be named is
  // let go, and the file is made here as it always was.
  bool written = false;
  if (Fd spare(kelvo_base::take_spare_file(parent)); spare.get() >= 0) {
    bool swept = false;
    lock.reset(kelvo_base::lock_atomic_write_temporary(spare.get(), swept, false));
    if (const int error = fill(spare.get()); error != 0) {
      kelvo_base::close_later(lock.release());
      kelvo_base::close_later(spare.release());
      throw_os("write " + std::string(label) + " temp " + temp.string(), error);
    }
    if (kelvo_base::name_spare_file(spare.get(), temp) == 0) {
      written = true;
      if (const int error = spare.close(); error != 0) {
        ::unlink(temp.c_str());
        throw_os("write " + std::string(label) + " temp " + temp.string(), error);
      }
    } else {
      kelvo_base::close_later(lock.release());
      kelvo_base::close_later(spare.release());
    }
  }
  if (!written) {
    kelvo_base::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    for (int attempt = 0; fd.get() >= 0; ++attempt) {
      bool swept = false;
      lock.reset(kelvo_base::lock_atomic_write_temporary(fd.get(), swept));
      if (!swept) break;
      // A sweep took it between its making and its lock: another name.
      ::unlink(temp.c_str());
      fd.reset();
      if (attempt >= 8) {
        errno = EEXIST;
        break;
      }
      temp = parent / kelvo_base::atomic_write_temporary_name(name, kelvo_base::new_uuid_v4());
      fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    }
    if (fd.get() < 0) throw_os("write " + std::string(label) + " temp " + temp.string(), errno);
    int error = fill(fd.get());
    const int close_error = fd.close();
    if (error == 0) error = close_error;
    if (error != 0) {
      ::unlink(temp.c_str());
      throw_os("write " + std::string(label) + " temp " + temp.string(), error);
    }
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    throw_os("replace " + std::string(label) + " " + path.string() + " with " + temp.string(), error);
  }
  kelvo_base::close_later(previous.release());
  if (placed != nullptr && written_ino != 0) {
    // Taken after the rename, which changes the file's change time; the
    // inode tells whether the file at the path is still the one written.
    std::optional<FileIdentity> now = regular_file_identity(path);
    if (now && now->dev == written_dev && now->ino == written_ino) *placed = now;
  }
}

namespace {

// Appenders of one log, in this process and others, take turns: the check
// for a torn last line and the write after it are one step, so that a
// record still being written by another process is never taken for a torn
// one (which left an empty line behind it).
int lock_log(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

bool ends_mid_line(int fd, off_t size) {
  if (size <= 0) return false;
  char last = '\n';
  return ::pread(fd, &last, 1, size - 1) == 1 && last != '\n';
}

// The number of a record line that begins {"seq":N.
std::optional<std::uint64_t> leading_seq(std::string_view line) {
  constexpr std::string_view kPrefix = "{\"seq\":";
  if (!line.starts_with(kPrefix)) return std::nullopt;
  line.remove_prefix(kPrefix.size());
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), value);
  if (error != std::errc() || end == line.data()) return std::nullopt;
  return value;
}

// The number of the last numbered record among the lines of [floor, size),
// read backwards: only the lines after the last numbered one are read.
std::optional<std::uint64_t> last_logged_seq(int fd, off_t size, off_t floor) {
  constexpr std::size_t kChunk = 64 * 1024;
  std::string chunk;
  off_t end = size;  // one past the line being looked for
  for (int lines = 0; end > floor && lines < 16; ++lines) {
    // The line feed that ends the line is not part of it.
    char last = 0;
    if (::pread(fd, &last, 1, end - 1) == 1 && last == '\n') --end;
    off_t start = floor;
    for (off_t at = end; at > floor;) {
      const off_t from = std::max<off_t>(floor, at - static_cast<off_t>(kChunk));
      chunk.resize(static_cast<std::size_t>(at - from));
      const ssize_t n = ::pread(fd, chunk.data(), chunk.size(), from);
      if (n != static_cast<ssize_t>(chunk.size())) return std::nullopt;
      const std::size_t feed = chunk.rfind('\n');
      if (feed != std::string::npos) {
        start = from + static_cast<off_t>(feed) + 1;
        break;
      }
      at = from;
    }
    char head[32];
    const std::size_t want = static_cast<std::size_t>(std::min<off_t>(end - start, sizeof head));
    const ssize_t n = ::pread(fd, head, want, start);
    if (n > 0) {
      if (auto seq = leading_seq(std::string_view(head, static_cast<std::size_t>(n)))) return seq;
    }
    end = start;
  }
  return std::nullopt;
}

// Where this process last left each numbered log: a log that nobody else
// appended to since is not read again.
struct SeqMemo {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::uint64_t seq = 0;
};
struct SeqMemos {
  std::mutex mutex;
  std::unordered_map<std::string, SeqMemo> logs;
};
SeqMemos& seq_memos() {
  // Never destroyed: appends on other threads may still run at exit.
  static SeqMemos* const memos = new SeqMemos;
  return *memos;
}

// The logs this process appends to stay open between appends: an append
// then costs the lock, a look at the path (is the file there still the one
// held?) and the write, four calls where checking the folder, opening,
// peeking at the last byte and closing made eight. A log replaced, removed or
// moved away with its folder is opened again at its path (or refused, as a
// first append would be); one cut shorter is written at its new end, as an
// append through a new descriptor would be.
struct HeldLog {
  // Appenders through one descriptor take turns here: flock does not tell
  // them apart, it orders only descriptors opened apart (other processes).
  std::mutex mutex;
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;
  // A forked child opens its own: a descriptor shared with the parent would
  // share its lock too.
  std::uint64_t fork_generation = 0;
  std::uint64_t last_use = 0;  // guarded by the table's mutex
  // Where this process's last record through `fd` ended; -1: unknown.
  off_t end = -1;

  void drop() noexcept {
    if (fd >= 0) kelvo_base::close_later(fd);
    fd = -1;
    end = -1;
  }
  ~HeldLog() { drop(); }
};

std::atomic<std::uint64_t> fork_generation{0};

class HeldLogs {
 public:
  HeldLogs() {
    ::pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1, std::memory_order_relaxed); });
  }

  std::shared_ptr<HeldLog> find_or_add(const std::string& path) {
    std::lock_guard lock(mutex_);
    auto found = logs_.find(path);
    if (found == logs_.end()) {
      // A long-lived process that writes to many threads keeps the
      // descriptors of the few it wrote to last.
      if (logs_.size() >= kHeld) {
        auto oldest = logs_.begin();
        for (auto it = logs_.begin(); it != logs_.end(); ++it) {
          if (it->second->last_use < oldest->second->last_use) oldest = it;
        }
        logs_.erase(oldest);
      }
      found = logs_.emplace(path, std::make_shared<HeldLog>()).first;
    }
    found->second->last_use = ++uses_;
    return found->second;
  }

  // Lets go of the logs of the folder `dir`.
  void forget_under(const std::string& dir) {
    std::lock_guard lock(mutex_);
    std::erase_if(logs_, [&](const auto& entry) {
      const std::string& path = entry.first;
      return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
    });
  }

  void clear() {
    std::lock_guard lock(mutex_);
    logs_.clear();
  }

 private:
  static constexpr std::size_t kHeld = 16;
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<HeldLog>> logs_;
  std::uint64_t uses_ = 0;
};

HeldLogs& held_logs() {
  // Never destroyed: appends on other threads may still run at exit.
  static HeldLogs* const logs = new HeldLogs;
  return *logs;
}

// Gives up the log's lock however the append ends; after a failed write
// or sync the descriptor too, so that the next append opens the log anew.
struct LogTurn {
  HeldLog& log;
  bool drop = false;
  ~LogTurn() {
    ::flock(log.fd, LOCK_UN);
    if (drop) log.drop();
  }
};

// Takes the lock of the log at `path` through `log`'s descriptor: the one
// held when it is still that file, else a new one, opened once `before_open`
// allowed it. Fills `st` with the file's status under the lock; false when
// that could not be read. Under log.mutex.
bool lock_held_log(HeldLog& log, const fs::path& path, std::string_view label,
                   const std::function<void()>& before_open, struct stat& st) {
  const std::uint64_t generation = fork_generation.load(std::memory_order_relaxed);
  if (log.fd >= 0 && log.fork_generation != generation) {
    log.fd = -1;  // the parent's: left to it
    log.end = -1;
  }
  if (log.fd >= 0) {
    if (lock_log(log.fd) == 0) {
      // Looked at under the lock: the other appenders then change neither
      // the file at the path nor its size.
      if (::stat(path.c_str(), &st) == 0 && st.st_dev == log.device && st.st_ino == log.inode) return true;
      ::flock(log.fd, LOCK_UN);
    }
    log.drop();
  }
  if (before_open) before_open();
  // The check for a torn last line reads the log's last byte before each
  // record: without O_NOATIME every such read would mark the inode dirty
  // again (its access time older than the write just made). Not every user
  // may ask for it (not the file's owner): those read as before.
  // A new log comes from a file made ahead for its folder (0600, as
  // open_private_file makes it), opened again by its name: a descriptor of
  // the unnamed file would show as a deleted one (lsof, /proc) for as long
  // as the log is held. Without one (or with the name taken meanwhile) it
  // is made as it always was.
  int opened = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOATIME);
  if (opened < 0 && errno == ENOENT && kelvo_base::make_file_from_spare(path, 0600)) {
    opened = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOATIME);
  }
  if (opened < 0) opened = kelvo_base::open_private_file(path, O_RDWR | O_APPEND | O_CLOEXEC | O_NOATIME);
  if (opened < 0 && errno == EPERM) opened = kelvo_base::open_private_file(path, O_RDWR | O_APPEND | O_CLOEXEC);
  Fd fd(opened);
  if (fd.get() < 0) throw_os("open " + std::string(label) + " log " + path.string(), errno);
  // Records written into a FIFO or a device named like the log would be lost.
  if (struct stat opened_st {}; ::fstat(fd.get(), &opened_st) == 0 && !S_ISREG(opened_st.st_mode)) {
    kelvo_base::Error failure(open_failure(kNotRegularFile));
    throw std::move(failure.context("open " + std::string(label) + " log " + path.string()));
  }
  if (const int error = lock_log(fd.get()); error != 0) {
    throw_os("lock " + std::string(label) + " log " + path.string(), error);
  }
  // A log whose status cannot be read is let go after this append (the
  // caller's turn drops it): it is opened anew next time.
  const bool known = ::fstat(fd.get(), &st) == 0;
  log.device = known ? st.st_dev : 0;
  log.inode = known ? st.st_ino : 0;
  log.fork_generation = generation;
  log.fd = fd.release();
  return known;
}

// The records' texts and their line feeds, after `lead`, in as few writev
// calls as the kernel allows (one, short of IOV_MAX pieces): under the log's
// lock, so that another appender never comes between them.
int write_records(int fd, std::string_view lead, const std::span<std::string_view> records) {
  if (records.size() == 1) return write_all<3>(fd, {lead, records.front(), "\n"});
  std::vector<iovec> iov;
  iov.reserve(1 + 2 * records.size());
  static constexpr char kLineFeed = '\n';
  if (!lead.empty()) iov.push_back({const_cast<char*>(lead.data()), lead.size()});
  for (std::string_view record : records) {
    if (!record.empty()) iov.push_back({const_cast<char*>(record.data()), record.size()});
    iov.push_back({const_cast<char*>(&kLineFeed), 1});
  }
  std::size_t first = 0;
  while (first < iov.size()) {
    const std::size_t count = std::min<std::size_t>(iov.size() - first, IOV_MAX);
    const ssize_t n = ::writev(fd, iov.data() + first, static_cast<int>(count));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    auto left = static_cast<std::size_t>(n);
    while (first < iov.size() && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
    }
    if (first < iov.size()) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return 0;
}

// Renumbers the record that begins {"seq":N to `seq`.
void set_leading_seq(std::string& record, std::uint64_t seq) {
  const std::size_t digits_at = std::string_view("{\"seq\":").size();
  std::size_t digits_end = digits_at;
  while (digits_end < record.size() && record[digits_end] >= '0' && record[digits_end] <= '9') ++digits_end;
  record.replace(digits_at, digits_end - digits_at, std::to_string(seq));
}

// One turn of a log's lock for an append: the file's status and the lead
// (a line feed that ends a line cut mid-way) seen under it. A failed append
// cuts the log back to the size seen here, or the next append would turn
// the part written into a complete bad line in the middle of the log.
class LogAppend {
 public:
  LogAppend(const fs::path& path, std::string_view label, const std::function<void()>& before_open)
      : path_(path), label_(label), held_(held_logs().find_or_add(path.native())), guard_(held_->mutex) {
    known_ = lock_held_log(*held_, path, label, before_open, st_);
    turn_end_.emplace(*held_, !known_);
    // A log cut mid-line gets its line ended first, so the record starts a
    // line of its own. A log that ends where this process's last record
    // ended (the same file, nobody wrote since) ends with its line feed.
    if (known_ && st_.st_size != held_->end && ends_mid_line(held_->fd, st_.st_size)) lead_ = "\n";
  }

  int fd() const noexcept { return held_->fd; }
  std::string_view lead() const noexcept { return lead_; }
  // A descriptor of the log of its own, which outlives this turn of the lock.
  int duplicate_fd() const noexcept { return ::fcntl(held_->fd, F_DUPFD_CLOEXEC, 0); }

  // The number of the log's last numbered record: none for a log that
  // cannot be read.
  std::optional<std::uint64_t> last_seq() const {
    if (!known_) return std::nullopt;
    off_t floor = 0;
    std::optional<std::uint64_t> remembered;
    {
      SeqMemos& memos = seq_memos();
      std::lock_guard lock(memos.mutex);
      if (auto found = memos.logs.find(path_.native()); found != memos.logs.end()) {
        const SeqMemo& memo = found->second;
        if (memo.device == st_.st_dev && memo.inode == st_.st_ino && memo.size <= st_.st_size) {
          floor = memo.size;
          remembered = memo.seq;
        }
      }
    }
    if (remembered && floor == st_.st_size) return remembered;
    std::optional<std::uint64_t> last = last_logged_seq(held_->fd, st_.st_size, floor);
    return last ? last : remembered;
  }

  void cut_back() noexcept {
    if (known_) {
      while (::ftruncate(held_->fd, st_.st_size) != 0 && errno == EINTR) {
      }
    }
    turn_end_->drop = true;
  }

  [[noreturn]] void fail(int error) {
    cut_back();
    throw_os("append " + std::string(label_) + " record to " + path_.string(), error);
  }

  // After `written` bytes (the lead included) went down whole; `last_seq`
  // is the number of the last numbered record among them.
  void done(off_t written, std::optional<std::uint64_t> last_seq, bool sync) {
    // Under the lock an O_APPEND write lands at the end seen above.
    held_->end = known_ ? st_.st_size + written : -1;
    if (last_seq && known_) {
      SeqMemos& memos = seq_memos();
      std::lock_guard lock(memos.mutex);
      if (memos.logs.size() > 4096) memos.logs.clear();
      memos.logs[path_.native()] = SeqMemo{st_.st_dev, st_.st_ino, held_->end, *last_seq};
    }
    if (sync && ::fdatasync(held_->fd) != 0) {
      const int error = errno;
      turn_end_->drop = true;
      throw_os("sync " + std::string(label_) + " record to " + path_.string(), error);
    }
  }

 private:
  const fs::path& path_;
  std::string_view label_;
  std::shared_ptr<HeldLog> held_;
  std::lock_guard<std::mutex> guard_;
  struct stat st_ {};
  bool known_ = false;
  std::optional<LogTurn> turn_end_;  // released before guard_
  std::string_view lead_;
};

// The number a numbered record is stored under: its own, unless that is
// not above the one before it.
std::uint64_t stored_seq(std::optional<std::uint64_t> last, std::string_view record) {
  const std::uint64_t seq = leading_seq(record).value_or(0);
  return last && seq <= *last ? *last + 1 : seq;
}

// Appends `records` in order under one turn of the log's lock. `numbered`
// (null for plain records) holds the texts of records that begin {"seq":N,
// the same as `records`: each is renumbered when N is not above the number
// before it (the log's last one for the first). Yields the numbers stored
// (nothing for plain records).
// With `sync_fd`, the sync is left to the caller: it gets a descriptor of
// the log there (or -1 when none could be made, and the sync done here).
std::vector<std::uint64_t> append_lines(const fs::path& path, std::string_view label,
                                        std::span<std::string_view> records, bool sync,
                                        std::span<std::string> numbered, const std::function<void()>& before_open,
                                        int* sync_fd = nullptr) {
  LogAppend append(path, label, before_open);
  std::vector<std::uint64_t> seqs;
  if (!numbered.empty()) {
    std::optional<std::uint64_t> last = append.last_seq();
    seqs.reserve(numbered.size());
    for (std::size_t i = 0; i < numbered.size(); ++i) {
      const std::uint64_t seq = stored_seq(last, numbered[i]);
      if (seq != leading_seq(numbered[i]).value_or(0)) {
        set_leading_seq(numbered[i], seq);
        records[i] = numbered[i];
      }
      seqs.push_back(seq);
      last = seq;
    }
  }
  if (const int error = write_records(append.fd(), append.lead(), records); error != 0) append.fail(error);
  off_t written = static_cast<off_t>(append.lead().size());
  for (std::string_view record : records) written += static_cast<off_t>(record.size() + 1);
  if (sync_fd != nullptr) {
    *sync_fd = append.duplicate_fd();
    sync = *sync_fd < 0;
  }
  append.done(written, seqs.empty() ? std::nullopt : std::optional(seqs.back()), sync);
  return seqs;
}

// Unwinds a record's writer once its sink could not write.
struct SinkStopped {};

}  // namespace

void forget_held_logs(const fs::path& dir) {
  held_logs().forget_under(dir.native());
  kelvo_base::forget_spare_files(dir);
}

void forget_held_logs() {
  held_logs().clear();
  kelvo_base::forget_spare_files();
}

void append_jsonl_line(const fs::path& path, std::string_view label, std::string_view record_json, bool sync,
                       const std::function<void()>& before_open) {
  std::string_view records[] = {record_json};
  append_lines(path, label, records, sync, {}, before_open);
}

int append_jsonl_line_unsynced(const fs::path& path, std::string_view label, std::string_view record_json,
                               const std::function<void()>& before_open) {
  std::string_view records[] = {record_json};
  int fd = -1;
  append_lines(path, label, records, false, {}, before_open, &fd);
  return fd;
}

void sync_appended_log(int fd, const fs::path& path, std::string_view label) {
  if (fd < 0) return;  // synced with its append
  Fd held(fd);
  if (::fdatasync(held.get()) != 0) {
    const int error = errno;
    // As after a failed synced append: the log is opened anew next time.
    forget_held_logs(path.parent_path());
    throw_os("sync " + std::string(label) + " record to " + path.string(), error);
  }
}

void append_jsonl_lines(const fs::path& path, std::string_view label, std::span<std::string_view> records_json,
                        bool sync, const std::function<void()>& before_open) {
  if (records_json.empty()) return;
  append_lines(path, label, records_json, sync, {}, before_open);
}

std::vector<std::uint64_t> append_numbered_jsonl_lines(const fs::path& path, std::string_view label,
                                                       std::vector<std::string>& records_json, bool sync,
                                                       const std::function<void()>& before_open) {
  if (records_json.empty()) return {};
  std::vector<std::string_view> records(records_json.begin(), records_json.end());
  return append_lines(path, label, records, sync, records_json, before_open);
}

std::optional<std::uint64_t> append_jsonl_record(const fs::path& path, std::string_view label,
                                                 std::string_view serialize_context, std::string& out,
                                                 const RecordWriter& write, bool numbered, bool sync,
                                                 const std::function<void()>& before_open) {
  out.clear();
  std::optional<LogAppend> append;
  std::optional<std::uint64_t> seq;
  off_t written = 0;
  std::exception_ptr stopped;
  const kelvo_base::detail::JsonSpill sink = [&](std::string_view piece) {
    try {
      if (!append) {
        // The first piece of a long record: the rest is written as it is
        // made, under the lock taken now.
        append.emplace(path, label, before_open);
        std::string renumbered;
        if (numbered) {
          seq = stored_seq(append->last_seq(), piece);
          if (*seq != leading_seq(piece).value_or(0)) {
            renumbered = piece;
            set_leading_seq(renumbered, *seq);
            piece = renumbered;
          }
        }
        if (const int error = write_all<2>(append->fd(), {append->lead(), piece}); error != 0) append->fail(error);
        written = static_cast<off_t>(append->lead().size() + piece.size());
        return;
      }
      if (const int error = write_all(append->fd(), piece); error != 0) append->fail(error);
      written += static_cast<off_t>(piece.size());
    } catch (...) {
      stopped = std::current_exception();
      throw SinkStopped{};
    }
  };
  try {
    write(out, sink);
  } catch (const SinkStopped&) {
    if (append) append->cut_back();
    std::rethrow_exception(stopped);
  } catch (...) {
    if (append) append->cut_back();
    kelvo_base::rethrow_with_context(std::string(serialize_context));
  }
  if (!append) {
    // A short record, made whole: written as any other.
    std::string_view records[] = {out};
    std::span<std::string> numbered_text = numbered ? std::span<std::string>(&out, 1) : std::span<std::string>();
    const std::vector<std::uint64_t> seqs = append_lines(path, label, records, sync, numbered_text, before_open);
    if (!numbered) return std::nullopt;
    return seqs.front();
  }
  if (const int error = write_all<2>(append->fd(), {out, "\n"}); error != 0) append->fail(error);
  written += static_cast<off_t>(out.size() + 1);
  append->done(written, seq, sync);
  return seq;
}

std::optional<ValueSpan> first_json_value(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size() && is_ascii_space(text[i])) ++i;
  if (i == text.size()) return std::nullopt;
  const std::size_t begin = i;
  const char first = text[i];
  if (first == '{' || first == '[') {
    std::size_t depth = 0;
    bool in_string = false;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (in_string) {
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          in_string = false;
        }
        continue;
      }
      if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return ValueSpan{begin, i + 1};
      }
    }
    return std::nullopt;
  }
  if (first == '"') {
    for (++i; i < text.size(); ++i) {
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == '"') {
        return ValueSpan{begin, i + 1};
      }
    }
    return std::nullopt;
  }
  // A literal or a number runs to the next white space or structural byte.
  while (i < text.size() && !is_ascii_space(text[i]) && text[i] != '{' && text[i] != '[' && text[i] != '"') ++i;
  return ValueSpan{begin, i};
}

std::vector<std::string_view> split_json_values(std::string_view text) {
  std::vector<std::string_view> pieces;
  while (true) {
    text = trim_ascii(text);
    if (text.empty()) break;
    const std::optional<ValueSpan> span = first_json_value(text);
    if (!span || span->end <= span->begin) {
      pieces.push_back(text);
      break;
    }
    pieces.push_back(text.substr(span->begin, span->end - span->begin));
    text.remove_prefix(span->end);
  }
  return pieces;
}

int open_regular_file(const fs::path& path, int& error) noexcept {
  Fd fd(kelvo_base::open_regular_file(path, error));
  if (fd.get() < 0) return -1;
  // Reads of a regular file never wait anyway; the flag goes so that nothing
  // later sees it.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    error = errno;
    return -1;
  }
  return fd.release();
}

std::string open_failure(int error) { return error == kNotRegularFile ? "not a regular file" : os_error(error); }

std::optional<std::string> read_regular_file_if_exists(const fs::path& path, std::size_t max_bytes) {
  if (std::optional<std::string> text = kelvo_base::read_bounded_regular_file(path, max_bytes)) return text;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
  // Something is there: the read that must succeed says why it cannot.
  return kelvo_base::read_required_regular_file(path, max_bytes);
}

constexpr std::size_t kLongLine = 64 * 1024;

void for_each_jsonl_line(const fs::path& path, std::string_view label,
                         const std::function<bool(std::string_view, std::uint64_t, bool)>& on_line,
                         const std::function<bool(std::string_view)>& skip) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  int error = 0;
  Fd fd(open_regular_file(path, error));
  if (fd.get() < 0) {
    kelvo_base::Error failure(open_failure(error));
    throw std::move(failure.context("open " + std::string(label) + " log " + path.string()));
  }

  // Lines are cut out of a fixed buffer; only a line longer than the buffer
  // is copied out whole.
  constexpr std::size_t kBuffer = 8192;
  char buffer[kBuffer];
  std::string carry;
  std::uint64_t line_number = 0;
  std::uint64_t position = 0;  // bytes read so far
  bool stopped = false;
  bool skipping = false;  // inside a line that `skip` passed over
  const auto emit = [&](std::string_view line, bool complete) {
    ++line_number;
    const std::string_view text = trim_ascii(line);
    if (text.empty()) return true;
    if (skip && skip(text.substr(0, kLinePrefix))) return true;
    return on_line(text, line_number, complete);
  };
  while (!stopped) {
    const ssize_t n = ::read(fd.get(), buffer, kBuffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os("read " + std::string(label) + " log " + path.string(), errno);
    }
    if (n == 0) break;
    position += static_cast<std::uint64_t>(n);
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const std::size_t newline = chunk.find('\n');
      if (skipping) {
        if (newline == std::string_view::npos) break;
        ++line_number;
        skipping = false;
        chunk.remove_prefix(newline + 1);
        continue;
      }
      if (newline == std::string_view::npos) {
        // Enough of a long line to decide whether it is wanted at all.
        if (skip && carry.size() < kLinePrefix && carry.size() + chunk.size() >= kLinePrefix) {
          const std::size_t take = kLinePrefix - carry.size();
          carry.append(chunk.substr(0, take));
          chunk.remove_prefix(take);
          if (skip(trim_ascii(carry))) {
            carry.clear();
            skipping = true;
            continue;
          }
        }
        // A line longer than a few reads may be a long prompt: room for the
        // rest of the file at once, instead of doubling to nearly twice it.
        if (carry.size() < kLongLine && carry.size() + chunk.size() >= kLongLine) {
          struct stat now {};
          if (::fstat(fd.get(), &now) == 0 && static_cast<std::uint64_t>(now.st_size) > position) {
            carry.reserve(carry.size() + chunk.size() + static_cast<std::size_t>(now.st_size - position));
          }
        }
        carry.append(chunk);
        break;
      }
      bool go_on = false;
      if (carry.empty()) {
        go_on = emit(chunk.substr(0, newline), true);
      } else {
        carry.append(chunk.substr(0, newline));
        go_on = emit(carry, true);
        // A long line's room is not kept for the short lines after it.
        if (carry.capacity() > kLongLine) {
          std::string().swap(carry);
        } else {
          carry.clear();
        }
      }
      chunk.remove_prefix(newline + 1);
      if (!go_on) {
        stopped = true;
        break;
      }
    }
  }
  if (!stopped && !carry.empty()) emit(carry, false);
}

namespace {
thread_local std::vector<std::string>* held_lines = nullptr;
}  // namespace

HoldWarnings::HoldWarnings(std::vector<std::string>& into) noexcept : previous_(held_lines) { held_lines = &into; }

HoldWarnings::~HoldWarnings() { held_lines = previous_; }

void warn(std::string_view message) {
  if (held_lines != nullptr) {
    held_lines->emplace_back(message);
    return;
  }
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::string line(message);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace kelvo_ext_jsonl_thread_store::store
