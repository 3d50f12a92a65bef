// Git worktrees as workspace forks: running git for them, finding their
// repository, creating a new worktree on its own branch below a base folder
// and removing one again. Creation and removal hold the repository lock of
// ownership.hpp for their whole git sequence. Failures throw
// kelvo_base::Error with the underlying git or file-system error as cause.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/forks.hpp"
#include "kelvo_base/async/task.hpp"

namespace kelvo_ext_git::worktree {

// Worktree creation checks out a whole tree and runs the user's checkout
// hooks, so it gets more time than a version-control query.
inline constexpr std::chrono::seconds kForkGitTimeout{120};

// A fork just created, before its ownership record is read back.
struct GitWorktreeFork {
  std::string fork_name;  // "fork-" and the worktree's folder name
  std::filesystem::path repo_root;
  std::filesystem::path worktree_path;
  std::string branch;
  std::string head_commit;
  std::optional<std::string> source_branch;  // none on a detached HEAD
};

// git -C `folder` `args`: its standard output, untrimmed. Throws "git <args>
// failed: <stderr>", or the start error under "run git <args>".
kelvo_base::Task<std::string> run_git(std::filesystem::path folder, std::vector<std::string> args,
                                      std::chrono::steady_clock::duration timeout = kForkGitTimeout);

// The canonical top-level folder of the repository holding `folder`.
kelvo_base::Task<std::filesystem::path> repo_root(std::filesystem::path folder);

// Every worktree git lists for the repository (the primary one first),
// canonical; paths that no longer resolve are left out.
kelvo_base::Task<std::vector<std::filesystem::path>> list_worktree_paths(std::filesystem::path root);

// The repository folder that owns the worktree at `worktree`.
kelvo_base::Task<std::filesystem::path> source_root_for_worktree(std::filesystem::path worktree);

// Refuses a fork name that is empty, longer than 64 bytes, holds anything
// but ASCII letters, digits, "-", "_" and ".", or starts with "-" or ".".
// `name` is already trimmed.
void check_fork_name(const std::string& name);

// Creates the worktree and its ownership record; the caller holds the
// repository lock.
kelvo_base::Task<GitWorktreeFork> create_worktree_fork_unlocked(
    std::filesystem::path source, std::string name, std::optional<std::filesystem::path> base_dir,
    std::optional<kelvo_api::forks::ForkOwnership> ownership);

// Removes an owned worktree of the repository holding `folder`; takes the
// repository lock itself. The fork's branch stays.
kelvo_base::Task<void> remove_worktree_fork(std::filesystem::path folder, std::filesystem::path worktree);

// The line that keeps `folder` (below `root`) out of the repository's status
// in info/exclude: "/", the relative path with glob characters escaped, "/".
std::string exclude_pattern(const std::filesystem::path& root, const std::filesystem::path& folder);

}  // namespace kelvo_ext_git::worktree
