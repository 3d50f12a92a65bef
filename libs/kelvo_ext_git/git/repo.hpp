// GitRepo: a git working tree read and changed through the git program, one
// child process per question, for the version-control provider. Opened for
// one request and dropped after it. The top of a work tree and its base are
// remembered only while the repository's files they follow stay unchanged
// (repo_state.hpp), so every answer is the repository as it is at that
// moment. Operations throw VcsFailure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/version_control/provider.hpp"
#include "kelvo_api/version_control/types.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_ext_git/git/command.hpp"
#include "kelvo_ext_git/git/repo_state.hpp"

namespace kelvo_ext_git::git {

namespace vc = kelvo_api::version_control;

struct ConfirmedUntrackedCounts;

class GitRepo {
 public:
  // The working tree holding `folder` (git rev-parse --show-toplevel, or
  // its answer read from the files where that is plain). Outside a
  // repository: "command_failed".
  static kelvo_base::Task<GitRepo> open(std::filesystem::path folder, std::string provider_id,
                                        GitRunOptions options = {});

  // The top open(folder) answered last, while the repository's files show
  // it cannot have moved since, or the top read from the files where git's
  // discovery is plain; none when git must be asked.
  static std::optional<std::filesystem::path> remembered_top(const std::filesystem::path& folder,
                                                            const GitRunOptions& options);

  const std::filesystem::path& root() const noexcept { return root_; }
  const std::string& provider_id() const noexcept { return provider_id_; }

  kelvo_base::Task<std::string> rev_parse(std::string revision) const;
  // Never fails: a failing git remote answers false.
  kelvo_base::Task<bool> has_remote() const;
  // The upstream, origin's HEAD, origin/master, origin/main, master or main
  // (the first whose merge base with HEAD is known), else HEAD itself.
  kelvo_base::Task<vc::VcsBase> base() const;
  kelvo_base::Task<vc::VcsStatus> status() const;
  kelvo_base::Task<vc::VcsStatusWithChanges> status_with_changes() const;
  kelvo_base::Task<std::vector<vc::VcsChangedFile>> list_changes() const;
  kelvo_base::Task<std::vector<vc::VcsChangedFile>> changed_files(std::string base_sha) const;
  // open(folder) then status_with_changes() or changed_files(), with the
  // base (which is the same from anywhere in the working tree), or the
  // listing, asked in the folder itself while the repository is looked up:
  // the listing is kept when the folder is the top of the tree (the usual
  // workspace) and asked again from the top otherwise. One round of git
  // fewer before and after a command that may change files.
  static kelvo_base::Task<vc::VcsStatusWithChanges> status_with_changes_in(std::filesystem::path folder,
                                                                           std::string provider_id,
                                                                           GitRunOptions options = {});
  static kelvo_base::Task<std::vector<vc::VcsChangedFile>> changed_files_in(std::filesystem::path folder,
                                                                            std::string provider_id,
                                                                            GitRunOptions options,
                                                                            std::string base_sha);
  // The same base and changes as status_with_changes_in() without the rest of
  // the status (head, branch, remotes), for a caller that needs only those.
  static kelvo_base::Task<vc::VcsChangesWithBase> changes_with_base_in(std::filesystem::path folder,
                                                                   std::string provider_id, GitRunOptions options = {});
  // The base (or `base_sha` given) and the changes against it, with this
  // repository's root taken as the top of its work tree.
  kelvo_base::Task<vc::VcsChangesWithBase> changes_at_top(std::optional<std::string> base_sha) const;
  kelvo_base::Task<vc::VcsChangedContentPage> read_changed_content(std::string path, std::uint32_t offset,
                                                                   std::uint32_t limit, bool ignore_whitespace,
                                                                   std::optional<vc::VcsChangeArea> area) const;
  // Tracked and untracked (not ignored) files under `pathspec`, absolute.
  kelvo_base::Task<std::vector<std::string>> list_files(std::string pathspec) const;
  // The same list for `folder`, with git run in the folder itself and no
  // repository lookup before it: one git command instead of two. None when
  // this cannot answer exactly as open() and list_files() would (git pointed
  // elsewhere by GIT_DIR or GIT_WORK_TREE, a folder that does not resolve,
  // git failing there): the caller then takes that road, errors included.
  static kelvo_base::Task<std::optional<std::vector<std::string>>> list_files_in(std::filesystem::path folder,
                                                                                std::string provider_id,
                                                                                GitRunOptions options = {});
  kelvo_base::Task<std::set<std::string>> untracked_files() const;

  // Changing the repository.
  kelvo_base::Task<vc::VcsOperationResult> select(std::vector<std::string> paths,
                                                  vc::VcsSelectionGranularity granularity) const;
  kelvo_base::Task<vc::VcsSnapshot> create_snapshot(std::string message, std::vector<std::string> paths) const;
  kelvo_base::Task<vc::VcsOperationResult> restore(std::vector<std::string> paths) const;
  kelvo_base::Task<std::vector<vc::VcsLineOfWork>> list_lines() const;
  kelvo_base::Task<vc::VcsOperationResult> switch_line(std::string line_id) const;
  kelvo_base::Task<vc::VcsOperationResult> sync(vc::VcsSyncOperation operation) const;

