// `kelvo eval` as a user meets it: `eval run --offline` over a small fixture
// folder written here (a pass, an evidence failure, a ledger failure, a setup
// failure and injected reliability cases), then `eval list` and `eval report`
// with a baseline, all under an empty environment with a scratch HOME.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_cli/commands/eval.hpp"
#include "program_path.hpp"

namespace {

// Pins where the output folder comes from: the first --output-dir with a word after it, then
// KELVO_EVAL_OUTPUT_DIR, then evals/reports. A form that isn't understood falls through to the
// next source and raises no error.
TEST(EvalArguments, OutputFolderAndRunSettings) {
  using kelvo::evals::eval_output_dir;
  namespace fs = std::filesystem;
  {
    // Removed for this block only, so that a value in the caller's environment can't hide the
    // built-in default.
    kelvo_base::testing::ScopedEnv unset("KELVO_EVAL_OUTPUT_DIR", std::nullopt);
    EXPECT_EQ(eval_output_dir({"--output-dir", "a", "--output-dir", "b"}), fs::path("a"));
    EXPECT_EQ(eval_output_dir({"--output-dir"}), fs::path("evals/reports")) << "a last word has no value";
    EXPECT_EQ(eval_output_dir({"--output-dir=a"}), fs::path("evals/reports"));
  }
  kelvo_base::testing::ScopedEnv env("KELVO_EVAL_OUTPUT_DIR", "from-env");
  // The option has no word after it, so the variable decides, where the block above got
  // evals/reports.
  EXPECT_EQ(eval_output_dir({"--output-dir"}), fs::path("from-env"));

  // Provider and model are taken out of the environment so that the "mock" expected below can only
  // come from the defaults.
  kelvo_base::testing::ScopedEnv provider("KELVO_PROVIDER", std::nullopt);
  kelvo_base::testing::ScopedEnv model("KELVO_MODEL", std::nullopt);
  const auto settings = kelvo::evals::parse_eval_run({"--offline", "--profile", "headless", "--speed-policy", "both"});
  EXPECT_EQ(settings.suite.fixture_dir, "--offline") << "the first word is the folder, whatever it looks like";
  EXPECT_EQ(settings.suite.provider, "mock");
  EXPECT_EQ(settings.suite.model, "mock");
  EXPECT_EQ(settings.suite.runtime_profile, kelvo_api::inference_request::RuntimeProfile::NonInteractive);
  EXPECT_EQ(settings.suite.speed_policy_mode, kelvo_evals::runner::EvalSpeedPolicyMode::Both);
  EXPECT_EQ(settings.suite.output_dir, fs::path("from-env"));
}

#ifdef KELVO_PROGRAM

namespace fs = std::filesystem;
using kelvo_base::Json;

// Limit for one run of the program, so that a hanging one fails its test and doesn't block the
// whole suite.
constexpr auto kEvalRunLimit = std::chrono::seconds(120);

bool contains(const std::string& text, std::string_view needle) { return text.find(needle) != std::string::npos; }

// Runs the real program in a scratch tree made anew for each test: home and config stand in for
// the user's folders, and work is the current folder, which is why the tests can expect relative
// paths in the output.
class EvalProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"home", "config", "work/suite/nested"}) fs::create_directories(scratch_.path() / dir);
    // Resolves links in the scratch folder's path, so that the paths built from root_ are the real
    // ones.
    root_ = fs::canonical(scratch_.path());
    // Asks for three kinds of evidence at once: a file with given content, words in the final
    // answer and a command that succeeds.
    write("pass.json", R"({"id":"pass","title":"Writes the file","prompt":"FAKE_WRITE_FILE please","tags":["tool:write_file"],
      "expected":{"files":[{"path":"src/lib.rs","contains":["verified"]}],"finalAnswerContains":["hello from kelvo"],
      "commandChecks":[{"command":"test -f src/lib.rs"}]}})");
    // Shares its tag with the passing fixture, which gives that tag one pass in two runs.
    write("evidence.json", R"({"id":"evidence","title":"Wrong answer","prompt":"say hi","tags":["tool:write_file"],
      "expected":{"finalAnswerContains":["goodbye"]}})");
    // Lies one folder down, so it is only counted if the suite is searched through its subfolders.
    write("nested/ledger.json", R"({"id":"ledger","title":"Needs a ledger","prompt":"say hi",
      "expected":{"taskLedgerRequired":true}})");
    // The first command succeeds only if the files are written before the commands run; the second
    // then fails the setup with status 3.
    write("setup.json", R"({"id":"setup","title":"Setup fails","prompt":"say hi",
      "workspace":{"files":[{"path":"a.txt","contents":"x"}],"commands":["test -f a.txt","exit 3"]},"expected":{}})");
    write("retry.json", R"({"id":"retry","title":"Retried once","prompt":"say hi","tags":["reliability:provider_429"],
      "expected":{}})");
    write("timeout.json", R"({"id":"timeout","title":"Limit reached","prompt":"say hi",
      "tags":["reliability:repeated_timeout"],"expected":{}})");
    // Valid JSON that is no fixture. It must be passed over without stopping the run: seven files,
    // six fixtures.
    write("notes.json", R"({"not":"a fixture"})");
  }

  // The name may hold a subfolder, but that folder must exist already, since opening a stream
  // creates none.
  void write(const std::string& name, const std::string& text) { std::ofstream(root_ / "work" / "suite" / name) << text; }

  // Runs the program to its end and returns its output whatever the exit code, so tests of failing
  // command lines can use it too. The extra variables come after the scratch folders' own.
  kelvo_base::ProcessOutput kelvo(std::vector<std::string> words,
                                  std::vector<std::pair<std::string, std::string>> extra = {}) {
    std::vector<std::pair<std::string, std::string>> env{{"HOME", (root_ / "home").string()},
                                                         {"KELVO_CONFIG_DIR", (root_ / "config").string()},
                                                         {"KELVO_DATA_DIR", (root_ / "config").string()}};
    for (auto& e : extra) env.push_back(std::move(e));
    auto o = kelvo_program_options(std::move(words), root_ / "work", std::move(env));
    auto output = runtime_.block_on(kelvo_base::run_process(o, kEvalRunLimit, ""));
    EXPECT_FALSE(output.timed_out) << "kelvo did not end within the limit";
    return output;
  }

  // For runs that must succeed. A bad exit code is reported with the program's error output, and
  // the test goes on with whatever was printed.
  std::string ok(std::vector<std::string> words, std::vector<std::pair<std::string, std::string>> extra = {}) {
    auto run = kelvo(std::move(words), std::move(extra));
    EXPECT_EQ(run.status.code, 0) << run.stderr_bytes;
    return run.stdout_bytes;
  }

  kelvo_base::testing::TempDir scratch_;
  fs::path root_;
  kelvo_base::Runtime runtime_{{.worker_threads = 2}};
};

