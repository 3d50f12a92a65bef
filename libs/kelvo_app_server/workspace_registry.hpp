// The workspace registry: named sets of root folders, kept in
// `workspaces.json` (pretty JSON, {"workspaces": [...]}) and cached in
// memory. Threads are started in a root of a registered workspace.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvo_base/files.hpp"
#include "kelvo_app_server/errors.hpp"
#include "kelvo_protocol/workspace.hpp"

namespace kelvo_app_server {

// "root_" + FNV-1a (64-bit) of the path text in lower-case hex; the name is
// the given one when not blank, else the folder's own name, else "workspace".
kelvo_protocol::WorkspaceRoot workspace_root(const std::filesystem::path& folder,
                                             std::optional<std::string_view> name);
// "ws_" + FNV-1a of the roots' paths, sorted bytewise and joined by "\n".
std::string workspace_id_for_roots(const std::vector<kelvo_protocol::WorkspaceRoot>& roots);

struct ResolvedRoot {
  std::string workspace_id;
  std::string root_id;
  std::filesystem::path folder;
};

// Thread-safe. Reads load the file once; every change is written back
// atomically under one lock, so two concurrent changes never lose one.
class WorkspaceRegistry {
 public:
  WorkspaceRegistry(std::filesystem::path file, std::filesystem::path runtime_workspace);

  const std::filesystem::path& file() const noexcept { return file_; }
  // Every workspace; the runtime's own folder is always among them.
  std::vector<kelvo_protocol::Workspace> list();
  // Creates (or, for the same set of roots, replaces) a workspace and saves.
  // -32602 "workspace/create requires at least one root" for no roots;
  // -32000 when the file cannot be written.
  std::variant<kelvo_protocol::Workspace, JsonRpcError> create(kelvo_protocol::WorkspaceCreateParams params);
  // -32602 "unknown workspaceId" / "unknown rootId".
  std::variant<ResolvedRoot, JsonRpcError> resolve_root(std::string_view workspace_id,
                                                        const std::optional<std::string>& root_id);

 private:
  void ensure_loaded_locked();
  void save_locked(kelvo_base::FileSync sync = kelvo_base::FileSync::Durable) const;

  std::filesystem::path file_;
  std::filesystem::path runtime_workspace_;
  std::mutex mutex_;
  bool loaded_ = false;
  std::vector<kelvo_protocol::Workspace> workspaces_;
};

// The canonical working folder: the root itself when none is given, a
// relative folder taken below the root. -32602 "cwd must be the selected root
// or a child path" for anything outside the root.
std::variant<std::filesystem::path, JsonRpcError> validate_cwd(const ResolvedRoot& root,
                                                               const std::optional<std::string>& cwd);

}  // namespace kelvo_app_server
