// The programs a repository's own configuration may name for git to start:
// a filter's clean, smudge or process command and a diff driver's textconv
// or command (run by a status or a diff), the signing program of a commit,
// the ssh command, upload-pack and receive-pack, credential helpers and
// askpass of a sync, editors, pagers, merge drivers, "!" aliases and the
// like. A repository unpacked or shared from elsewhere brings its .git/config
// along, and Kelvo runs git on its own account, so such a program must not
// run before the user trusted the folder, as the folder's own hooks do not.
// Settings of the user's and the system's configuration (Git LFS or a
// credential helper installed for the user) stay as they are.
#pragma once

#include <filesystem>
#include <functional>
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
// diff runs git in), mention no such setting or included file, or when
// a folder from `cwd` up to the work tree's top is trusted (with GIT_DIR
// set: up to "/"); true also where that cannot be told plainly (a file that
// does not read).
bool may_run_repository_programs(const std::filesystem::path& cwd, const GitRunOptions& options);

// The arguments of the git command that lists those settings with their
// scopes.
std::vector<std::string> repository_program_listing_args();

// A variable of the environment git runs under; none when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view)>;

struct RepositoryProgramSettings {
  // "-c" pairs for git's command line.
  std::vector<std::string> settings;
  // The names of the repository's own settings that were given another
  // value, in the order first listed: what an error says was not run.
  std::vector<std::string> withheld;
  // The upload-pack and receive-pack a fetch, a pull and a push name on
  // their own command lines when the repository names one for a remote: git
  // takes the first of those settings it reads, the repository's before any
  // "-c", so only the command's own option stands above it.
  std::optional<std::string> upload_pack;
  std::optional<std::string> receive_pack;
};

// The "-c" settings for git's command line that give each such setting of
// the repository's own configuration (scope "local" or "worktree") in
// `listing` (that command's output) the user's or the system's value, or
// one that runs nothing of the repository's ("false" for a filter's
// "required", the built-in upload-pack, no signing, no pager...); a hooks
// folder is always none. The repository's credential helpers are dropped
// and the user's named again; a repository that names a proxy command for
// git:// has that transport refused. `environment` gives the variables the
// neutral values follow (GIT_SSH, SSH_ASKPASS). Nothing when a key cannot be
// given on a command line (its subsection holds "=").
std::optional<RepositoryProgramSettings> repository_program_settings_of(std::string_view listing,
                                                                        const EnvironmentLookup& environment);
std::optional<std::vector<std::string>> repository_program_settings(std::string_view listing);

// The settings every git command run in a folder that is not trusted
// begins with: no hooks folder at all (git would otherwise run the hooks of
// the repository's own .git/hooks, named or not, on an add, a restore, a
// push or a status that refreshes the index), no "ext::" transport (a remote
// or a url.*.insteadOf of the repository's would run its command) and
// local repositories as remotes only where the user asked for them.
std::vector<std::string> untrusted_folder_settings();

// What a git command run in `cwd` is led with.
struct RepositoryPrograms {
  bool trusted = false;
  std::vector<std::string> settings;
  std::vector<std::string> withheld;
  std::optional<std::string> upload_pack;
  std::optional<std::string> receive_pack;
};

// `args` with the upload-pack or receive-pack option `programs` asks for
// after the command's name, for a fetch, a pull or a push, and with the
// submodules left out of it.
std::vector<std::string> with_transport_programs(std::vector<std::string> args, const RepositoryPrograms& programs);

// For a push (`args` from "push" on) from a folder that is not trusted whose
// remote is a repository on this machine (a path or a file:// URL): the
// receive-pack command that runs there with none of that repository's hooks
// or programs its configuration names. git starts a local receive-pack
// without the push's "-c" settings, and a repository the work tree holds is
// as untrusted as the tree. Nothing for any other remote (a host would
// refuse such a command). `settings` lead the git commands that find the
// remote. Throws kelvo_base::Error as repository_programs does.
kelvo_base::Task<std::optional<std::string>> local_receive_pack(std::filesystem::path cwd,
                                                                std::vector<std::string> args, GitRunOptions options,
                                                                std::vector<std::string> settings);

// The text a failed sync ends with when the folder is not trusted and
// `withheld` names the repository's own settings that were not honoured:
// that these programs did not run, why, and how to trust the folder.
std::string withheld_programs_note(const std::vector<std::string>& withheld);

// The settings to lead a git command run in `cwd` with: git is asked for
// the listing only when may_run_repository_programs, once for the
// repository and once for each submodule whose configuration mentions one.
// Throws kelvo_base::Error with git's trimmed standard error (or why it did
// not start or end) when the listing fails, or when a setting cannot be
// given on a command line: the command that would run the program is then
// not run. While no folder from `cwd` up to the work tree's top is trusted,
// the settings begin with untrusted_folder_settings().
kelvo_base::Task<RepositoryPrograms> repository_programs(std::filesystem::path cwd, GitRunOptions options);
kelvo_base::Task<std::vector<std::string>> repository_program_overrides(std::filesystem::path cwd,
                                                                        GitRunOptions options);

// The same, run to its end on the calling thread.
std::vector<std::string> repository_program_overrides_blocking(const std::filesystem::path& cwd,
                                                               const GitRunOptions& options);

}  // namespace kelvo_ext_git::git