// Follows one offline run through each of its outputs: the summary line, the JSON report, the
// markdown, and then the two commands that read the stored report back.
TEST_F(EvalProgram, AnOfflineRunWritesTheSuiteReportAndTheMarkdown) {
  const std::string out = ok({"eval", "run", "suite", "--offline"});
  const fs::path reports = root_ / "work" / "evals" / "reports";
  EXPECT_EQ(out, "evaluated 6 eval fixtures; report=evals/reports/eval-run.json; markdown=evals/reports/eval-report.md\n");

  const Json suite = kelvo_base::parse_json(kelvo_base::read_file(reports / "eval-run.json"));
  EXPECT_EQ(suite.at("suiteId").get_string(), "suite");
  EXPECT_EQ(suite.at("fixtureDir").get_string(), "suite");
  EXPECT_TRUE(suite.at("offline").get_bool());
  // The pointers lead into suite, which therefore has to stay alive and unchanged for as long as
  // the map is used.
  std::map<std::string, const Json*> by_id;
  std::vector<std::string> order;
  for (const Json& r : suite.at("results").get_array()) {
    by_id[r.at("fixtureId").get_string()] = &r;
    order.push_back(r.at("fixtureId").get_string());
  }
  // Sorting by id and sorting by path give the same order here, as "nested/ledger.json" also falls
  // between "evidence" and "pass".
  EXPECT_EQ(order, (std::vector<std::string>{"evidence", "ledger", "pass", "retry", "setup", "timeout"}));
  auto outcome = [&](const std::string& id) { return (*by_id[id]).at("report").at("outcome").get_string(); };
  // A passing report has no failureClass, for which "-" is returned. The id must be one of the
  // results, since the map yields a null pointer for an unknown one.
  auto cls = [&](const std::string& id) {
    const Json* c = (*by_id[id]).at("report").find("failureClass");
    return c ? c->get_string() : std::string("-");
  };
  auto message = [&](const std::string& id) {
    const Json* m = by_id[id]->find("failureMessage");
    return m ? m->get_string() : std::string("-");
  };
  EXPECT_EQ(outcome("pass"), "pass") << message("pass");
  EXPECT_EQ(cls("pass"), "-");
  EXPECT_EQ(outcome("evidence"), "fail");
  EXPECT_EQ(cls("evidence"), "model");
  EXPECT_EQ(message("evidence"), "final answer did not contain `goodbye`");
  EXPECT_EQ(outcome("ledger"), "fail");
  EXPECT_EQ(cls("ledger"), "verifier");
  EXPECT_EQ(outcome("setup"), "harness_error");
  EXPECT_EQ(cls("setup"), "environment");
  EXPECT_EQ(message("setup"), "setup command `exit 3` failed with status Some(3)");
  // A fixture whose setup fails still gets a full entry, with an empty answer and the fixed turn
  // id "setup-failed".
  EXPECT_EQ((*by_id.at("setup")).at("finalAnswer").get_string(), "");
  EXPECT_EQ((*by_id.at("setup")).at("report").at("trajectory").at("turnId").get_string(), "setup-failed");
  EXPECT_EQ(outcome("retry"), "pass");
  EXPECT_EQ(outcome("timeout"), "timeout");
  EXPECT_EQ(cls("timeout"), "runtime");
  const Json& tags = (*by_id.at("pass")).at("report").at("run").at("tags");
  // The size is asserted before the second tag is read. The fixture has one tag of its own and the
  // run adds its speed policy after it.
  ASSERT_EQ(tags.get_array().size(), 2u);
  EXPECT_EQ(tags.get_array()[1].get_string(), "speed_policy:off");
  EXPECT_FALSE(fs::exists((*by_id.at("pass")).at("workspace").get_string())) << "workspaces are removed";

  const std::string md = kelvo_base::read_file(reports / "eval-report.md");
  // The passes are "pass" and "retry". A harness error and a timeout count as failed just as the
  // two plain failures do: 2 + 4 = 6.
  EXPECT_TRUE(md.starts_with("# Kelvo Eval Report\n\n- Suite: `suite`\n- Fixtures: 6\n- Passed: 2\n- Failed: 4\n"));
  EXPECT_TRUE(contains(md, "| `tool:write_file` | 1 | 2 | 50.0% |"));
  EXPECT_TRUE(contains(md, "\nFailure `setup`: setup command `exit 3` failed with status Some(3)\n"));
  // The retry comes from the provider_429 fixture, which passed in the end, and the stop from the
  // one with repeated timeouts.
  EXPECT_TRUE(contains(md, "| Retry attempts | 1 |\n| Retry recoveries | 1 |\n| Failure-limit stops | 1 |"));
  EXPECT_TRUE(contains(md, "## Failure Groups"));

  // Listing and reading it back, with a baseline that the run exceeds.
  const std::string listed = ok({"eval", "list"});
  EXPECT_TRUE(listed.starts_with("eval-run\tsuite\t2 passed\t4 failed\t")) << listed;
  // The file is closed at the end of this statement, before the program reads it. The run had one
  // failure-limit stop, so a maximum of 0 is exceeded by one.
  std::ofstream(root_ / "baseline.json")
      << R"({"version":1,"expectations":[{"scope":"suite","metric":"reliability_failure_limit_stops","maxCount":0}]})";
  // Going over the baseline doesn't fail the command: ok() still expects exit code 0. No report is
  // named, so the one just written is used.
  const std::string shown = ok({"eval", "report", "--compare-baseline", (root_ / "baseline.json").string()});
  EXPECT_TRUE(shown.starts_with(md)) << "the markdown comes first, unchanged";
  EXPECT_TRUE(contains(shown, "## Reliability Baseline Comparison"));
  EXPECT_TRUE(contains(shown, "| `suite` | `reliability_failure_limit_stops` | 1 | 0 |"));
  // The limit counts the report's own bytes; the truncation mark comes on top of the 20.
  const std::string cut = ok({"eval", "report", "eval-run", "--max-bytes", "20"});
  EXPECT_EQ(cut, md.substr(0, 20) + "\n[truncated]\n");
}

