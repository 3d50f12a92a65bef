#include "kelvo_config/skill_roots.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include "kelvo_base/text.hpp"

namespace kelvo_config {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFolderNames[] = {".agents/skills", ".claude/skills", ".cursor/skills", ".cursor/rules"};

// Whether the path's metadata can be read, following links.
bool metadata_readable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<fs::path> parent_of(const fs::path& dir) {
  fs::path parent = dir.parent_path();
  if (parent.empty() || parent == dir) return std::nullopt;
  return parent;
}

fs::path absolute_base(const fs::path& workspace) {
  fs::path base = workspace;
  if (base.is_relative()) {
    std::error_code error;
    fs::path cwd = fs::current_path(error);
    base = (error ? fs::path(".") : cwd) / base;
  }
  // "a/b/" and "a/b" are one directory.
  if (!base.has_filename() && base.has_relative_path()) base = base.parent_path();
  return base;
}

fs::path find_root(const fs::path& base) {
  std::optional<fs::path> project;
  for (std::optional<fs::path> dir = base; dir; dir = parent_of(*dir)) {
    if (metadata_readable(*dir / ".git")) return *dir;
    if (metadata_readable(*dir / "Cargo.toml")) project = *dir;  // a higher one replaces a lower one
  }
  return project.value_or(base);
}

std::string label(const fs::path& candidate, const fs::path& root) {
  std::string relative = kelvo_base::from_utf8_lossy(candidate.lexically_relative(root).native());
  std::replace(relative.begin(), relative.end(), '\\', '/');
  if (relative.empty()) relative = ".";
  return "workspace://" + relative;
}

}  // namespace

std::vector<LocalSkillRoot> local_skill_roots(const fs::path& workspace) {
  const fs::path base = absolute_base(workspace);
  const fs::path root = find_root(base);

  std::vector<fs::path> chain;
  for (std::optional<fs::path> dir = base; dir; dir = parent_of(*dir)) {
    chain.push_back(*dir);
    if (*dir == root) break;
  }
  std::reverse(chain.begin(), chain.end());

  std::vector<LocalSkillRoot> out;
  for (const fs::path& dir : chain) {
    for (const char* name : kFolderNames) {
      fs::path candidate = dir / name;
      if (dir != base && !metadata_readable(candidate)) continue;
      const bool taken = std::any_of(out.begin(), out.end(), [&](const LocalSkillRoot& r) { return r.path == candidate; });
      if (taken) continue;
      std::string source = label(candidate, root);
      out.push_back(LocalSkillRoot{std::move(candidate), std::move(source)});
    }
  }
  return out;
}

}  // namespace kelvo_config
