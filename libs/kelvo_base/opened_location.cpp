#include "kelvo_base/opened_location.hpp"

#include <limits.h>
#include <unistd.h>

#include <string>

namespace kelvo_base {

namespace fs = std::filesystem;

std::optional<fs::path> opened_location(int fd) {
  std::string where(static_cast<std::size_t>(PATH_MAX), '\0');
  // The calling thread's own table: a walk's threads may hold descriptors
  // the rest of the process cannot see (unshared tables).
  const std::string link = "/proc/thread-self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), where.data(), where.size());
  if (n <= 0 || n >= PATH_MAX) return std::nullopt;
  where.resize(static_cast<std::size_t>(n));
  return fs::path(std::move(where));
}

bool lies_within(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f) {
    if (f->empty()) continue;  // a trailing "/"
    if (p == path.end() || *p != *f) return false;
    ++p;
  }
  return true;
}

}  // namespace kelvo_base
