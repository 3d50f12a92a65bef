/*
 * Climbs from a folder to the root probing for ".git", and answers true only if each probe reports
 * absence.
 */
#include "kelvo_base/git_work_tree.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace kelvo_base {

bool certainly_outside_git_work_tree(const std::filesystem::path& folder) {
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR"}) {
    if (std::getenv(name) != nullptr) return false;
  }
  std::error_code ec;
  std::filesystem::path at = std::filesystem::absolute(folder, ec);
  if (ec) return false;
  struct stat st {};
  if (::stat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // Lexically, as git walks up from the folder it was given.
  at = at.lexically_normal();
  for (;;) {
    if (::lstat((at / ".git").c_str(), &st) == 0) return false;
    // Other errors, such as EACCES, leave open whether the entry exists.
    if (errno != ENOENT && errno != ENOTDIR) return false;
    std::filesystem::path parent = at.parent_path();
    // The root is its own parent: "/a/b" stops after "/a/b", "/a" and "/".
    if (parent.empty() || parent == at) return true;
    at = std::move(parent);
  }
}

}  // namespace kelvo_base
