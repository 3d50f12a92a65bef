#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "kelvo_base/files.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_ext_git/kelvo_ext_git.hpp"
#include "kelvo_ext_git/tests/git_fixture.hpp"

namespace kelvo_ext_git {
namespace {

using testing::GitTest;
namespace vc = kelvo_api::version_control;
namespace err = vc::vcs_error;

class GitProviderTest : public GitTest {
 protected:
  GitProviderTest() {
    write("sub/file.txt", "one\n");
    commit_all();
  }
  GitProvider provider_;
};

TEST_F(GitProviderTest, DetectsTheRepositoryOfASubfolderAndNothingOutside) {
  auto claim = run(provider_.detect(root() / "sub"));
  ASSERT_TRUE(claim.has_value());
  EXPECT_EQ(claim->workspace, (vc::VcsWorkspace{root().string(), std::nullopt}));
  EXPECT_EQ(kelvo_base::to_json_string(claim->metadata), R"({"kind":"git"})");
  EXPECT_EQ(claim->score, 100);
  EXPECT_EQ(claim->secondary_score, 100);
  EXPECT_FALSE(run(provider_.detect(scratch())).has_value());
  // Every other operation outside a repository reports git's refusal.
  auto error = vcs_error_of(provider_.status(scratch()));
  ASSERT_TRUE(std::holds_alternative<err::CommandFailed>(error));
  EXPECT_EQ(std::get<err::CommandFailed>(error).command, "git rev-parse --show-toplevel");
}

TEST_F(GitProviderTest, OperationsReachTheRepository) {
  write("sub/file.txt", "one\ntwo\n");
  auto changes = run(provider_.list_changes(root()));
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(run(provider_.list_changes_against_base(root(), vc::VcsBase{std::string("main"), std::nullopt})),
            changes);
  std::string head(kelvo_base::trim(git({"rev-parse", "HEAD"})));
  EXPECT_EQ(run(provider_.list_changes_against_base(root(), vc::VcsBase{std::nullopt, head})), changes);
  auto listing = run(provider_.list_files(root() / "sub"));
  EXPECT_EQ(listing, (vc::VcsFileListing{"git", {(root() / "sub/file.txt").string()}}));
  auto page = run(provider_.read_changed_content(root(), "sub/file.txt", 0, 1000, std::nullopt, false));
  EXPECT_NE(page.content->find("+two\n"), std::string::npos);
  auto snapshot = run(provider_.create_snapshot(root(), "save", {}));
  EXPECT_EQ(snapshot.provider_id, "git");
  auto status = run(provider_.status_with_changes(root()));
  EXPECT_EQ(status.status.changed_file_count, 0u);  // the snapshot moved main, the base, with it
  EXPECT_EQ(run(provider_.list_lines(root())).size(), 1u);
}

TEST_F(GitProviderTest, BadPathsNeverReachGit) {
  std::filesystem::path bin = scratch() / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::path log = scratch() / "git.log";
  std::ofstream(bin / "git") << "#!/bin/sh\necho \"$*\" >> '" << log.string() << "'\nexec /usr/bin/git \"$@\"\n";
  std::filesystem::permissions(bin / "git", std::filesystem::perms::owner_all);
  kelvo_base::testing::ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));

  for (const std::string bad : {":x", "../x", "/abs", "a/./b"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(std::holds_alternative<err::PathInvalid>(
        vcs_error_of(provider_.select(root(), {"sub/file.txt", bad}, vc::VcsSelectionGranularity::Path))));
    EXPECT_TRUE(std::holds_alternative<err::PathInvalid>(vcs_error_of(provider_.restore(root(), {bad}))));
    EXPECT_TRUE(
        std::holds_alternative<err::PathInvalid>(vcs_error_of(provider_.create_snapshot(root(), "m", {bad}))));
    EXPECT_TRUE(std::holds_alternative<err::PathInvalid>(
        vcs_error_of(provider_.read_changed_content(root(), bad, 0, 10, std::nullopt, false))));
  }
  EXPECT_FALSE(std::filesystem::exists(log));
  // The fake does run for good paths.
  (void)run(provider_.select(root(), {"sub/file.txt"}, vc::VcsSelectionGranularity::Path));
  EXPECT_TRUE(std::filesystem::exists(log));
}

}  // namespace
}  // namespace kelvo_ext_git