// A fixture refused for a path that climbs out of its workspace leaves no
// workspace folder behind in the temporary folder.
TEST_F(EvalProgram, ARefusedFixtureLeavesNoWorkspaceBehind) {
  fs::create_directories(root_ / "work" / "climb");
  // The process id keeps the fixture's id apart from folders that another run of this test may
  // have left in the shared temporary folder.
  const std::string id = "climb-" + std::to_string(::getpid());
  std::ofstream(root_ / "work" / "climb" / "climb.json")
      << R"({"id":")" << id << R"(","title":"Climbs","prompt":"say hi",)"
      << R"("workspace":{"files":[{"path":"../outside.txt","contents":"x"}]},"expected":{}})";
  // Called without ok() because the exit code of a refused fixture isn't the point here, only what
  // is left on disk.
  kelvo({"eval", "run", "climb", "--offline"});
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("kelvo-eval-" + id)) << entry.path();
  }
}

TEST_F(EvalProgram, BadCommandLinesFailBeforeAnythingIsWritten) {
  struct Case {
    std::vector<std::string> words;
    std::vector<std::pair<std::string, std::string>> env;
    std::string message;
  };
  // Each row fails at a different check. "On" is refused for its capital letter alone, and the
  // openai row has the live variable set, so it gets past the check that stops the row above it.
  const Case cases[] = {
      {{"eval", "run"}, {}, "usage: kelvo eval run FIXTURE_DIR --offline"},
      {{"eval", "run", "suite"}, {}, "live evals require KELVO_EVAL_LIVE_PROVIDER=1 plus --provider and --model"},
      {{"eval", "run", "suite", "--provider", "openai", "--model", "mock"},
       {{"KELVO_EVAL_LIVE_PROVIDER", "1"}},
       "live-provider eval transport is only wired for mock in this phase"},
      {{"eval", "run", "suite", "--offline", "--speed-policy", "On"}, {}, "invalid --speed-policy \"On\"; expected off, on, or both"},
      {{"eval", "run", "suite", "--offline", "--profiles", "some"}, {}, "invalid --profiles \"some\"; expected off or all"},
      {{"eval", "report", "missing"}, {}, "eval report not found: missing"},
  };
  for (const Case& c : cases) {
    auto run = kelvo(c.words, c.env);
    EXPECT_NE(run.status.code, 0) << c.message;
    EXPECT_TRUE(contains(run.stderr_bytes, c.message)) << run.stderr_bytes;
  }
  EXPECT_FALSE(fs::exists(root_ / "work" / "evals" / "reports" / "eval-run.json"));
}

