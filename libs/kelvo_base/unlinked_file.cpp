/*
 * Creates temporary files and measures the free space of their disk. The memory-backed check runs
 * on the open descriptor, so it judges the file system really used.
 */
#include "kelvo_base/unlinked_file.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>

namespace kelvo_base {

namespace {

// What a disk keeps free beside a temporary file.
constexpr std::uint64_t kKeptFree = std::uint64_t{64} << 20;

}  // namespace

int open_unlinked_file(const std::string& folder, const char* prefix) {
  std::string dir = folder;
  if (dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    dir = tmp != nullptr && *tmp != '\0' ? tmp : "/var/tmp";
  }
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    // mkostemp fills in the Xs in place, so unlink gets the real name.
    std::string name = dir + "/" + prefix + "-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    ::unlink(name.c_str());
  }
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0 || fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool disk_has_room(int fd, std::uint64_t bytes) {
  struct statvfs fs {};
  if (::fstatvfs(fd, &fs) != 0) return false;
  const std::uint64_t free = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
  // Comparing first keeps the unsigned subtraction from wrapping, as when 20 MiB is asked with 10
  // free.
  return free >= bytes && free - bytes >= kKeptFree;
}

}  // namespace kelvo_base
