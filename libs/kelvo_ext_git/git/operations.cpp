// The GitRepo operations that change the repository: staging, snapshots,
// restore, branches and sync.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <utility>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/unique_fd.hpp"
#include "kelvo_ext_git/git/repo.hpp"

namespace kelvo_ext_git::git {

namespace {

using vc::VcsOperation;

[[noreturn]] void unsupported(const std::string& provider_id, VcsOperation operation, std::string message,
                              std::optional<vc::VcsOperationCapability> capability = std::nullopt) {
  throw vc::VcsFailure(vc::VcsError{
      vc::vcs_error::UnsupportedOperation{provider_id, operation, std::move(capability), std::move(message)}});
}

std::string count_message(std::string_view verb, std::size_t count) {
  return std::string(verb) + " " + std::to_string(count) + " path(s)";
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Puts back the index a failed snapshot found (none: no index), the way git
// writes one: through "index.lock", so a git that holds the lock now is never
// overwritten (the index is then left as that git makes it).
void put_back_index(const std::filesystem::path& index, const std::optional<std::string>& saved) noexcept {
  try {
    std::optional<std::string> now = kelvo_base::read_file_if_exists(index);
    if (now == saved) return;
    const std::filesystem::path lock = index.string() + ".lock";
    kelvo_base::UniqueFd fd(::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.get() < 0) return;
    bool ok = !saved || write_all(fd.get(), *saved);
    ok = ::close(fd.release()) == 0 && ok;
    if (ok && saved) ok = ::rename(lock.c_str(), index.c_str()) == 0;
    if (ok && !saved) ok = ::unlink(index.c_str()) == 0 || errno == ENOENT;
    if (!ok || !saved) ::unlink(lock.c_str());
  } catch (...) {
    // The snapshot's own error is the one to report.
  }
}

}  // namespace

kelvo_base::Task<vc::VcsOperationResult> GitRepo::select(std::vector<std::string> paths,
                                                         vc::VcsSelectionGranularity granularity) const {
  if (granularity != vc::VcsSelectionGranularity::Path) {
    vc::VcsOperationCapability capability;
    capability.operation = VcsOperation::Selection;
    capability.state = vc::VcsCapabilityState::Partial;
    capability.granularities = {vc::VcsSelectionGranularity::Path};
    unsupported(provider_id_, VcsOperation::Selection, "git provider supports path selection, not hunk selection",
                std::move(capability));
  }
  std::vector<std::string> normalized = validate_paths(paths);
  auto adding = git_with_paths({"add", "--"}, std::move(normalized), VcsOperation::Selection);
  (void)co_await std::move(adding);
  co_return vc::VcsOperationResult{provider_id_, count_message("selected", paths.size())};
}

kelvo_base::Task<vc::VcsSnapshot> GitRepo::create_snapshot(std::string message, std::vector<std::string> paths) const {
  std::string trimmed_message(kelvo_base::trim(message));
  if (trimmed_message.empty()) unsupported(provider_id_, VcsOperation::SnapshotCreate, "snapshot message is required");
  std::vector<std::string> normalized = validate_paths(paths);
  // A snapshot stages before it commits: one that fails puts the index back,
  // or the user's own staging (a part of a file, a file left out) is lost.
  auto locating = git({"rev-parse", "--git-path", "index"}, VcsOperation::SnapshotCreate);
  std::filesystem::path index(std::string(kelvo_base::trim(co_await std::move(locating))));
  if (index.is_relative()) index = root_ / index;
  auto saving = kelvo_base::spawn_blocking([index] { return kelvo_base::read_file_if_exists(index); });
  const std::optional<std::string> saved = co_await std::move(saving);
  std::exception_ptr failure;
  try {
    auto staging = stage_and_commit(trimmed_message, std::move(normalized));
    co_await std::move(staging);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    auto restoring = kelvo_base::spawn_blocking([index, saved] { put_back_index(index, saved); });
    co_await std::move(restoring);
    std::rethrow_exception(failure);
  }
  auto head = rev_parse("HEAD");
  std::string id = co_await std::move(head);
  co_return vc::VcsSnapshot{provider_id_, std::move(id), std::move(message)};
}

kelvo_base::Task<void> GitRepo::stage_and_commit(std::string trimmed_message,
                                                 std::vector<std::string> normalized) const {
  if (!normalized.empty()) {
    auto adding = git_with_paths({"add", "--"}, normalized, VcsOperation::SnapshotCreate);
    (void)co_await std::move(adding);
    // The paths after "--" keep other staged changes out of the commit.
    auto committing = git_with_paths(
        {"-c", "core.hooksPath=/dev/null", "commit", "--no-verify", "-m", trimmed_message, "--"},
        std::move(normalized), VcsOperation::SnapshotCreate);
    (void)co_await std::move(committing);
  } else {
    auto adding = git({"add", "--all"}, VcsOperation::SnapshotCreate);
    (void)co_await std::move(adding);
    bool nothing_staged = false;
    try {
      auto checking = git({"diff", "--cached", "--quiet", "--"}, VcsOperation::SnapshotCreate);
      (void)co_await std::move(checking);
      nothing_staged = true;
    } catch (const vc::VcsFailure& failure) {
      const auto* failed = std::get_if<vc::vcs_error::CommandFailed>(&failure.error());
      if (failed == nullptr || failed->exit_code != 1) throw;
    }
    if (nothing_staged) unsupported(provider_id_, VcsOperation::SnapshotCreate, "nothing to snapshot");
    auto committing = git({"-c", "core.hooksPath=/dev/null", "commit", "--no-verify", "-m", trimmed_message},
                          VcsOperation::SnapshotCreate);
    (void)co_await std::move(committing);
  }
}

kelvo_base::Task<vc::VcsOperationResult> GitRepo::restore(std::vector<std::string> paths) const {
  std::vector<std::string> normalized = validate_paths(paths);
  if (normalized.empty()) {
    throw vc::VcsFailure(
        vc::VcsError{vc::vcs_error::PathInvalid{provider_id_, "", "at least one restore path is required"}});
  }
  auto untracked_task = untracked_files();
  std::set<std::string> untracked = co_await std::move(untracked_task);
  std::vector<std::string> tracked_paths;
  std::vector<std::string> untracked_paths;
  // Untracked paths that may hold tracked files too: a folder of both, or an
  // untracked file standing where a tracked folder was.
  std::vector<std::string> mixed;
  for (const auto& path : normalized) {
    if (is_untracked_path(untracked, path)) {
      untracked_paths.push_back(path);
      mixed.push_back(path);
    } else {
      tracked_paths.push_back(path);
    }
  }
  // git lists an untracked repository inside the work tree as its folder
  // with a "/" after it, and git clean skips one while it exits 0. It is
  // refused before anything runs, so no restore says it restored a path
  // that is still there (deleting it would lose that repository's history).
  for (const auto& path : untracked_paths) {
    const std::string prefix = path + "/";
    for (auto it = untracked.lower_bound(prefix); it != untracked.end() && it->compare(0, prefix.size(), prefix) == 0;
         ++it) {
      if (it->back() != '/') continue;
      std::string nested = it->substr(0, it->size() - 1);
      throw vc::VcsFailure(vc::VcsError{vc::vcs_error::PathInvalid{
          provider_id_, path, "path holds a nested git repository (" + nested + "), which restore does not remove"}});
    }
  }
  if (!mixed.empty()) {
    // Those are restored and cleaned, or their tracked files would stay
    // changed or missing after a restore that says it restored them.
    auto known_task = git_with_paths({"ls-files", "--cached", "-z", "--"}, mixed, VcsOperation::Restore);
    std::vector<std::string> known = split_nul(co_await std::move(known_task));
    std::set<std::string> known_set(known.begin(), known.end());
    for (const auto& folder : mixed) {
      if (is_untracked_path(known_set, folder)) tracked_paths.push_back(folder);
    }
  }
  if (!tracked_paths.empty()) {
    auto restoring = git_with_paths({"restore", "--staged", "--worktree", "--"}, std::move(tracked_paths),
                                    VcsOperation::Restore);
    (void)co_await std::move(restoring);
  }
  if (!untracked_paths.empty()) {
    auto cleaning = git_with_paths({"clean", "-fd", "--"}, std::move(untracked_paths), VcsOperation::Restore);
    (void)co_await std::move(cleaning);
  }
  co_return vc::VcsOperationResult{provider_id_, count_message("restored", paths.size())};
}

kelvo_base::Task<std::vector<vc::VcsLineOfWork>> GitRepo::list_lines() const {
  auto listing = git({"branch", "--format=%(refname:short)"}, VcsOperation::LineList);
  std::string out = co_await std::move(listing);
  std::vector<vc::VcsLineOfWork> lines;
  for (auto line : kelvo_base::split_lines(out)) {
    std::string name(kelvo_base::trim(line));
    if (name.empty()) continue;
    lines.push_back(vc::VcsLineOfWork{name, name, vc::VcsLineKind::Branch});
  }
  co_return lines;
}

kelvo_base::Task<vc::VcsOperationResult> GitRepo::switch_line(std::string line_id) const {
  auto checking = git({"status", "--porcelain"}, VcsOperation::LineSwitch);
  std::string out = co_await std::move(checking);
  if (!kelvo_base::trim(out).empty()) {
    throw vc::VcsFailure(vc::VcsError{vc::vcs_error::DirtyWorkspace{
        provider_id_, VcsOperation::LineSwitch, "cannot switch git branches with a dirty workspace"}});
  }
  // After "--" a line id that looks like an option ("--orphan") stays a branch name.
  auto switching = git({"-c", "core.hooksPath=/dev/null", "switch", "--", line_id}, VcsOperation::LineSwitch);
  (void)co_await std::move(switching);
  co_return vc::VcsOperationResult{provider_id_, "switched to " + line_id};
}

kelvo_base::Task<vc::VcsOperationResult> GitRepo::sync(vc::VcsSyncOperation operation) const {
  VcsOperation op = operation == vc::VcsSyncOperation::Fetch  ? VcsOperation::SyncFetch
                    : operation == vc::VcsSyncOperation::Pull ? VcsOperation::SyncPull
                                                              : VcsOperation::SyncPush;
  auto probing = has_remote();
  if (!(co_await std::move(probing))) {
    vc::VcsOperationCapability capability;
    capability.operation = op;
    capability.state = vc::VcsCapabilityState::Unsupported;
    capability.reason = "git repository has no remotes configured";
    unsupported(provider_id_, op, "git repository has no remotes configured", std::move(capability));
  }
  std::vector<std::string> args = op == VcsOperation::SyncFetch  ? std::vector<std::string>{"fetch"}
                                  : op == VcsOperation::SyncPull ? std::vector<std::string>{"pull", "--ff-only"}
                                                                 : std::vector<std::string>{"push"};
  // Never a credential prompt: git would wait for an answer nobody gives.
  GitRunOptions options = options_;
  options.env.emplace_back("GIT_TERMINAL_PROMPT", "0");
  auto running = git_at(root_, std::move(args), provider_id_, op, std::move(options));
  (void)co_await std::move(running);
  co_return vc::VcsOperationResult{provider_id_, std::string("sync completed")};
}

}  // namespace kelvo_ext_git::git
