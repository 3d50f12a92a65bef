#include "kelvo_base/files.hpp"
#include "kelvo_base/regular_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "kelvo_base/error.hpp"
#include "kelvo_base/later_close.hpp"
#include "kelvo_base/per_process.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/unique_fd.hpp"
#include "kelvo_base/uuid.hpp"

namespace kelvo_base {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kDefaultMode = 0600;

std::string quoted(const fs::path& path) { return debug_quote(path.native()); }

[[noreturn]] void fail(const char* action, const fs::path& path, const std::string& step, int error) {
  std::string message = std::string("failed to ") + action + " " + quoted(path) + ": ";
  if (!step.empty()) {
    message += step + ": ";
  }
  throw Error(message + os_error_message(error));
}

using FileDescriptor = UniqueFd;

// Writes all of `data`; gives errno or 0.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// The pieces one after another, written from where they lie (writev, at
// most IOV_MAX at a time); 0 or the errno.
int write_all_gathered(int fd, std::span<const std::string_view> pieces) {
  std::vector<iovec> parts;
  parts.reserve(pieces.size());
  for (const std::string_view piece : pieces) {
    if (!piece.empty()) parts.push_back(iovec{const_cast<char*>(piece.data()), piece.size()});
  }
  std::size_t next = 0;
  while (next < parts.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(parts.size() - next, IOV_MAX));
    const ssize_t n = ::writev(fd, parts.data() + next, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A short write ends inside some part: the rest of it goes next.
    auto written = static_cast<std::size_t>(n);
    while (next < parts.size() && written >= parts[next].iov_len) written -= parts[next++].iov_len;
    if (written > 0) {
      parts[next].iov_base = static_cast<char*>(parts[next].iov_base) + written;
      parts[next].iov_len -= written;
    }
  }
  return 0;
}

// The file that writing `path` should replace: symbolic links are followed
// to their (possibly missing) final target so the link itself survives.
fs::path resolve_write_target(const fs::path& path) {
  fs::path current = path;
  // The kernel's own limit on links followed in one lookup.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      return current;
    }
    std::string target(static_cast<std::size_t>(PATH_MAX), '\0');
    const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
    if (n < 0 || n >= PATH_MAX) {
      fail("write", path, "cannot read symbolic link " + quoted(current), n < 0 ? errno : ENAMETOOLONG);
    }
    target.resize(static_cast<std::size_t>(n));
    const fs::path next(target);
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  fail("write", path, "", ELOOP);
}

// Removes the temporary file unless the rename consumed it.
class TemporaryFile {
 public:
  explicit TemporaryFile(fs::path path) : path_(std::move(path)) {}
  ~TemporaryFile() {
    if (!path_.empty()) {
      ::unlink(path_.c_str());
    }
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  const fs::path& path() const { return path_; }
  void release() { path_.clear(); }

 private:
  fs::path path_;
};

std::optional<std::string> read_whole(const fs::path& path, bool missing_ok) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (missing_ok && errno == ENOENT) {
      return std::nullopt;
    }
    fail("read", path, "", errno);
  }
  std::string out;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      fail("read", path, "", errno);
    }
    if (n == 0) {
      return out;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

bool is_lower_hex(std::string_view text) noexcept {
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A hyphenated lower-case UUID: 8-4-4-4-12 hexadecimal digits.
bool is_uuid_text(std::string_view text) noexcept {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !is_lower_hex(text.substr(i, 1))) return false;
  }
  return true;
}

// The start time of process `pid` in clock ticks since boot (field 22 of
// /proc/<pid>/stat): none when it cannot be read, and `gone` set when no
// such process exists.
std::optional<std::uint64_t> process_start_time(long pid, bool& gone) noexcept {
  gone = false;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  FileDescriptor fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    gone = errno == ENOENT || errno == ESRCH;
    return std::nullopt;
  }
  char buffer[1024];
  ssize_t n = 0;
  do {
    n = ::read(fd.get(), buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    gone = n < 0 && errno == ESRCH;
    return std::nullopt;
  }
  std::string_view text(buffer, static_cast<std::size_t>(n));
  // The command name may hold spaces and parentheses: fields are counted
  // from after its last ")", which ends field 2.
  const std::size_t name_end = text.rfind(')');
  if (name_end == std::string_view::npos) return std::nullopt;
  text.remove_prefix(name_end + 1);
  for (int field = 3; !text.empty(); ++field) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    const std::size_t end = std::min(text.find(' '), text.size());
    if (field == 22) {
      std::uint64_t start = 0;
      const auto [rest, error] = std::from_chars(text.data(), text.data() + end, start);
      if (error != std::errc() || rest != text.data() + end) return std::nullopt;
      return start;
    }
    text.remove_prefix(end);
  }
  return std::nullopt;
}

