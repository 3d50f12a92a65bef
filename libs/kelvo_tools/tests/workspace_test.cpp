/*
 * Checks how a workspace turns typed text into an absolute path and which paths its scope lets
 * through, for local roots, remote roots and working folders. The fixture gives each test built on
 * it a directory tree of its own, with `root` and `outside` side by side, and points HOME into
 * that tree. Many checks go through `outcome`, which folds a returned path or a thrown error into
 * one string, so a single table can hold successes and refusals.
 */
#include "kelvo_tools/workspace.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "kelvo_base/error.hpp"

namespace kelvo_tools {
namespace {

namespace fs = std::filesystem;

// Runs `fn`; its error message, or the path it returned.
template <class F>
std::string outcome(F fn) {
  try {
    return fn().string();
  } catch (const kelvo_base::Error& e) {
    // The prefix keeps a message apart from a path. An exception of another type is not caught
    // here and fails the test.
    return std::string("error: ") + e.what();
  }
}

class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run at the same time out of each other's
    // tree.
    base_ = fs::temp_directory_path() / ("kelvo-ws-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A tree left by an earlier process with the same id would make create_symlink fail on an
    // existing name.
    fs::remove_all(base_);
    fs::create_directories(base_ / "root" / "lib");
    fs::create_directories(base_ / "outside");
    // canonical needs an existing path, so it follows the creation. If the temp directory is
    // reached through a symlink, the expected strings would otherwise differ from the resolved
    // paths.
    base_ = fs::canonical(base_);
    root_ = base_ / "root";
    // Copied before setenv, which may invalidate the pointer getenv returned.
    old_home_ = std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
    ::setenv("HOME", (base_ / "home").c_str(), 1);
  }
  void TearDown() override {
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    fs::remove_all(base_);
  }
  fs::path base_;
  fs::path root_;
  std::optional<std::string> old_home_;
};

TEST_F(WorkspaceTest, CandidatesAndScopes) {
  Workspace ws = Workspace::new_with_scope(root_, ToolPathScope::Workspace);
  Workspace global = Workspace::new_with_scope(root_, ToolPathScope::Global);
  std::string r = root_.string();
  std::string home = (base_ / "home").string();
  struct Case {
    const char* text;
    std::string expected;
  } writes[] = {
      {"workspace://", r},
      {"workspace:///", r},
      {"workspace://src/../lib", r + "/lib"},
      {"workspace:////a", r + "/a"},
      {"workspace://..", "error: path escapes workspace root"},
      {"workspace://a/../..", "error: path escapes workspace root"},
      {"  ", "error: path is required"},
      {"./a/./b", r + "/a/b"},
      {"../x", "error: path " + base_.string() + "/x is outside workspace " + r},
      {"/../..", "error: path escapes filesystem root"},
      {"~", "error: path " + home + " is outside workspace " + r},
  };
  for (const auto& c : writes) {
    EXPECT_EQ(outcome([&] { return ws.resolve_for_write(c.text); }), c.expected) << c.text;
  }
  // The explicit length carries the text past the NUL; built from the bare literal, the string
  // would end at "a".
  EXPECT_EQ(outcome([&] { return global.resolve_for_write(std::string("a\0/../x", 8)); }),
            "error: path must not contain NUL bytes");
  EXPECT_EQ(outcome([&] { return global.resolve_for_write("../x"); }), base_.string() + "/x");
  EXPECT_EQ(outcome([&] { return global.candidate("user:///etc"); }), home + "/etc");
  EXPECT_EQ(outcome([&] { return global.candidate("~//etc"); }), "/etc");
  EXPECT_EQ(outcome([&] { return global.candidate("~"); }), home);
}

TEST_F(WorkspaceTest, ExistingPathsResolveLinksBeforeTheScopeCheck) {
  std::ofstream(base_ / "outside" / "f.txt") << "x";
  fs::create_symlink(base_ / "outside" / "f.txt", root_ / "link");
  Workspace ws = Workspace::new_with_scope(root_, ToolPathScope::Workspace);
  // The link lies inside the root and its target outside: reading is judged by the target, writing
  // yields the link's own path.
  EXPECT_EQ(outcome([&] { return ws.resolve_existing("link"); }),
            "error: path " + (base_ / "outside" / "f.txt").string() + " is outside workspace " + root_.string());
  EXPECT_EQ(outcome([&] { return ws.resolve_for_write("link"); }), (root_ / "link").string());
  // The leading blank is part of the name and is not trimmed.
  EXPECT_EQ(outcome([&] { return ws.resolve_existing(" missing"); }), "error: path does not exist:  missing");
  EXPECT_EQ(ws.display(root_ / "lib" / "x"), "lib/x");
  EXPECT_EQ(ws.display(root_), "");
  EXPECT_EQ(ws.display("/w/elsewhere"), "/w/elsewhere");
  // `root2` starts with the same characters as `root` but is its sibling, so containment cannot be
  // a plain text prefix test.
  EXPECT_FALSE(path_is_inside(fs::path(root_.string() + "2"), root_));
}

TEST_F(WorkspaceTest, WorkingFolders) {
  Workspace ws = Workspace::new_with_scope(root_, ToolPathScope::Workspace);
  // Blanks, one pair of quotes or backticks, and repeated slashes still name the root.
  for (const char* alias : {"", ".", "./", " ./ ", "'.'", "`.`", "\".//\""}) {
    EXPECT_EQ(ws.resolve_existing_workdir(alias), root_) << alias;
  }
  EXPECT_EQ(ws.resolve_existing_workdir("lib"), root_ / "lib");
  EXPECT_EQ(outcome([&] { return ws.resolve_existing_workdir("../outside"); }),
            "error: path " + (base_ / "outside").string() + " is outside workspace " + root_.string());
}

TEST_F(WorkspaceTest, RemoteWorkspaces) {
  Workspace remote = Workspace::remote_with_read_roots("/srv/app", ToolPathScope::Workspace, {"/opt/docs"});
  // The test creates nothing at this path, so no local file is needed. The extra root widens
  // reading only.
  EXPECT_EQ(outcome([&] { return remote.resolve_existing("/opt/docs/a.md"); }), "/opt/docs/a.md");
  EXPECT_EQ(outcome([&] { return remote.resolve_for_write("/opt/docs/a.md"); }),
            "error: path /opt/docs/a.md is outside workspace /srv/app");
  EXPECT_EQ(outcome([&] { return remote.resolve_existing_workdir("/opt/docs"); }),
            "error: path /opt/docs is outside workspace /srv/app");
  for (const char* home : {"~", "~/x", "user://x"}) {
    EXPECT_EQ(outcome([&] { return remote.resolve_existing(home); }),
              std::string("error: home-relative paths are not supported on a remote runner workspace: ") + home);
  }
  EXPECT_THROW(Workspace::remote_with_read_roots("rel", ToolPathScope::Global, {}), kelvo_base::Error);
}

// A root that cannot be opened is told by why: only a missing one "does not
// exist".
TEST_F(WorkspaceTest, AnUnusableRootIsToldByItsCause) {
  std::ofstream(base_ / "file") << "x";
  // The relative target is looked up beside the link, so the link points to itself.
  fs::create_symlink("loop", base_ / "loop");
  const struct {
    fs::path root;
    std::string said;
  } cases[] = {
      {base_ / "nope", "workspace root does not exist: "},
      {base_ / "file", "workspace root does not exist: "},
      {base_ / "loop", "workspace root path has a loop of symbolic links: "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome([&] { return Workspace::new_with_scope(c.root, ToolPathScope::Global).root(); }),
              "error: " + c.said + c.root.string());
  }
}

TEST(ToolPathScopeTest, ParsesItsNames) {
  EXPECT_EQ(parse_tool_path_scope(" Workspace-Only "), ToolPathScope::Workspace);
  EXPECT_EQ(parse_tool_path_scope("FS"), ToolPathScope::Global);
  EXPECT_EQ(parse_tool_path_scope(""), std::nullopt);
  EXPECT_EQ(parse_tool_path_scope("box"), std::nullopt);
  // A backslash counts as a separator here.
  EXPECT_TRUE(is_workspace_root_alias(".\\/"));
  EXPECT_FALSE(is_workspace_root_alias("./a"));
}

}  // namespace
}  // namespace kelvo_tools
