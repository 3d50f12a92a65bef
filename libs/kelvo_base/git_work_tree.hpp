// A filesystem check that spares a git process where git could only answer
// "not a git repository": a folder with no ".git" in it or above it, while
// no GIT_DIR, GIT_WORK_TREE or GIT_COMMON_DIR points git elsewhere.
#pragma once

#include <filesystem>

namespace kelvo_base {

// True only when git cannot find a work tree from `folder`: the folder
// exists, neither it nor any folder above it holds an entry ".git" (a folder,
// a file or a link), and the environment names no git directory. False
// means "ask git".
bool certainly_outside_git_work_tree(const std::filesystem::path& folder);

}  // namespace kelvo_base