// This process as its temporary files name it, so that a sweep can tell
// whether their writer still runs: "w<pid>-<start time>-<scope>", where the
// scope (8 hexadecimal digits) stands for this boot of this machine and this
// process's pid namespace, the only place where that pid means this process.
// Empty when /proc cannot tell; a fork makes its own.
struct WriterMark {
  std::string scope;
  std::string text;

  WriterMark() {
    scope = this_scope();
    bool gone = false;
    const long pid = ::getpid();
    const std::optional<std::uint64_t> start = process_start_time(pid, gone);
    if (!scope.empty() && start) text = "w" + std::to_string(pid) + "-" + std::to_string(*start) + "-" + scope;
  }

  static std::string this_scope() {
    std::string boot;
    if (FileDescriptor fd(::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC)); fd.get() >= 0) {
      char buffer[64];
      const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n > 0) boot.assign(buffer, static_cast<std::size_t>(n));
    }
    struct stat ns {};
    if (boot.empty() || ::stat("/proc/self/ns/pid", &ns) != 0) return {};
    boot += "/" + std::to_string(ns.st_dev) + "/" + std::to_string(ns.st_ino);
    std::uint32_t hash = 2166136261u;  // FNV-1a
    for (const char c : boot) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    char text[9];
    std::snprintf(text, sizeof text, "%08x", hash);
    return text;
  }
};

const WriterMark& writer_mark() { return PerProcess<WriterMark>::get(); }

std::string temporary_name_for(const std::string& target_name) {
  return atomic_write_temporary_name(target_name, new_uuid_v4().substr(0, 8));
}

}  // namespace

std::string atomic_write_temporary_name(std::string_view target_name, std::string_view tag) {
  std::string name = "." + std::string(target_name.substr(0, 100)) + ".";
  if (const std::string& mark = writer_mark().text; !mark.empty()) name += mark + ".";
  return name + std::string(tag) + ".tmp";
}

int lock_atomic_write_temporary(int fd, bool& swept, bool named) noexcept {
  swept = false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Held: a sweep has it and is about to remove it. Any other failure is
    // a file system without locks; the mark still speaks for the writer.
    swept = errno == EWOULDBLOCK;
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_nlink == 0 && named) {
    swept = true;
    return -1;
  }
  // A second descriptor, so that the lock outlasts the close of the one
  // written through; none left leaves the lock to end at that close.
  return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

void create_private_directories(const fs::path& path, std::error_code& error) noexcept {
  error.clear();
  if (path.empty()) return;
  // "a/b/" names the folder "a/b"; its parent_path() is "a/b" itself.
  if (!path.has_filename() && path.has_relative_path()) {
    create_private_directories(path.parent_path(), error);
    return;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) error.assign(ENOTDIR, std::system_category());
    return;
  }
  if (errno != ENOENT) {
    error.assign(errno, std::system_category());
    return;
  }
  const fs::path parent = path.parent_path();
  if (!parent.empty() && parent != path) {
    create_private_directories(parent, error);
    if (error) return;
  }
  if (::mkdir(path.c_str(), 0700) != 0) {
    const int failure = errno;
    // Another process made it meanwhile.
    if (failure == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    error.assign(failure, std::system_category());
    return;
  }
  // The umask may have taken owner bits away; the mode is given exactly.
  ::chmod(path.c_str(), 0700);
}

void create_private_directories(const fs::path& path) {
  std::error_code error;
  create_private_directories(path, error);
  if (error) throw Error("failed to create " + quoted(path) + ": " + os_error_message(error.value()));
}

