/*
 * Tests the publisher from request to result, mostly through a fake gh script and, for HTTP mode,
 * a fake server. A publish checks the workspace and the request, finds the pull request, lists its
 * files, builds the payload, and then either returns it as a preview or submits it. The fixture
 * prepares the gh answers and a scratch repository, and the tests read back the recorded calls to
 * see what ran and what did not. The mode and gh path in the shared config decide which backend is
 * used.
 */
#include <gtest/gtest.h>

#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_ext_github_review/kelvo_ext_github_review.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "support.hpp"

namespace kelvo_ext_github_review {
namespace {

namespace review = kelvo_api::review;
using kelvo_api::review::ReviewPublishErrorKind;
using kelvo_base::Json;
using kelvo_base::testing::ScopedEnv;
using testing::Args;
using testing::FakeGh;
using testing::GitRepo;
using testing::publish_error;
using testing::run;

constexpr const char* kView = R"({"number":42,"headRefOid":"abc","url":"https://github.com/acme/widgets/pull/42"})";
constexpr const char* kFilesJson = R"([{"filename":"src/a.cpp","status":"modified","patch":"@@ -1,2 +1,30 @@"}])";

// The token variable is unset by default, so a publish that succeeds without further setup must
// have gone through gh.
class PublisherTest : public ::testing::Test {
 protected:
  PublisherTest() : no_token_("KELVO_TEST_PUBLISH_TOKEN", std::nullopt) {
    config_.gh_bin = gh_.program().string();
    config_.token_env = "KELVO_TEST_PUBLISH_TOKEN";
    gh_.answer("view.out", kView);
    gh_.answer("files.out", kFilesJson);
  }
  review::ReviewPublishRequest request(bool dry_run = false) {
    review::ReviewPublishRequest r;
    review::ReviewFinding inside;
    inside.title = "Overflow";
    inside.body = "n + 1 overflows";
    inside.priority = review::ReviewPriority::P1;
    inside.code_location = {repo_.root() + "/src/a.cpp", {5, 5}};
    review::ReviewFinding outside = inside;
    outside.code_location.absolute_file_path = repo_.root() + "/src/b.cpp";
    r.output.findings = {inside, outside};
    r.dry_run = dry_run;
    return r;
  }
  // Built from config_ at the time of the call, so tests change the config first and then ask for
  // a new publisher. An empty workspace stands for the scratch repository.
  GithubReviewPublisher publisher(std::string workspace = "") {
    return GithubReviewPublisher(config_, workspace.empty() ? repo_.root() : workspace);
  }

