/*
 * Tests loading fixtures from a folder tree and turning the command-line modes into lists of runs.
 * The loading tests write small JSON files into a temporary folder and check which ones count as
 * fixtures, which defaults fill absent keys and how errors are wrapped. The line they draw is
 * between a file that does not look like a fixture, which is passed over, and one that does but is
 * faulty, which fails the whole load. The mode tests need no files.
 */
#include "kelvo_evals/kelvo_evals.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kelvo_base/files.hpp"
#include "kelvo_base/testing/errors.hpp"
#include "kelvo_base/testing/scratch.hpp"

namespace kelvo_evals {
namespace {

namespace fs = std::filesystem;
using fixture::EvalFixture;
using kelvo_api::inference_request::RuntimeProfile;
using kelvo_base::testing::error_chain;
using kelvo_base::testing::error_of;
using namespace runner;

// GoogleTest builds a new object for each test, so each starts with an empty folder of its own,
// removed again with dir_.
class FixtureFolder : public ::testing::Test {
 protected:
  // Creates the parent folders first, so a test can name nested paths directly.
  void write(const std::string& relative, const std::string& text) {
    const fs::path path = dir_.path() / relative;
    fs::create_directories(path.parent_path());
    kelvo_base::write_file_atomic(path, text);
  }
  // Keeps the loader's order, so comparing with a list checks the sorting as well as the
  // selection.
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& f : load_eval_fixtures(dir_.path())) out.push_back(f.id);
    return out;
  }
  kelvo_base::testing::TempDir dir_;
};

TEST_F(FixtureFolder, ReadsFixturesInIdOrderAndPassesOverOtherFiles) {
  write("b.json", R"({"id":"b","title":"B","prompt":"p","expected":{}})");
  // Lies in a subfolder and has an unknown key: the search must descend, and the extra key must
  // not be an error.
  write("nested/deeper/a.json", R"({"id":"a","title":"A","prompt":"p","expected":{},"extra":1})");
  write("notes.json", R"({"id":"n","title":"N","prompt":"p"})");     // no "expected"
  write("list.json", R"([1,2])");                                    // not an object
  // Having the "expected" key is not enough; its value must be an object for the file to count as
  // a fixture.
  write("odd.json", R"({"id":"o","title":"O","prompt":"p","expected":[]})");
  // The extension is matched with its case, so this otherwise complete fixture is passed over.
  write("upper.JSON", R"({"id":"u","title":"U","prompt":"p","expected":{}})");
  write("readme.txt", "not json");
  // "a" comes first although its path, under nested/, sorts after b.json: the order is that of the
  // ids, not of the paths.
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(FixtureFolder, AnEmptyFolderLoadsNothing) { EXPECT_TRUE(ids().empty()); }

TEST_F(FixtureFolder, DefaultsAndEveryKey) {
  write("full.json", R"({
    "id":"full","title":"Full","prompt":"do it","tags":["router:off","x"],
    "workspace":{"files":[{"path":"src/a.txt","contents":"hi"}],"commands":["git init"]},
    "timeoutMs":5000,
    "expected":{"files":[{"path":"a.txt"},{"path":"gone.txt","exists":false,"contains":["q"],
                 "exactContents":"e","maxBytes":10,"allowedChars":"01","jsonArrayFields":["items"]}],
                "finalAnswerContains":["done"],
                "commandChecks":[{"command":"test -f a.txt"},{"command":"false","expectedExitCode":1,
                                  "stdoutContains":["o"],"stderrContains":["e"]}],
                "verificationRequired":true,"taskLedgerRequired":true},
    "constraints":["be brief"],
    "lazyDiscovery":{"hiddenDeferredCapabilities":3,"catalogShape":{"mcpTools":2},
                     "metrics":{"baselineSchemaTokens":100,"deferredPromptTokens":20}}})");
  write("bare.json", R"({"id":"bare","title":"Bare","prompt":"p","expected":{}})");
  const auto fixtures = load_eval_fixtures(dir_.path());
  ASSERT_EQ(fixtures.size(), 2u);

  // Index 0 is "bare" although it was written second, because "bare" sorts before "full".
  const EvalFixture& bare = fixtures[0];
  EXPECT_TRUE(bare.tags.empty());
  // Absent sections must equal default-constructed ones, so a changed default in the struct and in
  // the parser have to agree.
  EXPECT_EQ(bare.workspace, fixture::EvalWorkspaceSetup{});
  EXPECT_EQ(bare.expected, fixture::EvalExpectedEvidence{});
  EXPECT_FALSE(bare.timeout_ms);
  EXPECT_FALSE(bare.lazy_discovery);

  const EvalFixture& full = fixtures[1];
  EXPECT_TRUE(full.has_tag("router:off"));
  // Tags are compared exactly, including case.
  EXPECT_FALSE(full.has_tag("Router:off"));
  EXPECT_EQ(full.workspace.files.at(0).path, "src/a.txt");
  EXPECT_EQ(full.timeout_ms, 5000u);
  ASSERT_EQ(full.expected.files.size(), 2u);
  EXPECT_TRUE(full.expected.files[0].exists) << "a file check without \"exists\" wants the file";
  EXPECT_FALSE(full.expected.files[1].exists);
  EXPECT_EQ(full.expected.files[1].max_bytes, 10u);
  EXPECT_EQ(full.expected.files[1].json_array_fields, std::vector<std::string>{"items"});
  // The first command check leaves the exit code out and gets 0; the second sets 1, so a command
  // that is meant to fail can be expected.
  EXPECT_EQ(full.expected.command_checks[0].expected_exit_code, 0);
  EXPECT_EQ(full.expected.command_checks[1].expected_exit_code, 1);
  EXPECT_TRUE(full.expected.verification_required);
  EXPECT_TRUE(full.expected.task_ledger_required);
  ASSERT_TRUE(full.lazy_discovery);
  EXPECT_EQ(full.lazy_discovery->catalog_shape.mcp_tools, 2u);
  EXPECT_EQ(full.lazy_discovery->metrics.deferred_prompt_tokens, 20u);
  // This key is absent from the JSON above, so the limit falls back to 0.
  EXPECT_EQ(full.lazy_discovery->metrics.max_wrong_tool_calls, 0u);
}