int open_private_file(const fs::path& path, int flags) {
  flags &= ~(O_CREAT | O_EXCL);
  int fd = ::open(path.c_str(), flags);
  if (fd >= 0 || errno != ENOENT) return fd;
  fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0600);
  if (fd >= 0) {
    ::fchmod(fd, 0600);
    return fd;
  }
  if (errno != EEXIST) return -1;
  // Made by someone else meanwhile, or a dangling symbolic link whose
  // target is still to be created.
  fd = ::open(path.c_str(), flags);
  if (fd >= 0 || errno != ENOENT) return fd;
  return ::open(path.c_str(), flags | O_CREAT, 0600);
}

void write_file_atomic_in(int dir_fd, const std::string& name, const fs::path& shown, const FilePieces& write,
                          std::optional<std::uint32_t> mode, FileSync sync, const BeforeReplace& before_replace) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    fail("write", shown, "", EISDIR);
  }
  struct stat st {};
  const bool exists = ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))) {
    throw Error(std::string("failed to write ") + quoted(shown) + ": not a regular file");
  }
  if (exists && S_ISDIR(st.st_mode)) fail("write", shown, "", EISDIR);
  std::uint32_t permissions = kDefaultMode;
  if (mode) {
    permissions = *mode & 07777;
  } else if (exists && S_ISREG(st.st_mode)) {
    permissions = st.st_mode & 0777;
  }

  std::string temp_name;
  FileDescriptor fd;
  FileDescriptor lock;  // held until the rename or the removal
  for (int attempt = 0; fd.get() < 0; ++attempt) {
    temp_name = temporary_name_for(name);
    fd.reset(::openat(dir_fd, temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0 && (errno != EEXIST || attempt >= 8)) {
      fail("write", shown, "cannot create a temporary file in " + quoted(shown.parent_path()), errno);
    }
    if (fd.get() < 0) continue;
    bool swept = false;
    lock.reset(lock_atomic_write_temporary(fd.get(), swept));
    if (swept) {
      ::unlinkat(dir_fd, temp_name.c_str(), 0);
      fd.reset(-1);
      if (attempt >= 8) fail("write", shown, "cannot create a temporary file in " + quoted(shown.parent_path()), EEXIST);
    }
  }
  struct Temporary {
    int dir;
    const std::string* name;
    ~Temporary() {
      if (name != nullptr) ::unlinkat(dir, name->c_str(), 0);
    }
  } temp{dir_fd, &temp_name};

  if (::fchmod(fd.get(), permissions) != 0) fail("write", shown, "cannot set permissions", errno);
  int write_error = 0;
  write([&](std::string_view piece) {
    if (write_error == 0) write_error = write_all(fd.get(), piece);
  });
  if (write_error != 0) fail("write", shown, "", write_error);
  if (sync == FileSync::Durable && ::fsync(fd.get()) != 0) fail("write", shown, "cannot sync", errno);
  if (const int error = fd.close()) fail("write", shown, "", error);
  // As in write_file_atomic_pieces: the replaced file is closed later, off
  // this thread.
  FileDescriptor previous(::openat(dir_fd, name.c_str(), O_PATH | O_CLOEXEC | O_NOFOLLOW));
  if (struct stat old {}; previous.get() >= 0 && (::fstat(previous.get(), &old) != 0 || !S_ISREG(old.st_mode))) {
    previous.reset(-1);
  }
  if (before_replace) before_replace(previous.get());
  if (::renameat(dir_fd, temp_name.c_str(), dir_fd, name.c_str()) != 0) {
    fail("write", shown, "cannot rename the temporary file over it", errno);
  }
  temp.name = nullptr;
  close_later(previous.release());
  if (sync == FileSync::Unsynced) return;
  FileDescriptor dir(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    fail("write", shown, "the file was replaced but its folder could not be opened to sync it", errno);
  }
  if (::fsync(dir.get()) != 0 && errno != EINVAL) {
    fail("write", shown, "the file was replaced but its folder could not be synced", errno);
  }
}

