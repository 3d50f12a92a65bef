#include "kelvo_ext_git/provider.hpp"

#include <exception>
#include <thread>
#include <utility>

#include "kelvo_base/git_work_tree.hpp"
#include "kelvo_ext_git/git/repo.hpp"
#include "kelvo_ext_git/git/repo_state.hpp"
#include "kelvo_ext_git/git/tree_watch.hpp"

namespace kelvo_ext_git {

namespace vc = kelvo_api::version_control;
using git::GitRepo;

namespace {

constexpr const char* kProviderId = "git";

// Version-control errors of `running` pass through; anything else that
// breaks it is "unavailable".
template <typename T>
kelvo_base::Task<T> vcs_errors_only(kelvo_base::Task<T> running) {
  std::string abnormal;
  try {
    co_return co_await std::move(running);
  } catch (const vc::VcsFailure&) {
    throw;
  } catch (const std::exception& e) {
    abnormal = e.what();
  }
  throw vc::VcsFailure(
      vc::VcsError{vc::vcs_error::Unavailable{vc::VcsOperation::Status, std::string(kProviderId), std::nullopt,
                                              std::move(abnormal)}});
}

template <typename T, typename F>
kelvo_base::Task<T> open_and_run(std::filesystem::path root, git::GitRunOptions options, F op,
                                 std::vector<std::string> paths) {
  for (const auto& path : paths) (void)git::normalized_relative_path(kProviderId, path);
  auto opening = GitRepo::open(std::move(root), kProviderId, std::move(options));
  GitRepo repo = co_await std::move(opening);
  auto running = op(repo);
  co_return co_await std::move(running);
}

// Opens the repository and runs `op` on it, errors as vcs_errors_only says.
// `paths` are checked first, so a bad one never reaches git at all.
template <typename T, typename F>
kelvo_base::Task<T> with_repo(std::filesystem::path root, git::GitRunOptions options, F op,
                              std::vector<std::string> paths = {}) {
  return vcs_errors_only(open_and_run<T>(std::move(root), std::move(options), std::move(op), std::move(paths)));
}

// The workspace root may be a folder inside the repository: it is the
// pathspec, so only its files are listed.
kelvo_base::Task<vc::VcsFileListing> file_listing(const GitRepo& repo, std::string pathspec) {
  auto listing = repo.list_files(std::move(pathspec));
  std::vector<std::string> files = co_await std::move(listing);
  co_return vc::VcsFileListing{repo.provider_id(), std::move(files)};
}

}  // namespace

void GitProvider::prepare_change_listings(const std::filesystem::path& root) const {
  bool git_env = false;
  for (const auto& [name, value] : options_.env) git_env = git_env || name.starts_with("GIT_");
  if (git_env || kelvo_base::certainly_outside_git_work_tree(root)) return;
  // Already watched, or walked small: nothing to set up, and no thread for
  // each of many turns starting at once.
  if (git::work_tree_snapshot_small(root) || git::tree_watch_kept(root)) return;
  try {
    // Detached: a process that ends first (its turn ran no command) does not
    // wait for it, and a check that comes first waits for the watch itself.
    std::thread([root, options = options_]() noexcept {
      try {
        const auto signature = git::repo_state_signature(root, options);
        if (GitRepo::remembered_top(root, options) != root) return;
        git::prepare_work_tree_snapshot(root, options, signature);
      } catch (...) {
        // Unprepared: the first check sets the watch up itself.
      }
    }).detach();
  } catch (const std::exception&) {
    // No thread: the first check sets the watch up itself.
  }
}

kelvo_base::Task<std::optional<vc::VcsDetectionClaim>> GitProvider::detect(std::filesystem::path path) const {
  // Every mutating tool call asks: a folder with no ".git" anywhere above it
  // is answered without starting git (whose answer could only be "no").
  bool git_env = false;
  for (const auto& [name, value] : options_.env) git_env = git_env || name.starts_with("GIT_");
  if (!git_env && kelvo_base::certainly_outside_git_work_tree(path)) co_return std::nullopt;
  // The top found last, while the repository's files show it still holds.
  std::optional<std::filesystem::path> top = GitRepo::remembered_top(path, options_);
  if (!top) {
    try {
      auto opening = GitRepo::open(std::move(path), kProviderId, options_);
      top = (co_await std::move(opening)).root();
    } catch (const vc::VcsFailure& failure) {
      // Not a working tree, or no git at all: simply not ours.
      if (!std::holds_alternative<vc::vcs_error::CommandFailed>(failure.error())) throw;
    }
  }
  if (!top) co_return std::nullopt;
  vc::VcsDetectionClaim claim;
  claim.workspace.root = top->string();
  kelvo_base::JsonObject metadata;
  metadata.insert_or_assign("kind", kelvo_base::Json("git"));
  claim.metadata = kelvo_base::Json(std::move(metadata));
  claim.score = 100;
  claim.secondary_score = 100;
  co_return claim;
}

kelvo_base::Task<vc::VcsStatus> GitProvider::status(std::filesystem::path root) const {
  return with_repo<vc::VcsStatus>(std::move(root), options_, [](const GitRepo& repo) { return repo.status(); });
}

kelvo_base::Task<std::vector<vc::VcsChangedFile>> GitProvider::list_changes(std::filesystem::path root) const {
  return with_repo<std::vector<vc::VcsChangedFile>>(std::move(root), options_,
                                                    [](const GitRepo& repo) { return repo.list_changes(); });
}

kelvo_base::Task<vc::VcsFileListing> GitProvider::list_files(std::filesystem::path root) const {
  // The first file query of a workspace waits for this: git run in the folder
  // itself saves opening the repository first, which detection just did.
  std::optional<std::vector<std::string>> files;
  try {
    auto listing = GitRepo::list_files_in(root, kProviderId, options_);
    files = co_await std::move(listing);
  } catch (const std::exception&) {
    // The road below runs the same listing and reports its own failure.
  }
  if (files) co_return vc::VcsFileListing{kProviderId, std::move(*files)};
  // That road could not answer exactly: the repository is opened and the
  // folder listed as a path inside it, which also gives the errors.
  std::string pathspec = root.string();
  auto listing = with_repo<vc::VcsFileListing>(
      std::move(root), options_, [pathspec](const GitRepo& repo) { return file_listing(repo, pathspec); });
  co_return co_await std::move(listing);
}

kelvo_base::Task<vc::VcsStatusWithChanges> GitProvider::status_with_changes(std::filesystem::path root) const {
  return vcs_errors_only(GitRepo::status_with_changes_in(std::move(root), kProviderId, options_));
}

kelvo_base::Task<vc::VcsChangesWithBase> GitProvider::changes_with_base(std::filesystem::path root) const {
  return vcs_errors_only(GitRepo::changes_with_base_in(std::move(root), kProviderId, options_));
}

kelvo_base::Task<std::vector<vc::VcsChangedFile>> GitProvider::list_changes_against_base(std::filesystem::path root,
                                                                                         vc::VcsBase base) const {
  if (base.sha) return vcs_errors_only(GitRepo::changed_files_in(std::move(root), kProviderId, options_, *base.sha));
  return with_repo<std::vector<vc::VcsChangedFile>>(std::move(root), options_,
                                                    [](const GitRepo& repo) { return repo.list_changes(); });
}

kelvo_base::Task<vc::VcsChangedContentPage> GitProvider::read_changed_content(std::filesystem::path root,
                                                                              std::string path, std::uint32_t offset,
                                                                              std::uint32_t limit,
                                                                              std::optional<vc::VcsChangeArea> area,
                                                                              bool ignore_whitespace) const {
  return with_repo<vc::VcsChangedContentPage>(
      std::move(root), options_,
      [path, offset, limit, area, ignore_whitespace](const GitRepo& repo) {
        return repo.read_changed_content(path, offset, limit, ignore_whitespace, area);
      },
      {path});
}

kelvo_base::Task<vc::VcsOperationResult> GitProvider::select(std::filesystem::path root,
                                                             std::vector<std::string> paths,
                                                             vc::VcsSelectionGranularity granularity) const {
  return with_repo<vc::VcsOperationResult>(
      std::move(root), options_, [paths, granularity](const GitRepo& repo) { return repo.select(paths, granularity); },
      paths);
}

kelvo_base::Task<vc::VcsSnapshot> GitProvider::create_snapshot(std::filesystem::path root, std::string message,
                                                               std::vector<std::string> paths) const {
  return with_repo<vc::VcsSnapshot>(
      std::move(root), options_, [message, paths](const GitRepo& repo) { return repo.create_snapshot(message, paths); },
      paths);
}

kelvo_base::Task<vc::VcsOperationResult> GitProvider::restore(std::filesystem::path root,
                                                              std::vector<std::string> paths) const {
  return with_repo<vc::VcsOperationResult>(
      std::move(root), options_, [paths](const GitRepo& repo) { return repo.restore(paths); }, paths);
}

kelvo_base::Task<std::vector<vc::VcsLineOfWork>> GitProvider::list_lines(std::filesystem::path root) const {
  return with_repo<std::vector<vc::VcsLineOfWork>>(std::move(root), options_,
                                                   [](const GitRepo& repo) { return repo.list_lines(); });
}

kelvo_base::Task<vc::VcsOperationResult> GitProvider::switch_line(std::filesystem::path root,
                                                                  std::string line_id) const {
  return with_repo<vc::VcsOperationResult>(std::move(root), options_,
                                           [line_id](const GitRepo& repo) { return repo.switch_line(line_id); });
}

kelvo_base::Task<vc::VcsOperationResult> GitProvider::sync(std::filesystem::path root,
                                                           vc::VcsSyncOperation operation) const {
  return with_repo<vc::VcsOperationResult>(std::move(root), options_,
                                           [operation](const GitRepo& repo) { return repo.sync(operation); });
}

}  // namespace kelvo_ext_git
