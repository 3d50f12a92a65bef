/*
 * Creates, replaces, appends to and reads small private files with POSIX calls, and throws errors
 * that name the action, the path and the system's message. Writers first make the parent folder
 * through create_private_dir. Replacing builds a complete temporary file and renames it over the
 * target, while appending works in place under a flock; FileLock holds the same kind of lock for
 * as long as the object lives.
 */
#include "kelvo_codex_auth/private_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kelvo_base/append_whole.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/unique_fd.hpp"
#include "kelvo_base/uuid.hpp"

namespace kelvo_codex_auth::private_files {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path, int error) {
  throw kelvo_base::Error(what + " " + path.string() + ": " + std::strerror(error));
}

using Fd = kelvo_base::UniqueFd;

// Returns 0 or the errno value instead of throwing, so the caller can still remove its temporary
// file. A short write drops the written bytes from the front: 10 bytes with 4 accepted leave 6 for
// the next round.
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

}  // namespace

void create_private_dir(const fs::path& dir) {
  if (dir.empty()) return;
  struct stat st {};
  // An existing folder keeps its mode; 0700 applies to the folders made here.
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) throw kelvo_base::Error("create directory " + dir.string() + ": not a directory");
    return;
  }
  const fs::path parent = dir.parent_path();
  // The root is its own parent, so comparing the two ends the recursion there.
  if (!parent.empty() && parent != dir) create_private_dir(parent);
  // Another process may create the folder between the stat and this call, hence EEXIST is no
  // failure.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) fail("create directory", dir, errno);
}

void write_private_file(const fs::path& path, std::string_view data) {
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  create_private_dir(parent);
  const std::string name = path.filename().empty() ? std::string("auth.json") : path.filename().string();
  fs::path temp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    // The temporary file lies in the target's own folder because rename cannot cross file systems.
    temp = parent / ("." + name + ".tmp-" + kelvo_base::new_uuid_v4());
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Just a name collision is retried, and the ninth in a row gives up.
    if (fd < 0 && (errno != EEXIST || attempt >= 8)) fail("write", temp, errno);
  }
  Fd file(fd);
  // The umask can only take bits away; this makes the mode exact.
  int error = ::fchmod(file.get(), 0600) == 0 ? 0 : errno;
  // Each step runs only while error is 0, so the first failure is the one reported.
  if (error == 0) error = write_all(file.get(), data);
  if (error == 0 && ::fsync(file.get()) != 0) error = errno;
  // Closing comes before the rename because a delayed write error may surface here.
  const int close_error = file.close();
  if (error == 0) error = close_error;
  if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    fail("write", path, error);
  }
  // Syncing the folder makes the rename itself durable. The target is already replaced, so a
  // failure here is not reported.
  const int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
}

void append_private_line(const fs::path& path, std::string_view line) {
  if (path.has_parent_path()) create_private_dir(path.parent_path());
  Fd file(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) fail("append to", path, errno);
  // Appenders in other processes take turns, so that a failed append cuts
  // back only its own piece.
  while (::flock(file.get(), LOCK_EX) != 0) {
    if (errno != EINTR) fail("append to", path, errno);
  }
  std::string buffer(line);
  buffer.push_back('\n');
  if (const int error = kelvo_base::append_whole(file.get(), buffer, kelvo_base::AppendLead::EndTornLine); error != 0) {
    fail("append to", path, error);
  }
  if (const int error = file.close(); error != 0) fail("append to", path, error);
}

std::optional<std::string> read_if_exists(const fs::path& path) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    fail("read", path, errno);
  }
  std::string out;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("read", path, errno);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

FileLock::FileLock(const fs::path& path) {
  if (path.has_parent_path()) create_private_dir(path.parent_path());
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) fail("open lock", path, errno);
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    // A constructor that throws gets no destructor call, so the descriptor is closed here, with
    // errno saved first.
    const int error = errno;
    ::close(fd_);
    fd_ = -1;
    fail("lock", path, error);
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

}  // namespace kelvo_codex_auth::private_files