bool is_atomic_write_temporary(std::string_view name) noexcept {
  constexpr std::string_view kSuffix = ".tmp";
  if (name.size() < 1 + 1 + 1 + 8 + kSuffix.size() || name.front() != '.' ||
      name.substr(name.size() - kSuffix.size()) != kSuffix) {
    return false;
  }
  const std::string_view stem = name.substr(1, name.size() - 1 - kSuffix.size());
  const std::size_t dot = stem.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view tag = stem.substr(dot + 1);
  return (tag.size() == 8 && is_lower_hex(tag)) || is_uuid_text(tag);
}

namespace {

// What the writer's mark in a temporary's name says of it: only a mark of
// this boot and pid namespace can be looked up (`Elsewhere` otherwise, or
// when /proc cannot tell); an unmarked name is an older writer's, or one's
// that had no /proc.
enum class Writer { Running, Gone, Elsewhere, Unmarked };

Writer writer_of(std::string_view name) noexcept {
  // ".<target>.w<pid>-<start>-<scope>.<tag>.tmp"
  name.remove_suffix(std::string_view(".tmp").size());
  name = name.substr(0, name.rfind('.'));
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return Writer::Unmarked;
  std::string_view mark = name.substr(dot + 1);
  if (mark.size() < 2 || mark.front() != 'w') return Writer::Unmarked;
  mark.remove_prefix(1);
  long pid = 0;
  std::uint64_t start = 0;
  auto [rest, error] = std::from_chars(mark.data(), mark.data() + mark.size(), pid);
  if (error != std::errc() || pid <= 0 || rest == mark.data() + mark.size() || *rest != '-') return Writer::Unmarked;
  const char* const end = mark.data() + mark.size();
  auto [after_start, start_error] = std::from_chars(rest + 1, end, start);
  if (start_error != std::errc() || after_start == end || *after_start != '-') return Writer::Unmarked;
  const std::string_view scope(after_start + 1, static_cast<std::size_t>(end - after_start - 1));
  if (scope.size() != 8 || !is_lower_hex(scope)) return Writer::Unmarked;
  if (scope != writer_mark().scope) return Writer::Elsewhere;
  bool gone = false;
  const std::optional<std::uint64_t> running_since = process_start_time(pid, gone);
  if (running_since) return *running_since == start ? Writer::Running : Writer::Gone;
  return gone ? Writer::Gone : Writer::Elsewhere;
}

// Removes the temporary `name` of the folder open as `dir_fd` if no writer
// holds its lock, taking the lock first so that no writer can take it up
// meanwhile; false when it stays.
bool remove_if_unlocked(int dir_fd, const char* name) noexcept {
  FileDescriptor fd(::openat(dir_fd, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  // Some file systems lock exclusively only what is open for writing.
  if (fd.get() < 0 && errno == EACCES) fd.reset(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat held {};
  if (fd.get() < 0 || ::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode)) return false;
  // Held: its writer lives. Any other failure tells nothing, so it stays.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  // The name may have been renamed over a target, or taken by another file.
  struct stat named {};
  if (::fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != held.st_dev ||
      named.st_ino != held.st_ino) {
    return false;
  }
  return ::unlinkat(dir_fd, name, 0) == 0;
}

}  // namespace

std::size_t remove_stale_temporaries(const fs::path& folder, std::chrono::system_clock::time_point now,
                                     std::chrono::seconds unmarked_age) noexcept {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return 0;
  const int dir_fd = ::dirfd(dir);
  const auto cutoff = now - unmarked_age;
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (!is_atomic_write_temporary(name)) continue;
    struct stat st {};
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const Writer writer = writer_of(name);
    if (writer == Writer::Running) continue;
    if (writer == Writer::Unmarked) {
      // Unmarked: the writer may not lock either, and only a long age
      // (far past any clock skew or write) makes its end likely.
      const auto changed = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      if (changed >= cutoff) continue;
    }
    if (remove_if_unlocked(dir_fd, entry->d_name)) ++removed;
  }
  ::closedir(dir);
  return removed;
}

void sweep_stale_temporaries(const fs::path& folder) noexcept {
  struct Sweeps {
    std::mutex mutex;
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> last;
  };
  // Never destroyed: writers on other threads may still sweep at exit.
  static Sweeps* const sweeps = new Sweeps;
  try {
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(sweeps->mutex);
      auto [it, fresh] = sweeps->last.try_emplace(folder.native(), now);
      if (!fresh) {
        if (now - it->second < kStaleTemporaryAge) return;
        it->second = now;
      }
      // A long-lived server touching very many threads starts over.
      if (sweeps->last.size() > 4096) {
        sweeps->last.clear();
        sweeps->last.emplace(folder.native(), now);
      }
    }
    remove_stale_temporaries(folder, std::chrono::system_clock::now());
  } catch (...) {
    // sweeping is housekeeping: what a failed sweep leaves, the next one removes
  }
}

