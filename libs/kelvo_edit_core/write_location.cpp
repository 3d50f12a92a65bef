/*
 * Works out where a path really leads and keeps reads, writes and removals inside a root folder.
 * The path walk follows links by hand, so it also gives an answer for files that do not exist yet.
 * The functions that touch the disk do not rely on that answer: they open the folder or file
 * first, ask where the open descriptor lies, and then work through that descriptor. A path swapped
 * after the walk is thus judged by where it was opened.
 */
#include "kelvo_edit_core/write_location.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "kelvo_base/error.hpp"
#include "kelvo_base/opened_location.hpp"
#include "kelvo_base/regular_file.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/unique_fd.hpp"
#include "kelvo_edit_core/file_limit.hpp"

namespace kelvo_edit_core {

namespace fs = std::filesystem;

namespace {

// The 41st link followed in one walk raises ELOOP, which also ends links that point at each other.
constexpr int kMaxLinks = 40;

[[noreturn]] void fail(int error) { throw kelvo_base::Error(kelvo_base::os_error_message(error)); }

// Pushes the components of `path` so that the first one is taken next.
void push_components(std::vector<fs::path>& pending, const fs::path& path) {
  fs::path relative = path.relative_path();
  std::vector<fs::path> parts(relative.begin(), relative.end());
  // The list is used as a stack, so the parts go in backwards: for "a/b", "b" is pushed first and
  // "a" is taken next.
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.push_back(*it);
}

// Applies one name by spelling alone, without looking at the disk; it serves the part of a path
// that does not exist yet.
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
      // A missing entry, or a regular file used as a folder, ends the walk normally. Other errors,
      // such as a denied search, leave the place unknown and are thrown.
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
    // readlink cuts a long target without an error and adds no terminator, so a completely filled
    // buffer may hold just part of it.
    if (n >= PATH_MAX) fail(ENAMETOOLONG);
    target.resize(static_cast<std::size_t>(n));
    fs::path link(target);
    // For a relative target `at` stays as it is: the link's name was not added to it, so it is
    // still the folder that holds the link.
    if (link.is_absolute()) at = link.root_path();
    // The target's parts go on top of the names still waiting. With to-dir leading to dir,
    // "to-dir/new.txt" continues as "dir", then "new.txt".
    push_components(pending, link);
  }
  return at;
}

fs::path write_location_inside(const fs::path& root, const fs::path& path) {
  fs::path real = write_location(path);
  // The root is compared with a path free of links, so it must be given in resolved form as well.
  if (!kelvo_base::lies_within(real, root)) {
    throw kelvo_base::Error("path " + kelvo_base::from_utf8_lossy(real.native()) + " is outside workspace " +
                            kelvo_base::from_utf8_lossy(root.native()));
  }
  return real;
}

void write_file_beneath(const fs::path& root, const fs::path& real, const kelvo_base::FilePieces& write,
                        std::optional<std::uint32_t> mode, const kelvo_base::BeforeReplace& before_replace) {
  const fs::path folder = real.has_parent_path() ? real.parent_path() : fs::path(".");
  std::error_code ec;
  if (!fs::exists(folder, ec)) {
    fs::create_directories(folder, ec);
    if (ec) throw kelvo_base::Error(kelvo_base::os_error_message(ec.value()));
  }
  // O_PATH gives a handle that marks the folder without opening it for reading, which is enough
  // for calls relative to it.
  kelvo_base::UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    // Building the message may change errno, so it is saved first.
    const int error = errno;
    throw kelvo_base::Error("failed to write " + kelvo_base::debug_quote(real.native()) +
                            ": cannot create a temporary file in " + kelvo_base::debug_quote(folder.native()) + ": " +
                            kelvo_base::os_error_message(error));
  }
  // Where the open really landed, whatever the path names by now.
  if (auto where = kelvo_base::opened_location(dir.get()); where && !kelvo_base::lies_within(*where, root)) {
    throw kelvo_base::Error("path " + (*where / real.filename()).string() + " is outside workspace " + root.string());
  }
  // The write goes through the checked descriptor and the bare file name, so renaming or swapping
  // the folder now does not redirect it. The full path is passed along as well.
  kelvo_base::write_file_atomic_in(dir.get(), real.filename().native(), real, write, mode,
                                   kelvo_base::FileSync::Durable, before_replace);
}

void remove_file_beneath(const fs::path& root, const fs::path& path) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  kelvo_base::UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) throw kelvo_base::Error(kelvo_base::os_error_message(errno));
  if (auto where = kelvo_base::opened_location(dir.get()); where && !kelvo_base::lies_within(*where, root)) {
    throw kelvo_base::Error("path " + (*where / path.filename()).string() + " is outside workspace " + root.string());
  }
  // Removes the name from the checked folder. If it is a link, the link goes and its target stays;
  // with no flags given, a folder is refused.
  if (::unlinkat(dir.get(), path.filename().c_str(), 0) != 0) {
    throw kelvo_base::Error(kelvo_base::os_error_message(errno));
  }
}

std::string read_tool_file_beneath(const fs::path& root, const fs::path& path, std::string_view display) {
  int error = 0;
  std::uint64_t size = 0;
  // Here the file itself is opened, links included, and its own location is checked before a byte
  // is read.
  kelvo_base::UniqueFd fd(kelvo_base::open_regular_file(path, error, &size));
  if (fd.get() < 0) {
    throw kelvo_base::Error("failed to read " + kelvo_base::debug_quote(path.native()) + ": " +
                            (error == kelvo_base::kNotRegularFile ? std::string("not a regular file")
                                                                  : kelvo_base::os_error_message(error)));
  }
  if (auto where = kelvo_base::opened_location(fd.get()); where && !kelvo_base::lies_within(*where, root)) {
    throw kelvo_base::Error("path " + where->string() + " is outside workspace " + root.string());
  }
  // Reads from the descriptor that was just checked; opening the path again could reach another
  // file.
  return read_open_tool_file(fd.get(), size, path, display);
}

}  // namespace kelvo_edit_core
