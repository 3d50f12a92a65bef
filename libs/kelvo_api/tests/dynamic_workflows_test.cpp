/*
 * Checks how the dynamic workflow records, enums and events read from JSON and write back, along
 * with two helpers that estimate cost and shorten reports. Small builders produce script and run
 * texts with a slot for extra keys, and a round-trip helper reads, writes and reads again before
 * handing the written text to the test. Expected texts are compared exactly, so key order and the
 * choice between null, an empty list and no key at all are part of what is pinned. Refusals are
 * tables that pair a reader for one record type with a text and its message.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>

#include "kelvo_api/dynamic_workflows.hpp"
#include "kelvo_base/testing/json_testing.hpp"

namespace kelvo_api::dynamic_workflows {
namespace {

using kelvo_base::from_json_text;
using kelvo_base::parse_json;
using kelvo_base::parse_rfc3339;
using kelvo_base::to_json_string;

using kelvo_base::testing::read_error;

// Reads `text`, writes it back compactly and checks that the written form
// reads back equal.
template <class T>
std::string round_trip(std::string_view text) {
  // Equal values alone do not prove the text right: a key ignored on the first read is missing
  // from both values and they still match. That is why the written text is returned, for callers
  // to compare with what they expect.
  const T value = from_json_text<T>(text);
  const std::string written = to_json_string(value);
  EXPECT_EQ(from_json_text<T>(written), value) << written;
  return written;
}

// Serves both as input and as the exact text of the default limits, so it must stay compact and in
// written key order. The run timeout of 14400 seconds is 4 hours, the checkpoint size 1024 * 1024
// bytes and the report size 64 * 1024.
constexpr std::string_view kLimits =
    R"({"maxConcurrentAgents":16,"maxAgentsPerRun":1000,"defaultAgentTimeoutSeconds":180,)"
    R"("defaultRunTimeoutSeconds":14400,"defaultCheckpointBytes":1048576,"maxReportBytes":65536})";

// The extra text lands between hostApiVersion and limits, the place where argumentsSchema is
// written. It must be empty or end with a comma, or the result is not valid JSON.
std::string script_json(std::string_view extra = "") {
  return std::string(R"({"scriptId":"script-0123456789ab","name":"Fan out",)") +
         R"("source":{"kind":"builtIn","commandName":"fan-out"},"hash":"h","hostApiVersion":1,)" +
         std::string(extra) + R"("limits":)" + std::string(kLimits) +
         R"(,"createdAt":"2024-05-01T10:00:00Z","updatedAt":"2024-05-01T10:00:00Z"})";
}

// Here the extra text follows the limits object, so it must be empty or begin with a comma, the
// reverse of the rule for the script builder.
std::string run_json(std::string_view extra) {
  return R"({"runId":"workflow-1","script":)" + script_json() + R"(,"status":"awaitingApproval","limits":)" +
         std::string(kLimits) + std::string(extra) +
         R"(,"createdAt":"2024-05-01T10:00:00Z","updatedAt":"2024-05-01T10:00:00Z"})";
}

TEST(WorkflowLimits, DefaultsAreTheBuiltInValues) {
  // A default-built record carries these values, but that does not make the keys optional when
  // reading: the refusals further down reject limits without maxReportBytes.
  EXPECT_EQ(to_json_string(WorkflowRunLimits{}), kLimits);
}

TEST(WorkflowScript, ArgumentsSchemaIsNullWhenMissingAndKeptAsGiven) {
  EXPECT_EQ(round_trip<WorkflowScript>(script_json()),
            R"({"scriptId":"script-0123456789ab","name":"Fan out","source":{"kind":"builtIn","commandName":"fan-out"},)"
            R"("hash":"h","hostApiVersion":1,"argumentsSchema":null,"limits":)" +
                std::string(kLimits) + R"(,"createdAt":"2024-05-01T10:00:00Z","updatedAt":"2024-05-01T10:00:00Z"})");
  // The schema may be any JSON value, here an object, an array and a bare string, and is not
  // checked for being a real schema.
  for (std::string_view schema : {R"({"type":"object","properties":{"n":{"type":"integer"}}})", R"([1,"two"])",
                                  R"("text")"}) {
    const WorkflowScript s =
        from_json_text<WorkflowScript>(script_json("\"argumentsSchema\":" + std::string(schema) + ","));
    EXPECT_EQ(s.arguments_schema, parse_json(schema)) << schema;
    // Looks for the schema's original compact text in the output, so the order of its keys has to
    // survive as well, not just its value.
    EXPECT_NE(to_json_string(s).find("\"argumentsSchema\":" + std::string(schema)), std::string::npos);
  }
}

TEST(WorkflowScript, PrettyFormHasTwoSpaceIndent) {
  // The raw string needs the x delimiter because the text itself contains a parenthesis followed
  // by a quote, in ctx.agents()", which would end a plain raw literal too early.
  WorkflowScript s = from_json_text<WorkflowScript>(script_json(R"x("body":"ctx.agents()",)x"));
  const std::string pretty = kelvo_base::to_json_pretty(s);
  EXPECT_EQ(pretty.rfind("{\n  \"scriptId\": \"script-0123456789ab\",\n  \"name\": \"Fan out\",\n", 0), 0u);
  EXPECT_NE(pretty.find("\n  \"source\": {\n    \"kind\": \"builtIn\",\n"), std::string::npos);
  EXPECT_EQ(from_json_text<WorkflowScript>(pretty), s);
}

TEST(WorkflowRun, AbsenceRules) {
  // No phases or agents keys; approval null; no times of execution.
  const std::string written = round_trip<WorkflowRun>(run_json(R"(,"approval":null,"note":"ignored")"));
  // Including "createdAt" in the search shows that nothing was written between the agents list and
  // it, which is where approval, costEstimate, summary and error go when present.
  EXPECT_NE(written.find(R"("phases":[],"agents":[],"createdAt")"), std::string::npos) << written;
  EXPECT_NE(written.find(R"("startedAt":null,"completedAt":null})"), std::string::npos) << written;
  // The given null approval is dropped just like the keys that were never there, and the unknown
  // note is accepted on input but not carried over.
  for (std::string_view left_out : {"approval", "costEstimate", "summary", "error", "threadId", "turnId", "note"}) {
    EXPECT_EQ(written.find("\"" + std::string(left_out) + "\""), std::string::npos) << left_out;
  }
}

TEST(WorkflowRun, FullRunRoundTrips) {
  const std::string phase =
      R"({"phaseId":"phase-1","name":"scan","status":"running","queuedAgents":2,"completedAgents":1,)"
      R"("failedAgents":0,"startedAt":"2024-05-01T10:00:01.5Z","completedAt":null})";
  // The status is completed although an error and an exit reason are present; reading does not
  // check such values against each other. The usage object keeps its own snake_case keys inside
  // the camelCase record.
  const std::string agent =
      R"({"agentId":"agent-1","phaseId":"phase-1","description":"look","status":"completed","lane":"scout",)"
      R"("model":"m","threadId":"t2","turnId":"u2","usage":{"prompt_tokens":1,"completion_tokens":2,)"
      R"("total_tokens":3,"cached_prompt_tokens":0,"cache_creation_prompt_tokens":0,"reasoning_tokens":0},)"
      R"("exitReason":"max_turns","error":"e","startedAt":"2024-05-01T10:00:02Z","completedAt":"2024-05-01T10:00:03Z"})";
  const std::string approval =
      R"({"approvalId":"approval-workflow-1","runId":"workflow-1","scriptHash":"h","workspace":"/w",)"
      R"("decision":"alwaysForScriptAndWorkspace","approvedCapabilities":["childAgents"],"reason":"ok",)"
      R"("decidedAt":"2024-05-01T10:00:00Z"})";
  const std::string estimate =
      R"({"minChildAgents":1,"maxChildAgents":1,"estimatedPromptTokens":10,"estimatedCompletionTokens":null,"warning":"big"})";
  const std::string summary =
      R"({"runId":"workflow-1","status":"running","title":"Fan out","phaseCount":1,"completedPhaseCount":0,)"
      R"("agentCount":1,"completedAgentCount":1,"failedAgentCount":0,"concurrencyPeak":16,"elapsedMs":2000,)"
      R"("reportPreview":"so far"})";
  // The keys stand in the order in which they are written, because the result is compared as text.
  // Reordering them here would fail the test even though the run would read the same.
  const std::string text = R"({"runId":"workflow-1","threadId":"t1","turnId":"u1","script":)" + script_json() +
                           R"(,"status":"running","limits":)" + std::string(kLimits) + R"(,"phases":[)" + phase +
                           R"(],"agents":[)" + agent + R"(],"approval":)" + approval + R"(,"costEstimate":)" +
                           estimate + R"(,"summary":)" + summary +
                           R"(,"error":"x","createdAt":"2024-05-01T10:00:00Z","updatedAt":"2024-05-01T10:00:04Z",)"
                           R"("startedAt":"2024-05-01T10:00:01Z","completedAt":null})";
  const std::string expected = [&] {
    // The replaced piece is 19 characters long: 16 for the quoted key, then the colon, the 1 and
    // the comma. It occurs once, since the run holds one script. If it were not found, replace
    // would throw for a position past the end.
    std::string s = text;
    // The script is written back with its null schema.
    s.replace(s.find(R"("hostApiVersion":1,)"), 19, R"("hostApiVersion":1,"argumentsSchema":null,)");
    return s;
  }();
  EXPECT_EQ(round_trip<WorkflowRun>(text), expected);
}

TEST(WorkflowRecords, SmallRecordDefaults) {
  // An empty object is a full estimate: the agent counts become 0, the token counts null, and the
  // warning gets no key.
  EXPECT_EQ(round_trip<WorkflowCostEstimate>("{}"),
            R"({"minChildAgents":0,"maxChildAgents":0,"estimatedPromptTokens":null,"estimatedCompletionTokens":null})");
  EXPECT_EQ(round_trip<WorkflowRunSummary>(R"({"runId":"r","status":"completed","title":"T"})"),
            R"({"runId":"r","status":"completed","title":"T","phaseCount":0,"completedPhaseCount":0,"agentCount":0,)"
            R"("completedAgentCount":0,"failedAgentCount":0,"concurrencyPeak":0})");
  const WorkflowApproval approval = from_json_text<WorkflowApproval>(
      R"({"approvalId":"a","runId":"r","scriptHash":"h","decision":"deny","decidedAt":"2024-05-01T12:00:00+02:00"})");
  // A denial without any list of capabilities reads as an empty list and is written as [], while
  // the missing workspace and reason stay out of the text.
  EXPECT_TRUE(approval.approved_capabilities.empty());
  // An offset east of UTC is kept and is the same instant.
  EXPECT_EQ(approval.decided_at.unix_seconds(), parse_rfc3339("2024-05-01T10:00:00Z").unix_seconds());
  EXPECT_EQ(to_json_string(approval),
            R"({"approvalId":"a","runId":"r","scriptHash":"h","decision":"deny","approvedCapabilities":[],)"
            R"("decidedAt":"2024-05-01T12:00:00+02:00"})");
  const WorkflowAgentRun agent = from_json_text<WorkflowAgentRun>(
      R"({"agentId":"agent-1","phaseId":"p","description":"d","status":"timeout"})");
  EXPECT_EQ(to_json_string(agent),
            R"({"agentId":"agent-1","phaseId":"p","description":"d","status":"timeout","startedAt":null,"completedAt":null})");
}

TEST(WorkflowRecords, Refusals) {
  struct Case {
    const char* name;
    // A pointer to the reader for one record type, which lets a single table cover records of
    // different types.
    std::string (*read)(std::string_view);
    std::string text;
    const char* error;
  };
  const std::string limits_no_report = R"({"maxConcurrentAgents":1,"maxAgentsPerRun":1,"defaultAgentTimeoutSeconds":1,)"
                                       R"("defaultRunTimeoutSeconds":1,"defaultCheckpointBytes":1})";
  // An error inside an embedded record surfaces with the inner message alone, as the run with a
  // summary lacking status shows. Names are case-sensitive and spelled one way, so Running and
  // built_in are both refused. The timestamp row gives no exact message.
  const Case cases[] = {
      {"capitalised status", &read_error<WorkflowRunSummary>, R"({"runId":"r","status":"Running","title":"T"})",
       "unknown variant `Running`, expected one of `drafted`, `awaitingApproval`, `queued`, `running`, `paused`, "
       "`approvalWait`, `completed`, `failed`, `stopped`"},
      {"limits key missing", &read_error<WorkflowRunLimits>, limits_no_report, "missing field `maxReportBytes`"},
      {"negative limit", &read_error<WorkflowRunLimits>,
       R"({"maxConcurrentAgents":-1,"maxAgentsPerRun":1,"defaultAgentTimeoutSeconds":1,"defaultRunTimeoutSeconds":1,"defaultCheckpointBytes":1,"maxReportBytes":1})",
       "invalid value: integer `-1`, expected u32"},
      {"approval without decidedAt", &read_error<WorkflowApproval>,
       R"({"approvalId":"a","runId":"r","scriptHash":"h","decision":"runOnce"})", "missing field `decidedAt`"},
      {"agent without description", &read_error<WorkflowAgentRun>,
       R"({"agentId":"a","phaseId":"p","status":"queued"})", "missing field `description`"},
      {"duplicate key", &read_error<WorkflowPhase>, R"({"phaseId":"p","phaseId":"q","name":"n","status":"queued"})",
       "duplicate field `phaseId`"},
      {"run as text", &read_error<WorkflowRun>, R"("workflow-1")",
       "invalid type: string \"workflow-1\", expected struct WorkflowRun"},
      {"bad source kind", &read_error<WorkflowScriptSource>, R"({"kind":"built_in"})",
       "unknown variant `built_in`, expected one of `generated`, `builtIn`, `user`, `workspace`, `extension`"},
      {"embedded record fails", &read_error<WorkflowRun>, run_json(R"(,"summary":{"runId":"r","title":"T"})"),
       "missing field `status`"},
      {"bad timestamp", &read_error<WorkflowPhase>,
       R"({"phaseId":"p","name":"n","status":"queued","startedAt":"yesterday"})", ""},
  };
  for (const Case& c : cases) {
    const std::string error = c.read(c.text);
    // A row without an expected message asks only that there be some error, so the wording for a
    // bad timestamp is not pinned here.
    if (std::string_view(c.error).empty()) {
      EXPECT_FALSE(error.empty()) << c.name;
    } else {
      EXPECT_EQ(error, c.error) << c.name;
    }
  }
}

TEST(WorkflowRecords, ArrayFormReads) {
  // Records can also be read from an array by position: kind, path, and two more that are null
  // here, the command name among them. The object form may leave optional keys out, but the array
  // may not.
  const WorkflowScriptSource s = from_json_text<WorkflowScriptSource>(R"(["user","/p/w.js",null,null])");
  EXPECT_EQ(s.kind, WorkflowScriptSourceKind::User);
  EXPECT_EQ(s.path, "/p/w.js");
  EXPECT_FALSE(s.command_name);
  // Every element is needed, optional ones too.
  EXPECT_EQ(read_error<WorkflowScriptSource>(R"(["user"])"),
            "invalid length 1, expected struct WorkflowScriptSource with 4 elements");
}

TEST(WorkflowEnums, DiagnosticNamesAreMemberNames) {
  std::ostringstream out;
  // Streaming an enum gives the C++ member name, AwaitingApproval, not the JSON spelling
  // awaitingApproval, so this output cannot be read back as JSON.
  out << WorkflowRunStatus::AwaitingApproval << ' ' << WorkflowApprovalDecision::AlwaysForScriptAndWorkspace << ' '
      << WorkflowScriptSourceKind::BuiltIn << ' ' << WorkflowAgentStatus::Timeout << ' '
      << WorkflowPhaseStatus::Skipped;
  EXPECT_EQ(out.str(), "AwaitingApproval AlwaysForScriptAndWorkspace BuiltIn Timeout Skipped");
  // The object form {"wire": null} reads; it is never written.
  EXPECT_EQ(from_json_text<WorkflowRunStatus>(R"({"paused":null})"), WorkflowRunStatus::Paused);
}

TEST(WorkflowHelpers, CostEstimateAndReportPreview) {
  // The script is 32 bytes long and is estimated at 8 prompt tokens, 4 bytes to a token. One
  // ctx.agents call counts as 1 child agent even though its list has two entries. A single byte
  // still counts as 1 token rather than rounding down to 0.
  EXPECT_EQ(estimate_workflow_cost("await ctx.agents([a, b]); // 32b"),
            (WorkflowCostEstimate{1, 1, 8, std::nullopt, std::nullopt}));
  EXPECT_EQ(estimate_workflow_cost("x"), (WorkflowCostEstimate{0, 0, 1, std::nullopt, std::nullopt}));

  std::string report(511, 'a');
  report += "\xC3\xA9\xC3\xA9";  // two two-byte characters straddling the limit
  const std::string preview = workflow_report_preview(report);
  // The report is 513 characters in 515 bytes, and the preview keeps 512 characters in 513 bytes.
  // A cut after 512 bytes would have split the first accented character; instead it is kept whole
  // and the second is dropped.
  EXPECT_EQ(preview.size(), 513u);
  EXPECT_EQ(preview.substr(511), "\xC3\xA9");
  EXPECT_EQ(workflow_report_preview("short"), "short");
}

// ---------------------------------------------------------------------------
// Events

TEST(WorkflowEvents, HeadAndTimestampFrameEveryPayload) {
  WorkflowRunPaused paused;
  paused.run_id = "workflow-1";
  paused.timestamp = parse_rfc3339("2024-05-01T10:00:00.250Z");
  // The fraction .250 is written as .25, without its trailing zero. Missing thread and turn ids
  // leave no keys, yet a missing reason is written as null.
  EXPECT_EQ(to_json_string(paused), R"({"runId":"workflow-1","reason":null,"timestamp":"2024-05-01T10:00:00.25Z"})");
  paused.thread_id = "t";
  paused.turn_id = "u";
  paused.reason = "user";
  EXPECT_EQ(to_json_string(paused),
            R"({"runId":"workflow-1","threadId":"t","turnId":"u","reason":"user","timestamp":"2024-05-01T10:00:00.25Z"})");

  EXPECT_EQ(round_trip<WorkflowOutputRecorded>(
                R"({"runId":"r","output":"hi","truncated":false,"timestamp":"2024-05-01T10:00:00Z"})"),
            R"({"runId":"r","phaseId":null,"output":"hi","truncated":false,"timestamp":"2024-05-01T10:00:00Z"})");
  // The input keys are in reverse order, and the written form still starts with the run id and
  // ends with the timestamp.
  EXPECT_EQ(round_trip<WorkflowCheckpointRecorded>(
                R"({"timestamp":"2024-05-01T10:00:00Z","byteCount":12,"key":"k","phaseId":"phase-2","runId":"r"})"),
            R"({"runId":"r","phaseId":"phase-2","key":"k","byteCount":12,"timestamp":"2024-05-01T10:00:00Z"})");
  EXPECT_EQ(round_trip<WorkflowRunFailed>(R"({"runId":"r","error":"boom","timestamp":"2024-05-01T10:00:00Z"})"),
            R"({"runId":"r","error":"boom","summary":null,"timestamp":"2024-05-01T10:00:00Z"})");
  // Only the start is compared, because the embedded run is written with keys its input did not
  // have, such as the null argumentsSchema.
  EXPECT_EQ(round_trip<WorkflowApprovalRequested>(R"({"runId":"workflow-1","approvalId":"approval-workflow-1","run":)" +
                                                  run_json("") + R"(,"timestamp":"2024-05-01T10:00:00Z"})")
                .rfind(R"({"runId":"workflow-1","approvalId":"approval-workflow-1","run":{"runId":"workflow-1",)", 0),
            0u);
}

TEST(WorkflowEvents, Refusals) {
  struct Case {
    const char* name;
    std::string (*read)(std::string_view);
    const char* text;
    const char* error;
  };
  // The agent's own error does not satisfy the error that the failed event itself requires. A
  // completed event must have a summary, whereas a failed one above does without and writes null.
  // An empty array is refused for its length and not its type, since these events accept the
  // positional form, while a number is refused by type.
  const Case cases[] = {
      {"completed without summary", &read_error<WorkflowRunCompleted>,
       R"({"runId":"r","timestamp":"2024-05-01T10:00:00Z"})", "missing field `summary`"},
      {"agentFailed without error", &read_error<WorkflowAgentFailed>,
       R"({"runId":"r","agent":{"agentId":"a","phaseId":"p","description":"d","status":"failed","error":"own"},"timestamp":"2024-05-01T10:00:00Z"})",
       "missing field `error`"},
      {"no timestamp", &read_error<WorkflowRunQueued>, R"({"runId":"r","status":"queued"})",
       "missing field `timestamp`"},
      {"no timestamp (stopped)", &read_error<WorkflowRunStopped>, R"({"runId":"r"})", "missing field `timestamp`"},
      {"no runId", &read_error<WorkflowRunResumed>, R"({"status":"running","timestamp":"2024-05-01T10:00:00Z"})",
       "missing field `runId`"},
      {"wrong type", &read_error<WorkflowPhaseStarted>, "[]", "invalid length 0, expected struct WorkflowPhaseStarted with 5 elements"},
      {"wrong type (number)", &read_error<WorkflowRunStarted>, "7",
       "invalid type: integer `7`, expected struct WorkflowRunStarted"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.read(c.text), c.error) << c.name;
}

}  // namespace
}  // namespace kelvo_api::dynamic_workflows