namespace {

class LaterCloser {
 public:
  void close_later(int fd) noexcept {
    {
      std::lock_guard lock(mutex_);
      if (!tried_) start_locked();
      if (started_ && queue_.size() < kMaxWaiting) {
        queue_.push_back(fd);
        wake_.notify_one();
        return;
      }
    }
    ::close(fd);
  }

  void wait() noexcept {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return queue_.empty() && closing_ == 0; });
  }

 private:
  static constexpr std::size_t kMaxWaiting = 64;

  void start_locked() noexcept {
    tried_ = true;
    try {
      std::thread([this] { run(); }).detach();
      started_ = true;
    } catch (...) {
      // No thread: descriptors are closed where they are handed over.
    }
  }

  void run() noexcept {
    ::pthread_setname_np(::pthread_self(), "kelvo-closer");
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      const int fd = queue_.front();
      queue_.pop_front();
      ++closing_;
      lock.unlock();
      ::close(fd);
      lock.lock();
      --closing_;
      if (queue_.empty() && closing_ == 0) idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<int> queue_;
  int closing_ = 0;
  bool tried_ = false;
  bool started_ = false;
};

// A forked child has none of its parent's threads: the closer's queue would
// never drain there, so the child makes its own.
LaterCloser& later_closer() { return PerProcess<LaterCloser>::get(); }

}  // namespace

void close_later(int fd) noexcept {
  if (fd >= 0) later_closer().close_later(fd);
}

void wait_for_later_closes() noexcept { later_closer().wait(); }

void write_file_atomic(const fs::path& path, std::string_view data, std::optional<std::uint32_t> mode, FileSync sync) {
  write_file_atomic_pieces(
      path, [data](const std::function<void(std::string_view)>& sink) { sink(data); }, mode, sync);
}

