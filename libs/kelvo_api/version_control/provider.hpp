// Version-control providers: the one way the system reaches version
// control, so that git is one provider among possible others.
//
// Providers are registered by extensions in the extension registry. The
// vcs methods of the app server ask a VcsProviderResolver for the provider
// of a request's workspace (every provider is asked to detect it and the
// claims are ranked), call one operation and return its record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/version_control/types.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_api::version_control {

// The answer of vcs methods when no provider claims the workspace.
inline constexpr std::string_view kNoVcsProviderMessage =
    "no version-control provider is available for this workspace";

// A provider's claim on a workspace it recognises.
struct VcsDetectionClaim {
  VcsWorkspace workspace;  // the detected root and an optional id
  kelvo_base::Json metadata;
  std::int32_t score = 0;            // higher wins
  std::int32_t secondary_score = 0;  // informational, not used for ranking
  friend bool operator==(const VcsDetectionClaim&, const VcsDetectionClaim&) = default;
};

struct VcsFileListing {
  std::string provider_id;
  std::vector<std::string> files;  // paths of the workspace's files
  friend bool operator==(const VcsFileListing&, const VcsFileListing&) = default;
};

struct VcsStatusWithChanges {
  VcsStatus status;
  std::vector<VcsChangedFile> changes;
  friend bool operator==(const VcsStatusWithChanges&, const VcsStatusWithChanges&) = default;
};

// The changed files and the base they were listed against: what a caller
// that compares listings before and after a change needs of a status.
struct VcsChangesWithBase {
  std::optional<VcsBase> base;
  std::vector<VcsChangedFile> changes;
};

// One version-control system. Shared; operations may run concurrently.
// `root` is the workspace root. The asynchronous operations throw
// VcsFailure.
class VcsProvider {
 public:
  virtual ~VcsProvider() = default;

  virtual std::string id() const = 0;            // "git"
  virtual std::string display_name() const = 0;  // "Git"

  // A claim when `path` is (inside) one of the provider's workspaces, none
  // when it is not.
  virtual kelvo_base::Task<std::optional<VcsDetectionClaim>> detect(std::filesystem::path path) const = 0;
  virtual kelvo_base::Task<VcsStatus> status(std::filesystem::path root) const = 0;
  virtual kelvo_base::Task<std::vector<VcsChangedFile>> list_changes(std::filesystem::path root) const = 0;
  virtual kelvo_base::Task<VcsFileListing> list_files(std::filesystem::path root) const = 0;
  virtual kelvo_base::Task<VcsStatusWithChanges> status_with_changes(std::filesystem::path root) const = 0;
  virtual kelvo_base::Task<std::vector<VcsChangedFile>> list_changes_against_base(std::filesystem::path root,
                                                                                  VcsBase base) const = 0;
  // The base and the changes of status_with_changes(); a provider that can
  // leave out the rest of the status answers faster.
  virtual kelvo_base::Task<VcsChangesWithBase> changes_with_base(std::filesystem::path root) const;
  // Up to `limit` lines of `path` from line `offset`. Without an area the
  // provider picks the one it shows by default.
  virtual kelvo_base::Task<VcsChangedContentPage> read_changed_content(std::filesystem::path root, std::string path,
                                                                       std::uint32_t offset, std::uint32_t limit,
                                                                       std::optional<VcsChangeArea> area,
                                                                       bool ignore_whitespace) const = 0;
  virtual kelvo_base::Task<VcsOperationResult> select(std::filesystem::path root, std::vector<std::string> paths,
                                                      VcsSelectionGranularity granularity) const = 0;
  // `paths` is empty when the caller names none.
  virtual kelvo_base::Task<VcsSnapshot> create_snapshot(std::filesystem::path root, std::string message,
                                                        std::vector<std::string> paths) const = 0;
  virtual kelvo_base::Task<VcsOperationResult> restore(std::filesystem::path root,
                                                       std::vector<std::string> paths) const = 0;
  virtual kelvo_base::Task<std::vector<VcsLineOfWork>> list_lines(std::filesystem::path root) const = 0;
  virtual kelvo_base::Task<VcsOperationResult> switch_line(std::filesystem::path root, std::string line_id) const = 0;
  virtual kelvo_base::Task<VcsOperationResult> sync(std::filesystem::path root, VcsSyncOperation operation) const = 0;
};

// The chosen provider of a workspace and its claim.
struct VcsProviderResolution {
  std::shared_ptr<const VcsProvider> provider;
  VcsDetectionClaim claim;
};

// Picks the provider of a workspace. Shared; safe to call concurrently.
class VcsProviderResolver {
 public:
  virtual ~VcsProviderResolver() = default;

  // The provider of `workspace` (the one named `provider_id` when given),
  // none when no provider claims it. Throws VcsFailure when detection fails.
  virtual kelvo_base::Task<std::optional<VcsProviderResolution>> resolve_provider(
      std::filesystem::path workspace, std::optional<std::string> provider_id) const = 0;
};

// Resolves over the providers registered in the extension registry, in
// registration order. With a provider id, only the first provider of that
// id is asked. Without, every provider is asked in turn (the first failure
// ends the resolution) and the claims are ranked: higher score first, then
// the deeper root (more path components), then the smaller provider id.
class RegistryVcsProviderResolver : public VcsProviderResolver {
 public:
  explicit RegistryVcsProviderResolver(std::vector<std::shared_ptr<const VcsProvider>> providers);

  kelvo_base::Task<std::optional<VcsProviderResolution>> resolve_provider(
      std::filesystem::path workspace, std::optional<std::string> provider_id) const override;

 private:
  std::vector<std::shared_ptr<const VcsProvider>> providers_;
};

}  // namespace kelvo_api::version_control
