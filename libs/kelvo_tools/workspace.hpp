// The tool workspace: how a path the model wrote becomes a real path, and
// how a real path is shown back to the model.
//
// A Workspace is a root folder, extra roots that may only be read, a path
// scope and a flag for a workspace that lives inside a remote runner (whose
// paths are never looked up on the local disk). Under the global scope paths
// may point anywhere; under the workspace scope reads must stay inside the
// root or a read root and writes inside the root. "Inside" is compared
// component by component: /w/project2 is not inside /w/project.
//
// Paths the model writes may be relative (to the root), absolute, "~",
// "~/x", "user://x" (the home folder) or "workspace://x" (the root).
// Failures throw kelvo_base::Error; where a message is put over an OS error,
// the OS error stays the inner message of the chain.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/tools.hpp"
#include "kelvo_config/env.hpp"

namespace kelvo_tools {

enum class ToolPathScope { Global, Workspace };

// "global", "filesystem", "fs", "all", "unrestricted" or "workspace",
// "workspace-only", "repo", "root", "cwd" (trimmed, ASCII case ignored);
// none for anything else, the empty text included.
std::optional<ToolPathScope> parse_tool_path_scope(std::string_view text);

// An immutable value; copies are deep and cheap enough to pass around.
class Workspace {
 public:
  // A local workspace over the canonical form of `root` (empty: the current
  // folder). Throws "workspace root does not exist: <root>" over the OS
  // error (or "workspace root path is too long: <root>" and the like, by
  // that error).
  static Workspace new_with_scope(const std::filesystem::path& root, ToolPathScope scope);
  // A workspace inside a runner; the root and every read root must be
  // absolute and are kept as given.
  static Workspace remote_with_read_roots(std::string root, ToolPathScope scope, std::vector<std::string> read_roots);
  // The context's remote workspace, else the context's workspace handle's
  // root (with the fallback's scope), else a copy of the fallback.
  static Workspace from_context_or_fallback(const kelvo_api::tools::ToolExecutionContext& context,
                                            const Workspace& fallback);
  // As from_context_or_fallback, but a remote workspace fails with
  // "<feature> is not supported on a remote runner workspace".
  static Workspace local_from_context_or_fallback(const kelvo_api::tools::ToolExecutionContext& context,
                                                  const Workspace& fallback, std::string_view feature);

  const std::filesystem::path& root() const noexcept { return root_; }
  const std::vector<std::filesystem::path>& read_roots() const noexcept { return read_roots_; }
  ToolPathScope path_scope() const noexcept { return scope_; }
  bool is_remote() const noexcept { return remote_; }

  // An existing entry (local: symbolic links resolved; remote: lexically
  // normalised), checked against the scope.
  std::filesystem::path resolve_existing(std::string_view text) const;
  // A path to write: lexically normalised, links not resolved, inside the
  // root under the workspace scope. The disk is not consulted.
  std::filesystem::path resolve_for_write(std::string_view text) const;
  void ensure_readable_path(const std::filesystem::path& path) const;
  // The working folder of a command: empty, "." and its quoted or
  // slash-suffixed forms name the root; otherwise an existing folder inside
  // the root (read roots do not count).
  std::filesystem::path resolve_existing_workdir(std::string_view text) const;
  // Below the root: the part after it ("" for the root itself); elsewhere
  // the whole path. "/" separators, invalid UTF-8 replaced.
  std::string display(const std::filesystem::path& path) const;
  // The unchecked absolute path a text names.
  std::filesystem::path candidate(std::string_view text) const;

  bool is_inside_root(const std::filesystem::path& path) const;

 private:
  Workspace() = default;
  [[noreturn]] void throw_outside(const std::filesystem::path& path) const;

  std::filesystem::path root_;
  std::vector<std::filesystem::path> read_roots_;
  ToolPathScope scope_ = ToolPathScope::Global;
  bool remote_ = false;
};

// Whether `path` begins with `root`, component by component.
bool path_is_inside(const std::filesystem::path& path, const std::filesystem::path& root);

using kelvo_config::expand_home;

// Whether the text (ASCII white space removed, "\" read as "/") is "."
// followed only by "/" characters.
bool is_workspace_root_alias(std::string_view text);

// The workspace handle the runtime puts into a tool context.
class ScopedFilesystem final : public kelvo_api::tools::ScopedWorkspaceHandle {
 public:
  explicit ScopedFilesystem(std::filesystem::path root) : root_(std::move(root)) {}
  std::filesystem::path workspace_root() const override { return root_; }

 private:
  std::filesystem::path root_;
};

}  // namespace kelvo_tools