namespace {
// `write_to` writes the contents to the open file and returns 0 or the errno.
void write_atomic(const fs::path& path, const std::function<int(int fd)>& write_to, std::optional<std::uint32_t> mode,
                  FileSync sync, const std::function<std::string(const std::string& target_name)>& temp_name,
                  const BeforeReplace& before_replace = {}) {
  const fs::path target = resolve_write_target(path);
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  // The rename would put a plain file in place of a device: a file linked
  // to /dev/null to throw its writes away would replace the system's
  // /dev/null (as root, who may create the temporary file beside it).
  if (struct stat st {}; ::lstat(target.c_str(), &st) == 0 && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))) {
    throw Error(std::string("failed to write ") + quoted(path) + ": not a regular file");
  }

  std::uint32_t permissions = kDefaultMode;
  if (mode) {
    permissions = *mode & 07777;
  } else if (struct stat st {}; ::stat(target.c_str(), &st) == 0) {
    permissions = st.st_mode & 0777;
  }

  fs::path temp_path;
  FileDescriptor fd;
  FileDescriptor lock;  // held until the rename or the removal
  for (int attempt = 0; fd.get() < 0; ++attempt) {
    temp_path = folder / temp_name(target.filename().native());
    fd.reset(::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0 && (errno != EEXIST || attempt >= 8)) {
      fail("write", path, "cannot create a temporary file in " + quoted(folder), errno);
    }
    if (fd.get() < 0) continue;
    bool swept = false;
    lock.reset(lock_atomic_write_temporary(fd.get(), swept));
    if (swept) {
      ::unlink(temp_path.c_str());
      fd.reset(-1);
      if (attempt >= 8) fail("write", path, "cannot create a temporary file in " + quoted(folder), EEXIST);
    }
  }
  TemporaryFile temp(temp_path);

  if (::fchmod(fd.get(), permissions) != 0) {
    fail("write", path, "cannot set permissions", errno);
  }
  if (const int write_error = write_to(fd.get()); write_error != 0) {
    fail("write", path, "", write_error);
  }
  if (sync == FileSync::Durable && ::fsync(fd.get()) != 0) {
    fail("write", path, "cannot sync", errno);
  }
  if (const int error = fd.close()) {
    fail("write", path, "", error);
  }
  // The file being replaced stays open across the rename, so that freeing
  // its blocks happens at a later close, off this thread. A path descriptor
  // holds the file without opening it: a device or FIFO put in its place is
  // never opened.
  FileDescriptor previous(::open(target.c_str(), O_PATH | O_CLOEXEC | O_NOFOLLOW));
  if (struct stat st {}; previous.get() >= 0 && (::fstat(previous.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
    previous.reset(-1);
  }
  if (before_replace) before_replace(previous.get());
  if (::rename(temp.path().c_str(), target.c_str()) != 0) {
    fail("write", path, "cannot rename the temporary file over it", errno);
  }
  temp.release();
  close_later(previous.release());
  if (sync == FileSync::Unsynced) return;

  // Makes the rename itself durable.
  FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    fail("write", path, "the file was replaced but its folder could not be opened to sync it", errno);
  }
  // Some file systems cannot sync a directory; they say EINVAL.
  if (::fsync(dir.get()) != 0 && errno != EINVAL) {
    fail("write", path, "the file was replaced but its folder could not be synced", errno);
  }
}

// The pieces `write` hands to its sink, each written as it comes.
std::function<int(int fd)> written_as_handed(const FilePieces& write) {
  return [&write](int fd) {
    int error = 0;
    write([&](std::string_view piece) {
      if (error == 0) error = write_all(fd, piece);
    });
    return error;
  };
}
}  // namespace

void write_file_atomic_pieces(const fs::path& path, const FilePieces& write, std::optional<std::uint32_t> mode,
                              FileSync sync, const BeforeReplace& before_replace) {
  write_atomic(
      path, written_as_handed(write), mode, sync, [](const std::string& target_name) { return temporary_name_for(target_name); },
      before_replace);
}

void write_file_atomic_named(const fs::path& path, std::string_view data,
                             const std::function<std::string()>& temp_name) {
  write_atomic(
      path, [data](int fd) { return write_all(fd, data); }, std::nullopt, FileSync::Durable,
      [&temp_name](const std::string&) { return temp_name(); });
}

void write_file_atomic_named(const fs::path& path, std::span<const std::string_view> pieces,
                             const std::function<std::string()>& temp_name) {
  write_atomic(
      path, [pieces](int fd) { return write_all_gathered(fd, pieces); }, std::nullopt, FileSync::Durable,
      [&temp_name](const std::string&) { return temp_name(); });
}

void write_file_atomic_named(const fs::path& path, const FilePieces& write,
                             const std::function<std::string()>& temp_name) {
  write_atomic(path, written_as_handed(write), std::nullopt, FileSync::Durable,
               [&temp_name](const std::string&) { return temp_name(); });
}

std::string read_file(const fs::path& path) { return *read_whole(path, false); }

int open_regular_file(const fs::path& path, int& error, std::uint64_t* size) noexcept {
  error = 0;
  // O_NONBLOCK: opening a FIFO for reading would wait for a writer.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    error = errno;
    return -1;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    error = errno;
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    error = kNotRegularFile;
    return -1;
  }
  if (size != nullptr) *size = static_cast<std::uint64_t>(st.st_size);
  return fd.release();
}

