// Publishing a code review as a client of the real program meets it:
// `kelvo app-server` on pipes under `env -i`, a review run on the loopback
// fake model server in a repository made by `git init`, then its findings
// sent to GitHub: over the REST API to a loopback fake of it that records
// every request, or through a `gh` program on the search path that records
// its arguments and input.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app_server_child.hpp"
#include "kelvo_base/blocking_process.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "program_path.hpp"

namespace {

#ifdef KELVO_PROGRAM

namespace fs = std::filesystem;
using kelvo_base::Json;
using kelvo_fake_model_server::FakeModelServer;
using kelvo_fake_model_server::ScriptedResponse;

// The fake GitHub must receive this as the bearer token, and the server must not repeat it in an
// error.
constexpr const char* kToken = "ghp_program_test_token";
constexpr const char* kPullUrl = "https://github.com/acme/widgets/pull/42";
// Line 3 of a.cpp is the change; its hunk covers lines 1 to 5.
constexpr const char* kPatch = "@@ -1,5 +1,5 @@\n one\n two\n-three\n+THREE\n four\n five";

// Holds a small repository, the fake model server and the config directory for one test. A test
// calls write_config, starts the server, calls review and then publishes with the id it gets back.
// The config comes first because its text needs the model server's address and the program is
// started with it in place.
class ReviewPublishProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"home", "config", "work", "bin"}) fs::create_directories(scratch_.path() / dir);
    // The folders must exist before canonical can resolve the path, and root_ must be set before
    // the first git call, because work() and git's HOME are built from it.
    root_ = fs::canonical(scratch_.path());
    git({"init", "-q", "-b", "main"});
    std::ofstream(work() / "a.cpp") << "one\ntwo\nthree\nfour\nfive\n";
    git({"add", "-A"});
    git({"commit", "-q", "-m", "initial"});
    // The branch name returns later as the head in the pull request lookup, and the owner and
    // repository there come from the origin address set next.
    git({"switch", "-q", "-c", "feature/x"});
    git({"remote", "add", "origin", "git@github.com:acme/widgets.git"});
    std::ofstream(work() / "a.cpp") << "one\ntwo\nTHREE\nfour\nfive\n";
  }

  fs::path work() const { return root_ / "work"; }

  // Runs git cut off from the settings of whoever runs the tests: the environment is emptied, HOME
  // points into the scratch folder and the system config is ignored. A commit needs an identity,
  // so one is passed on the command line. The argument list must not be empty, since the failure
  // message reads its first element. A failure is recorded but does not stop the setup.
  void git(std::vector<std::string> args) {
    kelvo_base::BlockingRunOptions options;
    options.argv = {"env", "-i", "PATH=/usr/bin:/bin", "HOME=" + (root_ / "home").string(), "GIT_CONFIG_NOSYSTEM=1",
                    "git", "-c", "user.name=Test", "-c", "user.email=test@example.com"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.cwd = work().string();
    options.stdin_mode = kelvo_base::BlockingRunOptions::Stream::Null;
    options.stdout_mode = kelvo_base::BlockingRunOptions::Stream::Null;
    options.stderr_mode = kelvo_base::BlockingRunOptions::Stream::Null;
    EXPECT_TRUE(kelvo_base::run_blocking(options).ok()) << "git " << args.front();
  }

  // The fake provider, and the GitHub publisher's table after it.
  void write_config(const std::string& publisher_table) {
    // The argument is placed under the table heading as raw TOML, so it has to be whole key lines.
    // The unnamed stream closes at the end of the statement, which means the file is complete
    // before a server starts.
    std::ofstream(root_ / "config" / "config.toml")
        << fake_provider_toml(model_.base_url()) << "\n[review.publishers.github]\n" << publisher_table;
  }

  // Starts the server, a thread in the repository and an inline review whose
  // model answers two findings: one on the changed line, one outside the
  // repository. The review's id.
  std::string review(kelvo_cli_test::AppServerChild& server) {
    const std::string file = (work() / "a.cpp").string();
    // The answer is queued before review/start is called, because the model is asked while that
    // call is running.
    model_.enqueue(kelvo_fake_model_server::chat_completions_text(
        R"({"findings":[)"
        R"({"title":"[P1] Shouting constant","body":"THREE should stay lower case","priority":"p1",)"
        R"("codeLocation":{"absoluteFilePath":")" +
        file +
        R"(","lineRange":{"start":3,"end":3}}},)"
        R"({"title":"Elsewhere","body":"not ours","priority":"p2",)"
        R"("codeLocation":{"absoluteFilePath":"/elsewhere/b.cpp","lineRange":{"start":1,"end":1}}}],)"
        R"("overallExplanation":"One real issue."})"));
    EXPECT_TRUE(server.call("initialize", "{}").find("result"));
    const std::string dir = work().string();
    auto ws = server.call("workspace/create", R"({"roots":[{"path":")" + dir + R"("}],"defaultRootPath":")" + dir + R"("})");
    EXPECT_TRUE(ws.find("result")) << kelvo_base::to_json_string(ws);
    // ASSERT macros cannot be used in a function that returns a value. A failed step is therefore
    // recorded with EXPECT and ends in an empty id, which the callers must check before they
    // publish.
    if (!ws.find("result")) return {};
    auto thread = server.call("thread/start",
                              R"({"workspaceId":")" + ws.at("result").at("workspace").at("id").get_string() + R"("})");
    EXPECT_TRUE(thread.find("result")) << kelvo_base::to_json_string(thread);
    if (!thread.find("result")) return {};
    auto started = server.call("review/start",
                               R"({"threadId":")" + thread.at("result").at("thread").at("id").get_string() + R"("})");
    EXPECT_TRUE(started.find("result")) << kelvo_base::to_json_string(started);
    if (!started.find("result")) return {};
    // The review itself keeps both findings. The one outside the repository is set aside only when
    // publishing, where it appears as index 1.
    EXPECT_EQ(started.at("result").at("output").at("findings").get_array().size(), 2u);
    return started.at("result").at("reviewId").get_string();
  }

  static std::string text(const Json& value) { return kelvo_base::to_json_string(value); }

  // Members are destroyed in reverse order, so the scratch folder outlives the fake model server.
  // The program under test is a local variable of each test and is gone before either.
  kelvo_base::testing::TempDir scratch_;
  fs::path root_;
  FakeModelServer model_;
};

