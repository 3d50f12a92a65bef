// The owner of the workspace file indexes: one cache entry per root folder
// (shared by every workspace holding that folder), built on first need under
// one gate per server, announced to clients as
// "workspace/files/statusChanged" when a build starts and when it ends.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "kelvo_api/version_control/provider.hpp"
#include "kelvo_app_server/errors.hpp"
#include "kelvo_app_server/workspace_files/index.hpp"
#include "kelvo_base/async/mutex.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_protocol/rpc.hpp"
#include "kelvo_protocol/workspace_files.hpp"

namespace kelvo_app_server::workspace_files {

using ResolverPtr = std::shared_ptr<const kelvo_api::version_control::VcsProviderResolver>;

class WorkspaceFileService {
 public:
  using Publisher = std::function<void(kelvo_protocol::JsonRpcNotification)>;
  explicit WorkspaceFileService(Publisher publish) : publish_(std::move(publish)) {}

  kelvo_protocol::WorkspaceFilesStatus status_for_roots(const kelvo_protocol::Workspace& workspace,
                                                        const std::vector<kelvo_protocol::WorkspaceRoot>& roots) const;
  bool all_ready(const std::vector<kelvo_protocol::WorkspaceRoot>& roots) const;
  // Never builds, never waits for a build.
  std::variant<kelvo_protocol::WorkspaceFilesStatus, JsonRpcError> status(
      const kelvo_protocol::Workspace& workspace, const std::optional<std::string>& root_id) const;
  // The root's current index, also while a rebuild runs; -32602 "Invalid
  // params: workspace file index is not ready" without one.
  std::variant<std::shared_ptr<const RootIndex>, JsonRpcError> ready_index(
      const kelvo_protocol::WorkspaceRoot& root) const;
  // Builds the roots that are not ready (waiting for a build another request
  // runs); a failed build shows in the status, it is no error.
  kelvo_base::Task<std::variant<kelvo_protocol::WorkspaceFilesStatus, JsonRpcError>> ensure_ready(
      kelvo_protocol::Workspace workspace, std::optional<std::string> root_id, ResolverPtr resolver);
  kelvo_base::Task<kelvo_protocol::WorkspaceFilesStatus> build_under_gate(
      kelvo_protocol::Workspace workspace, std::vector<kelvo_protocol::WorkspaceRoot> roots, ResolverPtr resolver,
      bool force);

 private:
  kelvo_base::Task<std::variant<std::shared_ptr<const RootIndex>, std::string>> build_root_index(
      kelvo_protocol::WorkspaceRoot root, ResolverPtr resolver);
  void publish(const kelvo_protocol::WorkspaceFilesStatus& status) const;

  Publisher publish_;
  mutable std::shared_mutex mutex_;
  std::map<std::string, RootCache, std::less<>> roots_;
  kelvo_base::AsyncMutex build_gate_;
};

// The files a version-control provider lists for the folder, none when no
// provider claims it or the listing fails (the build then walks the folder).
kelvo_base::Task<std::optional<std::vector<std::string>>> enumerate_via_provider(std::filesystem::path folder,
                                                                                 ResolverPtr resolver);

}  // namespace kelvo_app_server::workspace_files
