/*
 * Creates, lists, resumes and removes forks of a git repository, each fork being a linked
 * worktree. The operations first resolve the repository's root, then work from git's worktree list
 * and from the ownership record kept for each worktree. That record decides the outcome: creation
 * looks for an earlier fork of the same owner in it, resuming insists on it, and listing falls
 * back to a description built from git's answers when it is absent. Creation alone takes the
 * repository lock here, and holds it across its search and the making of the worktree.
 */
#include "kelvo_ext_git/fork_provider.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_ext_git/ownership.hpp"
#include "kelvo_ext_git/worktree.hpp"

namespace kelvo_ext_git {

namespace forks = kelvo_api::forks;

namespace {

// Turns blank output into nullopt, so "main\n" gives "main" while a lone newline gives no value.
std::optional<std::string> trimmed_or_none(std::string text) {
  std::string out(kelvo_base::trim(text));
  if (out.empty()) return std::nullopt;
  return out;
}

kelvo_base::Task<std::optional<std::string>> git_answer(std::filesystem::path folder, std::vector<std::string> args) {
  std::optional<std::string> out;
  try {
    auto asking = worktree::run_git(std::move(folder), std::move(args));
    out = co_await std::move(asking);
  } catch (const std::exception&) {
    // Facts the fork's description may lack: a failing git answers none.
  }
  // A thrown error and blank output both end as nullopt here, so callers cannot tell a failed
  // command from an empty answer.
  co_return out ? trimmed_or_none(std::move(*out)) : std::nullopt;
}

}  // namespace

forks::ForkProviderDescriptor GitWorktreeForkProvider::descriptor() const {
  forks::ForkProviderDescriptor descriptor;
  descriptor.id = ownership::kProviderId;
  descriptor.display_name = "Git worktree";
  descriptor.capabilities.create = true;
  descriptor.capabilities.list = true;
  descriptor.capabilities.remove = true;
  descriptor.capabilities.resume = true;
  return descriptor;
}

// Returns the owner's existing fork if there is one, otherwise makes a new worktree and returns
// its record. The flag and name checks come first, so a bad request fails before the lock is
// taken.
kelvo_base::Task<forks::WorkspaceFork> GitWorktreeForkProvider::create_fork(forks::ForkRequest request) const {
  if (request.allow_dirty_source) {
    throw kelvo_base::Error("the git-worktree provider cannot fork dirty sources; commit or stash changes first");
  }
  // Stays empty when "baseDir" is absent or is not a string; a value of the wrong type is ignored,
  // not reported.
  std::optional<std::filesystem::path> base_dir;
  if (const kelvo_base::Json* value = request.provider_config.find("baseDir")) {
    if (const std::string* text = value->if_string()) base_dir = std::filesystem::path(*text);
  }
  // The default applies only to an absent name. A name of blanks is trimmed to "" and goes to the
  // name check like that.
  std::string name(kelvo_base::trim(request.name.value_or("fork")));
  // Refused before git is asked anything.
  worktree::check_fork_name(name);

  auto finding = worktree::repo_root(request.source_workspace);
  std::filesystem::path root = co_await std::move(finding);
  auto locking = ownership::lock_repository(root);
  // This local lives until the coroutine ends, so the owner search and the creation below run
  // under one lock. Without it, two requests from the same owner could both find no record and
  // both make a fork.
  ownership::RepositoryLock lock = co_await std::move(locking);

  // A request without an owner thread skips the search and goes straight to creation.
  if (request.ownership && request.ownership->owner_thread_id) {
    auto listing = worktree::list_worktree_paths(root);
    std::vector<std::filesystem::path> paths = co_await std::move(listing);
    for (const auto& path : paths) {
      auto reading = ownership::read_owned(path);
      std::optional<forks::WorkspaceFork> record = co_await std::move(reading);
      // Passes over worktrees with no record, a record without ownership, or another thread's. The
      // requested name plays no part, so an owner asking under a new name still gets its earlier
      // fork.
      if (!record || !record->ownership || record->ownership->owner_thread_id != request.ownership->owner_thread_id) {
        continue;
      }
      // The same owner asking again gets its fork back.
      if (*record->ownership == *request.ownership) co_return std::move(*record);
      // Reached when the thread matches but some other part of the ownership differs.
      throw kelvo_base::Error("fork owner already belongs to a different creator");
    }
  }

  auto creating = worktree::create_worktree_fork_unlocked(request.source_workspace, name, base_dir, request.ownership);
  worktree::GitWorktreeFork fork = co_await std::move(creating);
  // The result is read back through read_owned, as resume_fork does, so a fork whose record cannot
  // be found fails now and not at its first resume.
  auto reading = ownership::read_owned(fork.worktree_path);
  std::optional<forks::WorkspaceFork> record = co_await std::move(reading);
  if (!record) throw kelvo_base::Error("new worktree has no ownership record");
  co_return std::move(*record);
}

kelvo_base::Task<std::vector<forks::WorkspaceFork>> GitWorktreeForkProvider::list_forks(
    std::filesystem::path source_workspace) const {
  auto finding = worktree::repo_root(std::move(source_workspace));
  std::filesystem::path root = co_await std::move(finding);
  auto listing = worktree::list_worktree_paths(root);
  std::vector<std::filesystem::path> paths = co_await std::move(listing);
  std::vector<forks::WorkspaceFork> out;
  for (const auto& path : paths) {
    // The list can include the repository's own root, which is a source and not a fork.
    if (path == root) continue;
    auto reading = ownership::read_owned(path);
    std::optional<forks::WorkspaceFork> record = co_await std::move(reading);
    if (record) {
      out.push_back(std::move(*record));
    } else {
      // A worktree without a record is still listed, described from what git says about it.
      auto describing = fork_from_worktree(root, path);
      out.push_back(co_await std::move(describing));
    }
  }
  co_return out;
}

kelvo_base::Task<forks::WorkspaceFork> GitWorktreeForkProvider::fork_from_worktree(std::filesystem::path repo_root,
                                                                                  std::filesystem::path worktree) {
  forks::WorkspaceFork fork;
  fork.id = worktree.string();
  fork.provider_id = ownership::kProviderId;
  fork.source_workspace = repo_root.string();
  fork.workspace = worktree.string();
  fork.status = forks::ForkStatus::Active;
  // On a detached HEAD this command prints nothing, which leaves the branch unset.
  auto branch = git_answer(worktree, {"branch", "--show-current"});
  fork.provenance.branch = co_await std::move(branch);
  auto head = git_answer(worktree, {"rev-parse", "HEAD"});
  fork.provenance.source_commit = co_await std::move(head);
  // The time of this description, not of the worktree's creation, so it changes from one listing
  // to the next.
  fork.provenance.created_at = kelvo_base::DateTime::now_utc();
  fork.cleanup = forks::ForkCleanupPolicy::Explicit;
  fork.metadata = kelvo_base::Json(kelvo_base::JsonObject{});
  co_return fork;
}

kelvo_base::Task<forks::WorkspaceFork> GitWorktreeForkProvider::resume_fork(std::string fork_id) const {
  std::filesystem::path path(fork_id);
  std::error_code ec;
  // With the error code overload, a path that cannot be examined counts as missing too. The caller
  // then gets a record with status Missing instead of an exception.
  if (!std::filesystem::is_directory(path, ec)) {
    forks::WorkspaceFork missing;
    missing.id = fork_id;
    missing.provider_id = ownership::kProviderId;
    missing.workspace = fork_id;
    missing.status = forks::ForkStatus::Missing;
    missing.provenance.created_at = kelvo_base::DateTime::now_utc();
    missing.cleanup = forks::ForkCleanupPolicy::Explicit;
    missing.metadata = kelvo_base::Json(kelvo_base::JsonObject{});
    co_return missing;
  }
  auto finding = worktree::source_root_for_worktree(path);
  std::filesystem::path root = co_await std::move(finding);
  auto listing = worktree::list_worktree_paths(root);
  std::vector<std::filesystem::path> paths = co_await std::move(listing);
  // Symbolic links are resolved before the exact comparison: a link /tmp/a to the worktree /tmp/b
  // is looked up as /tmp/b. If the folder vanishes after the check above, ec is set and the fork
  // is refused as unregistered.
  std::filesystem::path canonical = std::filesystem::canonical(path, ec);
  if (ec || std::find(paths.begin(), paths.end(), canonical) == paths.end()) {
    throw kelvo_base::Error(fork_id + " is not a registered worktree of its repository");
  }
  auto reading = ownership::read_owned(path);
  std::optional<forks::WorkspaceFork> record = co_await std::move(reading);
  if (!record) {
    throw kelvo_base::Error(fork_id + " is an external worktree without Kelvo ownership; refusing to adopt");
  }
  co_return std::move(*record);
}

kelvo_base::Task<forks::RemoveForkResult> GitWorktreeForkProvider::remove_fork(
    std::string fork_id, std::filesystem::path confirm_workspace) const {
  std::filesystem::path path(fork_id);
  // Removal deletes a folder: the caller must name exactly this one.
  if (!forks::same_path_components(confirm_workspace, path)) {
    throw kelvo_base::Error("removal is path-confirmed: confirm the exact fork workspace " + fork_id);
  }
  auto finding = worktree::source_root_for_worktree(path);
  std::filesystem::path root = co_await std::move(finding);
  auto removing = worktree::remove_worktree_fork(root, path);
  co_await std::move(removing);
  // Reached only when the removal did not throw, so a failure arrives as an exception and not as a
  // false result.
  co_return forks::RemoveForkResult{fork_id, path, true};
}

}  // namespace kelvo_ext_git
