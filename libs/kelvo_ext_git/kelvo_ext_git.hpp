// The git extension library: repository access, the version-control
// provider and worktree forks.
#pragma once

#include "kelvo_ext_git/extension.hpp"
#include "kelvo_ext_git/fork_provider.hpp"
#include "kelvo_ext_git/git/command.hpp"
#include "kelvo_ext_git/git/repo.hpp"
#include "kelvo_ext_git/ownership.hpp"
#include "kelvo_ext_git/provider.hpp"
#include "kelvo_ext_git/short_status.hpp"
#include "kelvo_ext_git/worktree.hpp"