// Reads the regular file open on `fd` (of `size` bytes when opened) into
// `out`; false once it holds more than `max_bytes`, which it may have grown
// to while read.
static bool read_open_regular_file(int fd, const fs::path& path, std::uint64_t size, std::size_t max_bytes,
                            std::string& out) {
  if (size > max_bytes) return false;
  out.reserve(static_cast<std::size_t>(size));
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("read", path, "", errno);
    }
    if (n == 0) return true;
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) return false;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> read_regular_file(const fs::path& path, std::size_t max_bytes) {
  int error = 0;
  std::uint64_t size = 0;
  FileDescriptor fd(open_regular_file(path, error, &size));
  if (fd.get() < 0) {
    if (error == kNotRegularFile || error == ENOENT || error == ENOTDIR || error == ENXIO) return std::nullopt;
    fail("read", path, "", error);
  }
  std::string out;
  if (!read_open_regular_file(fd.get(), path, size, max_bytes, out)) return std::nullopt;
  return out;
}

// The regular file at `path` read whole, or nothing when `quiet_if_absent`
// and it does not exist or is no regular file; every other failure, and a
// file past `max_bytes`, throws.
static std::optional<std::string> read_bounded(const fs::path& path, std::size_t max_bytes, bool quiet_if_absent) {
  int error = 0;
  std::uint64_t size = 0;
  FileDescriptor fd(open_regular_file(path, error, &size));
  if (fd.get() < 0) {
    if (quiet_if_absent && (error == kNotRegularFile || error == ENOENT || error == ENOTDIR || error == ENXIO)) {
      return std::nullopt;
    }
    if (error == kNotRegularFile) throw Error(std::string("failed to read ") + quoted(path) + ": not a regular file");
    fail("read", path, "", error);
  }
  std::string out;
  if (!read_open_regular_file(fd.get(), path, size, max_bytes, out)) {
    // A file that grew past the bound while read has no size worth naming.
    const std::string held = size > max_bytes ? std::to_string(size) + " bytes, more than" : "more than";
    throw Error(std::string("failed to read ") + quoted(path) + ": " + held + " the " + std::to_string(max_bytes) +
                " bytes such a file may hold");
  }
  return out;
}

std::string read_required_regular_file(const fs::path& path, std::size_t max_bytes) {
  return *read_bounded(path, max_bytes, false);
}

std::optional<std::string> read_bounded_regular_file(const fs::path& path, std::size_t max_bytes) {
  return read_bounded(path, max_bytes, true);
}

std::string read_required_regular_file(const fs::path& path) {
  if (std::optional<std::string> text = read_regular_file(path)) return std::move(*text);
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (error || !fs::exists(status)) fail("read", path, "", ENOENT);
  throw Error(std::string("failed to read ") + quoted(path) + ": not a regular file");
}

std::optional<std::string> read_to_end_within(int fd, std::size_t max_bytes) {
  std::string text;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return text;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(os_error_message(errno));
    }
    if (static_cast<std::size_t>(n) > max_bytes - text.size()) return std::nullopt;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string read_to_end(int fd) { return *read_to_end_within(fd, std::numeric_limits<std::size_t>::max()); }

std::optional<std::string> read_file_if_exists(const fs::path& path) { return read_whole(path, true); }

JsonlLines split_jsonl(std::string_view text) {
  JsonlLines out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      out.torn_tail = std::string(text.substr(start));
      break;
    }
    if (end > start) {
      out.lines.emplace_back(text.substr(start, end - start));
    }
    start = end + 1;
  }
  return out;
}

JsonlLines read_jsonl(const fs::path& path) { return split_jsonl(read_file(path)); }

fs::path normalize_lexically(const fs::path& path) {
  fs::path out;
  std::size_t names = 0;
  for (const fs::path& part : path) {
    if (part.empty() || part == ".") continue;
    if (part == "/") {
      out = "/";
      continue;
    }
    if (part == "..") {
      if (names == 0) throw Error("path escapes filesystem root");
      out = out.parent_path();
      --names;
      continue;
    }
    out /= part;
    ++names;
  }
  return out;
}

std::uint32_t process_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      try {
        return static_cast<std::uint32_t>(std::stoul(line.substr(6), nullptr, 8));
      } catch (...) {
        // an unreadable Umask line: the fallback below applies
        break;
      }
    }
  }
  return 022;
}

}  // namespace kelvo_base
