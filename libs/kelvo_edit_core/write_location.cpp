#include "kelvo_edit_core/write_location.hpp"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "kelvo_base/error.hpp"

namespace kelvo_edit_core {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxLinks = 40;

[[noreturn]] void fail(int error) { throw kelvo_base::Error(kelvo_base::os_error_message(error)); }

// Pushes the components of `path` so that the first one is taken next.
void push_components(std::vector<fs::path>& pending, const fs::path& path) {
  fs::path relative = path.relative_path();
  std::vector<fs::path> parts(relative.begin(), relative.end());
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.push_back(*it);
}

void step(fs::path& at, const fs::path& name) {
  if (name.empty() || name == ".") return;
  if (name == "..") {
    at = at.parent_path();
  } else {
    at /= name;
  }
}

}  // namespace

fs::path write_location(const fs::path& path) {
  fs::path start = path.is_absolute() ? path : fs::absolute(path);
  fs::path at = start.root_path();
  std::vector<fs::path> pending;
  push_components(pending, start);
  int links = 0;
  while (!pending.empty()) {
    fs::path name = std::move(pending.back());
    pending.pop_back();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      // `at` holds no links, so its parent is the real one.
      at = at.parent_path();
      continue;
    }
    fs::path next = at / name;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      int error = errno;
      if (error != ENOENT && error != ENOTDIR) fail(error);
      // Nothing on the disk from here on: the rest is created as written.
      at = std::move(next);
      for (auto it = pending.rbegin(); it != pending.rend(); ++it) step(at, *it);
      return at;
    }
    if (!S_ISLNK(st.st_mode)) {
      at = std::move(next);
      continue;
    }
    if (++links > kMaxLinks) fail(ELOOP);
    std::string target(static_cast<std::size_t>(PATH_MAX), '\0');
    ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
    if (n < 0) fail(errno);
    if (n >= PATH_MAX) fail(ENAMETOOLONG);
    target.resize(static_cast<std::size_t>(n));
    fs::path link(target);
    if (link.is_absolute()) at = link.root_path();
    push_components(pending, link);
  }
  return at;
}

}  // namespace kelvo_edit_core