// What a publish of the two findings holds whichever way it is sent.
void expect_one_inline_comment(const Json& payload) {
  // This is the head commit that the fake GitHub reports for the pull request.
  EXPECT_EQ(payload.at("commit_id"), Json("abc123"));
  EXPECT_EQ(payload.at("event"), Json("COMMENT"));
  const auto& comments = payload.at("comments").get_array();
  // A failure here returns from this helper only; the calling test goes on.
  ASSERT_EQ(comments.size(), 1u) << kelvo_base::to_json_string(payload);
  EXPECT_EQ(comments[0].at("path"), Json("a.cpp"));
  // The line number is that of the new file: after the hunk header, "one" is 1, "two" is 2, the
  // removed line does not count, and "THREE" is 3. RIGHT marks that side of the diff.
  EXPECT_EQ(comments[0].at("line"), Json(3));
  EXPECT_EQ(comments[0].at("side"), Json("RIGHT"));
  const std::string body = payload.at("body").get_string();
  EXPECT_TRUE(body.starts_with("## Kelvo review\n")) << body;
  // The finding that cannot be placed in the diff is not lost: the review's body lists it with the
  // reason.
  EXPECT_NE(body.find("### Findings outside this diff"), std::string::npos) << body;
  EXPECT_NE(body.find("/elsewhere/b.cpp is outside the repository at "), std::string::npos) << body;
}

