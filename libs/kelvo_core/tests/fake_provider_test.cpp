/*
 * Checks a scripted inference engine whose answers depend on the request alone: marker words in
 * user messages, tool results already in the transcript, and a metadata flag. The helpers build a
 * request, pass it to the engine or straight to the script functions, and compare the events as
 * rendered JSON lines. Scenarios of several steps keep their progress in the transcript, so a test
 * moves one forward by appending a result under the called tool's name. The last tests call the
 * diagnostics table directly, without the general rules around it.
 */
#include "kelvo_core/fake_provider.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kelvo_api/transcript.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/async/runtime.hpp"

namespace kelvo_core::fake_provider {
namespace {

namespace ie = kelvo_api::inference_engine;
namespace ev = kelvo_api::inference_events;
namespace tr = kelvo_api::transcript;
using kelvo_base::Json;

// Blocks the test until the task finishes, on a runtime that lives for this one call.
template <class T>
T run(kelvo_base::Task<T> task) {
  kelvo_base::Runtime runtime;
  return runtime.block_on(std::move(task));
}

tr::TranscriptItem user(std::string text) { return tr::UserMessage::from_text(std::move(text)); }

// Derives the call id from the tool name: result("write_file") carries "call_write_file", content
// "ok" and no error. That id differs from the ids the script gives its calls, such as
// "fake-write-file", so the expected answers rest on matching the tool name, not the id.
tr::TranscriptItem result(std::string tool, std::string content = "ok", bool is_error = false) {
  return tr::ToolResultRecord{"call_" + tool, tool, std::move(content), std::nullopt, is_error};
}

// Sets just the two fields the script tests vary; the rest of the request keeps its defaults.
AgentInferenceRequest request_of(std::vector<tr::TranscriptItem> transcript, Json metadata = Json::object()) {
  AgentInferenceRequest request;
  request.transcript = std::move(transcript);
  request.metadata = std::move(metadata);
  return request;
}

// One event per line, in its JSON form, so that a mismatch reads plainly.
std::string render(const std::vector<InferenceEvent>& events) {
  std::string text;
  for (const InferenceEvent& event : events) text += kelvo_base::to_json_string(event) + "\n";
  return text;
}

// Gives one delta for each piece, then a "stop" completion. The split matters: {"hello", " from"}
// and {"hello from"} read the same to a user but render as different lines, so a test also pins
// how the text is cut.
std::string text_answer(std::vector<std::string> pieces) {
  std::vector<InferenceEvent> events;
  for (std::string& piece : pieces) events.emplace_back(ev::MessageDelta{std::move(piece), std::nullopt});
  events.emplace_back(ev::CompletionMetadata{"stop", std::nullopt});
  return render(events);
}

// The arguments are JSON text held in a string, so key order and spacing must match exactly, not
// just the meaning.
std::string call_answer(std::string id, std::string name, std::string arguments) {
  std::vector<InferenceEvent> events;
  events.emplace_back(ToolCallCompleted{std::move(id), std::move(name), std::move(arguments)});
  events.emplace_back(ev::CompletionMetadata{"tool_calls", std::nullopt});
  return render(events);
}

// A failure stands alone: no completion event follows it, unlike the two answers above.
std::string failure_answer(std::string message) {
  std::vector<InferenceEvent> events;
  events.emplace_back(ev::InferenceFailure{std::move(message)});
  return render(events);
}

// The answer expected whenever no rule applies, and so also the sign that a scenario has run out
// of steps.
const std::string kGreeting = text_answer({"hello", " from", " kelvo"});

TEST(FakeInferenceEngine, AnswersTheEngineInterface) {
  FakeInferenceEngine engine;
  EXPECT_EQ(engine.id(), "mock");
  EXPECT_EQ(engine.capabilities(), (ie::InferenceCapabilities{.streaming = true}));
  EXPECT_EQ(engine.metadata(), (ie::InferenceEngineMetadata{"mock", std::nullopt, std::nullopt, 100, false,
                                                             kelvo_api::inference_request::ProviderAuthType::None,
                                                             true}));
  // Pins just the first model. The list must be checked for emptiness first, because front() on an
  // empty vector is undefined.
  std::vector<ie::ModelDescriptor> models = run(engine.list_models("mock"));
  ASSERT_FALSE(models.empty());
  EXPECT_EQ(models.front().id, "mock");
  EXPECT_FALSE(engine.tool_result_image_input("mock"));
  EXPECT_FALSE(engine.prompt_cache_lifetime(AgentInferenceRequest{}).has_value());
  EXPECT_FALSE(engine.requires_native_compaction());
  EXPECT_FALSE(run(engine.compact_turn(ie::InferenceTurnContext{"th", "tu", nullptr}, AgentInferenceRequest{})));
}

// The engine is taken by reference and the task may suspend, so the engine must outlive the task;
// callers keep it in a local and block. The request is taken by value, so it lives in the
// coroutine itself.
kelvo_base::Task<std::vector<InferenceEvent>> drain(const FakeInferenceEngine& engine, AgentInferenceRequest request) {
  ie::InferenceTurnContext context{"th_1", "tu_1", nullptr};
  ie::InferenceEventStreamPtr stream = co_await engine.stream_turn(std::move(context), std::move(request));
  std::vector<InferenceEvent> events;
  while (std::optional<InferenceEvent> event = co_await stream->next()) events.push_back(std::move(*event));
  co_return events;
}

// Ties the streaming path to the script: an empty transcript still streams the greeting, and a
// marker yields the same call event that the script tests expect.
TEST(FakeInferenceEngine, StreamsTheScriptedAnswerThenEnds) {
  FakeInferenceEngine engine;
  EXPECT_EQ(render(run(drain(engine, request_of({})))), kGreeting);
  EXPECT_EQ(render(run(drain(engine, request_of({user("FAKE_EXTERNAL_TOOL")})))),
            call_answer("fake-external-tool", "acme_lookup", R"({"query":"thread status"})"));
}

// One row: the transcript and metadata go in, the rendered events come out, and the name labels a
// mismatch.
struct ScriptCase {
  const char* name;
  std::vector<tr::TranscriptItem> transcript;
  Json metadata;
  std::string expected;
};

// Rows pin single rules and the order between them. With "FAKE_REQUEST_USER_INPUT
// FAKE_WRITE_FILE", the question comes first; once a request_user_input result is present, that
// rule steps aside and write_file answers. Markers match case-sensitively, inside other text and
// in older messages, while tool names match whole, so request_user_inputs answers nothing. An
// "unavailable" result turns into a failure only with its error flag set.
TEST(FakeScript, FirstApplicableRuleAnswers) {
  const std::string user_input_call = call_answer(
      "fake-user-input", "request_user_input",
      R"({"questions":[{"header":"Choice","id":"choice","question":"Which option should be used?","options":)"
      R"([{"label":"A","description":"Use option A."},{"label":"B","description":"Use option B."}]}]})");
  // In a raw string the \n stays two characters, a JSON escape inside the arguments. The summary
  // below uses an ordinary literal, so its \n is a real line break.
  const std::string write_file_call =
      call_answer("fake-write-file", "write_file",
                  R"({"path":"src/lib.rs","content":"pub fn fake() -> &'static str { \"verified\" }\n"})");
  const std::string summary = text_answer(
      {"<state_snapshot>goal: continue work\nprogress: fake compaction summary\nnext_steps: proceed</state_snapshot>"});
  // Must be the JSON boolean: the string "true" gets the greeting. The flag works without any
  // message and outranks the failure that a failed verification result would otherwise cause.
  const Json flag{{"kelvoCompactionSummary", true}};
  const std::vector<ScriptCase> cases = {
      {"empty transcript", {}, Json::object(), kGreeting},
      {"flag with empty transcript", {}, flag, summary},
      {"flag must be JSON true", {}, Json{{"kelvoCompactionSummary", "true"}}, kGreeting},
      {"snapshot marker", {user("KELVO_COMPACTION_STATE_SNAPSHOT")}, Json::object(), summary},
      {"marker inside other text", {user("please FAKE_REQUEST_USER_INPUT now")}, Json::object(), user_input_call},
      {"lower-case marker", {user("fake_request_user_input")}, Json::object(), kGreeting},
      {"marker in an older message", {user("FAKE_WRITE_FILE"), user("go on")}, Json::object(), write_file_call},
      {"answered question falls through",
       {user("FAKE_REQUEST_USER_INPUT FAKE_WRITE_FILE"), result("request_user_input")},
       Json::object(),
       write_file_call},
      {"result of another tool does not answer",
       {user("FAKE_REQUEST_USER_INPUT"), result("request_user_inputs")},
       Json::object(),
       user_input_call},
      {"user input unavailable",
       {user("FAKE_REQUEST_USER_INPUT"), result("request_user_input", "User input is unavailable here", true)},
       Json::object(),
       failure_answer("clarification unavailable in non-interactive runtime profile")},
      {"unavailable text without the error flag",
       {user("FAKE_REQUEST_USER_INPUT"), result("request_user_input", "User input is unavailable", false)},
       Json::object(),
       kGreeting},
      {"task ledger update",
       {user("FAKE_TASK_LEDGER_UPDATE")},
       Json::object(),
       call_answer("fake-task-ledger", "task_ledger.update",
                   R"({"tasks":[{"id":"inspect","content":"Inspect task","status":"completed","evidence":"fake-provider"},)"
                   R"({"id":"verify","content":"Verify task","status":"in_progress"}],"requireCompletionEvidence":true})")},
      {"task ledger complete",
       {user("FAKE_TASK_LEDGER_COMPLETE")},
       Json::object(),
       call_answer("fake-task-ledger", "task_ledger.update",
                   R"({"tasks":[{"id":"inspect","content":"Inspect task","status":"completed","evidence":"fake-provider"},)"
                   R"({"id":"verify","content":"Verify task","status":"completed","evidence":"fake-provider"}],)"
                   R"("requireCompletionEvidence":true})")},
      {"benchmark step before own write file",
       {user("FAKE_WRITE_FILE FAKE_TBENCH_VIDEO_FRAME")},
       Json::object(),
       call_answer("fake-tbench-write-file", "write_file", R"({"path":"takeoff-frame.txt","content":"221\n"})")},
      {"grep",
       {user("FAKE_GREP_INDEXED")},
       Json::object(),
       call_answer("fake-grep", "grep", R"({"query":"BUG_ROOT_CAUSE_TOKEN","path":".","mode":"indexed","limit":20})")},
      {"promote without a search result", {user("FAKE_DISCOVERY_PROMOTE")}, Json::object(), kGreeting},
      {"promote after a search",
       {user("FAKE_DISCOVERY_PROMOTE"), result("discovery.search")},
       Json::object(),
       call_answer("fake-discovery-read", "discovery.read",
                   R"({"item_id":"tool:builtin-coding-tools/grep","promote":true,"limit":20})")},
      {"discovery search",
       {user("FAKE_DISCOVERY_SEARCH")},
       Json::object(),
       call_answer("fake-discovery-search", "discovery.search", R"({"query":"grep","limit":20})")},
      {"verification passes",
       {user("Verification gate blocked final completion")},
       Json::object(),
       call_answer("fake-verification", "verification_review",
                   R"({"originalTask":"fake verification eval","changedFiles":["src/lib.rs"],)"
                   R"("toolEvidence":["write_file wrote src/lib.rs"],)"
                   R"("testsRun":["ctest --output-on-failure -R kelvo_evals_verification"],"openGaps":[],)"
                   R"("status":"completed"})")},
      {"verification fails",
       {user("Verification gate blocked final completion FAKE_VERIFICATION_FAILED")},
       Json::object(),
       call_answer("fake-verification", "verification_review",
                   R"({"originalTask":"fake verification eval","changedFiles":["src/lib.rs"],)"
                   R"("toolEvidence":["write_file wrote src/lib.rs"],"testsRun":[],"openGaps":["tests not run"],)"
                   R"("status":"failed"})")},
      {"failed verification result",
       {user("check"), result("verification_review", "Verification failed: tests not run")},
       Json::object(),
       failure_answer("verification gaps remain: tests not run")},
      {"summary before failure rules",
       {user("check"), result("verification_review", "Verification failed")},
       flag,
       summary},
  };
  for (const ScriptCase& c : cases) {
    EXPECT_EQ(render(scripted_events(request_of(c.transcript, c.metadata))), c.expected) << c.name;
  }
}

// Unlike the markers that fall silent once their tool has a result, this one answers with the same
// document in the first round and after a write_file result, and it outranks FAKE_WRITE_FILE in
// the same message.
TEST(FakeScript, ReviewFindingsWinInEveryRound) {
  const std::vector<tr::TranscriptItem> transcript = {user("FAKE_REVIEW_FINDINGS and FAKE_WRITE_FILE")};
  for (const auto& extra : {std::vector<tr::TranscriptItem>{}, std::vector<tr::TranscriptItem>{result("write_file")}}) {
    std::vector<tr::TranscriptItem> items = transcript;
    items.insert(items.end(), extra.begin(), extra.end());
    std::vector<InferenceEvent> events = scripted_events(request_of(items));
    // Stops here on a wrong count, because the lines below index both events.
    ASSERT_EQ(events.size(), 2u);
    const std::string& document = std::get<ev::MessageDelta>(events[0]).text;
    // The size pins the raw text, layout included, which the parsed comparison below can't see.
    EXPECT_EQ(document.size(), 451u);
    Json parsed = kelvo_base::parse_json(document);
    // Parsing and writing again drops the layout but keeps the key order, so this compares
    // content. The search after it looks in the raw text, where the lineRange object must keep its
    // inner spaces.
    EXPECT_EQ(kelvo_base::to_json_string(parsed),
              R"({"findings":[{"title":"[P1] Off-by-one in the loop bound","body":"The loop overruns the slice.",)"
              R"("confidenceScore":0.8,"priority":"p1","codeLocation":{"absoluteFilePath":"/tmp/kelvo-review/src/lib.rs",)"
              R"("lineRange":{"start":10,"end":12}}}],"overallCorrectness":"patch is incorrect",)"
              R"("overallExplanation":"One blocking bug.","overallConfidenceScore":0.7})");
    EXPECT_NE(document.find(R"("lineRange": { "start": 10, "end": 12 })"), std::string::npos);
    EXPECT_EQ(std::get<ev::CompletionMetadata>(events[1]).stop_reason, "stop");
  }
}

// Plays rounds as the runtime would: each call's result joins the transcript
// until an answer without a call ends the turn. Gives the tool names called,
// then the final answer.
std::pair<std::vector<std::string>, std::string> play(std::vector<tr::TranscriptItem> transcript) {
  std::vector<std::string> calls;
  // Bounds the loop, so a script that keeps asking for calls fails the test instead of hanging it.
  for (int round = 0; round < 20; ++round) {
    std::vector<InferenceEvent> events = scripted_events(request_of(transcript));
    // Looks at the first event alone: a call is expected to lead its answer, and another kind of
    // event there ends the play.
    const auto* call = std::get_if<ToolCallCompleted>(&events.front());
    if (call == nullptr) return {calls, render(events)};
    calls.push_back(call->name);
    // The call joins before its result, the order a real turn would leave in the transcript.
    transcript.emplace_back(tr::ToolCallRecord{call->id, call->name, call->arguments});
    // Each result is a plain "ok" success, so scenarios that depend on an error or on special
    // result text can't be played this way.
    transcript.push_back(result(call->name));
  }
  ADD_FAILURE() << "script did not end";
  return {calls, ""};
}

// Checks whole paths where the table above checks single rounds. The checkpoint scenario calls
// task_ledger.update first and last, so the script can't just ask whether that tool has a result;
// it has to tell one result from two. Every scenario must end in the greeting, which shows that
// its markers fall silent once their steps are done.
TEST(FakeScript, ScenariosAdvanceByToolResults) {
  struct Scenario {
    const char* prompt;
    std::vector<std::string> calls;
  };
  const std::vector<Scenario> scenarios = {
      {"FAKE_AGENT_CONTROL_SMOKE", {"spawn_agent", "list_agents", "send_message", "wait_agent", "close_agent"}},
      {"FAKE_TBENCH_ARTIFACT_CHECKPOINT", {"task_ledger.update", "write_file", "task_ledger.update"}},
      {"FAKE_REQUEST_USER_INPUT FAKE_EXTERNAL_TOOL", {"request_user_input", "acme_lookup"}},
      {"FAKE_DISCOVERY_SEARCH FAKE_DISCOVERY_PROMOTE", {"discovery.search", "discovery.read"}},
  };
  for (const Scenario& s : scenarios) {
    auto [calls, final_answer] = play({user(s.prompt)});
    EXPECT_EQ(calls, s.calls) << s.prompt;
    EXPECT_EQ(final_answer, kGreeting) << s.prompt;
  }
}

TEST(TbenchDiagnostics, MarkersWriteTheirFiles) {
  // The byte count is that of the decoded content, final newline included: "221\n" in
  // takeoff-frame.txt gives 4.
  struct FileCase {
    const char* marker;
    const char* path;
    std::size_t bytes;
  };
  const std::vector<FileCase> cases = {
      {"FAKE_TBENCH_GCODE_OUTPUT", "out.txt", 27},
      {"FAKE_TBENCH_SAM_JSON", "sam-output.json", 40},
      {"FAKE_TBENCH_PROTEIN_SEQUENCE", "gblock.txt", 13},
      {"FAKE_TBENCH_VIDEO_FRAME", "takeoff-frame.txt", 4},
      {"FAKE_TBENCH_OUTPUT_DIRECTORY_HYGIENE", "submission/main.rs", 13},
      {"FAKE_TBENCH_VISIBLE_VERIFIER_CONTRACT", "result.txt", 17},
      {"FAKE_TBENCH_SERVICE_TARGET_SANITY", "target-check.json", 82},
      {"FAKE_TBENCH_VERIFIER_DEPENDENCY_PARITY", "verifier-parity.json", 146},
  };
  for (const FileCase& c : cases) {
    std::optional<ToolCallCompleted> call = tbench_diagnostics::next_tool_call(request_of({user(c.marker)}));
    // Must hold before the call is dereferenced below.
    ASSERT_TRUE(call.has_value()) << c.marker;
    EXPECT_EQ(call->id, "fake-tbench-write-file");
    EXPECT_EQ(call->name, "write_file");
    Json arguments = kelvo_base::parse_json(call->arguments);
    EXPECT_EQ(arguments.at("path"), Json(c.path)) << c.marker;
    const std::string& content = arguments.at("content").get_string();
    EXPECT_EQ(content.size(), c.bytes) << c.marker;
    EXPECT_EQ(content.back(), '\n') << c.marker;
  }
  // The file is itself JSON, so its quotes appear escaped inside the arguments. Decoded, the
  // content is the 40 bytes listed in the table, newline included.
  std::optional<ToolCallCompleted> sam =
      tbench_diagnostics::next_tool_call(request_of({user("FAKE_TBENCH_SAM_JSON")}));
  EXPECT_EQ(sam->arguments, R"({"path":"sam-output.json","content":"{\"coords_x\":[12,34],\"coords_y\":[56,78]}\n"})");
}

TEST(TbenchDiagnostics, CheckpointSteps) {
  const tr::TranscriptItem checkpoint = user("run FAKE_TBENCH_ARTIFACT_CHECKPOINT");
  // The two ledgers differ in the "write" task alone: here it is in_progress without evidence, in
  // the other it is completed with evidence.
  const std::string open =
      R"({"tasks":[{"id":"inspect","content":"Identify required scoreable artifact","status":"completed",)"
      R"("evidence":"read diagnostic prompt"},{"id":"write","content":"Create primers.fasta scoreable artifact",)"
      R"("status":"in_progress"}],"requireCompletionEvidence":true})";
  const std::string complete =
      R"({"tasks":[{"id":"inspect","content":"Identify required scoreable artifact","status":"completed",)"
      R"("evidence":"read diagnostic prompt"},{"id":"write","content":"Create primers.fasta scoreable artifact",)"
      R"("status":"completed","evidence":"wrote primers.fasta"}],"requireCompletionEvidence":true})";
  struct StepCase {
    const char* name;
    std::vector<tr::TranscriptItem> transcript;
    std::optional<ToolCallCompleted> expected;
  };
  // The checkpoint rows add one result at a time: none opens the ledger, a ledger result leads to
  // the write, a write result leads to the closing update, and a second ledger result ends it. For
  // the single-file markers, one write_file result is enough to end them. When two such markers
  // are present, the table's order decides and not the text's: SAM_JSON is named first, yet
  // out.txt is written.
  const std::vector<StepCase> cases = {
      {"empty transcript", {}, std::nullopt},
      {"open the ledger",
       {checkpoint},
       ToolCallCompleted{"fake-tbench-artifact-ledger-open", "task_ledger.update", open}},
      {"write the artifact",
       {checkpoint, result("task_ledger.update")},
       ToolCallCompleted{"fake-tbench-artifact-write-file", "write_file",
                         R"({"path":"primers.fasta","content":">primer_forward\nACGTACGTACGT\n>primer_reverse\nTGCATGCATGCA\n"})"}},
      {"complete the ledger",
       {checkpoint, result("task_ledger.update"), result("write_file")},
       ToolCallCompleted{"fake-tbench-artifact-ledger-complete", "task_ledger.update", complete}},
      {"two ledger results end the scenario",
       {checkpoint, result("task_ledger.update"), result("write_file"), result("task_ledger.update")},
       std::nullopt},
      {"table order decides",
       {user("FAKE_TBENCH_SAM_JSON then FAKE_TBENCH_GCODE_OUTPUT")},
       ToolCallCompleted{"fake-tbench-write-file", "write_file",
                         R"({"path":"out.txt","content":"flag{vu9k2_ob_rt8MMyqWhTj}\n"})"}},
      {"a written file silences the markers", {user("FAKE_TBENCH_GCODE_OUTPUT"), result("write_file")}, std::nullopt},
      {"no marker", {user("hello")}, std::nullopt},
  };
  for (const StepCase& c : cases) {
    EXPECT_EQ(tbench_diagnostics::next_tool_call(request_of(c.transcript)), c.expected) << c.name;
  }
  // Index 2 is the "write the artifact" row, so a row added before it would break this check. The
  // 58 bytes are two header lines of 16 and two sequence lines of 13, newlines included.
  const std::string primers =
      kelvo_base::parse_json(cases[2].expected->arguments).at("content").get_string();
  EXPECT_EQ(primers.size(), 58u);
}

}  // namespace
}  // namespace kelvo_core::fake_provider
