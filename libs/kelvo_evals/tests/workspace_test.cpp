/*
 * Checks the life of a fixture's temporary workspace and the grading done in it. A workspace is
 * created from the fixture's files, setup commands run inside it, and grade_expected_evidence then
 * looks at files, answer and commands, reporting the first mismatch as an error. Most tests
 * compare that exact message, since it ends up in the report as the reason for the failure.
 * Further tests cover the failure class taken from tags, the task ledger rule, the command
 * metrics, and which keys a stored result may lack.
 */
#include "kelvo_evals/runner/workspace.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/task_ledger.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/testing/errors.hpp"
#include "kelvo_base/uuid.hpp"
#include "kelvo_evals/runner/report.hpp"

namespace kelvo_evals::runner {
namespace {

namespace fs = std::filesystem;
using fixture::EvalExpectedFile;
using fixture::EvalFixture;
using kelvo_base::testing::error_of;

class EvalWorkspaceTest : public ::testing::Test {
 protected:
  // Runs a task to its end on the test's own runtime; an error thrown inside it comes out of this
  // call, which grade and the error_of checks depend on.
  template <class T>
  T run(kelvo_base::Task<T> task) {
    return runtime_.block_on(std::move(task));
  }
  // The message of the first failed evidence check, or "" when all pass.
  std::string grade(const EvalFixture& f, const fs::path& folder, std::string answer = "") {
    try {
      run(grade_expected_evidence(f, folder, std::move(answer)));
    } catch (const kelvo_base::Error& e) {
      return e.what();
    }
    return "";
  }
  kelvo_base::Runtime runtime_{kelvo_base::RuntimeOptions{.worker_threads = 2}};
};

// The id "fx" matters, as it becomes part of the workspace folder's name.
EvalFixture with_files(std::vector<fixture::EvalWorkspaceFile> files) {
  EvalFixture f;
  f.id = "fx";
  f.workspace.files = std::move(files);
  return f;
}

TEST_F(EvalWorkspaceTest, AWorkspaceHoldsTheFilesAndGoesAwayWithItsOwner) {
  fs::path kept;
  {
    // Both spellings lead to the same file, and the files are written in order, so the second text
    // wins. The src folder has to be made on the way.
    auto ws = workspace::create_workspace(with_files({{"./src/a.txt", "hi"}, {"src/a.txt", "again"}}));
    // Copied out, because the path is still needed after the workspace and its folder are gone.
    kept = ws.path();
    // An rfind limited to position 0 returns 0 only when the name starts with this prefix.
    EXPECT_EQ(kept.filename().string().rfind("kelvo-eval-fx-", 0), 0u);
    EXPECT_EQ(kelvo_base::read_file(kept / "src/a.txt"), "again");
  }
  EXPECT_FALSE(fs::exists(kept));

  // A refused path leaves the folder made so far; a name of this run's own
  // lets the test clear them away.
  const std::string id = "fx-refused-" + kelvo_base::new_uuid_v4();
  // One path climbs out at once, one goes down a step and then up two, and one is absolute. The
  // middle one shows that looking at the first part of a path is not enough.
  for (const char* bad : {"../x", "a/../../x", "/etc/x"}) {
    EvalFixture f = with_files({{bad, "x"}});
    f.id = id;
    EXPECT_EQ(error_of([&] { workspace::create_workspace(f); }),
              "workspace paths must be relative and stay inside the temp workspace")
        << bad;
  }
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
    if (entry.path().filename().string().starts_with("kelvo-eval-" + id)) fs::remove_all(entry.path());
  }