// Publishes the same review twice, first as a dry run and then for real, and compares the preview
// with the body that was posted. Refused calls follow, and at the end a token that GitHub rejects.
TEST_F(ReviewPublishProgram, RestDryRunPreviewsWhatTheRealPublishThenSends) {
  // A second instance of the fake server plays GitHub. Its replies are used up in the order they
  // were queued, so each block below must queue them in the order the publisher asks.
  FakeModelServer github;
  // The base address ends in a slash, yet the recorded targets start with "/api/repos", so joining
  // must not double it. The config holds the name of the token variable and the token itself
  // arrives through the server's environment.
  write_config("mode = \"http\"\ntoken_env = \"KELVO_TEST_GH_TOKEN\"\napi_base_url = \"" + github.base_url() +
               "/api/\"\n");
  kelvo_cli_test::AppServerChild server(root_, {"app-server"}, {}, {std::string("KELVO_TEST_GH_TOKEN=") + kToken});
  const std::string id = review(server);
  ASSERT_FALSE(id.empty());

  const std::string pull = R"({"number":42,"head":{"sha":"abc123"},"html_url":")" + std::string(kPullUrl) + R"("})";
  const std::string files =
      kelvo_base::to_json_string(Json::array({Json{{"filename", "a.cpp"}, {"status", "modified"}, {"patch", kPatch}}}));

  // A dry run names the pull request and sends nothing.
  github.enqueue(ScriptedResponse::text(200, pull));
  github.enqueue(ScriptedResponse::text(200, files));
  auto dry = server.call("review/publish", R"({"reviewId":")" + id +
                                               R"(","destination":{"target":"acme/widgets#42"},"dryRun":true})");
  ASSERT_TRUE(dry.find("result")) << text(dry);
  // This refers into dry, which therefore has to stay alive until the posted body is compared with
  // it.
  const Json& preview = dry.at("result");
  EXPECT_EQ(preview.at("publisherId"), Json("github"));
  EXPECT_EQ(preview.at("url"), Json(kPullUrl));
  EXPECT_EQ(preview.at("publishedFindings"), Json(1));
  ASSERT_EQ(preview.at("skipped").get_array().size(), 1u) << text(preview);
  // Findings are counted from zero, so index 1 is the second one, outside the repository.
  EXPECT_EQ(preview.at("skipped").get_array()[0].at("findingIndex"), Json(1)) << text(preview);
  expect_one_inline_comment(preview.at("payloadPreview"));

  // Without a target the open pull request of the branch is looked up from
  // the origin remote; the review is posted once.
  github.enqueue(ScriptedResponse::text(200, R"([{"number":42}])"));
  // After the lookup by branch, the same two reads as in the dry run are made again, followed by
  // the post: four replies for this call.
  github.enqueue(ScriptedResponse::text(200, pull));
  github.enqueue(ScriptedResponse::text(200, files));
  github.enqueue(ScriptedResponse::text(200, R"({"id":7,"html_url":")" + std::string(kPullUrl) +
                                                 R"(#pullrequestreview-7"})"));
  auto sent = server.call("review/publish", R"({"reviewId":")" + id + R"("})");
  ASSERT_TRUE(sent.find("result")) << text(sent);
  EXPECT_EQ(sent.at("result").at("url"), Json(std::string(kPullUrl) + "#pullrequestreview-7"));
  // The preview of the payload belongs to a dry run only.
  EXPECT_EQ(sent.at("result").find("payloadPreview"), nullptr);

  std::vector<std::string> seen;
  for (const auto& request : github.requests()) {
    seen.push_back(request.method + " " + request.target);
    EXPECT_EQ(request.header("authorization"), "Bearer " + std::string(kToken));
    EXPECT_EQ(request.header("accept"), "application/vnd.github+json");
  }
  // The first two requests are those of the dry run, with no POST among them. The list of files is
  // read a page at a time; the single file returned leads to no request for a second page.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "GET /api/repos/acme/widgets/pulls/42",
                      "GET /api/repos/acme/widgets/pulls/42/files?per_page=100&page=1",
                      "GET /api/repos/acme/widgets/pulls?state=open&head=acme:feature/x",
                      "GET /api/repos/acme/widgets/pulls/42",
                      "GET /api/repos/acme/widgets/pulls/42/files?per_page=100&page=1",
                      "POST /api/repos/acme/widgets/pulls/42/reviews",
                  }));
  ASSERT_EQ(github.requests().size(), 6u);
  EXPECT_EQ(github.requests().back().json(), preview.at("payloadPreview"))
      << "the dry run previews exactly what is posted";

  // Refusals come before any request, and a rejected token never shows.
  struct Refusal {
    // A JSON fragment that is placed after the reviewId in the request, so it must be one or more
    // members without the outer braces.
    std::string params;
    std::string message;
  };
  // An event that is not a string is reported as an empty name, hence the '' for 5. Index 2 is
  // just past the end, because two findings have the indexes 0 and 1.
  const std::vector<Refusal> refusals = {
      {R"("destination":{"target":"42"})",
       "destination could not be resolved: '42' is not a pull request; expected owner/repo#number"},
      {R"("destination":{"target":"acme/widgets#42","options":{"event":5}})",
       "destination could not be resolved: unknown review event ''; expected COMMENT, REQUEST_CHANGES or APPROVE"},
      {R"("publisherId":"gitlab")", "review publisher 'gitlab' is not installed; available publishers: github"},
      {R"("findingIndexes":[2])", "finding index 2 is out of range; the review produced 2 findings"},
  };
  for (const auto& refusal : refusals) {
    auto refused = server.call("review/publish", R"({"reviewId":")" + id + R"(",)" + refusal.params + "}");
    ASSERT_TRUE(refused.find("error")) << refusal.params << ": " << text(refused);
    EXPECT_EQ(refused.at("error").at("message"), Json(refusal.message)) << refusal.params;
  }
  // Still the six requests from before, which shows that none of the refusals reached GitHub.
  EXPECT_EQ(github.requests().size(), 6u);

  // One reply is enough, because the first read already fails. The error repeats the path, the
  // status and GitHub's own message.
  github.enqueue(ScriptedResponse::text(401, R"({"message":"Bad credentials"})"));
  auto rejected = server.call("review/publish", R"({"reviewId":")" + id + R"(","destination":{"target":"acme/widgets#42"}})");
  ASSERT_TRUE(rejected.find("error")) << text(rejected);
  EXPECT_EQ(rejected.at("error").at("message"),
            Json("publisher not configured: GitHub rejected the token for repos/acme/widgets/pulls/42 (401 "
                 "Unauthorized): Bad credentials"));
  EXPECT_EQ(text(rejected).find(kToken), std::string::npos);
  EXPECT_EQ(server.finish(), 0);
}

