/*
 * Finds git's own folders for a worktree by asking git, and keeps the fork record and the lock
 * file in them. Both the lock and the record start from git_path: the shared folder gives the lock
 * file, the worktree's own folder gives the record. record_created writes what record_for builds,
 * and read_owned later accepts it only if it still fits the worktree it was found in. Neither of
 * those two takes the lock, so a caller that needs them serialised holds a RepositoryLock around
 * them.
 */
#include "kelvo_ext_git/ownership.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_ext_git::ownership {

namespace forks = kelvo_api::forks;

kelvo_base::Task<std::filesystem::path> git_path(std::filesystem::path folder, std::string flag) {
  auto asking = worktree::run_git(std::move(folder), {"rev-parse", "--path-format=absolute", std::move(flag)});
  std::string out = co_await std::move(asking);
  co_return std::filesystem::path(std::string(kelvo_base::trim(out)));
}

// Every worktree of one repository gets the same common folder from git, so forks made from
// different worktrees contend for one lock file.
kelvo_base::Task<RepositoryLock> lock_repository(std::filesystem::path folder) {
  auto asking = git_path(std::move(folder), "--git-common-dir");
  std::filesystem::path common = co_await std::move(asking);
  std::filesystem::path lock_path = common / kLockFileName;
  // flock waits as long as another holder keeps the lock: a blocking worker's job.
  auto locking = kelvo_base::spawn_blocking([lock_path] {
    // The file's content is never used, only its lock. O_CLOEXEC keeps a program started meanwhile
    // from inheriting the descriptor, which would hold the lock on after this handle closes.
    kelvo_base::UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (fd.get() < 0) {
      throw kelvo_base::Error("failed to open " + lock_path.string() + ": " + std::strerror(errno));
    }
    // A signal can interrupt the wait without the lock being gained, so EINTR waits again; other
    // failures are thrown.
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      kelvo_base::Error error(std::strerror(errno));
      throw std::move(error.context("lock Git fork ownership"));
    }
    return fd;
  });
  kelvo_base::UniqueFd fd = co_await std::move(locking);
  co_return RepositoryLock(std::move(fd));
}

kelvo_base::Task<std::optional<forks::WorkspaceFork>> read_owned(std::filesystem::path worktree) {
  auto asking = git_path(worktree, "--git-dir");
  std::filesystem::path git_dir = co_await std::move(asking);
  std::optional<std::string> text = kelvo_base::read_file_if_exists(git_dir / kRecordFileName);
  if (!text) co_return std::nullopt;
  forks::WorkspaceFork record = kelvo_base::with_context(
      "invalid Git fork ownership record", [&] { return kelvo_base::from_json_text<forks::WorkspaceFork>(*text); });
  std::filesystem::path canonical = std::filesystem::canonical(worktree);
  // A record copied from another worktree, or left behind by a move, must
  // not make this one look owned.
  if (record.provider_id != kProviderId || !forks::same_path_components(record.workspace, canonical) ||
      record.id != record.workspace) {
    throw kelvo_base::Error("Git fork ownership record does not match " + worktree.string());
  }
  co_return record;
}

// id and workspace get the same string because read_owned refuses a record in which they differ.
forks::WorkspaceFork record_for(const worktree::GitWorktreeFork& fork, std::optional<forks::ForkOwnership> ownership) {
  forks::WorkspaceFork record;
  record.id = fork.worktree_path.string();
  record.ownership = std::move(ownership);
  record.provider_id = kProviderId;
  record.source_workspace = fork.repo_root.string();
  record.workspace = fork.worktree_path.string();
  record.status = forks::ForkStatus::Active;
  record.provenance.branch = fork.branch;
  record.provenance.source_branch = fork.source_branch;
  record.provenance.source_commit = fork.head_commit;
  record.provenance.created_at = kelvo_base::DateTime::now_utc();
  record.cleanup = forks::ForkCleanupPolicy::Explicit;
  kelvo_base::JsonObject metadata;
  metadata.insert_or_assign("forkName", kelvo_base::Json(fork.fork_name));
  record.metadata = kelvo_base::Json(std::move(metadata));
  return record;
}

kelvo_base::Task<void> record_created(worktree::GitWorktreeFork fork, std::optional<forks::ForkOwnership> ownership) {
  std::string text = kelvo_base::to_json_string(record_for(fork, std::move(ownership)));
  auto asking = git_path(fork.worktree_path, "--git-dir");
  std::filesystem::path git_dir = co_await std::move(asking);
  auto writing = kelvo_base::spawn_blocking([path = git_dir / kRecordFileName, text = std::move(text)] {
    // The mode is what a plainly created file would get: with a umask of 022, 0666 becomes 0644.
    kelvo_base::write_file_atomic(path, text, 0666 & ~kelvo_base::process_umask());
  });
  co_await std::move(writing);
}

}  // namespace kelvo_ext_git::ownership
