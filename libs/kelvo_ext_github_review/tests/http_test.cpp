/*
 * Runs the HTTP backend against a scripted fake server and checks both what it returns and what it
 * sends. A test queues replies with reply(), runs a backend task through run() or publish_error(),
 * then compares the result with the requests the server recorded. Replies are used up in the order
 * they were queued, so they must be in place, in request order, before the call that needs them.
 * The fixture shares one server, one token variable and one config, and a test may change the
 * config or the variable before it builds a backend.
 */
#include <gtest/gtest.h>

#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_ext_github_review/kelvo_ext_github_review.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "support.hpp"

namespace kelvo_ext_github_review {
namespace {

using kelvo_api::review::ReviewPublishErrorKind;
using kelvo_base::Json;
using kelvo_base::testing::ScopedEnv;
using kelvo_fake_model_server::FakeModelServer;
using kelvo_fake_model_server::ScriptedResponse;
using testing::GitRepo;
using testing::publish_error;
using testing::run;

// error_text() searches messages for this value, so it has to be a string that no expected message
// contains.
constexpr const char* kToken = "ghp_secret_value_123";

// Names run on from `first`, so pages built with first = 0, 100 and 200 join into one unbroken
// list, and a lost or repeated page shows up as a wrong name at a known index.
std::string files_page(std::size_t count, std::size_t first = 0) {
  kelvo_base::JsonArray files;
  for (std::size_t i = 0; i < count; ++i) {
    files.push_back(
        Json{{"filename", "f" + std::to_string(first + i)}, {"status", "modified"}, {"patch", "@@ -1 +1 @@"}});
  }
  return kelvo_base::to_json_string(Json(std::move(files)));
}

// The token variable is set when the fixture is built because creating a backend already needs it:
// with the variable unset, backend() itself throws.
class HttpBackendTest : public ::testing::Test {
 protected:
  HttpBackendTest() : token_("KELVO_TEST_GH_TOKEN", std::string(kToken)) {
    config_.token_env = "KELVO_TEST_GH_TOKEN";
    // The surplus slashes are deliberate input: base_url() must come back ending in "/api", and
    // request targets must hold a single slash after it.
    config_.api_base_url = server_.base_url() + "/api//";
  }
  // Builds a new backend from config_ and the environment as they are at this moment, so changes a
  // test makes beforehand take effect.
  std::shared_ptr<HttpBackend> backend() { return HttpBackend::create(config_); }
  void reply(std::uint16_t status, std::string body) {
    server_.enqueue(ScriptedResponse::text(status, std::move(body)));
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
  // Returns the message for further comparison and, on the way, fails the test if the token
  // appears in it. Error checks go through here so that the leak check comes with them.
  std::string error_text(kelvo_api::review::ReviewPublishError error) {
    std::string text = error.what();
    EXPECT_EQ(text.find(kToken), std::string::npos) << text;
    return text;
  }

  FakeModelServer server_;
  ScopedEnv token_;
  GithubReviewConfig config_;
  // A pull request that is already resolved, so list_files() and submit_review() can be tested
  // without queueing a reply for the lookup.
  const ResolvedPullRequest pr_{"acme", "widgets", 42, "abc", std::nullopt};
};

TEST_F(HttpBackendTest, ResolvesListsAndSubmits) {
  auto http = backend();
  EXPECT_EQ(http->base_url(), server_.base_url() + "/api");
  reply(200, R"({"number":42,"head":{"sha":"abc"},"html_url":"https://github.com/acme/widgets/pull/42"})");
  // Pages of 100, 100 and 50 files: the first two are full, so the next is requested, and the
  // short third one ends the listing. That makes three requests and 250 files.
  reply(200, files_page(100));
  reply(200, files_page(100, 100));
  reply(200, files_page(50, 200));
  reply(200, R"({"id":1,"html_url":"https://github.com/acme/widgets/pull/42#pullrequestreview-1"})");

  // With an explicit reference the folder plays no part, so a path that is no repository does no
  // harm here.
  auto resolved = run(http->resolve_pull_request("/nowhere", PullRequestRef{"acme", "widgets", 42}));
  EXPECT_EQ(resolved, (ResolvedPullRequest{"acme", "widgets", 42, "abc", "https://github.com/acme/widgets/pull/42"}));
  auto files = run(http->list_files(resolved));
  ASSERT_EQ(files.size(), 250u);
  // Index 249 is the last entry of the third page (200 + 49), which shows that the pages were
  // joined in order.
  EXPECT_EQ(files[249].filename, "f249");
  Json payload{{"commit_id", "abc"}, {"event", "COMMENT"}, {"body", "b"}, {"comments", Json::array()}};
  auto submitted = run(http->submit_review(resolved, payload));
  EXPECT_EQ(submitted.html_url, "https://github.com/acme/widgets/pull/42#pullrequestreview-1");

  EXPECT_EQ(targets(), (std::vector<std::string>{"GET /api/repos/acme/widgets/pulls/42",
                                                 "GET /api/repos/acme/widgets/pulls/42/files?per_page=100&page=1",
                                                 "GET /api/repos/acme/widgets/pulls/42/files?per_page=100&page=2",
                                                 "GET /api/repos/acme/widgets/pulls/42/files?per_page=100&page=3",
                                                 "POST /api/repos/acme/widgets/pulls/42/reviews"}));
  auto requests = server_.requests();
  // The loop covers the GET requests and the POST alike, so a header set for just one kind of
  // request would fail.
  for (const auto& r : requests) {
    EXPECT_EQ(r.header("authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(r.header("accept"), "application/vnd.github+json");
    EXPECT_EQ(r.header("x-github-api-version"), "2022-11-28");
    EXPECT_EQ(r.header("user-agent"), "kelvo-ext-github-review/0.1");
  }
  // The payload must go out exactly as serialized, with nothing added or reordered.
  EXPECT_EQ(requests.back().body, kelvo_base::to_json_string(payload));
}

// A page of exactly 100 files does not tell whether more follow, so a second request is needed,
// and its empty list ends the loop. Stopping after the first page would lose files whenever the
// total is above 100.
TEST_F(HttpBackendTest, AFullLastPageAsksForOneMore) {
  reply(200, files_page(100));
  reply(200, "[]");
  EXPECT_EQ(run(backend()->list_files(pr_)).size(), 100u);
  EXPECT_EQ(server_.request_count(), 2u);
}

// Without a reference the backend takes owner and repository from the origin and the branch from
// the checkout, searches for open pull requests, then fetches the one it found to learn its head
// commit. That is why each successful lookup here needs two replies.
TEST_F(HttpBackendTest, FindsThePullRequestOfTheBranch) {
  GitRepo repo("feature/x", "git@github.com:acme/widgets.git");
  // Two matches are not an error: the first one, 7, is taken.
  reply(200, R"([{"number":7},{"number":8}])");
  // This reply has neither number nor html_url, so the 7 in the result comes from the search, and
  // the URL stays empty.
  reply(200, R"({"head":{"sha":"def"}})");
  auto resolved = run(backend()->resolve_pull_request(repo.root(), std::nullopt));
  EXPECT_EQ(resolved, (ResolvedPullRequest{"acme", "widgets", 7, "def", std::nullopt}));
  EXPECT_EQ(targets(), (std::vector<std::string>{"GET /api/repos/acme/widgets/pulls?state=open&head=acme:feature/x",
                                                 "GET /api/repos/acme/widgets/pulls/7"}));

  // An empty search result ends the lookup after one request, with a message that names the
  // repository and the branch.
  reply(200, "[]");
  auto none = publish_error(backend()->resolve_pull_request(repo.root(), std::nullopt));
  EXPECT_EQ(none.kind(), ReviewPublishErrorKind::DestinationUnresolved);
  EXPECT_STREQ(none.what(),
               "destination could not be resolved: no open pull request for acme/widgets branch feature/x");

  // A branch name must not break out of its query value.
  GitRepo odd("fix&x+y#z", "https://github.com/acme/widgets.git");
  reply(200, R"([{"number":9}])");
  reply(200, R"({"head":{"sha":"def"}})");
  run(backend()->resolve_pull_request(odd.root(), std::nullopt));
  // Index 3 is this search: two requests came from the first lookup and one from the empty search.
  // The characters &, + and # turn into %26, %2B and %23, while the slash in feature/x and the
  // colon after the owner stay as they are.
  EXPECT_EQ(server_.requests()[3].target, "/api/repos/acme/widgets/pulls?state=open&head=acme:fix%26x%2By%23z");
}

// Each folder lacks one thing the lookup needs: a branch (detached head), a GitHub origin, an
// origin of any kind, or a repository. All four give the same advice to pass an explicit target.
TEST_F(HttpBackendTest, CannotWorkOutThePullRequestWithoutAGithubBranch) {
  GitRepo detached("main", "git@github.com:acme/widgets.git");
  detached.git("checkout -q --detach");
  GitRepo other_host("main", "git@gitlab.com:acme/widgets.git");
  GitRepo no_origin("main");
  kelvo_base::testing::TempDir not_a_repo;
  for (std::string folder : {detached.root(), other_host.root(), no_origin.root(), not_a_repo.path().string()}) {
    auto error = publish_error(backend()->resolve_pull_request(folder, std::nullopt));
    EXPECT_EQ(error.kind(), ReviewPublishErrorKind::DestinationUnresolved);
    EXPECT_STREQ(error.what(),
                 "destination could not be resolved: could not work out which pull request to review; pass "
                 "destination.target as owner/repo#number");
  }
  // The failure has to come from the local git state alone, before anything is sent.
  EXPECT_EQ(server_.request_count(), 0u);
}

// Checks how status and body decide the error kind and text. 401 and 403 point to the token, 404
// to the destination, and the other failures count as a rejection. An empty body gives "no
// response body", a body that is not JSON is quoted with its outer spaces trimmed, and entries of
// "errors" are appended after the message. An entry shows its own message if it has one, otherwise
// its JSON text, so {"message":"x"} gives x and {"code":"c"} is printed whole.
TEST_F(HttpBackendTest, ReportsGithubErrors) {
  const std::string pull = "repos/acme/widgets/pulls/42";
  // `message` is compared as a prefix, because the text after "could not read the response" comes
  // from the JSON parser.
  struct Case {
    std::uint16_t status;
    std::string body;
    ReviewPublishErrorKind kind;
    std::string message;
  } cases[] = {
      {401, R"({"message":"Bad credentials"})", ReviewPublishErrorKind::PublisherNotConfigured,
       "publisher not configured: GitHub rejected the token for " + pull + " (401 Unauthorized): Bad credentials"},
      {403, "", ReviewPublishErrorKind::PublisherNotConfigured,
       "publisher not configured: GitHub rejected the token for " + pull + " (403 Forbidden): no response body"},
      {404, " <html>gone</html> ", ReviewPublishErrorKind::DestinationUnresolved,
       "destination could not be resolved: " + pull + " was not found (404 Not Found): <html>gone</html>"},
      {502, R"({"message":"Server Error","errors":[{"message":"x"},{"code":"c"}]})",
       ReviewPublishErrorKind::RemoteRejected,
       "remote rejected the review: " + pull + " failed with 502 Bad Gateway: Server Error; x; {\"code\":\"c\"}"},
      {200, "<html>", ReviewPublishErrorKind::RemoteRejected,
       "remote rejected the review: could not read the response of " + pull + ": "},
      {200, R"({"head":{}})", ReviewPublishErrorKind::DestinationUnresolved,
       "destination could not be resolved: pull request acme/widgets#42 has no head commit"},
      {200, "", ReviewPublishErrorKind::DestinationUnresolved,
       "destination could not be resolved: pull request acme/widgets#42 has no head commit"},
  };
  for (const Case& c : cases) {
    reply(c.status, c.body);
    auto error = publish_error(backend()->resolve_pull_request("/nowhere", PullRequestRef{"acme", "widgets", 42}));
    EXPECT_EQ(error.kind(), c.kind) << c.body;
    EXPECT_TRUE(error_text(error).starts_with(c.message)) << error.what();
  }

  // Valid JSON of the wrong shape must fail too; reading it as an empty list would make each
  // finding look as if it were outside the diff.
  reply(200, R"({"not":"a list"})");
  auto files = publish_error(backend()->list_files(pr_));
  EXPECT_TRUE(error_text(files).starts_with("remote rejected the review: could not read the pull request file list: "));

  // An empty answer to a submission is reported as unreadable, whereas the same empty 200 in the
  // lookup above counts as a missing head commit.
  reply(200, "");
  auto empty = publish_error(backend()->submit_review(pr_, Json::object()));
  EXPECT_EQ(empty.kind(), ReviewPublishErrorKind::RemoteRejected);
  EXPECT_TRUE(error_text(empty).starts_with("remote rejected the review: could not read the submitted review: "));
  // Plain strings in "errors" are printed as JSON, which is where the quotes in the expected text
  // come from.
  reply(422, R"({"message":"Validation Failed","errors":["Line could not be resolved"]})");
  auto rejected = publish_error(backend()->submit_review(pr_, Json::object()));
  EXPECT_EQ(error_text(rejected), "remote rejected the review: " + pull +
                                      "/reviews failed with 422 Unprocessable Entity: Validation Failed; "
                                      "\"Line could not be resolved\"");
}

TEST_F(HttpBackendTest, RefusesMissingOrUnusableTokens) {
  {
    ScopedEnv unset("KELVO_TEST_GH_TOKEN", std::nullopt);
    // backend() throws directly, but publish_error() takes a task, so a small coroutine wraps the
    // call. The lambda captures by reference and must outlive its coroutine; it does, because the
    // task is run to its end within this same expression.
    auto error = publish_error([&]() -> kelvo_base::Task<int> {
      backend();
      co_return 0;
    }());
    EXPECT_EQ(error.kind(), ReviewPublishErrorKind::PublisherNotConfigured);
    EXPECT_STREQ(error.what(),
                 "publisher not configured: KELVO_TEST_GH_TOKEN is not set; export a GitHub token or install the "
                 "`gh` CLI");
    EXPECT_FALSE(HttpBackend::is_configured(config_));
  }
  {
    // A line break inside the token cannot be sent in a header value, so creating the backend
    // fails.
    ScopedEnv broken("KELVO_TEST_GH_TOKEN", std::string("abc\ndef"));
    auto error = publish_error([&]() -> kelvo_base::Task<int> {
      backend();
      co_return 0;
    }());
    EXPECT_STREQ(error.what(), "publisher not configured: KELVO_TEST_GH_TOKEN does not contain a usable token");
  }
  // Line breaks around the token are trimmed, as a value read from a file often ends in one, but
  // the inner tab is kept because header values may contain tabs.
  ScopedEnv tab("KELVO_TEST_GH_TOKEN", std::string("\nabc\tdef\n"));
  reply(200, "[]");
  run(backend()->list_files(pr_));
  EXPECT_EQ(server_.requests().back().header("authorization"), "Bearer abc\tdef");
}

TEST_F(HttpBackendTest, TransportFailuresAreOtherErrors) {
  // Nothing is expected to listen on this local port, so the connection fails before there is any
  // HTTP status to map.
  config_.api_base_url = "http://127.0.0.1:1";
  auto error = publish_error(backend()->list_files(pr_));
  EXPECT_EQ(error.kind(), ReviewPublishErrorKind::Other);
  // Called just for its check that the token is not in the message; the returned text is not
  // needed.
  error_text(error);
}

}  // namespace
}  // namespace kelvo_ext_github_review
