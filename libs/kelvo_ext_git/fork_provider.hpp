// GitWorktreeForkProvider: the "git-worktree" fork provider. A fork is a new
// linked worktree of the source repository on a branch of its own
// ("kelvo/fork/<folder>"), started at the committed HEAD, below a base
// folder (".kelvo/worktrees" of the repository unless "baseDir" names
// another). Uncommitted changes are never copied: a dirty source is refused.
// Only worktrees carrying this provider's ownership record are resumed or
// removed; others are listed as external.
#pragma once

#include "kelvo_api/forks.hpp"

namespace kelvo_ext_git {

class GitWorktreeForkProvider final : public kelvo_api::forks::ForkProvider {
 public:
  kelvo_api::forks::ForkProviderDescriptor descriptor() const override;
  kelvo_base::Task<kelvo_api::forks::WorkspaceFork> create_fork(kelvo_api::forks::ForkRequest request) const override;
  kelvo_base::Task<std::vector<kelvo_api::forks::WorkspaceFork>> list_forks(
      std::filesystem::path source_workspace) const override;
  kelvo_base::Task<kelvo_api::forks::WorkspaceFork> resume_fork(std::string fork_id) const override;
  kelvo_base::Task<kelvo_api::forks::RemoveForkResult> remove_fork(
      std::string fork_id, std::filesystem::path confirm_workspace) const override;

  // The record of a worktree this provider did not create.
  static kelvo_base::Task<kelvo_api::forks::WorkspaceFork> fork_from_worktree(std::filesystem::path repo_root,
                                                                             std::filesystem::path worktree);
};

}  // namespace kelvo_ext_git