// One fixture under two model profiles and two speed policies makes four runs.
TEST_F(EvalProgram, VariantsMultiplyEachFixtureIntoTheOutputFolderAsked) {
  // Clears the fixtures of SetUp, which would otherwise be multiplied as well.
  fs::remove_all(root_ / "work" / "suite");
  fs::create_directories(root_ / "work" / "suite");
  write("pass.json", R"({"id":"pass","title":"t","prompt":"FAKE_WRITE_FILE","expected":{"files":[{"path":"src/lib.rs"}]}})");
  // A run without --offline needs the live variable. Provider and model come from the environment
  // here, which serves as well as the two options do.
  const std::string out = ok({"eval", "run", "suite", "--speed-policy", "both", "--profiles", "all", "--output-dir", "out"},
                             {{"KELVO_EVAL_LIVE_PROVIDER", "1"}, {"KELVO_PROVIDER", "mock"}, {"KELVO_MODEL", "mock"}});
  EXPECT_EQ(out, "evaluated 4 eval fixtures; report=out/eval-run.json; markdown=out/eval-report.md\n");
  const Json suite = kelvo_base::parse_json(kelvo_base::read_file(root_ / "work" / "out" / "eval-run.json"));
  std::vector<std::string> runs;
  for (const Json& r : suite.at("results").get_array()) {
    // The fixture has no tags of its own, so the speed policy is the first one, not the second as
    // in the offline run.
    const auto& tags = r.at("report").at("run").at("tags").get_array();
    runs.push_back(r.at("report").at("run").at("model").get_string() + " " + tags[0].get_string() + " " +
                   r.at("report").at("outcome").get_string());
  }
  // The profile is the outer loop and the speed policy the inner one. The model recorded is the
  // profile's, although the provider is the mock.
  EXPECT_EQ(runs, (std::vector<std::string>{"gpt-5.5 speed_policy:off pass", "gpt-5.5 speed_policy:on pass",
                                            "claude-haiku-4-5-20251001 speed_policy:off pass",
                                            "claude-haiku-4-5-20251001 speed_policy:on pass"}));
  const std::string md = kelvo_base::read_file(root_ / "work" / "out" / "eval-report.md");
  EXPECT_TRUE(contains(md, "## Speed Policy Comparison"));
  EXPECT_TRUE(contains(md, "## Model Profile Deltas"));
}

