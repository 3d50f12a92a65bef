/*
 * Checks that a folder counts as certainly outside a git work tree only if it exists, neither it
 * nor a folder above it holds a .git entry, and GIT_DIR does not point elsewhere; the other cases
 * tried must give false.
 */
#include "kelvo_base/git_work_tree.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "kelvo_base/testing/scratch.hpp"

namespace kelvo_base {
namespace {

namespace fs = std::filesystem;

TEST(GitWorkTree, OnlyAFolderWithNoGitAboveItIsCertainlyOutside) {
  testing::TempDir dir;
  // A .git above the scratch folder would turn the expected true results false, so the test is
  // skipped there.
  for (fs::path at = dir.path().parent_path(); !at.empty(); at = at.parent_path()) {
    if (fs::exists(at / ".git")) GTEST_SKIP() << "the scratch folder is inside a git work tree: " << at;
    // The parent of "/" is "/" again, never empty, so without this the loop would not end.
    if (at == at.parent_path()) break;
  }
  // A GIT_DIR inherited from whoever runs the tests would spoil the true results below.
  testing::ScopedEnv no_dir("GIT_DIR", std::nullopt);
  testing::ScopedEnv no_tree("GIT_WORK_TREE", std::nullopt);
  testing::ScopedEnv no_common("GIT_COMMON_DIR", std::nullopt);
  const fs::path plain = dir.path() / "plain" / "deep";
  const fs::path repo = dir.path() / "repo";
  const fs::path linked = dir.path() / "linked";  // a worktree or submodule: ".git" is a file
  fs::create_directories(plain);
  fs::create_directories(repo / ".git");
  fs::create_directories(repo / "src" / "lib");
  fs::create_directories(linked);
  std::ofstream(linked / ".git") << "gitdir: ../repo/.git\n";

  EXPECT_TRUE(certainly_outside_git_work_tree(plain));
  EXPECT_TRUE(certainly_outside_git_work_tree(plain / ".." / "deep"));
  EXPECT_FALSE(certainly_outside_git_work_tree(repo));
  EXPECT_FALSE(certainly_outside_git_work_tree(repo / "src" / "lib"));
  EXPECT_FALSE(certainly_outside_git_work_tree(repo / ".git"));
  EXPECT_FALSE(certainly_outside_git_work_tree(linked));
  // Not a folder: git is asked and says what is wrong.
  EXPECT_FALSE(certainly_outside_git_work_tree(dir.path() / "missing"));
  std::ofstream(dir.path() / "file") << "x";
  EXPECT_FALSE(certainly_outside_git_work_tree(dir.path() / "file"));
  // The environment may point git at a repository from anywhere.
  testing::ScopedEnv elsewhere("GIT_DIR", (repo / ".git").string());
  // The same folder gave true above; only the variable has changed.
  EXPECT_FALSE(certainly_outside_git_work_tree(plain));
}

}  // namespace
}  // namespace kelvo_base
