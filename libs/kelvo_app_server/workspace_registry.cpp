#include "kelvo_app_server/workspace_registry.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_app_server {
namespace {

using kelvo_protocol::Workspace;
using kelvo_protocol::WorkspaceRoot;

struct RegistryFile {
  std::vector<Workspace> workspaces;
};
constexpr auto json_record(kelvo_base::JsonTag<RegistryFile>) {
  return kelvo_base::record<RegistryFile>("WorkspaceRegistryFile",
                                          kelvo_base::field("workspaces", &RegistryFile::workspaces));
}

std::string fnv1a_hex(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%llx", static_cast<unsigned long long>(hash));
  return buffer;
}

bool is_blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

std::filesystem::path canonical_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  auto canonical = std::filesystem::weakly_canonical(folder, ec);
  return ec ? folder.lexically_normal() : canonical;
}

std::int64_t now_millis() {
  auto now = kelvo_base::DateTime::now_utc();
  return now.unix_seconds() * 1000 + now.nanoseconds() / 1'000'000;
}

Workspace single_root_workspace(const WorkspaceRoot& root) {
  return Workspace{workspace_id_for_roots({root}), root.name, {root}, root.id, now_millis()};
}

}  // namespace

WorkspaceRoot workspace_root(const std::filesystem::path& folder, std::optional<std::string_view> name) {
  WorkspaceRoot root;
  root.path = folder.string();
  root.id = "root_" + fnv1a_hex(root.path);
  if (name && !is_blank(*name)) {
    root.name = std::string(*name);
  } else {
    std::string own = folder.filename().string();
    if (own.empty()) own = folder.parent_path().filename().string();
    root.name = (!own.empty() && !is_blank(own) && kelvo_base::is_valid_utf8(own)) ? own : "workspace";
  }
  return root;
}

std::string workspace_id_for_roots(const std::vector<WorkspaceRoot>& roots) {
  std::vector<std::string> paths;
  for (const auto& root : roots) paths.push_back(root.path);
  std::sort(paths.begin(), paths.end());
  std::string joined;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i) joined += '\n';
    joined += paths[i];
  }
  return "ws_" + fnv1a_hex(joined);
}

WorkspaceRegistry::WorkspaceRegistry(std::filesystem::path file, std::filesystem::path runtime_workspace)
    : file_(std::move(file)), runtime_workspace_(std::move(runtime_workspace)) {}

void WorkspaceRegistry::ensure_loaded_locked() {
  if (loaded_) return;
  std::vector<Workspace> loaded;
  try {
    if (auto text = kelvo_base::read_file_if_exists(file_)) {
      loaded = kelvo_base::from_json_text<RegistryFile>(*text).workspaces;
    }
  } catch (const std::exception& e) {
    // A damaged registry must not lock the user out of starting threads;
    // it is rewritten on the next change.
    std::fprintf(stderr, "warning: ignoring unreadable workspace registry %s: %s\n", file_.string().c_str(),
                 e.what());
    loaded.clear();
  }
  workspaces_ = std::move(loaded);
  if (!runtime_workspace_.empty()) {
    WorkspaceRoot root = workspace_root(canonical_folder(runtime_workspace_), std::nullopt);
    bool known = std::any_of(workspaces_.begin(), workspaces_.end(), [&](const Workspace& ws) {
      return std::any_of(ws.roots.begin(), ws.roots.end(), [&](const WorkspaceRoot& r) { return r.id == root.id; });
    });
    if (!known) workspaces_.push_back(single_root_workspace(root));
  }
  loaded_ = true;
}

void WorkspaceRegistry::save_locked(kelvo_base::FileSync sync) const {
  std::error_code ec;
  kelvo_base::create_private_directories(file_.parent_path(), ec);
  if (ec) throw kelvo_base::Error("create workspace registry dir: " + ec.message());
  kelvo_base::sweep_stale_temporaries(file_.parent_path());
  kelvo_base::write_file_atomic(file_, kelvo_base::to_json_pretty(RegistryFile{workspaces_}) + "\n", std::nullopt,
                                sync);
}

std::vector<Workspace> WorkspaceRegistry::list() {
  std::lock_guard lock(mutex_);
  ensure_loaded_locked();
  return workspaces_;
}

std::variant<Workspace, JsonRpcError> WorkspaceRegistry::create(kelvo_protocol::WorkspaceCreateParams params) {
  if (params.roots.empty()) return invalid_params_error("workspace/create requires at least one root");
  Workspace workspace;
  for (const auto& input : params.roots) {
    auto root = workspace_root(canonical_folder(input.path), input.name);
    bool duplicate = std::any_of(workspace.roots.begin(), workspace.roots.end(),
                                 [&](const WorkspaceRoot& r) { return r.id == root.id; });
    if (!duplicate) workspace.roots.push_back(std::move(root));
  }
  workspace.id = workspace_id_for_roots(workspace.roots);
  workspace.default_root_id = workspace.roots.front().id;
  if (params.default_root_path) {
    auto wanted = canonical_folder(*params.default_root_path).string();
    for (const auto& root : workspace.roots) {
      if (root.path == wanted) workspace.default_root_id = root.id;
    }
  }
  workspace.name = params.name && !is_blank(*params.name) ? *params.name : workspace.roots.front().name;
  workspace.updated_at = now_millis();

  std::lock_guard lock(mutex_);
  ensure_loaded_locked();
  auto previous = workspaces_;
  auto same = std::find_if(workspaces_.begin(), workspaces_.end(), [&](const Workspace& ws) { return ws.id == workspace.id; });
  // Opening a known workspace again only moves its time: that change is not
  // worth two syncs on every start (an exec creates its workspace each time).
  bool touched_only = false;
  if (same != workspaces_.end()) {
    Workspace before = *same;
    before.updated_at = workspace.updated_at;
    touched_only = before == workspace;
    *same = workspace;
  } else {
    workspaces_.push_back(workspace);
  }
  try {
    save_locked(touched_only ? kelvo_base::FileSync::Unsynced : kelvo_base::FileSync::Durable);
  } catch (const std::exception& e) {
    workspaces_ = std::move(previous);
    return internal_error(e);
  }
  return workspace;
}

std::variant<ResolvedRoot, JsonRpcError> WorkspaceRegistry::resolve_root(std::string_view workspace_id,
                                                                         const std::optional<std::string>& root_id) {
  std::lock_guard lock(mutex_);
  ensure_loaded_locked();
  for (const auto& ws : workspaces_) {
    if (ws.id != workspace_id) continue;
    const std::string& wanted = root_id ? *root_id : ws.default_root_id;
    for (const auto& root : ws.roots) {
      if (root.id == wanted) return ResolvedRoot{ws.id, root.id, std::filesystem::path(root.path)};
    }
    return invalid_params_error("unknown rootId");
  }
  return invalid_params_error("unknown workspaceId");
}

std::variant<std::filesystem::path, JsonRpcError> validate_cwd(const ResolvedRoot& root,
                                                               const std::optional<std::string>& cwd) {
  auto base = canonical_folder(root.folder);
  if (!cwd) return base;
  std::filesystem::path wanted(*cwd);
  if (wanted.is_relative()) wanted = base / wanted;
  wanted = canonical_folder(wanted);
  auto rel = wanted.lexically_relative(base);
  if (rel.empty() || *rel.begin() == "..") {
    return invalid_params_error("cwd must be the selected root or a child path");
  }
  return wanted;
}

}  // namespace kelvo_app_server
