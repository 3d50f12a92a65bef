/*
 * File system helpers for the package store: unique staging names, recursive copying, replacing a
 * folder by renames, a content hash and a containment test. Staging and backup names are siblings
 * of the target, which lets swap_dir_into_place work with renames inside one folder. Apart from
 * path_is_within, links are examined as links and not followed while walking a tree.
 */
#include "kelvo_config/packages/fsutil.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <system_error>

#include "kelvo_base/error.hpp"
#include "kelvo_base/sha256.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_config/detail/path_text.hpp"

namespace kelvo_config::packages {

namespace fs = std::filesystem;
using kelvo_base::Error;

namespace {

std::atomic<std::uint64_t> g_suffix_counter{0};

Error os_error(const std::error_code& ec) { return Error(kelvo_base::os_error_message(ec.value())); }

using kelvo_config::detail::path_text;

}  // namespace

// Made of process id, time and counter, as in "4100-1700000000000000000-0". The process id
// separates processes running at the same time; the counter separates calls within one process
// even when the clock repeats a value.
std::string unique_suffix() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  std::uint64_t count = g_suffix_counter.fetch_add(1);
  return std::to_string(::getpid()) + "-" + std::to_string(nanos < 0 ? 0 : nanos) + "-" + std::to_string(count);
}

// Appends the regular files below dir as paths relative to root, which stays the same through the
// recursion. Links and special files are left out. The order is whatever the directory yields, so
// content_hash sorts.
void collect_files(const fs::path& root, const fs::path& dir, std::vector<std::string>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) throw std::move(os_error(ec).context("read " + path_text(dir)));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    const fs::path& entry = it->path();
    auto status = it->symlink_status(ec);
    if (ec) throw std::move(os_error(ec).context("stat " + path_text(entry)));
    if (fs::is_regular_file(status)) {
      fs::path relative = entry.lexically_relative(root);
      if (relative.empty() || *relative.begin() == "..") relative = entry;
      std::string text = path_text(relative.generic_string());
      std::replace(text.begin(), text.end(), '\\', '/');
      out.push_back(std::move(text));
    } else if (fs::is_directory(status)) {
      std::string name = entry.filename().string();
      // Installed dependencies and git's own data thus have no effect on the content hash. Only
      // folders are skipped; a plain file with one of these names is listed.
      if (name == "node_modules" || name == ".git") continue;
      collect_files(root, entry, out);
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if it were
  // finished; only this check tells the two apart.
  if (ec) throw std::move(os_error(ec).context("read " + path_text(dir)));
}

std::string content_hash(const fs::path& dir) {
  std::vector<std::string> files;
  collect_files(dir, dir, files);
  std::sort(files.begin(), files.end());
  kelvo_base::Sha256Stream sha;
  static constexpr char kZero = '\0';
  std::vector<char> buffer(1 << 16);
  for (const auto& relative : files) {
    sha.update(relative);
    // The zero byte marks where the name ends and the content begins. Without it, file "ab" with
    // content "c" would feed the same bytes as file "a" with content "bc".
    sha.update(std::string_view(&kZero, 1));
    fs::path file = dir / relative;
    std::ifstream in(file, std::ios::binary);
    if (!in) throw Error("read " + path_text(file));
    while (in) {
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      // The last read is usually short and sets the fail bit, yet its bytes count, so the hash is
      // updated before the loop tests the stream. For the same reason only bad() is an error
      // afterwards.
      sha.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
    }
    if (in.bad()) throw Error("read " + path_text(file));
    sha.update(std::string_view(&kZero, 1));
  }
  return sha.hex();
}

// Target "store/pkg" with label "git-stage" gives "store/.git-stage-" plus the suffix. Only the
// name is made; nothing is created on disk.
fs::path staging_sibling(const fs::path& target, std::string_view label) {
  std::string name = "." + std::string(label) + "-" + unique_suffix();
  return target.has_parent_path() ? target.parent_path() / name : fs::path(name);
}

// Merges into an existing folder and overwrites plain files, but a link whose name is already
// taken in the target is an error.
void copy_dir_recursive(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) throw std::move(os_error(ec).context("create directory " + path_text(to)));
  fs::directory_iterator it(from, ec);
  if (ec) throw std::move(os_error(ec).context("read directory " + path_text(from)));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    const fs::path& entry = it->path();
    fs::path dest = to / entry.filename();
    auto status = it->symlink_status(ec);
    if (ec) throw std::move(os_error(ec).context("stat " + path_text(entry)));
    if (fs::is_directory(status)) {
      copy_dir_recursive(entry, dest);
    } else if (fs::is_symlink(status)) {
      // The link text is copied unchanged, so a relative link points within the copy just as it
      // did in the source.
      fs::path link = fs::read_symlink(entry, ec);
      if (ec) throw std::move(os_error(ec).context("read symlink " + path_text(entry)));
      fs::create_symlink(link, dest, ec);
      if (ec) {
        throw std::move(
            os_error(ec).context("recreate symlink " + path_text(dest) + " -> " + path_text(link)));
      }
    } else {
      fs::copy_file(entry, dest, fs::copy_options::overwrite_existing, ec);
      if (ec) throw std::move(os_error(ec).context("copy " + path_text(entry) + " -> " + path_text(dest)));
    }
  }
  if (ec) throw std::move(os_error(ec).context("read directory " + path_text(from)));
}

// A rename cannot replace a folder that has contents, so the old one is moved aside first and the
// target is missing for a moment between the two renames. On failure the staged folder is left for
// the caller to remove.
void swap_dir_into_place(const fs::path& staged, const fs::path& target) {
  std::error_code ec;
  if (target.has_parent_path()) {
    fs::create_directories(target.parent_path(), ec);
    if (ec) throw std::move(os_error(ec).context("create store directory " + path_text(target.parent_path())));
  }
  fs::path backup = staging_sibling(target, "replaced");
  std::string moving = "move staged package " + path_text(staged) + " into " + path_text(target);
  auto status = fs::symlink_status(target, ec);
  if (ec || !fs::exists(status)) {
    fs::rename(staged, target, ec);
    if (ec) throw std::move(os_error(ec).context(moving));
    return;
  }
  fs::rename(target, backup, ec);
  if (ec) throw std::move(os_error(ec).context("move previous install aside at " + path_text(target)));
  fs::rename(staged, target, ec);
  if (ec) {
    // The error is kept before the old folder is put back, so the caller learns why the swap
    // failed and not how the rollback went.
    Error failure = os_error(ec);
    std::error_code ignored;
    fs::rename(backup, target, ignored);
    throw std::move(failure.context(moving));
  }
  fs::remove_all(backup, ec);
}

// True only for paths strictly below root. With root "/a/b", "/a/b/c" is within, "/a/b" itself is
// not, and neither is "/a/bc", because whole components are compared. Links in the existing part
// of both paths are resolved first.
bool path_is_within(const fs::path& path, const fs::path& root) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) p = fs::absolute(path).lexically_normal();
  fs::path r = fs::weakly_canonical(fs::absolute(root, ec), ec);
  if (ec) r = fs::absolute(root).lexically_normal();
  auto pi = p.begin();
  for (auto ri = r.begin(); ri != r.end(); ++ri, ++pi) {
    if (ri->empty()) continue;  // a trailing separator
    if (pi == p.end() || *pi != *ri) return false;
  }
  for (; pi != p.end(); ++pi) {
    if (!pi->empty()) return true;
  }
  return false;
}

}  // namespace kelvo_config::packages
