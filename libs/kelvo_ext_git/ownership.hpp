// Ownership records of git-worktree forks and the repository lock.
//
// Every worktree the fork provider creates carries "kelvo-fork.json" (one
// WorkspaceFork, compact JSON) in its own git folder; a worktree without one
// is external and is never adopted or removed. "kelvo-forks.lock" in the
// repository's shared git folder serialises creation and removal across
// threads and processes (a whole-file flock, held while the handle lives).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "kelvo_api/forks.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_base/unique_fd.hpp"
#include "kelvo_ext_git/worktree.hpp"

namespace kelvo_ext_git::ownership {

inline constexpr const char* kRecordFileName = "kelvo-fork.json";
inline constexpr const char* kLockFileName = "kelvo-forks.lock";
inline constexpr const char* kProviderId = "git-worktree";

// git rev-parse --path-format=absolute `flag` in `folder`, trimmed.
kelvo_base::Task<std::filesystem::path> git_path(std::filesystem::path folder, std::string flag);

class RepositoryLock {
 public:
  explicit RepositoryLock(kelvo_base::UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  kelvo_base::UniqueFd fd_;
};

// Waits for the exclusive lock of the repository holding `folder`.
kelvo_base::Task<RepositoryLock> lock_repository(std::filesystem::path folder);

// The record of the worktree at `worktree`; none when it has no record.
// Throws when the record does not parse ("invalid Git fork ownership
// record") or names another worktree or provider ("Git fork ownership
// record does not match <path>").
kelvo_base::Task<std::optional<kelvo_api::forks::WorkspaceFork>> read_owned(std::filesystem::path worktree);

// The record the provider writes for a fork just created.
kelvo_api::forks::WorkspaceFork record_for(const worktree::GitWorktreeFork& fork,
                                           std::optional<kelvo_api::forks::ForkOwnership> ownership);

// Writes the record atomically into the worktree's git folder.
kelvo_base::Task<void> record_created(worktree::GitWorktreeFork fork,
                                      std::optional<kelvo_api::forks::ForkOwnership> ownership);

}  // namespace kelvo_ext_git::ownership
