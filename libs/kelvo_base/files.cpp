#include "kelvo_base/files.hpp"
#include "kelvo_base/regular_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <climits>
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

}  // namespace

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

  const std::string base = name.substr(0, 100);
  std::string temp_name;
  FileDescriptor fd;
  for (int attempt = 0; fd.get() < 0; ++attempt) {
    temp_name = "." + base + "." + new_uuid_v4().substr(0, 8) + ".tmp";
    fd.reset(::openat(dir_fd, temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0 && (errno != EEXIST || attempt >= 8)) {
      fail("write", shown, "cannot create a temporary file in " + quoted(shown.parent_path()), errno);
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

std::size_t remove_stale_temporaries(const fs::path& folder, std::chrono::system_clock::time_point now,
                                     std::chrono::seconds age) noexcept {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return 0;
  const int dir_fd = ::dirfd(dir);
  const auto cutoff = now - age;
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (!is_atomic_write_temporary(name)) continue;
    struct stat st {};
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto changed = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                       std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (changed >= cutoff) continue;  // may be a write in progress
    if (::unlinkat(dir_fd, entry->d_name, 0) == 0) ++removed;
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
  for (int attempt = 0; fd.get() < 0; ++attempt) {
    temp_path = folder / temp_name(target.filename().native());
    fd.reset(::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0 && (errno != EEXIST || attempt >= 8)) {
      fail("write", path, "cannot create a temporary file in " + quoted(folder), errno);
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
  // Hidden, unique, and short enough that a long target name still leaves
  // room under the file name limit.
  write_atomic(
      path, written_as_handed(write), mode, sync,
      [](const std::string& target_name) {
        return "." + target_name.substr(0, 100) + "." + new_uuid_v4().substr(0, 8) + ".tmp";
      },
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
