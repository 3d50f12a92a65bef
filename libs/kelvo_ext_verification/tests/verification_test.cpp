/*
 * Runs the review tool on literal JSON arguments and checks its three kinds of outcome: an
 * accepted verdict, a refusal returned as an error result, and an exception for arguments that do
 * not decode. The fixture supplies the runtime that drives the tool's coroutine, and table-driven
 * cases pin the exact texts, since other code reads their prefixes. A last test goes through the
 * extension, its contributor and a tool registry to show that the tool can be found by name.
 */
#include <gtest/gtest.h>

#include "kelvo_api/registry.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_ext_verification/kelvo_ext_verification.hpp"

namespace {

using kelvo_base::Json;

class VerificationReview : public ::testing::Test {
 protected:
  // Blocks until the coroutine ends, so an exception thrown inside execute() comes out of this
  // call; the EXPECT_THROW checks depend on that.
  kelvo_api::tools::ToolResult run(std::string_view arguments) {
    kelvo_api::tools::ToolCall call;
    call.id = "c1";
    call.name = "verification_review";
    call.arguments = kelvo_base::parse_json(arguments);
    kelvo_ext_verification::VerificationReviewTool tool;
    return runtime_.block_on(tool.execute(call, kelvo_api::tools::ToolExecutionContext("t", "u")));
  }
  kelvo_base::Runtime runtime_{{.worker_threads = 1}};
};

// Gaps are counted, not read: a list holding one empty string passes and leaves nothing after the
// prefix. The skip reason keeps its outer spaces, hence the two blanks after the colon.
TEST_F(VerificationReview, VerdictsGiveTheGateTheirPrefixes) {
  struct Case {
    const char* arguments;
    const char* text;
  } cases[] = {
      {R"({"originalTask":"t","status":"completed"})", "Verification completed: 0 changed files, 0 tests recorded"},
      {R"({"originalTask":"t","status":"completed","changedFiles":["a","b"],"testsRun":["x"],"skipReason":"r"})",
       "Verification completed: 2 changed files, 1 tests recorded"},
      {R"({"originalTask":"t","status":"failed","openGaps":["a","b"]})", "Verification failed: a; b"},
      {R"({"originalTask":"t","status":"failed","openGaps":[""]})", "Verification failed: "},
      {R"({"originalTask":"t","status":"skipped","skipReason":" docs only "})", "Verification skipped:  docs only "},
  };
  for (const Case& c : cases) {
    auto result = run(c.arguments);
    EXPECT_FALSE(result.is_error) << c.arguments;
    EXPECT_EQ(result.output, c.text);
  }
  // The task " t " is trimmed just for the emptiness check and comes back unchanged. Comparing
  // serialized text also pins the key order, the empty lists and the null reason.
  auto result = run(R"({"originalTask":" t ","status":"completed","toolEvidence":["ran"]})");
  EXPECT_EQ(kelvo_base::to_json_string(result.data),
            R"({"verification":{"status":"completed","originalTask":" t ","changedFiles":[],"toolEvidence":["ran"],)"
            R"("testsRun":[],"openGaps":[],"skipReason":null}})");
}

// All of these decode, then break a rule. The completed case with one empty gap is refused because
// the list has an entry, whatever its text.
TEST_F(VerificationReview, VerdictsThatContradictTheReviewAreRefused) {
  struct Case {
    const char* arguments;
    const char* message;
  } cases[] = {
      {R"({"originalTask":"  ","status":"completed"})", "verification originalTask must not be empty"},
      {R"({"originalTask":"t","status":"completed","openGaps":[""]})", "completed verification cannot include open gaps"},
      {R"({"originalTask":"t","status":"failed"})", "failed verification requires at least one open gap"},
      {R"({"originalTask":"t","status":"skipped","skipReason":"   "})", "skipped verification requires skipReason"},
      {R"({"originalTask":"t","status":"skipped"})", "skipped verification requires skipReason"},
  };
  for (const Case& c : cases) {
    auto result = run(c.arguments);
    EXPECT_TRUE(result.is_error) << c.arguments;
    EXPECT_EQ(result.output, c.message);
    EXPECT_EQ(result.data, (Json{{"error", Json{{"kind", "verification_validation"}, {"message", c.message}}}}));
  }
  // Here decoding itself fails, on the capital letter and on the missing task, so there is no
  // result to inspect.
  EXPECT_THROW(run(R"({"originalTask":"t","status":"Completed"})"), kelvo_base::Error);
  EXPECT_THROW(run(R"({"status":"completed"})"), kelvo_base::Error);
}

TEST(VerificationExtension, ProvidesTheReviewTool) {
  kelvo_api::extension::ExtensionRegistryBuilder builder;
  builder.install(kelvo_ext_verification::VerificationExtension{});
  auto registry = std::move(builder).build();
  // Fatal on purpose of the index below: with no contributor, element 0 would not exist.
  ASSERT_EQ(registry->services().tool_contributors.size(), 1u);
  kelvo_api::tools::ToolRegistry tools;
  registry->services().tool_contributors[0]->contribute(tools);
  ASSERT_TRUE(tools.get("verification_review"));
}

}  // namespace
