#include "kelvo_app_server/workspace_registry.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <system_error>

#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/regular_file.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_app_server {
namespace {

using kelvo_protocol::Workspace;
using kelvo_protocol::WorkspaceRoot;
using List = std::vector<Workspace>;

struct RegistryFile {
  std::vector<Workspace> workspaces;
};
constexpr auto json_record(kelvo_base::JsonTag<RegistryFile>) {
  return kelvo_base::record<RegistryFile>("WorkspaceRegistryFile",
                                          kelvo_base::field("workspaces", &RegistryFile::workspaces).with_default());
}

std::string fnv1a_hex(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(hash));
  return buffer;
}

bool is_blank(std::string_view text) { return kelvo_base::trim(text).empty(); }

JsonRpcError server_error(std::string message) {
  return JsonRpcError{kelvo_protocol::rpc_code::kServerError, std::move(message), std::nullopt};
}

bool has_root(const List& list, const std::string& root_id) {
  return std::any_of(list.begin(), list.end(), [&](const Workspace& ws) {
    return std::any_of(ws.roots.begin(), ws.roots.end(), [&](const WorkspaceRoot& r) { return r.id == root_id; });
  });
}

// Serialises registry writers of every process on this machine; the lock
// file sits beside the registry because the registry itself is replaced by
// rename on every write.
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& file) {
    int fd = kelvo_base::open_private_file(file.string() + ".lock", O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    fd_ = fd;
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

JsonRpcError registry_invalid_params(std::string message) {
  return JsonRpcError{kelvo_protocol::rpc_code::kInvalidParams, std::move(message), std::nullopt};
}

std::variant<std::filesystem::path, JsonRpcError> canonical_dir(std::string_view path, std::string_view label) {
  std::filesystem::path given{std::string(path)};
  if (path.empty() || !given.is_absolute()) return registry_invalid_params(std::string(label) + " must be absolute");
  std::error_code ec;
  auto canonical = std::filesystem::canonical(given, ec);
  if (ec) return registry_invalid_params(std::string(label) + " is not accessible: " + ec.message());
  if (!std::filesystem::is_directory(canonical, ec)) {
    return registry_invalid_params(std::string(label) + " must be a directory");
  }
  return canonical;
}

WorkspaceRoot workspace_root(const std::filesystem::path& folder, std::optional<std::string_view> name) {
  WorkspaceRoot root;
  root.path = kelvo_base::from_utf8_lossy(folder.string());
  root.id = "root_" + fnv1a_hex(root.path);
  if (name && !is_blank(*name)) {
    root.name = std::string(*name);
  } else {
    std::string own = folder.filename().string();
    if (own.empty() && folder.has_parent_path() && folder.parent_path() != folder) {
      own = folder.parent_path().filename().string();  // "/a/b/" names b
    }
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

std::variant<std::vector<WorkspaceRoot>, JsonRpcError> validate_roots(
    const std::vector<kelvo_protocol::WorkspaceRootInput>& inputs) {
  std::vector<WorkspaceRoot> roots;
  for (const auto& input : inputs) {
    auto folder = canonical_dir(input.path, "workspace root");
    if (auto* error = std::get_if<JsonRpcError>(&folder)) return std::move(*error);
    auto root = workspace_root(std::get<std::filesystem::path>(folder), input.name);
    bool duplicate = std::any_of(roots.begin(), roots.end(), [&](const WorkspaceRoot& r) { return r.id == root.id; });
    if (!duplicate) roots.push_back(std::move(root));
  }
  return roots;
}

std::int64_t registry_now_ms() {
  auto now = kelvo_base::DateTime::now_utc();
  return now.unix_seconds() * 1000 + now.nanoseconds() / 1'000'000;
}

bool path_within(const std::filesystem::path& path, const std::filesystem::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing "/" of the base
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

WorkspaceRegistry::WorkspaceRegistry(std::filesystem::path file, std::filesystem::path runtime_workspace)
    : file_(std::move(file)), runtime_workspace_(std::move(runtime_workspace)) {}

std::variant<List, JsonRpcError> WorkspaceRegistry::read_file() const {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(file_, ec)) || ec) return List{};
  std::optional<std::string> text;
  try {
    // A dangling link is no registry yet; a FIFO or device in its place is
    // refused rather than waited on.
    if (std::filesystem::exists(std::filesystem::status(file_, ec))) {
      text = kelvo_base::read_required_regular_file(file_, kelvo_base::kMaxHandWrittenFileBytes);
    }
  } catch (const std::exception& e) {
    return server_error("read workspace registry: " + full_error_text(e));
  }
  if (!text) return List{};
  try {
    return kelvo_base::from_json_text<RegistryFile>(*text).workspaces;
  } catch (const std::exception& e) {
    return server_error("parse workspace registry: " + std::string(e.what()));
  }
}

std::optional<JsonRpcError> WorkspaceRegistry::write_file(const List& list, kelvo_base::FileSync sync) const {
  std::error_code ec;
  if (file_.has_parent_path()) {
    kelvo_base::create_private_directories(file_.parent_path(), ec);
    if (ec) return server_error("create workspace registry dir: " + ec.message());
    kelvo_base::sweep_stale_temporaries(file_.parent_path());
  }
  std::string text;
  try {
    text = kelvo_base::to_json_pretty(RegistryFile{list});
  } catch (const std::exception& e) {
    return server_error("serialize workspace registry: " + std::string(e.what()));
  }
  try {
    kelvo_base::write_file_atomic(file_, text, std::nullopt, sync);
  } catch (const std::exception& e) {
    return server_error("replace workspace registry: " + full_error_text(e));
  }
  return std::nullopt;
}

List WorkspaceRegistry::seeded(List list) const {
  if (runtime_workspace_.empty()) return list;
  auto folder = canonical_dir(runtime_workspace_.string(), "runtime workspace");
  if (auto* error = std::get_if<JsonRpcError>(&folder)) {
    // A deleted project folder must not lock the user out of every other
    // workspace; it is simply not offered.
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true)) std::fprintf(stderr, "warning: skipping %s\n", error->message.c_str());
    return list;
  }
  WorkspaceRoot root = workspace_root(std::get<std::filesystem::path>(folder), std::nullopt);
  if (has_root(list, root.id)) return list;
  list.push_back(Workspace{workspace_id_for_roots({root}), root.name, {root}, root.id, registry_now_ms()});
  return list;
}

std::variant<List, JsonRpcError> WorkspaceRegistry::load() {
  {
    std::shared_lock lock(cache_mutex_);
    if (cache_) return seeded(*cache_);
  }
  auto read = read_file();
  if (auto* error = std::get_if<JsonRpcError>(&read)) return std::move(*error);
  auto seeded_list = seeded(std::get<List>(read));
  {
    std::unique_lock lock(cache_mutex_);
    cache_ = seeded_list;
  }
  return seeded_list;
}

std::vector<Workspace> WorkspaceRegistry::list() {
  auto loaded = load();
  if (auto* list = std::get_if<List>(&loaded)) return std::move(*list);
  return {};
}

template <class Change>
auto WorkspaceRegistry::mutate(Change change)
    -> decltype(change(std::declval<List&>(), std::declval<kelvo_base::FileSync&>())) {
  std::lock_guard gate(write_gate_);
  std::error_code ec;
  if (file_.has_parent_path()) kelvo_base::create_private_directories(file_.parent_path(), ec);
  FileLock file_lock(file_);
  // Re-read under the lock: another process may have written since our
  // cache was filled, and its change must not be lost.
  auto read = read_file();
  if (auto* error = std::get_if<JsonRpcError>(&read)) return std::move(*error);
  List list = seeded(std::move(std::get<List>(read)));
  auto sync = kelvo_base::FileSync::Durable;
  auto outcome = change(list, sync);
  if (std::holds_alternative<JsonRpcError>(outcome)) return outcome;
  if (auto error = write_file(list, sync)) return std::move(*error);
  std::unique_lock lock(cache_mutex_);
  cache_ = std::move(list);
  return outcome;
}

namespace {

// The workspace that "workspace/create" asks for, its time left at zero; the
// first bad root or default root as the error.
std::variant<Workspace, JsonRpcError> requested_workspace(const kelvo_protocol::WorkspaceCreateParams& params) {
  auto validated = validate_roots(params.roots);
  if (auto* error = std::get_if<JsonRpcError>(&validated)) return std::move(*error);
  auto roots = std::get<std::vector<WorkspaceRoot>>(std::move(validated));
  if (roots.empty()) return registry_invalid_params("workspace/create requires at least one root");
  Workspace workspace;
  workspace.default_root_id = roots.front().id;
  if (params.default_root_path) {
    auto folder = canonical_dir(*params.default_root_path, "default root");
    if (auto* error = std::get_if<JsonRpcError>(&folder)) return std::move(*error);
    auto wanted = workspace_root(std::get<std::filesystem::path>(folder), std::nullopt).id;
    if (std::none_of(roots.begin(), roots.end(), [&](const WorkspaceRoot& r) { return r.id == wanted; })) {
      return registry_invalid_params("defaultRootPath must match a workspace root");
    }
    workspace.default_root_id = wanted;
  }
  workspace.id = workspace_id_for_roots(roots);
  workspace.name = params.name && !is_blank(*params.name) ? *params.name : roots.front().name;
  workspace.roots = std::move(roots);
  return workspace;
}

// Whether `stored` is `wanted` in all but its time.
bool same_apart_from_time(const Workspace& stored, const Workspace& wanted) {
  Workspace timed = wanted;
  timed.updated_at = stored.updated_at;
  return stored == timed;
}

}  // namespace

std::variant<Workspace, JsonRpcError> WorkspaceRegistry::create(kelvo_protocol::WorkspaceCreateParams params) {
  auto requested = requested_workspace(params);
  if (auto* error = std::get_if<JsonRpcError>(&requested)) {
    // Under the lock as any change: a damaged file is reported first.
    return mutate([&](List&, kelvo_base::FileSync&) -> std::variant<Workspace, JsonRpcError> { return *error; });
  }
  const Workspace& wanted = std::get<Workspace>(requested);
  {
    // Every start of exec or the terminal UI opens its folder's workspace
    // again: when the file already holds it unchanged, leave the file (and
    // its lock) alone. Read without the lock: the file is only ever replaced
    // whole, and nothing is written on this path, so no change can be lost.
    auto read = read_file();
    if (auto* stored = std::get_if<List>(&read)) {
      auto found =
          std::find_if(stored->begin(), stored->end(), [&](const Workspace& ws) { return ws.id == wanted.id; });
      if (found != stored->end() && same_apart_from_time(*found, wanted)) {
        // Leftovers of writes killed midway still go, as after a write.
        if (file_.has_parent_path()) kelvo_base::sweep_stale_temporaries(file_.parent_path());
        Workspace kept = *found;
        List list = seeded(std::move(*stored));
        std::unique_lock lock(cache_mutex_);
        cache_ = std::move(list);
        return kept;
      }
    }
  }
  return mutate([&](List& list, kelvo_base::FileSync& sync) -> std::variant<Workspace, JsonRpcError> {
    Workspace workspace = wanted;
    workspace.updated_at = registry_now_ms();
    auto same = std::find_if(list.begin(), list.end(), [&](const Workspace& ws) { return ws.id == workspace.id; });
    if (same != list.end()) {
      // Opening a known workspace again only moves its time: not worth a
      // sync on every start (an exec creates its workspace each time).
      Workspace before = *same;
      before.updated_at = workspace.updated_at;
      if (before == workspace) sync = kelvo_base::FileSync::Unsynced;
      *same = workspace;
    } else {
      list.push_back(workspace);
    }
    return workspace;
  });
}

std::variant<Workspace, JsonRpcError> WorkspaceRegistry::update(WorkspaceUpdate params) {
  return mutate([&](List& list, kelvo_base::FileSync&) -> std::variant<Workspace, JsonRpcError> {
    auto found =
        std::find_if(list.begin(), list.end(), [&](const Workspace& ws) { return ws.id == params.workspace_id; });
    if (found == list.end()) return registry_invalid_params("unknown workspaceId");
    std::vector<WorkspaceRoot> roots = found->roots;
    if (params.roots) {
      auto validated = validate_roots(*params.roots);
      if (auto* error = std::get_if<JsonRpcError>(&validated)) return std::move(*error);
      roots = std::get<std::vector<WorkspaceRoot>>(std::move(validated));
      if (roots.empty()) return registry_invalid_params("workspace/update requires at least one root");
    }
    auto is_root = [&](const std::string& id) {
      return std::any_of(roots.begin(), roots.end(), [&](const WorkspaceRoot& r) { return r.id == id; });
    };
    std::string default_root = found->default_root_id;
    if (params.default_root_id) {
      if (!is_root(*params.default_root_id)) {
        return registry_invalid_params("defaultRootId must reference a workspace root");
      }
      default_root = *params.default_root_id;
    } else if (!is_root(default_root)) {
      // An edited file may leave a workspace without roots: keep it as it is.
      default_root = roots.empty() ? std::string() : roots.front().id;
    }
    found->roots = std::move(roots);
    found->default_root_id = std::move(default_root);
    if (params.name && !is_blank(*params.name)) found->name = *params.name;
    found->updated_at = registry_now_ms();
    return *found;
  });
}

std::variant<bool, JsonRpcError> WorkspaceRegistry::forget(const std::string& workspace_id) {
  return mutate([&](List& list, kelvo_base::FileSync&) -> std::variant<bool, JsonRpcError> {
    auto before = list.size();
    list.erase(std::remove_if(list.begin(), list.end(), [&](const Workspace& ws) { return ws.id == workspace_id; }),
               list.end());
    return list.size() != before;
  });
}

std::variant<ResolvedRoot, JsonRpcError> WorkspaceRegistry::resolve_root(std::string_view workspace_id,
                                                                         const std::optional<std::string>& root_id) {
  auto loaded = load();
  if (auto* error = std::get_if<JsonRpcError>(&loaded)) return std::move(*error);
  for (const auto& ws : std::get<List>(loaded)) {
    if (ws.id != workspace_id) continue;
    const std::string& wanted = root_id ? *root_id : ws.default_root_id;
    for (const auto& root : ws.roots) {
      if (root.id == wanted) return ResolvedRoot{ws.id, root.id, std::filesystem::path(root.path), ws, root};
    }
    return registry_invalid_params("unknown rootId");
  }
  return registry_invalid_params("unknown workspaceId");
}

std::variant<std::filesystem::path, JsonRpcError> validate_cwd(const ResolvedRoot& root,
                                                               const std::optional<std::string>& cwd) {
  if (!cwd) return root.folder;
  auto folder = canonical_dir(*cwd, "cwd");
  if (auto* error = std::get_if<JsonRpcError>(&folder)) return std::move(*error);
  auto& canonical = std::get<std::filesystem::path>(folder);
  if (!path_within(canonical, root.folder)) {
    return registry_invalid_params("cwd must be the selected root or a child path");
  }
  return canonical;
}

}  // namespace kelvo_app_server
