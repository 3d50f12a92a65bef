#include "kelvo_base/change_locks.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <string>
#include <system_error>

#include "kelvo_base/async/runtime.hpp"

namespace kelvo_base {
namespace {

namespace fs = std::filesystem;

// Folder -> exclusive. A std::map keeps them in path order, which every
// holder follows.
using LockPlan = std::map<std::string, bool>;

// The folder whose lock stands for changes of `path`: the path itself when
// it is a folder, else the nearest folder above it that exists.
fs::path lock_folder(const fs::path& path) {
  std::error_code ec;
  fs::path at = path.is_absolute() ? path : fs::absolute(path, ec);
  if (ec) return {};
  at = at.lexically_normal();
  if (!at.has_filename() && at != at.root_path()) at = at.parent_path();  // "dir/" names dir
  if (fs::is_directory(at, ec)) return at;
  for (at = at.parent_path(); !at.empty(); at = at.parent_path()) {
    if (fs::is_directory(at, ec)) return at;
    if (at == at.root_path()) break;
  }
  return {};
}

LockPlan plan_of(const std::vector<fs::path>& changed) {
  LockPlan plan;
  for (const auto& path : changed) {
    fs::path folder = lock_folder(path);
    if (folder.empty()) continue;
    std::error_code ec;
    // The real folder: two names for one folder must meet in one place of
    // the order, and its real ancestors are the ones a folder change locks.
    fs::path real = fs::canonical(folder, ec);
    if (ec) continue;
    plan[real.native()] = true;
    for (fs::path up = real.parent_path(); !up.empty(); up = up.parent_path()) {
      plan.emplace(up.native(), false);  // never weakens an exclusive entry
      if (up == up.root_path()) break;
    }
  }
  return plan;
}

// false when `wait` is off and the lock is held elsewhere.
bool lock_one(const std::string& folder, bool exclusive, bool wait, std::vector<UniqueFd>& held) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return true;  // unreadable: a change there fails on its own
  int operation = (exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB);
  for (;;) {
    if (::flock(fd.get(), operation) == 0) break;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK && !wait) return false;
    return true;  // a file system without flock: nothing to take turns on
  }
  held.push_back(std::move(fd));
  return true;
}

}  // namespace

ChangeLock ChangeLock::acquire(const std::vector<fs::path>& changed) {
  ChangeLock lock;
  for (const auto& [folder, exclusive] : plan_of(changed)) lock_one(folder, exclusive, true, lock.fds_);
  return lock;
}

std::optional<ChangeLock> ChangeLock::try_acquire(const std::vector<fs::path>& changed) {
  ChangeLock lock;
  for (const auto& [folder, exclusive] : plan_of(changed)) {
    if (!lock_one(folder, exclusive, false, lock.fds_)) return std::nullopt;
  }
  return lock;
}

Task<ChangeLock> lock_changes(std::vector<fs::path> changed) {
  if (auto now = ChangeLock::try_acquire(changed)) co_return std::move(*now);
  auto waiting = spawn_blocking([changed = std::move(changed)] { return ChangeLock::acquire(changed); });
  co_return co_await std::move(waiting);
}

}  // namespace kelvo_base
