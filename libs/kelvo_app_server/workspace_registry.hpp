// The workspace registry: named sets of root folders, kept in
// `workspaces.json` (pretty JSON, {"workspaces": [...]}, no final newline)
// and cached in memory. Threads, file browsing and version control resolve
// their folder through it.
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

#include "kelvo_app_server/errors.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_protocol/workspace.hpp"
#include "kelvo_protocol/workspace_files.hpp"

namespace kelvo_app_server {

// -32602 with `message` verbatim and no data: the registry's own refusals
// ("unknown workspaceId", "cwd must be absolute", ...), which clients match
// on exactly, without the "Invalid params: " prefix.
JsonRpcError registry_invalid_params(std::string message);

// The canonical folder `path` names. -32602 "<label> must be absolute",
// "<label> is not accessible: <os error>" or "<label> must be a directory".
std::variant<std::filesystem::path, JsonRpcError> canonical_dir(std::string_view path, std::string_view label);

// "root_" + FNV-1a (64-bit) of the path text in 16 lower-case hex digits; the
// name is the given one when not blank (kept untrimmed), else the folder's
// own name, else "workspace".
kelvo_protocol::WorkspaceRoot workspace_root(const std::filesystem::path& folder, std::optional<std::string_view> name);
// "ws_" + FNV-1a of the roots' paths, sorted bytewise and joined by "\n".
std::string workspace_id_for_roots(const std::vector<kelvo_protocol::WorkspaceRoot>& roots);
// Canonical roots in input order, a folder given twice kept once (first
// name wins); the first bad path's error ("workspace root ...").
std::variant<std::vector<kelvo_protocol::WorkspaceRoot>, JsonRpcError> validate_roots(
    const std::vector<kelvo_protocol::WorkspaceRootInput>& inputs);
std::int64_t registry_now_ms();

struct ResolvedRoot {
  std::string workspace_id;
  std::string root_id;
  std::filesystem::path folder;  // the root's stored (canonical) path
  kelvo_protocol::Workspace workspace;
  kelvo_protocol::WorkspaceRoot root;
};

struct WorkspaceUpdate {
  std::string workspace_id;
  std::optional<std::string> name;
  std::optional<std::vector<kelvo_protocol::WorkspaceRootInput>> roots;
  std::optional<std::string> default_root_id;
};

// Thread-safe. The first load reads the file; every change takes the
// process-wide write lock and an advisory lock on "<file>.lock", re-reads the
// file (another process may have changed it), applies the change, writes it
// atomically and refreshes the cache. A file that does not parse is reported
// ("parse workspace registry: ...") and never overwritten.
class WorkspaceRegistry {
 public:
  WorkspaceRegistry(std::filesystem::path file, std::filesystem::path runtime_workspace);

  const std::filesystem::path& file() const noexcept { return file_; }
  // Every workspace; the runtime's own folder is seeded at the end unless a
  // stored workspace holds it (a vanished runtime folder is skipped).
  std::variant<std::vector<kelvo_protocol::Workspace>, JsonRpcError> load();
  // Backwards-compatible listing: the load's list, empty when it failed.
  std::vector<kelvo_protocol::Workspace> list();
  // Creates (or, for the same set of roots, replaces in place) a workspace.
  std::variant<kelvo_protocol::Workspace, JsonRpcError> create(kelvo_protocol::WorkspaceCreateParams params);
  std::variant<kelvo_protocol::Workspace, JsonRpcError> update(WorkspaceUpdate params);
  // Whether a workspace of that id was removed; the file is written either way.
  std::variant<bool, JsonRpcError> forget(const std::string& workspace_id);
  // -32602 "unknown workspaceId" / "unknown rootId" (no data); ids match exactly.
  std::variant<ResolvedRoot, JsonRpcError> resolve_root(std::string_view workspace_id,
                                                        const std::optional<std::string>& root_id);

 private:
  std::variant<std::vector<kelvo_protocol::Workspace>, JsonRpcError> read_file() const;
  std::optional<JsonRpcError> write_file(const std::vector<kelvo_protocol::Workspace>& list,
                                         kelvo_base::FileSync sync) const;
  std::vector<kelvo_protocol::Workspace> seeded(std::vector<kelvo_protocol::Workspace> list) const;
  template <class Change>
  auto mutate(Change change) -> decltype(change(std::declval<std::vector<kelvo_protocol::Workspace>&>(),
                                                std::declval<kelvo_base::FileSync&>()));

  std::filesystem::path file_;
  std::filesystem::path runtime_workspace_;
  std::mutex write_gate_;
  mutable std::shared_mutex cache_mutex_;
  std::optional<std::vector<kelvo_protocol::Workspace>> cache_;
};

// The working folder of a thread: the root's stored path when none is asked
// for; else the canonical folder, which must be the root or below it (whole
// components). -32602 "cwd must be absolute", "cwd is not accessible: ...",
// "cwd must be a directory", "cwd must be the selected root or a child path".
std::variant<std::filesystem::path, JsonRpcError> validate_cwd(const ResolvedRoot& root,
                                                               const std::optional<std::string>& cwd);

// Whether `path` is `base` or lies below it, comparing whole components.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& base);

}  // namespace kelvo_app_server
