/*
 * Runs `GhCliBackend` against a fake `gh` program and checks both directions: the arguments, input
 * and folder it is started with, and how its output becomes results or errors. A test sets an
 * answer or a failure, awaits a backend call through `run` or `publish_error`, then looks at what
 * the fake recorded. Answers are kept by kind of call (view, files, submit), so they must be set
 * before the call that reads them.
 */
#include <gtest/gtest.h>

#include "kelvo_ext_github_review/kelvo_ext_github_review.hpp"
#include "support.hpp"

namespace kelvo_ext_github_review {
namespace {

using kelvo_api::review::ReviewPublishErrorKind;
using kelvo_base::Json;
using testing::Args;
using testing::FakeGh;
using testing::publish_error;
using testing::run;

// The config points at the fake program by full path, so the tests do not depend on a `gh`
// installed on the machine. `backend()` builds from the config as it stands at that moment; a test
// that changes `config_` has to call it again.
class GhCliBackendTest : public ::testing::Test {
 protected:
  GhCliBackendTest() { config_.gh_bin = gh_.program().string(); }
  GhCliBackend backend() { return GhCliBackend(config_); }

  FakeGh gh_;
  kelvo_base::testing::TempDir workspace_;
  GithubReviewConfig config_;
  // A pull request that is already resolved, so listing and submitting can be tested without a
  // view call first.
  const ResolvedPullRequest pr_{"acme", "widgets", 42, "abc", std::nullopt};
};

TEST_F(GhCliBackendTest, RunsTheCommandLines) {
  auto gh = backend();
  gh_.answer("view.out", R"({"number":42,"headRefOid":"abc","url":"https://github.com/acme/widgets/pull/42"})");
  // With an explicit reference, the number and `--repo` are passed, so `gh` does not have to infer
  // either from the folder.
  auto resolved = run(gh.resolve_pull_request(workspace_.path().string(), PullRequestRef{"acme", "widgets", 42}));
  EXPECT_EQ(resolved, (ResolvedPullRequest{"acme", "widgets", 42, "abc", "https://github.com/acme/widgets/pull/42"}));
  EXPECT_EQ(gh_.calls().back(),
            (Args{"pr", "view", "42", "--repo", "acme/widgets", "--json", "number,headRefOid,url,baseRefName"}));
  // The workspace path is made canonical because a temporary folder may be reached through a
  // symbolic link, while the recorded folder is the real one.
  EXPECT_EQ(gh_.cwd(), std::filesystem::canonical(workspace_.path()).string());

  // No reference is given and the answer has no "number", so owner, repository and 7 can come from
  // nowhere but the URL. The command then names no pull request and relies on the workspace
  // folder.
  gh_.answer("view.out", R"({"headRefOid":"def","url":"https://github.com/acme/tools/pull/7"})");
  resolved = run(gh.resolve_pull_request(workspace_.path().string(), std::nullopt));
  EXPECT_EQ(resolved, (ResolvedPullRequest{"acme", "tools", 7, "def", "https://github.com/acme/tools/pull/7"}));
  EXPECT_EQ(gh_.calls().back(), (Args{"pr", "view", "--json", "number,headRefOid,url,baseRefName"}));

  // Two arrays in a row, one for each page, must come out as a single list of three files in page
  // order.
  gh_.answer("files.out",
             "[{\"filename\":\"a\"}]\n[{\"filename\":\"b\"},{\"filename\":\"c\",\"patch\":\"@@ -1 +1 @@\"}]\n");
  auto files = run(gh.list_files(pr_));
  // Stops the test before `files[2]` is read from a shorter list.
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[2], (PullRequestFile{"c", "@@ -1 +1 @@", std::nullopt}));
  EXPECT_EQ(gh_.calls().back(), (Args{"api", "repos/acme/widgets/pulls/42/files", "--paginate"}));

  gh_.answer("submit.out", R"({"id":5,"html_url":"https://github.com/acme/widgets/pull/42#pullrequestreview-5"})");
  // The payload travels through standard input, which is what `--input -` asks for, and not on the
  // command line. The comparison is on JSON text, so the key order must survive as well.
  Json payload{{"commit_id", "abc"}, {"event", "COMMENT"}, {"body", "b"}, {"comments", Json::array()}};
  auto submitted = run(gh.submit_review(pr_, payload));
  EXPECT_EQ(submitted.html_url, "https://github.com/acme/widgets/pull/42#pullrequestreview-5");
  EXPECT_EQ(gh_.calls().back(),
            (Args{"api", "--method", "POST", "repos/acme/widgets/pulls/42/reviews", "--input", "-"}));
  EXPECT_EQ(gh_.input(), kelvo_base::to_json_string(payload));
}

TEST_F(GhCliBackendTest, ReportsBadOutput) {
  auto gh = backend();
  const std::string ws = workspace_.path().string();
  // The cases follow the order of the checks: readable JSON first, then the head commit, then the
  // identity. An empty `headRefOid` counts as missing even with an explicit reference, because a
  // review has to name its commit. A URL that is not a pull request's is no help when no reference
  // was given.
  struct Case {
    const char* view;
    std::optional<PullRequestRef> ref;
    ReviewPublishErrorKind kind;
    const char* message;
  } cases[] = {
      {"no json here", std::nullopt, ReviewPublishErrorKind::RemoteRejected,
       "remote rejected the review: could not read `gh pr view` output: "},
      {R"({"url":"https://github.com/acme/widgets/pull/1"})", std::nullopt,
       ReviewPublishErrorKind::DestinationUnresolved,
       "destination could not be resolved: `gh pr view` returned no headRefOid for this branch"},
      {R"({"headRefOid":""})", PullRequestRef{"a", "b", 1}, ReviewPublishErrorKind::DestinationUnresolved,
       "destination could not be resolved: `gh pr view` returned no headRefOid for this branch"},
      {R"({"headRefOid":"abc","url":"https://example.com/x"})", std::nullopt,
       ReviewPublishErrorKind::DestinationUnresolved,
       "destination could not be resolved: could not work out which pull request to review; pass "
       "destination.target as owner/repo#number"},
      {R"({"headRefOid":"abc"})", std::nullopt, ReviewPublishErrorKind::DestinationUnresolved,
       "destination could not be resolved: could not work out which pull request to review"},
  };
  for (const Case& c : cases) {
    gh_.answer("view.out", c.view);
    auto error = publish_error(gh.resolve_pull_request(ws, c.ref));
    EXPECT_EQ(error.kind(), c.kind) << c.view;
    // Compares the start alone, since the first message goes on with the JSON parser's own words.
    EXPECT_TRUE(std::string(error.what()).starts_with(c.message)) << error.what();
  }
  // Text after a complete page fails the whole listing; the file already read is not returned as a
  // partial result.
  gh_.answer("files.out", "[{\"filename\":\"a\"}] oops");
  EXPECT_TRUE(std::string(publish_error(gh.list_files(pr_)).what())
                  .starts_with("remote rejected the review: could not read the pull request file list: "));
  // Empty output is an error even though `gh` did not report failure, so a submit counts as done
  // when its response can be read.
  gh_.answer("submit.out", "");
  auto submit = publish_error(gh.submit_review(pr_, Json::object()));
  EXPECT_EQ(submit.kind(), ReviewPublishErrorKind::RemoteRejected);
  EXPECT_TRUE(
      std::string(submit.what()).starts_with("remote rejected the review: could not read the submitted review: "));
}

TEST_F(GhCliBackendTest, ReportsFailedAndMissingPrograms) {
  auto gh = backend();
  // The error holds the full argument list and the trimmed error output. `gh` did start, so this
  // is a remote rejection and not a configuration error.
  gh_.fail(1, "  no pull requests found for branch \"main\"\n");
  auto failed = publish_error(gh.resolve_pull_request(workspace_.path().string(), std::nullopt));
  EXPECT_EQ(failed.kind(), ReviewPublishErrorKind::RemoteRejected);
  EXPECT_STREQ(failed.what(),
               "remote rejected the review: gh pr view --json number,headRefOid,url,baseRefName failed: no pull "
               "requests found for branch \"main\"");
  // Blank error output is replaced by fixed words, so the message does not end in a bare colon.
  gh_.fail(1, "");
  EXPECT_STREQ(
      publish_error(gh.list_files(pr_)).what(),
      "remote rejected the review: gh api repos/acme/widgets/pulls/42/files --paginate failed: no error output");

  // A program that cannot be started has a different kind from one that fails: it is a setup
  // problem, and the message offers both remedies. The new backend picks up the changed path.
  config_.gh_bin = (workspace_.path() / "missing" / "gh").string();
  EXPECT_FALSE(GhCliBackend::is_installed(config_));
  auto missing = publish_error(backend().list_files(pr_));
  EXPECT_EQ(missing.kind(), ReviewPublishErrorKind::PublisherNotConfigured);
  EXPECT_EQ(std::string(missing.what()),
            "publisher not configured: could not run " + config_.gh_bin +
                " (No such file or directory (os error 2)); install the GitHub CLI or set mode = \"http\"");
}

TEST_F(GhCliBackendTest, FindsTheProgram) {
  EXPECT_TRUE(GhCliBackend::is_installed(config_));
  // The path exists, so a test for existence alone would wrongly accept it.
  config_.gh_bin = workspace_.path().string();  // a folder, not a file
  EXPECT_FALSE(GhCliBackend::is_installed(config_));
  // A bare name is searched for in PATH. The inner block puts the fake's folder there and ends
  // before PATH is set again below.
  config_.gh_bin = "gh";
  {
    kelvo_base::testing::ScopedEnv path("PATH", gh_.program().parent_path().string());
    EXPECT_TRUE(GhCliBackend::is_installed(config_));
  }
  // Here PATH holds just the workspace folder, so a `gh` installed elsewhere on the machine cannot
  // make the check pass.
  kelvo_base::testing::ScopedEnv path("PATH", workspace_.path().string());
  EXPECT_FALSE(GhCliBackend::is_installed(config_));
}

}  // namespace
}  // namespace kelvo_ext_github_review
