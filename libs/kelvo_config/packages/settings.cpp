/*
 * Loads and saves the list of installed packages and provides the lock that serialises its
 * writers. A save writes a temporary file beside the target and renames it over the old one, so a
 * reader sees either the old content or the new. A change should hold SettingsLock from before
 * load_settings until after save_settings, as update_settings does. Failures surface as Error with
 * the path in the context.
 */
#include "kelvo_config/packages/settings.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/regular_file.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_config/detail/path_text.hpp"
#include "kelvo_config/packages/fsutil.hpp"

namespace kelvo_config::packages {

namespace fs = std::filesystem;
using kelvo_base::Error;

namespace {

using kelvo_config::detail::path_text;

// Writes all of `data` to a new file; false with errno set on failure.
bool write_new_file(const fs::path& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::size_t done = 0;
  // write() may take fewer bytes than asked, so the loop goes on from `done`; a call interrupted
  // by a signal is repeated.
  while (done < data.size()) {
    ssize_t wrote = ::write(fd, data.data() + done, data.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      // close() may overwrite errno, and the caller builds its message from it.
      int error = errno;
      ::close(fd);
      errno = error;
      return false;
    }
    done += static_cast<std::size_t>(wrote);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return false;
  return true;
}

}  // namespace

void PackagesSettings::upsert(PackageRecord record) {
  // Must run before the push_back: afterwards the new record would be erased with the old one, and
  // `record` would already be moved from.
  std::erase_if(packages, [&](const PackageRecord& r) { return r.identity == record.identity; });
  packages.push_back(std::move(record));
  std::stable_sort(packages.begin(), packages.end(), [](const PackageRecord& a, const PackageRecord& b) {
    if (a.package_id != b.package_id) return a.package_id < b.package_id;
    return a.identity.text < b.identity.text;
  });
}

PackagesSettings load_settings(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return PackagesSettings{};
  std::string text;
  try {
    text = kelvo_base::read_required_regular_file(path, kelvo_base::kMaxHandWrittenFileBytes);
  } catch (const Error& e) {
    throw Error(e).context("read package settings " + path_text(path));
  }
  // Checked before parsing, so bad bytes are reported as a read failure and not as a JSON error.
  if (!kelvo_base::is_valid_utf8(text)) {
    throw Error("stream did not contain valid UTF-8").context("read package settings " + path_text(path));
  }
  try {
    return kelvo_base::from_json_text<PackagesSettings>(text);
  } catch (const std::exception& e) {
    throw Error(e.what()).context("parse package settings " + path_text(path));
  }
}

void save_settings(const fs::path& path, const PackagesSettings& settings) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
      throw Error(kelvo_base::os_error_message(ec.value()))
          .context("create settings directory " + path_text(path.parent_path()));
    }
  }
  std::string text = kelvo_base::to_json_pretty(settings);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  fs::path temporary = path;
  // Swaps the ".json" extension, so packages.json gives packages.json.tmp-<suffix>. Staying in the
  // same folder keeps the rename within one file system.
  temporary.replace_extension("json.tmp-" + unique_suffix());
  if (!write_new_file(temporary, text)) {
    // The message is built before the removal, which could change errno.
    Error failure(kelvo_base::os_error_message(errno));
    fs::remove(temporary, ec);
    throw std::move(failure.context("write " + path_text(temporary)));
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    Error failure(kelvo_base::os_error_message(errno));
    fs::remove(temporary, ec);
    throw std::move(failure.context("replace package settings " + path_text(path)));
  }
  // Syncing the folder makes the rename itself durable. It is best effort: the new file is already
  // in place, so a failure here is not reported.
  if (int dir = ::open(path.has_parent_path() ? path.parent_path().c_str() : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

// Without `query_identity` the query can match just by package id or install spec.
bool record_matches(const PackageRecord& record, std::string_view query,
                    const std::optional<std::string>& query_identity) {
  if (record.package_id == query) return true;
  if (record.source.spec() == query) return true;
  return query_identity && *query_identity == record.identity.text;
}

// Blocks until the lock is free. The lock belongs to this open file, so taking a second one for
// the same path in the same thread, for example by calling update_settings inside `change`, waits
// forever.
SettingsLock::SettingsLock(const fs::path& settings_path) {
  fs::path lock_path = settings_path;
  // A separate file is locked because each save replaces packages.json with a new inode, and a
  // lock on the old inode would not hold back later writers.
  lock_path += ".lock";
  std::error_code ec;
  // The error is not examined here; if the folder could not be made, the open below fails and
  // reports it.
  if (lock_path.has_parent_path()) fs::create_directories(lock_path.parent_path(), ec);
  fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    throw Error(kelvo_base::os_error_message(errno)).context("open package settings lock " + path_text(lock_path));
  }
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    // The destructor does not run when a constructor throws, so the descriptor is closed by hand,
    // with errno saved first.
    int error = errno;
    ::close(fd_);
    throw Error(kelvo_base::os_error_message(error)).context("lock package settings " + path_text(lock_path));
  }
}

// Closing releases the lock; the lock file stays, so that every process
// locks the same inode.
SettingsLock::~SettingsLock() { ::close(fd_); }

}  // namespace kelvo_config::packages
