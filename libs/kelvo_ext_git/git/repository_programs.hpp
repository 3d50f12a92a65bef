// The programs a repository's own configuration may name for git to start
// while it only reads the work tree: a filter's clean, smudge or process
// command (run by a status or a diff for every file whose times moved) and
// a diff driver's textconv. A repository unpacked or shared from elsewhere
// brings its .git/config along, and Kelvo runs git on its own account on
// every turn, so such a program must not run before the user trusted the
// folder, as the folder's own hooks do not. Settings of the user's and the
// system's configuration (Git LFS installed for the user) stay as they are.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/async/task.hpp"
#include "kelvo_ext_git/git/command.hpp"

namespace kelvo_ext_git::git {

// Whether git run in `cwd` may read such a setting from a repository whose
// folder the user has not trusted: false when the repository's own
// configuration files, and those of its submodules (which a status or a
// diff runs git in), mention no filter, textconv or included file, or when
// a folder from `cwd` up to the work tree's top is trusted (with GIT_DIR
// set: up to "/"); true also where that cannot be told plainly (a file that
// does not read).
bool may_run_repository_programs(const std::filesystem::path& cwd, const GitRunOptions& options);

// The arguments of the git command that lists those settings with their
// scopes.
std::vector<std::string> repository_program_listing_args();

// The "-c" settings for git's command line that give each such setting of
// the repository's own configuration (scope "local" or "worktree") in
// `listing` (that command's output) the user's or the system's value, or
// none ("false" for a filter's "required"); a hooks folder is always none.
// Nothing when a key cannot be given on a command line (its subsection
// holds "=").
std::optional<std::vector<std::string>> repository_program_settings(std::string_view listing);

// The settings to lead a git command run in `cwd` with: git is asked for
// the listing only when may_run_repository_programs, once for the
// repository and once for each submodule whose configuration mentions one. Throws kelvo_base::Error
// with git's trimmed standard error (or why it did not start or end) when
// the listing fails, or when a setting cannot be given on a command line:
// the command that would run the program is then not run. While no folder
// from `cwd` up to the work tree's top is trusted, the settings begin with
// "-c core.hookspath=/dev/null": git would otherwise run the hooks of the
// repository's own hooks folder, named or not, on an add, a restore, a push
// or a status that refreshes the index.
kelvo_base::Task<std::vector<std::string>> repository_program_overrides(std::filesystem::path cwd,
                                                                        GitRunOptions options);

// The same, run to its end on the calling thread.
std::vector<std::string> repository_program_overrides_blocking(const std::filesystem::path& cwd,
                                                               const GitRunOptions& options);

}  // namespace kelvo_ext_git::git
