// GitProvider: the git version-control provider. Every call opens the
// repository and runs one GitRepo operation; the file listing runs git in
// the folder itself when it can, and a work tree's top and base are taken
// from what GitRepo remembers while the repository's files show they hold.
#pragma once

#include "kelvo_api/version_control/prepare.hpp"
#include "kelvo_api/version_control/provider.hpp"
#include "kelvo_ext_git/git/command.hpp"

namespace kelvo_ext_git {

class GitProvider final : public kelvo_api::version_control::VcsProvider,
                          public kelvo_api::version_control::PreparesChangeListings {
 public:
  explicit GitProvider(git::GitRunOptions options = {}) : options_(std::move(options)) {}

  std::string id() const override { return "git"; }
  std::string display_name() const override { return "Git"; }

  kelvo_base::Task<std::optional<kelvo_api::version_control::VcsDetectionClaim>> detect(
      std::filesystem::path path) const override;
  kelvo_base::Task<kelvo_api::version_control::VcsStatus> status(std::filesystem::path root) const override;
  kelvo_base::Task<std::vector<kelvo_api::version_control::VcsChangedFile>> list_changes(
      std::filesystem::path root) const override;
  kelvo_base::Task<kelvo_api::version_control::VcsFileListing> list_files(std::filesystem::path root) const override;
  kelvo_base::Task<kelvo_api::version_control::VcsStatusWithChanges> status_with_changes(
      std::filesystem::path root) const override;
  kelvo_base::Task<std::vector<kelvo_api::version_control::VcsChangedFile>> list_changes_against_base(
      std::filesystem::path root, kelvo_api::version_control::VcsBase base) const override;
  kelvo_base::Task<kelvo_api::version_control::VcsChangesWithBase> changes_with_base(
      std::filesystem::path root) const override;
  kelvo_base::Task<kelvo_api::version_control::VcsChangedContentPage> read_changed_content(
      std::filesystem::path root, std::string path, std::uint32_t offset, std::uint32_t limit,
      std::optional<kelvo_api::version_control::VcsChangeArea> area, bool ignore_whitespace) const override;
  kelvo_base::Task<kelvo_api::version_control::VcsOperationResult> select(
      std::filesystem::path root, std::vector<std::string> paths,
      kelvo_api::version_control::VcsSelectionGranularity granularity) const override;
  kelvo_base::Task<kelvo_api::version_control::VcsSnapshot> create_snapshot(
      std::filesystem::path root, std::string message, std::vector<std::string> paths) const override;
  kelvo_base::Task<kelvo_api::version_control::VcsOperationResult> restore(
      std::filesystem::path root, std::vector<std::string> paths) const override;
  kelvo_base::Task<std::vector<kelvo_api::version_control::VcsLineOfWork>> list_lines(
      std::filesystem::path root) const override;
  kelvo_base::Task<kelvo_api::version_control::VcsOperationResult> switch_line(std::filesystem::path root,
                                                                              std::string line_id) const override;
  kelvo_base::Task<kelvo_api::version_control::VcsOperationResult> sync(
      std::filesystem::path root, kelvo_api::version_control::VcsSyncOperation operation) const override;
  // A large work tree's watch is set up on a thread of its own.
  void prepare_change_listings(const std::filesystem::path& root) const override;

 private:
  git::GitRunOptions options_;
};

}  // namespace kelvo_ext_git