  // Every path normalized, in order; the first invalid one throws.
  std::vector<std::string> validate_paths(const std::vector<std::string>& paths) const;

 private:
  // remembered_top() with the signature of `folder` read by the caller.
  static std::optional<std::filesystem::path> remembered_top(const std::filesystem::path& folder,
                                                            const GitRunOptions& options,
                                                            const std::optional<RepoStateSignature>& signature);
  // base() and changes_at_top() with the signature of the root read once by
  // the check that asks: the top, the base and the snapshot all follow it.
  kelvo_base::Task<vc::VcsBase> base_signed(std::optional<RepoStateSignature> signature) const;
  kelvo_base::Task<vc::VcsChangesWithBase> changes_at_top_signed(std::optional<std::string> base_sha,
                                                                 std::optional<RepoStateSignature> signature) const;
  static kelvo_base::Task<std::optional<vc::VcsChangesWithBase>> changes_at_known_top(
      std::shared_ptr<const GitRepo> repo, std::optional<std::string> base_sha,
      std::optional<RepoStateSignature> signature);
  GitRepo(std::filesystem::path root, std::string provider_id, GitRunOptions options)
      : root_(std::move(root)), provider_id_(std::move(provider_id)), options_(std::move(options)) {}

  kelvo_base::Task<std::string> git(std::vector<std::string> args, vc::VcsOperation operation) const;
  // The snapshot's git add and commit, without paths add --all first.
  kelvo_base::Task<void> stage_and_commit(std::string trimmed_message, std::vector<std::string> normalized) const;
  // "--literal-pathspecs", the arguments, then the paths.
  kelvo_base::Task<std::string> git_with_paths(std::vector<std::string> args, std::vector<std::string> paths,
                                               vc::VcsOperation operation) const;
  // What the status says beside the base and the change count.
  struct StatusFacts {
    std::optional<std::string> head;
    std::string branch;  // "HEAD" when detached
    bool has_remote = false;
  };
  vc::VcsStatus status_from_base_and_files(vc::VcsBase base, std::uint32_t count, const StatusFacts& facts) const;
  kelvo_base::Task<vc::VcsStatusWithChanges> status_with_changes_from(vc::VcsBase found) const;
  // The three listings that do not depend on the base: untracked files,
  // staged and unstaged paths.
  // One status run gives all three (and the head commit).
  struct BaseFreeListings {
    kelvo_base::JoinHandle<std::string> status;
    // The untracked files, when listed apart from the status: their paths
    // become the status's "?" records.
    kelvo_base::JoinHandle<std::string> untracked;
    // Waits for whichever were started, their answers dropped.
    kelvo_base::Task<void> settle();
  };
  BaseFreeListings start_base_free_listings(const kelvo_base::Executor& executor) const;
  // The listing against `base_sha` from the listings started; their
  // answers are remembered under `snapshot`, taken before they started.
  kelvo_base::Task<std::vector<vc::VcsChangedFile>> changed_files_from(
      std::string base_sha, BaseFreeListings listings, std::optional<std::string> snapshot = std::nullopt) const;
  // git's answers to a listing against `base_sha`: the status, the diff and
  // the committed paths.
  kelvo_base::Task<KnownListing> listing_answers(std::string base_sha, BaseFreeListings listings) const;
  // The changed files those answers tell; kept under `snapshot`, when
  // given, with the answers. `confirmed`: untracked files whose kept counts
  // a stat confirmed while git listed.
  kelvo_base::Task<std::vector<vc::VcsChangedFile>> changes_from_answers(
      KnownListing answers, std::optional<std::string> snapshot = std::nullopt,
      std::shared_ptr<const ConfirmedUntrackedCounts> confirmed = nullptr) const;
  // The base remembered for this work tree's files as they are, without git.
  std::optional<vc::VcsBase> remembered_base(const std::optional<RepoStateSignature>& signature) const;
  // The base asked of git, with the head commit it was found for.
  struct FoundBase {
    vc::VcsBase base;
    std::optional<std::string> head;
  };
  kelvo_base::Task<FoundBase> find_base() const;
  kelvo_base::Task<vc::VcsChangedContentPage> tracked_changed_content(std::string path, std::string base_sha,
                                                                      bool ignore_whitespace,
                                                                      std::optional<vc::VcsChangeArea> area) const;

  std::filesystem::path root_;
  std::string provider_id_;
  GitRunOptions options_;
};

// Whether `path` names an untracked file or a folder holding one.
bool is_untracked_path(const std::set<std::string>& untracked, const std::string& path);

// Line counts of an untracked file's content: additions, binary.
std::pair<std::uint32_t, bool> untracked_counts(const std::optional<std::string>& content);

// The page of `text` from line `offset`, at most max(limit, 1) lines.
vc::VcsChangedContentPage page_of(const std::string& path, const std::string& text, std::uint32_t offset,
                                  std::uint32_t limit, bool binary);

// Orders by path component, so "a/b" comes before "a-b".
bool path_components_less(std::string_view a, std::string_view b);

}  // namespace kelvo_ext_git::git