  FakeGh gh_;
  GitRepo repo_;
  ScopedEnv no_token_;
  GithubReviewConfig config_;
};

TEST_F(PublisherTest, DryRunPreviewsWhatAPublishSends) {
  auto github = publisher();
  auto preview = run(github.publish(request(true)));
  EXPECT_EQ(preview.publisher_id, "github");
  // Nothing has been submitted, so this is the address of the pull request itself.
  EXPECT_EQ(preview.url, "https://github.com/acme/widgets/pull/42");
  EXPECT_EQ(preview.published_findings, 1u);
  EXPECT_EQ(preview.skipped,
            (std::vector<review::ReviewPublishSkip>{{1, "src/b.cpp is not part of the pull request diff"}}));
  ASSERT_TRUE(preview.payload_preview);
  EXPECT_EQ(preview.payload_preview->at("commit_id"), Json("abc"));
  EXPECT_EQ(gh_.calls().size(), 2u);  // view and files; nothing submitted
  // Without a target, gh finds the pull request from the folder it runs in, so it has to be
  // started in the workspace.
  EXPECT_EQ(gh_.cwd(), repo_.root());

  gh_.answer("submit.out", R"({"id":9})");
  auto published = run(github.publish(request(false)));
  EXPECT_EQ(published.url, "https://github.com/acme/widgets/pull/42");  // no html_url in the answer
  EXPECT_FALSE(published.payload_preview);
  // The endpoint comes after "api", "--method" and the method's value, hence index 3.
  EXPECT_EQ(gh_.calls().back()[3], "repos/acme/widgets/pulls/42/reviews");
  // The fake overwrites its saved input on each call, so this is what the last call, the
  // submission, received. It must equal the preview, or a dry run would not show what gets sent.
  EXPECT_EQ(kelvo_base::parse_json(gh_.input()), *preview.payload_preview);

  gh_.answer("submit.out", R"({"html_url":"https://github.com/acme/widgets/pull/42#pullrequestreview-9"})");
  EXPECT_EQ(run(github.publish(request(false))).url, "https://github.com/acme/widgets/pull/42#pullrequestreview-9");
}

TEST_F(PublisherTest, ReadsTargetAndEvent) {
  auto github = publisher();
  auto r = request(true);
  r.destination.target = "acme/widgets#42";
  // The event name is trimmed and put in upper case before it is checked.
  r.destination.options.insert_or_assign("event", Json(" approve "));
  auto result = run(github.publish(r));
  EXPECT_EQ(result.payload_preview->at("event"), Json("APPROVE"));
  EXPECT_EQ(gh_.calls().front(),
            (Args{"pr", "view", "42", "--repo", "acme/widgets", "--json", "number,headRefOid,url,baseRefName"}));

  // Remembered so that the end of the test can show that a bad target or event is refused before
  // gh is run again.
  std::size_t calls = gh_.calls().size();
  r.destination.target = "42";
  auto target = publish_error(github.publish(r));
  EXPECT_EQ(target.kind(), ReviewPublishErrorKind::DestinationUnresolved);
  EXPECT_STREQ(target.what(),
               "destination could not be resolved: '42' is not a pull request; expected owner/repo#number");
  r.destination.target.reset();
  // An event that is not a string is refused as an empty name and does not fall back to a default.
  r.destination.options.insert_or_assign("event", Json(3));
  EXPECT_STREQ(publish_error(github.publish(r)).what(),
               "destination could not be resolved: unknown review event ''; expected COMMENT, REQUEST_CHANGES or "
               "APPROVE");
  EXPECT_EQ(gh_.calls().size(), calls);
}

TEST_F(PublisherTest, NeedsARepositoryBeforeAnythingElse) {
  kelvo_base::testing::TempDir plain;
  auto github = publisher(plain.path().string());
  auto error = publish_error(github.publish(request(true)));
  EXPECT_EQ(error.kind(), ReviewPublishErrorKind::DestinationUnresolved);
  EXPECT_EQ(std::string(error.what()),
            "destination could not be resolved: " + plain.path().string() + " is not inside a git repository");
  // The log file does not exist if gh never ran, and calls() reads a missing file as an empty
  // list.
  EXPECT_TRUE(gh_.calls().empty());
}

TEST_F(PublisherTest, ChoosesTheBackendByMode) {
  kelvo_fake_model_server::FakeModelServer server;
  config_.api_base_url = server.base_url();
  {
    ScopedEnv token("KELVO_TEST_PUBLISH_TOKEN", std::string("tok"));
    EXPECT_TRUE(run(publisher().is_available()));
    run(publisher().publish(request(true)));  // auto with gh installed: gh even with a token
    EXPECT_EQ(gh_.calls().size(), 2u);
    EXPECT_EQ(server.request_count(), 0u);

    config_.mode = GithubReviewMode::Http;
    // Two replies, for the lookup and the file list. The first has no html_url, so the result has
    // no URL either.
    server.enqueue(kelvo_fake_model_server::ScriptedResponse::text(200, R"({"head":{"sha":"abc"}})"));
    server.enqueue(kelvo_fake_model_server::ScriptedResponse::text(200, kFilesJson));
    auto r = request(true);
    // The scratch repository has no origin, so over HTTP the pull request has to be named.
    r.destination.target = "acme/widgets#42";
    auto result = run(publisher().publish(r));
    EXPECT_EQ(result.published_findings, 1u);
    EXPECT_FALSE(result.url);
    EXPECT_EQ(server.request_count(), 2u);
    // Still the two calls from the publish in auto mode: HTTP mode does not touch gh.
    EXPECT_EQ(gh_.calls().size(), 2u);
  }
  // The token's scope has ended and the variable is unset again, so HTTP mode has nothing to
  // authenticate with.
  config_.mode = GithubReviewMode::Http;
  EXPECT_FALSE(run(publisher().is_available()));
  config_.mode = GithubReviewMode::Auto;
  // With no gh and no token, auto mode has no backend left, and its message names both ways out.
  config_.gh_bin = "/nonexistent/gh";
  EXPECT_FALSE(run(publisher().is_available()));
  auto neither = publish_error(publisher().publish(request(true)));
  EXPECT_EQ(neither.kind(), ReviewPublishErrorKind::PublisherNotConfigured);
  EXPECT_STREQ(neither.what(),
               "publisher not configured: neither the `gh` CLI nor KELVO_TEST_PUBLISH_TOKEN is available; install "
               "the GitHub CLI or export a token");
  config_.mode = GithubReviewMode::Cli;
  EXPECT_FALSE(run(publisher().is_available()));
  auto missing = publish_error(publisher().publish(request(true)));
  EXPECT_EQ(missing.kind(), ReviewPublishErrorKind::PublisherNotConfigured);
  // In CLI mode the error comes from trying to start gh. The reason in the parentheses depends on
  // the system, so just the beginning is compared.
  EXPECT_TRUE(std::string(missing.what()).starts_with("publisher not configured: could not run /nonexistent/gh ("));
}

}  // namespace
}  // namespace kelvo_ext_github_review