TEST_F(ReviewPublishProgram, GhOnThePathPublishesWithoutAToken) {
  // The fake `gh` logs each run's arguments, one per line after a "--" line,
  // keeps what a POST is given and answers as GitHub's CLI does.
  const fs::path log = root_ / "gh.log";
  const fs::path input = root_ / "gh-input.json";
  const fs::path gh = root_ / "bin" / "gh";
  // The script chooses its answer by its first two arguments and fails on anything else, so an
  // unexpected call shows up as an error. For the files it prints two JSON arrays one after the
  // other, the real one and an empty one, so the reader of a paginated answer has to accept more
  // than one array. For the POST it saves its standard input for the checks below.
  std::ofstream(gh) << "#!/bin/sh\n"
                    << "echo -- >> '" << log.string() << "'\n"
                    << "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << log.string() << "'; done\n"
                    << "case \"$1 $2\" in\n"
                    << "'pr view') echo '{\"number\":42,\"headRefOid\":\"abc123\",\"url\":\"" << kPullUrl
                    << "\",\"baseRefName\":\"main\"}' ;;\n"
                    << "'api repos/acme/widgets/pulls/42/files') printf '%s' '"
                    << kelvo_base::to_json_string(
                           Json::array({Json{{"filename", "a.cpp"}, {"status", "modified"}, {"patch", kPatch}}}))
                    << "[]' ;;\n"
                    << "'api --method') cat > '" << input.string() << "'; echo '{\"html_url\":\"" << kPullUrl
                    << "#pullrequestreview-9\"}' ;;\n"
                    << "*) echo \"unexpected: $*\" >&2; exit 1 ;;\n"
                    << "esac\n";
  // Without the execute permission the file could not be run as a program.
  fs::permissions(gh, fs::perms::owner_all);
  write_config("token_env = \"KELVO_TEST_GH_TOKEN\"\n");  // auto: `gh` wins when it is installed

  // The scratch bin folder is handed to the server so that it finds the fake gh. The token
  // variable named in the config is not set this time.
  kelvo_cli_test::AppServerChild server(root_, {"app-server"}, root_ / "bin");
  const std::string id = review(server);
  ASSERT_FALSE(id.empty());
  // The event is given in small letters and must be posted as APPROVE. No target is given, so the
  // pull request has to come from `gh pr view`.
  auto sent = server.call("review/publish", R"({"reviewId":")" + id + R"(","destination":{"options":{"event":"approve"}}})");
  ASSERT_TRUE(sent.find("result")) << text(sent);
  EXPECT_EQ(sent.at("result").at("url"), Json(std::string(kPullUrl) + "#pullrequestreview-9"));
  EXPECT_EQ(sent.at("result").at("publishedFindings"), Json(1));

  std::ifstream log_in(log);
  const std::string runs(std::istreambuf_iterator<char>(log_in), {});
  // The whole log is compared, so exactly three runs are allowed, in this order and with these
  // arguments.
  EXPECT_EQ(runs,
            "--\npr\nview\n--json\nnumber,headRefOid,url,baseRefName\n"
            "--\napi\nrepos/acme/widgets/pulls/42/files\n--paginate\n"
            "--\napi\n--method\nPOST\nrepos/acme/widgets/pulls/42/reviews\n--input\n-\n");
  std::ifstream input_in(input);
  // The last argument of the POST is "-", so the review travelled through standard input, which
  // the script wrote to this file.
  const Json posted = kelvo_base::parse_json(std::string(std::istreambuf_iterator<char>(input_in), {}));
  EXPECT_EQ(posted.at("event"), Json("APPROVE"));
  EXPECT_EQ(posted.at("comments").get_array().size(), 1u) << kelvo_base::to_json_string(posted);
  EXPECT_EQ(server.finish(), 0);
}

#endif

}  // namespace
