// Advisory locks that keep whole-file changes of one place from interleaving:
// a tool's edit, a hunk's rollback and a version-control restore each read
// what is there and write it back whole, so one running inside another loses
// the other's change while both report success.
//
// A change of a path locks, with flock(2), the folder it lives in (or the
// path itself when it is a folder) exclusively and every folder above that
// one shared: two changes in one folder take turns, and a change of a whole
// folder (a restore of "src") waits for the changes anywhere below it, and
// they for it. flock locks belong to the open folder, so threads of one
// process and other processes (a second app server on the same folder) are
// kept apart alike. Locks are taken in path order, so no two holders wait
// for each other.
//
//   auto locking = kelvo_base::lock_changes({file});
//   auto held = co_await std::move(locking);  // never blocks a runtime thread
//   ... read, change, write ...
//
// Only cooperating writers are held off: a shell command or an editor writes
// whenever it writes.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "kelvo_base/async/task.hpp"
#include "kelvo_base/unique_fd.hpp"

namespace kelvo_base {

class ChangeLock {
 public:
  ChangeLock() = default;
  ChangeLock(ChangeLock&&) noexcept = default;
  ChangeLock& operator=(ChangeLock&&) noexcept = default;
  // Releases what it holds.
  ~ChangeLock() = default;

  // Blocking: waits until every lock the changed paths need is held. A
  // folder that cannot be opened (missing, unreadable) is not locked: a
  // change there fails on its own.
  static ChangeLock acquire(const std::vector<std::filesystem::path>& changed);
  // Without waiting: none when another holder has one of the locks.
  static std::optional<ChangeLock> try_acquire(const std::vector<std::filesystem::path>& changed);

 private:
  std::vector<UniqueFd> fds_;
};

// acquire() for coroutines: tried at once, and waited for on the blocking
// pool only when it is held elsewhere.
Task<ChangeLock> lock_changes(std::vector<std::filesystem::path> changed);

}  // namespace kelvo_base