  // An id is only ever one folder name below the temporary folder.
  EvalFixture climbing = with_files({});
  // Slashes and the space become underscores while the dots stay, giving "a_.._.._b_c"; without a
  // separator the dots can no longer climb.
  climbing.id = "a/../../b c";
  const auto ws = workspace::create_workspace(climbing);
  EXPECT_EQ(ws.path().parent_path(), fs::temp_directory_path());
  EXPECT_TRUE(ws.path().filename().string().starts_with("kelvo-eval-a_.._.._b_c-"));
}

TEST_F(EvalWorkspaceTest, SetupStopsAtTheFirstFailingCommand) {
  auto ws = workspace::create_workspace(with_files({}));
  EvalFixture f = with_files({});
  // A fixture without commands is valid, and its setup does nothing.
  EXPECT_NO_THROW(run(run_workspace_setup(f, ws.path())));
  // The first file proves that commands run inside the workspace and that earlier effects stay;
  // the missing last one proves that nothing runs after the failure.
  f.workspace.commands = {"echo one > one.txt", "exit 3", "touch never"};
  EXPECT_EQ(error_of([&] { run(run_workspace_setup(f, ws.path())); }),
            "setup command `exit 3` failed with status Some(3)");
  EXPECT_TRUE(fs::exists(ws.path() / "one.txt"));
  EXPECT_FALSE(fs::exists(ws.path() / "never"));
  // The shell kills itself by signal, so there is no exit status to report and the message says
  // None in place of a number.
  f.workspace.commands = {"kill -9 $$"};
  EXPECT_EQ(error_of([&] { run(run_workspace_setup(f, ws.path())); }),
            "setup command `kill -9 $$` failed with status None");
}

TEST_F(EvalWorkspaceTest, FileChecksAndTheirMessages) {
  auto ws = workspace::create_workspace(with_files({{"five.txt", "abcde"},
                                                    {"lines.txt", "ab\nba"},
                                                    {"data.json", R"({"a":{"b":[1]},"c":[],"d":{"b":{}}})"},
                                                    {"broken.json", "{"}}));
  // A folder exists but can't be read as a file, which must give a read error and not "expected
  // file missing".
  fs::create_directory(ws.path() / "folder");
  // The byte e9 at the end of the text is not valid UTF-8 on its own, so the file is there but
  // can't be read as text.
  kelvo_base::write_file_atomic(ws.path() / "latin1.txt", "caf\xe9");
  auto file = [](std::string path) {
    EvalExpectedFile e;
    e.path = std::move(path);
    return e;
  };
  // An empty message means that the check has to pass.
  struct Case {
    EvalExpectedFile expected;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({file("five.txt"), ""});
  cases.push_back({file("absent.txt"), "expected file missing: absent.txt"});
  {
    auto e = file("absent.txt");
    e.exists = false;
    // The file is absent as wanted, so grading must stop there; going on to the contents would
    // fail on this text.
    e.contains = {"never read"};
    cases.push_back({e, ""});
  }
  {
    auto e = file("five.txt");
    e.exists = false;
    cases.push_back({e, "file should not exist: five.txt"});
  }
  cases.push_back({file("folder"), "failed to read folder"});
  cases.push_back({file("latin1.txt"), "failed to read latin1.txt"});
  {
    auto e = file("five.txt");
    // The file holds "abcde", so a mere prefix is not an exact match.
    e.exact_contents = "abcd";
    cases.push_back({e, "five.txt did not exactly match expected contents"});
  }
  {
    auto e = file("five.txt");
    // The limit is inclusive: five bytes pass with 5 and fail with 4.
    e.max_bytes = 5;
    cases.push_back({e, ""});
    e.max_bytes = 4;
    cases.push_back({e, "five.txt was 5 bytes, exceeding maxBytes 4"});
  }
  {
    auto e = file("lines.txt");
    // The line break counts as a character like the others and is shown escaped, which keeps the
    // message on one line.
    e.allowed_chars = "ab";
    cases.push_back({e, "lines.txt contained disallowed character '\\n'"});
    e.allowed_chars = "ab\n";
    cases.push_back({e, ""});
  }
  {
    auto e = file("data.json");
    // Dots lead into nested objects: "a.b" reaches [1] and "c" reaches an empty array, which is
    // still an array.
    e.json_array_fields = {"a.b", "c"};
    cases.push_back({e, ""});
    // The parent is an array and has no keys, so the field counts as missing; "d.b" below exists
    // but holds an object, which gives the other message.
    e.json_array_fields = {"c.b"};
    cases.push_back({e, "data.json missing JSON field `c.b`"});
    e.json_array_fields = {"d.b"};
    cases.push_back({e, "data.json JSON field `d.b` was not an array"});
    auto broken = file("broken.json");
    broken.json_array_fields = {"a"};
    cases.push_back({broken, "broken.json did not contain valid JSON"});
  }
  {
    auto e = file("five.txt");
    // The first text is found, so the message has to name the second.
    e.contains = {"bcd", "xyz"};
    cases.push_back({e, "five.txt did not contain `xyz`"});
  }
  // Expected paths obey the same rule as the files a workspace is made from.
  cases.push_back({file("../five.txt"), "workspace paths must be relative and stay inside the temp workspace"});
  for (const Case& c : cases) {
    // A new fixture for each case keeps the checks apart, as grading stops at the first error.
    EvalFixture f;
    f.expected.files = {c.expected};
    EXPECT_EQ(grade(f, ws.path()), c.message) << c.expected.path;
  }
}

TEST_F(EvalWorkspaceTest, FinalAnswerAndCheckCommands) {
  auto ws = workspace::create_workspace(with_files({}));
  EvalFixture f;
  // This expectation stays set for the rest of the test, so the later calls pass "done" to get as
  // far as the command checks.
  f.expected.final_answer_contains = {"done"};
  EXPECT_EQ(grade(f, ws.path(), "not yet"), "final answer did not contain `done`");
  EXPECT_EQ(grade(f, ws.path(), "all done"), "");

  // The values are the command, its expected exit code and the texts wanted on stdout and stderr.
  // A nonzero exit passes when it is the expected one.
  f.expected.command_checks = {{"echo out; echo err >&2; exit 2", 2, {"out"}, {"err"}}};
  EXPECT_EQ(grade(f, ws.path(), "done"), "");
  f.expected.command_checks = {{"exit 1", 0, {}, {}}};
  EXPECT_EQ(grade(f, ws.path(), "done"), "command `exit 1` exited 1, expected 0");
  // A command ended by a signal is reported as -1 here, whereas setup says None for the same case.
  f.expected.command_checks = {{"kill -9 $$", 0, {}, {}}};
  EXPECT_EQ(grade(f, ws.path(), "done"), "command `kill -9 $$` exited -1, expected 0");
  // The exit code is right, so only the missing output can cause the error; the next case does the
  // same for stderr.
  f.expected.command_checks = {{"echo x", 0, {"y"}, {}}};
  EXPECT_EQ(grade(f, ws.path(), "done"), "command `echo x` stdout missing `y`");
  f.expected.command_checks = {{"true", 0, {}, {"e"}}};
  EXPECT_EQ(grade(f, ws.path(), "done"), "command `true` stderr missing `e`");
}

TEST_F(EvalWorkspaceTest, FailureClassLedgerAndCommandMetrics) {
  EvalFixture f;
  EXPECT_EQ(failure_class_for_fixture(f), trace::EvalFailureClass::Model);
  f.tags = {"verification-before-final"};
  EXPECT_EQ(failure_class_for_fixture(f), trace::EvalFailureClass::Verifier);
  // With both tags present the tool one decides, although it was added last.
  f.tags.push_back("tool-misuse");
  EXPECT_EQ(failure_class_for_fixture(f), trace::EvalFailureClass::ToolSchema);

  using kelvo_api::task_ledger::TaskLedgerStatus;
  // Wraps one ledger update in an envelope, the form in which the grader gets a turn's events.
  auto ledger = [](std::vector<std::pair<std::string, TaskLedgerStatus>> tasks) {
    kelvo_api::task_ledger::TaskLedgerUpdated update;
    for (auto& [id, status] : tasks) update.tasks.push_back({id, "do " + id, status, std::nullopt});
    kelvo_api::events::EventEnvelope envelope;
    envelope.event = kelvo_api::events::make_event<kelvo_api::events::EventKind::TaskLedgerUpdated>(update);
    return envelope;
  };
  EvalFixture needs;
  const std::vector<kelvo_api::events::EventEnvelope> none;
  EXPECT_NO_THROW(grade_task_ledger_requirement(needs, none));
  needs.expected.task_ledger_required = true;
  EXPECT_EQ(error_of([&] { grade_task_ledger_requirement(needs, none); }),
            "task ledger was required but was not created");
  // An update without tasks is not the same as no update, and each has its own message.
  EXPECT_EQ(error_of([&] { grade_task_ledger_requirement(needs, {ledger({})}); }),
            "task ledger was required but contained no tasks");
  const auto done = ledger({{"t1", TaskLedgerStatus::Completed}, {"t2", TaskLedgerStatus::Completed}});
  const auto open = ledger({{"t1", TaskLedgerStatus::Completed},
                            {"t2", TaskLedgerStatus::Blocked},
                            {"t3", TaskLedgerStatus::InProgress}});
  // Blocked and in-progress tasks are both unfinished and are named in ledger order. The finished
  // ledger comes first here and doesn't help; with the order reversed below, the check passes.
  EXPECT_EQ(error_of([&] { grade_task_ledger_requirement(needs, {done, open}); }), "task ledger incomplete: t2, t3")
      << "only the last update counts";
  EXPECT_NO_THROW(grade_task_ledger_requirement(needs, {open, done}));

  EvalFixture checks;
  // Only the number of checks matters to the metrics, so three default ones will do.
  checks.expected.command_checks.resize(3);
  auto metrics = fixture_metrics::fixture_command_check_metrics(checks, trace::EvalOutcome::Pass);
  ASSERT_EQ(metrics.size(), 2u);
  EXPECT_EQ(metrics[0].name, "verifier_command_checks_required");
  EXPECT_EQ(metrics[0].value, 3);
  EXPECT_EQ(metrics[1].value, 3);
  // The second metric is 3 after a pass and 0 after a failure; there is no count of checks that
  // passed before the failing one.
  EXPECT_EQ(fixture_metrics::fixture_command_check_metrics(checks, trace::EvalOutcome::Fail)[1].value, 0);
}

TEST(EvalResultJson, RequiredKeysDefaultsAndUnknownKeys) {
  using report::EvalFixtureResult;
  using report::EvalSuiteReport;
  EvalFixtureResult result;
  result.fixture_id = "a";
  result.report.run.started_at = kelvo_base::parse_rfc3339("2026-01-02T03:04:05Z");
  const std::string text = kelvo_base::to_json_string(result);
  EXPECT_EQ(text.find("failureMessage"), std::string::npos);
  EXPECT_EQ(kelvo_base::from_json_text<EvalFixtureResult>(text), result);

  kelvo_base::Json bare = kelvo_base::to_json(result);
  // A missing excerpt and an unknown key must both be tolerated: the result still equals the one
  // written, whose excerpt was at its default.
  bare.if_object()->shift_remove("traceExcerpt");
  bare["unknown"] = 1;
  EXPECT_EQ(kelvo_base::from_json<EvalFixtureResult>(bare), result);
  // The report has no default to fall back on. The try block is used because the message must name
  // the missing key, and the line after the read is reached only if nothing was thrown.
  bare.if_object()->shift_remove("report");
  try {
    kelvo_base::from_json<EvalFixtureResult>(bare);
    ADD_FAILURE() << "read without a report";
  } catch (const kelvo_base::JsonError& e) {
    EXPECT_NE(std::string(e.what()).find("missing field `report`"), std::string::npos) << e.what();
  }

  EvalSuiteReport suite;
  suite.generated_at = "2026-01-02T03:04:05+00:00";
  suite.results = {result};
  kelvo_base::Json json = kelvo_base::to_json(suite);
  EXPECT_EQ(kelvo_base::from_json<EvalSuiteReport>(json), suite);
  // The offline flag is required as well, so a suite without it is refused and not read as false.
  json.if_object()->shift_remove("offline");
  EXPECT_THROW(kelvo_base::from_json<EvalSuiteReport>(json), kelvo_base::JsonError);
}

}  // namespace
}  // namespace kelvo_evals::runner
