/*
 * Checks how request parameter records are read and written. Each row of the first table gives an
 * input and the full text expected after a round trip, which shows the defaults filled in, the
 * unknown keys dropped and the order restored. An automation request is checked on the parsed
 * record instead. The second table collects error messages for input that must be refused.
 */
#include <gtest/gtest.h>

#include <string>

#include "kelvo_protocol/params.hpp"
#include "records_support.hpp"

namespace kelvo_protocol {
namespace {

using namespace records_test;

// Unset optional keys are not treated alike. An empty knowledge list request comes back with five
// nulls and `includeArchived` as false, while a knowledge update writes only the keys it was
// given. In that update an empty `tags` list is kept, so it stays distinct from an update that
// does not mention tags.
TEST(ParamsRecords, DefaultsAndOptionalKeys) {
  struct Case {
    const char* name;
    std::string in;
    std::string (*trip)(const std::string&);
    // Spelled out in each row, even where it equals the input, so an empty string has no special
    // meaning in this table.
    const char* out;
  } cases[] = {
      {"knowledge search, unknown key skipped", R"({"text":"q","other":1})", &round_trip<KnowledgeSearchParams>,
       R"({"scope":null,"text":"q","kind":null,"limit":null,"includeGlobal":false})"},
      {"knowledge list, empty object: six keys, five null", "{}", &round_trip<KnowledgeListParams>,
       R"({"scope":null,"kind":null,"tag":null,"status":null,"includeArchived":false,"limit":null})"},
      {"knowledge list, full",
       R"({"scope":"Global","kind":"runbook","tag":"t","status":"draft","includeArchived":true,"limit":3})",
       &round_trip<KnowledgeListParams>,
       R"({"scope":"Global","kind":"runbook","tag":"t","status":"draft","includeArchived":true,"limit":3})"},
      {"knowledge save, tags default", R"({"scope":"Global","kind":"runbook","title":"t","body":"b"})",
       &round_trip<KnowledgeSaveParams>, R"({"scope":"Global","kind":"runbook","title":"t","tags":[],"body":"b"})"},
      {"knowledge update", R"({"docId":"d","tags":[]})", &round_trip<KnowledgeUpdateParams>,
       R"({"docId":"d","tags":[]})"},
      {"tasks submit, snake case", R"({"executor_id":"e","thread_id":"t","input":{"a":1}})",
       &round_trip<TasksSubmitParams>, R"({"executor_id":"e","input":{"a":1},"thread_id":"t","turn_id":null,"workspace":null})"},
      {"tasks submit, missing input reads as null", R"({"executor_id":"e"})", &round_trip<TasksSubmitParams>,
       R"({"executor_id":"e","input":null,"thread_id":null,"turn_id":null,"workspace":null})"},
      {"vcs changes read", R"({"workspaceId":"w","path":"p","area":"staged"})", &round_trip<VcsChangesReadParams>,
       R"({"workspaceId":"w","path":"p","area":"staged","ignoreWhitespace":false})"},
      {"review publish", R"({"reviewId":"r","findingIndexes":[0,2]})", &round_trip<ReviewPublishParams>,
       R"({"reviewId":"r","findingIndexes":[0,2],"dryRun":false})"},
      {"recall preview", R"({"threadId":"t","turnId":"u","text":"x"})", &round_trip<MemoryRecallPreviewParams>,
       R"({"threadId":"t","turnId":"u","text":"x","includeGlobal":false})"},
      {"index read chunk", R"({"chunkHash":"h","limit":5})", &round_trip<CodeIndexReadChunkParams>,
       R"({"chunkHash":"h","limit":5,"includeSource":false})"},
      {"workflows plan", R"({"prompt":"p","arguments":[1]})", &round_trip<WorkflowsPlanParams>,
       R"({"prompt":"p","arguments":[1]})"},
      {"workflows plan, only a prompt", R"({"prompt":"p"})", &round_trip<WorkflowsPlanParams>,
       R"({"prompt":"p","arguments":null})"},
      {"files read", R"({"workspaceId":"w","rootId":"r","path":"a.txt"})", &round_trip<WorkspaceFilesReadParams>,
       R"({"workspaceId":"w","rootId":"r","path":"a.txt"})"},
  };
  // Key order in the input does not matter, but order in the output does. The snake_case task
  // request gives `thread_id` before `input` and gets them back the other way round.
  for (const auto& c : cases) EXPECT_EQ(c.trip(c.in), c.out) << c.name;

  // Leaves out `enabled` and the policy mode, so the checks below see what reading supplies for
  // them.
  auto create = kelvo_base::from_json_text<AutomationsCreateParams>(
      R"({"name":"n","project":{"cwd":"/p"},"schedule":{"interval":{"seconds":60}},"prompt":"go",)"
      R"("catchUp":"runLatestOnly","concurrency":"forbid"})");
  // An automation is enabled unless the request says otherwise, unlike the include flags in the
  // table above, which read as false when missing.
  EXPECT_TRUE(create.enabled);
  EXPECT_FALSE(create.policy_mode.has_value());
  // Compares records and not texts, because the input omits keys and its text need not match what
  // is written.
  EXPECT_EQ(kelvo_base::from_json_text<AutomationsCreateParams>(write(create)), create);
}

// A key in the wrong style is not reported as such. `threadId` in a task request and `root_id` in
// a file request are skipped, and the error then names the required key that is still missing.
TEST(ParamsRecords, Refusals) {
  struct Case {
    const char* name;
    // Holds the message itself, since `read_error` runs while the table is being built. The loop
    // below only compares strings, so the row name is not yet in play if a read fails in some
    // other way.
    std::string error;
    const char* expected;
  } cases[] = {
      {"search needs text", read_error<KnowledgeSearchParams>("{}"), "missing field `text`"},
      {"tasks: camelCase not recognised", read_error<TasksSubmitParams>(R"({"threadId":"t"})"),
       "missing field `executor_id`"},
      {"files read needs root", read_error<WorkspaceFilesReadParams>(R"({"workspaceId":"w","path":"p"})"),
       "missing field `rootId`"},
      {"snake case key is another key",
       read_error<WorkspaceFilesReadParams>(R"({"workspaceId":"w","root_id":"r","path":"p"})"),
       "missing field `rootId`"},
      {"automation needs catch-up",
       read_error<AutomationsCreateParams>(
           R"({"name":"n","project":{"cwd":"/p"},"schedule":{"interval":{"seconds":60}},"prompt":"go","concurrency":"allow"})"),
       "missing field `catchUp`"},
      {"negative limit", read_error<CodeIndexReadChunkParams>(R"({"chunkHash":"h","limit":-1})"),
       "invalid value: integer `-1`, expected u64"},
      {"duplicate key", read_error<MemoryRecallPreviewParams>(R"({"threadId":"a","threadId":"b"})"),
       "duplicate field `threadId`"},
      {"not an object", read_error<ReviewPublishParams>(R"("r")"),
       "invalid type: string \"r\", expected struct ReviewPublishParams"},
  };
  // The duplicate key row also lacks `turnId` and `text`, yet the repeated `threadId` is what gets
  // reported, so duplicates are caught before missing keys are looked for. The negative limit is
  // refused as out of range for an unsigned value and is not wrapped to a large one.
  for (const auto& c : cases) EXPECT_EQ(c.error, c.expected) << c.name;
}

}  // namespace
}  // namespace kelvo_protocol
