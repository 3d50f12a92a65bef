// The workspace change baseline: what version control reports as changed
// before a command runs, so that the files the command changed can be told
// apart afterwards (commands do not say which files they touch).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_api/version_control/provider.hpp"
#include "kelvo_api/version_control/types.hpp"
#include "kelvo_api/workspace_changes.hpp"
#include "kelvo_base/async/task.hpp"

namespace kelvo_core::tool_calls {

struct FileFingerprint {
  std::optional<std::string> old_path;
  std::uint32_t additions = 0;
  std::uint32_t deletions = 0;
  bool binary = false;
  kelvo_api::workspace_changes::WorkspaceChangeStatus status = kelvo_api::workspace_changes::WorkspaceChangeStatus::Modified;
  friend bool operator==(const FileFingerprint&, const FileFingerprint&) = default;
};

// The path and what is remembered of one changed file.
std::pair<std::string, FileFingerprint> fingerprint(kelvo_api::version_control::VcsChangedFile file);

// Lets each provider that can get ready for the change listings of the
// workspace at `root` start doing so; returns at once.
void prepare_change_baselines(const std::vector<std::shared_ptr<kelvo_api::version_control::VcsProvider>>& providers,
                              const std::filesystem::path& root);

class WorkspaceChangeBaseline {
 public:
  WorkspaceChangeBaseline(std::string provider_id, std::vector<kelvo_api::version_control::VcsChangedFile> files);

  // The baseline of the workspace's version-control provider; none when no
  // provider claims the root or asking it fails.
  static kelvo_base::Task<std::optional<WorkspaceChangeBaseline>> capture_for_tool(
      const kelvo_api::version_control::VcsProviderResolver& resolver, std::filesystem::path root);

  // The changed files of the workspace now, from the baseline's provider;
  // none when it cannot be asked.
  kelvo_base::Task<std::optional<std::vector<kelvo_api::version_control::VcsChangedFile>>> current_changes(
      const kelvo_api::version_control::VcsProviderResolver& resolver, std::filesystem::path root) const;

  // The files whose change record is new or differs from the baseline, in
  // byte order of their paths. Changes that disappeared are not reported.
  std::vector<kelvo_api::workspace_changes::WorkspaceObservedFile> observed_after(
      std::vector<kelvo_api::version_control::VcsChangedFile> after) const;

  const std::string& provider_id() const noexcept { return provider_id_; }

 private:
  std::string provider_id_;
  // The provider that took the baseline: asked again afterwards, with no
  // second detection in between.
  std::shared_ptr<const kelvo_api::version_control::VcsProvider> provider_;
  std::optional<kelvo_api::version_control::VcsBase> base_;
  // In byte order of the paths, each path once: a tree may hold tens of
  // thousands of untracked files, compared twice per command.
  std::vector<std::pair<std::string, FileFingerprint>> files_;
  // Or, when the provider listed them so (in byte order, each path once,
  // every path valid UTF-8, as is usual), its listing itself: fingerprinted
  // as it is compared, with nothing made per file. Empty otherwise.
  std::vector<kelvo_api::version_control::VcsChangedFile> listed_;
  // The fingerprints of the baseline, made from listed_ when a listing
  // after a command has to be compared the slow way.
  std::vector<std::pair<std::string, FileFingerprint>> fingerprints() const;
};

}  // namespace kelvo_core::tool_calls