TEST_F(FixtureFolder, ABadFileFailsTheWholeLoad) {
  struct Case {
    const char* name;
    const char* text;
    const char* inner;  // part of the error chain
  };
  // The last two have an "expected" object and so count as fixtures: a missing id or a wrongly
  // typed timeout is then an error. In the earlier test a file without "expected" was simply
  // passed over.
  const Case cases[] = {
      {"broken.json", "{not json", "parse "},
      {"missing.json", R"({"title":"T","prompt":"p","expected":{}})", "missing field `id`"},
      {"typed.json", R"({"id":"t","title":"T","prompt":"p","expected":{},"timeoutMs":"5"})", R"(invalid type: string "5", expected u64)"},
  };
  for (const Case& c : cases) {
    // A fresh folder per case, so one bad file cannot hide the error of the next. The good file
    // beside it shows that nothing is returned from a partly readable folder.
    kelvo_base::testing::TempDir dir;
    kelvo_base::write_file_atomic(dir.path() / "good.json", R"({"id":"g","title":"G","prompt":"p","expected":{}})");
    kelvo_base::write_file_atomic(dir.path() / c.name, c.text);
    // The outer message names the folder only; the actual cause has to be looked for in the whole
    // chain of errors.
    EXPECT_EQ(error_of([&] { load_eval_fixtures(dir.path()); }),
              "failed to load eval fixtures from " + dir.path().string())
        << c.name;
    EXPECT_NE(error_chain([&] { load_eval_fixtures(dir.path()); }).find(c.inner), std::string::npos)
        << c.name << ": " << error_chain([&] { load_eval_fixtures(dir.path()); });
  }
  // A folder that does not exist is an error with the same outer message, unlike an empty one,
  // which loads nothing.
  EXPECT_EQ(error_of([&] { load_eval_fixtures(dir_.path() / "absent"); }),
            "failed to load eval fixtures from " + (dir_.path() / "absent").string());
}

TEST(EvalRunModes, WordsAndVariants) {
  // "off" keeps the profile passed in, while "on" replaces it with Eval.
  EXPECT_EQ(speed_policy_runs(speed_policy_mode_from_str("off"), RuntimeProfile::Interactive),
            (std::vector<EvalSpeedPolicyRun>{{"speed_policy:off", RuntimeProfile::Interactive, false}}));
  EXPECT_EQ(speed_policy_runs(speed_policy_mode_from_str("on"), RuntimeProfile::Interactive),
            (std::vector<EvalSpeedPolicyRun>{{"speed_policy:on", RuntimeProfile::Eval, true}}));
  // With "both", the two runs use Eval, whatever profile was passed, so they differ only in the
  // policy flag and its label.
  EXPECT_EQ(speed_policy_runs(speed_policy_mode_from_str("both"), RuntimeProfile::NonInteractive),
            (std::vector<EvalSpeedPolicyRun>{{"speed_policy:off", RuntimeProfile::Eval, false},
                                             {"speed_policy:on", RuntimeProfile::Eval, true}}));
  // "off" runs the given model without a label; "all" ignores it and gives one labelled run for
  // each of two fixed models.
  EXPECT_EQ(profile_runs(profile_mode_from_str("off"), "m"), (std::vector<EvalProfileRun>{{"m", std::nullopt}}));
  EXPECT_EQ(profile_runs(profile_mode_from_str("all"), "m"),
            (std::vector<EvalProfileRun>{{"gpt-5.5", "profile:gpt-5.5"},
                                         {"claude-haiku-4-5-20251001", "profile:claude-haiku-4-5-20251001"}}));

  // The words are case-sensitive, and the rejected one is quoted back in the message.
  EXPECT_EQ(error_of([] { speed_policy_mode_from_str("On"); }),
            R"(invalid --speed-policy "On"; expected off, on, or both)");
  // A quote inside the word must come back escaped, so the message shows where the word ends.
  EXPECT_EQ(error_of([] { profile_mode_from_str("some\"thing"); }),
            R"(invalid --profiles "some\"thing"; expected off or all)");
}

}  // namespace
}  // namespace kelvo_evals