// When the folder holds none of the fixtures used above, the same command turns to another
// benchmark, with its own report file and a second output folder.
TEST_F(EvalProgram, AFolderWithoutCanonicalFixturesRunsTheFileBackedBenchmark) {
  fs::remove_all(root_ / "work" / "suite");
  fs::create_directories(root_ / "work" / "suite");
  // Has expectedAnswerContains at the top level and no "expected" object, so it isn't read as one
  // of the usual fixtures.
  write("long.json", R"({"id":"long-command-output","title":"Build log","prompt":"find it",
    "expectedAnswerContains":"ROOT_CAUSE=7","expectedArtifactQuery":"ROOT_CAUSE"})");
  const std::string out = ok({"eval", "run", "suite", "--offline"});
  EXPECT_EQ(out, "evaluated 1 fixtures; report=evals/reports/file-backed-context-report.json; "
                 "benchmark=benchmark/file-backed-dynamic-context\n");
  const Json report = kelvo_base::parse_json(
      kelvo_base::read_file(root_ / "work" / "evals" / "reports" / "file-backed-context-report.json"));
  EXPECT_TRUE(report.at("results").at(0).at("answerCorrect").get_bool());
  EXPECT_TRUE(fs::exists(root_ / "work" / "benchmark" / "file-backed-dynamic-context" / "findings-summary.md"));
  // The variable moves the benchmark folder, and the summary line has to name the new place.
  const std::string moved = ok({"eval", "run", "suite", "--offline"}, {{"KELVO_BENCHMARK_OUTPUT_DIR", "b2"}});
  EXPECT_TRUE(moved.ends_with("benchmark=b2\n")) << moved;
  EXPECT_TRUE(fs::exists(root_ / "work" / "b2" / "results.md"));
}

#endif

}  // namespace
