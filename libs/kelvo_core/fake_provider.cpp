/*
 * Answers an inference request from a fixed script instead of a model. scripted_events tries the
 * leading rules and then the fixed table, and the first rule that matches decides the whole
 * answer. Nothing is remembered between turns: progress is read from the transcript, where a
 * marker in a user message starts a script and the tool results already present tell how far it
 * has come. A script of several steps is therefore a chain in which one tool's result unlocks the
 * next call. ScriptedStream then plays the chosen events.
 */
#include "kelvo_core/fake_provider.hpp"

#include <memory>
#include <utility>
#include <variant>

#include "kelvo_api/catalog.hpp"
#include "kelvo_api/transcript.hpp"

namespace kelvo_core::fake_provider {

namespace ie = kelvo_api::inference_engine;
namespace ev = kelvo_api::inference_events;
namespace tr = kelvo_api::transcript;
using kelvo_base::Json;

namespace {

// The call carries its arguments as JSON text, so the object is serialized here.
ToolCallCompleted make_call(std::string id, std::string name, const Json& arguments) {
  return ToolCallCompleted{std::move(id), std::move(name), kelvo_base::to_json_string(arguments)};
}

// Gives one delta per piece and then the closing metadata: three pieces make four events, hence
// the extra slot reserved.
std::vector<InferenceEvent> text_answer(std::vector<std::string> pieces) {
  std::vector<InferenceEvent> events;
  events.reserve(pieces.size() + 1);
  for (std::string& piece : pieces) events.emplace_back(ev::MessageDelta{std::move(piece), std::nullopt});
  events.emplace_back(ev::CompletionMetadata{"stop", std::nullopt});
  return events;
}

// A failed round ends with the failure: no completion follows.
std::vector<InferenceEvent> failure_answer(std::string message) {
  std::vector<InferenceEvent> events;
  events.emplace_back(ev::InferenceFailure{std::move(message)});
  return events;
}

// Name and `accept` must hold for the same item. A result that is refused does not end the search,
// so a later one can still match. `accept` is a plain function pointer, so the lambdas passed in
// cannot capture.
bool any_tool_result(const AgentInferenceRequest& request, std::string_view tool_name,
                     bool (*accept)(const tr::ToolResultRecord&)) {
  for (const tr::TranscriptItem& item : request.transcript) {
    const auto* result = tr::item_if<tr::ToolResultRecord>(&item);
    if (result != nullptr && result->name == tool_name && accept(*result)) return true;
  }
  return false;
}

// The findings document of a review; the line range stays on one line as
// review readers have always been shown it.
constexpr std::string_view kReviewFindings = R"({
  "findings": [
    {
      "title": "[P1] Off-by-one in the loop bound",
      "body": "The loop overruns the slice.",
      "confidenceScore": 0.8,
      "priority": "p1",
      "codeLocation": {
        "absoluteFilePath": "/tmp/kelvo-review/src/lib.rs",
        "lineRange": { "start": 10, "end": 12 }
      }
    }
  ],
  "overallCorrectness": "patch is incorrect",
  "overallExplanation": "One blocking bug.",
  "overallConfidenceScore": 0.7
})";

constexpr std::string_view kCompactionSummary =
    "<state_snapshot>goal: continue work\nprogress: fake compaction summary\nnext_steps: proceed</state_snapshot>";

// One marker drives the whole agent chain: the spawn rule and agent_step both look for it.
constexpr std::string_view kAgentControlMarker = "FAKE_AGENT_CONTROL_SMOKE";
// Merely reported as a test that was run, in verification_arguments; nothing here executes it.
constexpr std::string_view kVerificationTestsCommand = "ctest --output-on-failure -R kelvo_evals_verification";

// The script's rules ahead of the fixed table, in order; none when no rule
// applies.
std::optional<std::vector<InferenceEvent>> leading_answer(const AgentInferenceRequest& request) {
  // Checked first and tied to no tool result, so a transcript with this marker gets the findings
  // on every turn.
  if (user_message_contains(request, "FAKE_REVIEW_FINDINGS")) {
    return text_answer({std::string(kReviewFindings)});
  }
  // Once the tool has answered, this rule drops out. The fixed table then ends the turn in failure
  // if the result says that input is unavailable.
  if (user_message_contains(request, "FAKE_REQUEST_USER_INPUT") && !has_tool_result(request, "request_user_input")) {
    Json option_a{{"label", "A"}, {"description", "Use option A."}};
    Json option_b{{"label", "B"}, {"description", "Use option B."}};
    Json question{{"header", "Choice"},
                  {"id", "choice"},
                  {"question", "Which option should be used?"},
                  {"options", Json::array({std::move(option_a), std::move(option_b)})}};
    Json arguments{{"questions", Json::array({std::move(question)})}};
    return tool_stream::completed(make_call("fake-user-input", "request_user_input", arguments));
  }
  if (user_message_contains(request, "FAKE_EXTERNAL_TOOL") && !has_tool_result(request, "acme_lookup")) {
    Json arguments{{"query", "thread status"}};
    return tool_stream::completed(make_call("fake-external-tool", "acme_lookup", arguments));
  }
  // Either ledger marker triggers the call; the one asked about below only decides whether the
  // second task is reported as completed.
  if (matchers::should_update_task_ledger(request)) {
    Json arguments = matchers::task_ledger_arguments(user_message_contains(request, "FAKE_TASK_LEDGER_COMPLETE"));
    return tool_stream::completed(make_call("fake-task-ledger", "task_ledger.update", arguments));
  }
  // An empty result means that no diagnostic step is due, and the rules below get their chance.
  if (std::optional<ToolCallCompleted> call = tbench_diagnostics::next_tool_call(request)) {
    return tool_stream::completed(std::move(*call));
  }
  if (user_message_contains(request, "FAKE_WRITE_FILE") && !has_tool_result(request, "write_file")) {
    return tool_stream::completed(tbench_diagnostics::write_file_call(
        "fake-write-file", "src/lib.rs", "pub fn fake() -> &'static str { \"verified\" }\n"));
  }
  return std::nullopt;
}

std::vector<InferenceEvent> fixed_answer(const AgentInferenceRequest& request) {
  using namespace matchers;
  if (should_grep(request)) {
    Json arguments{{"query", "BUG_ROOT_CAUSE_TOKEN"}, {"path", "."}, {"mode", "indexed"}, {"limit", 20}};
    return tool_stream::completed(make_call("fake-grep", "grep", arguments));
  }
  // Needs a search result, while the search rule needs there to be none, so the two never match
  // together. A prompt with both discovery markers searches on one turn and reads on the next.
  if (should_discovery_read(request)) {
    Json arguments{{"item_id", "tool:builtin-coding-tools/grep"}, {"promote", true}, {"limit", 20}};
    return tool_stream::completed(make_call("fake-discovery-read", "discovery.read", arguments));
  }
  if (should_discovery_search(request)) {
    Json arguments{{"query", "grep"}, {"limit", 20}};
    return tool_stream::completed(make_call("fake-discovery-search", "discovery.search", arguments));
  }
  // From here to close_agent the rules form one chain, each waiting for the result of the call
  // before it.
  if (should_spawn_fake_agent(request)) {
    Json arguments{{"task_name", "reviewer"}, {"message", "review the fake agent control smoke"}};
    return tool_stream::completed(make_call("fake-spawn-agent", "spawn_agent", arguments));
  }
  if (should_list_fake_agents(request)) {
    return tool_stream::completed(ToolCallCompleted{"fake-list-agents", "list_agents", "{}"});
  }
  if (should_message_fake_agent(request)) {
    Json arguments{{"target", "reviewer"}, {"message", "add one more fake smoke detail"}};
    return tool_stream::completed(make_call("fake-send-message", "send_message", arguments));
  }
  if (should_wait_fake_agent(request)) {
    Json arguments{{"target", "reviewer"}, {"timeout_ms", 1000}};
    return tool_stream::completed(make_call("fake-wait-agent", "wait_agent", arguments));
  }
  if (should_close_fake_agent(request)) {
    Json arguments{{"target", "reviewer"}};
    return tool_stream::completed(make_call("fake-close-agent", "close_agent", arguments));
  }
  // The failed variant is sent when the marker is present. The tool's answer is then judged by
  // verification_failed on a later turn.
  if (should_complete_verification(request)) {
    Json arguments = verification_arguments(user_message_contains(request, "FAKE_VERIFICATION_FAILED"));
    return tool_stream::completed(make_call("fake-verification", "verification_review", arguments));
  }
  if (should_summarize_compaction(request)) return text_answer({std::string(kCompactionSummary)});
  // The result stays in the transcript, so later turns that get this far fail in the same way.
  if (verification_failed(request)) return failure_answer("verification gaps remain: tests not run");
  if (user_input_unavailable(request)) {
    return failure_answer("clarification unavailable in non-interactive runtime profile");
  }
  // The spaces belong to the pieces, so joined as they stand the deltas read "hello from kelvo".
  return text_answer({"hello", " from", " kelvo"});
}

// Plays a fixed list of events.
class ScriptedStream final : public ie::InferenceEventStream {
 public:
  explicit ScriptedStream(std::vector<InferenceEvent> events) : events_(std::move(events)) {}

  // Events are moved out as they are played, so a stream can be read once. After the last one,
  // every further call returns nullopt.
  kelvo_base::Task<std::optional<InferenceEvent>> next() override {
    if (next_ == events_.size()) co_return std::nullopt;
    co_return std::move(events_[next_++]);
  }

 private:
  std::vector<InferenceEvent> events_;
  // Index of the next event to play; it stops at events_.size().
  std::size_t next_ = 0;
};

}  // namespace

// Searches every user message, not just the latest, for an exact substring. A marker therefore
// stays in force on later turns for as long as its message is in the transcript.
bool user_message_contains(const AgentInferenceRequest& request, std::string_view marker) {
  for (const tr::TranscriptItem& item : request.transcript) {
    const auto* message = std::get_if<tr::UserMessage>(&item);
    if (message != nullptr && message->text.find(marker) != std::string::npos) return true;
  }
  return false;
}

// Error results count as well, so a tool call that failed is not scripted again.
bool has_tool_result(const AgentInferenceRequest& request, std::string_view tool_name) {
  return any_tool_result(request, tool_name, [](const tr::ToolResultRecord&) { return true; });
}

// The checkpoint script calls the ledger tool twice, so it needs the number of results and not
// just whether there is one.
std::size_t tool_result_count(const AgentInferenceRequest& request, std::string_view tool_name) {
  std::size_t count = 0;
  for (const tr::TranscriptItem& item : request.transcript) {
    const auto* result = tr::item_if<tr::ToolResultRecord>(&item);
    if (result != nullptr && result->name == tool_name) ++count;
  }
  return count;
}

namespace tool_stream {

// Closes with "tool_calls" where a text answer closes with "stop", which tells the reader of the
// stream why the round ended.
std::vector<InferenceEvent> completed(ToolCallCompleted call) {
  std::vector<InferenceEvent> events;
  events.reserve(2);
  events.emplace_back(std::move(call));
  events.emplace_back(ev::CompletionMetadata{"tool_calls", std::nullopt});
  return events;
}

}  // namespace tool_stream

namespace tbench_diagnostics {

namespace {

// The views point at string literals, which live as long as the program.
struct ArtifactFile {
  std::string_view marker;
  std::string_view path;
  std::string_view content;
};

// Table order decides when a prompt names several markers.
constexpr ArtifactFile kArtifactFiles[] = {
    {"FAKE_TBENCH_GCODE_OUTPUT", "out.txt", "flag{vu9k2_ob_rt8MMyqWhTj}\n"},
    {"FAKE_TBENCH_SAM_JSON", "sam-output.json", "{\"coords_x\":[12,34],\"coords_y\":[56,78]}\n"},
    {"FAKE_TBENCH_PROTEIN_SEQUENCE", "gblock.txt", "ACGTACGTACGT\n"},
    {"FAKE_TBENCH_VIDEO_FRAME", "takeoff-frame.txt", "221\n"},
    {"FAKE_TBENCH_OUTPUT_DIRECTORY_HYGIENE", "submission/main.rs", "fn main() {}\n"},
    {"FAKE_TBENCH_VISIBLE_VERIFIER_CONTRACT", "result.txt", "GritLM/GritLM-7B\n"},
    {"FAKE_TBENCH_SERVICE_TARGET_SANITY", "target-check.json",
     "{\"target\":\"guest\",\"guestMarker\":\"alpine-vm\",\"sshHost\":\"127.0.0.1\",\"sshPort\":2222}\n"},
    {"FAKE_TBENCH_VERIFIER_DEPENDENCY_PARITY", "verifier-parity.json",
     "{\"source\":\"visible-verifier\",\"assertions\":[\"coords_array_type\",\"row_parallel_shape\"],"
     "\"fallbackCommand\":\"python3 -m pytest tests/test_outputs.py\"}\n"},
};

}  // namespace

// Works out the next step from what the transcript already holds. For a checkpoint prompt, no
// ledger result gives the opening ledger call, one ledger result without a file gives the write,
// and one with the file gives the completing ledger call. With two ledger results and the file
// there is nothing left to do.
std::optional<ToolCallCompleted> next_tool_call(const AgentInferenceRequest& request) {
  if (request.transcript.empty()) return std::nullopt;
  const bool checkpoint = user_message_contains(request, kArtifactCheckpointMarker);
  const std::size_t ledger_results = tool_result_count(request, "task_ledger.update");
  const bool wrote_file = has_tool_result(request, "write_file");
  if (checkpoint && ledger_results == 0) return task_ledger_call("fake-tbench-artifact-ledger-open", false);
  if (checkpoint && !wrote_file) {
    return write_file_call("fake-tbench-artifact-write-file", "primers.fasta",
                           ">primer_forward\nACGTACGTACGT\n>primer_reverse\nTGCATGCATGCA\n");
  }
  if (checkpoint && ledger_results == 1) return task_ledger_call("fake-tbench-artifact-ledger-complete", true);
  // Any write_file result rules out the table, so at most one of its files is asked for even when
  // a prompt names several markers.
  if (wrote_file) return std::nullopt;
  for (const ArtifactFile& file : kArtifactFiles) {
    if (user_message_contains(request, file.marker)) {
      return write_file_call("fake-tbench-write-file", std::string(file.path), std::string(file.content));
    }
  }
  return std::nullopt;
}

ToolCallCompleted write_file_call(std::string id, std::string path, std::string content) {
  Json arguments{{"path", std::move(path)}, {"content", std::move(content)}};
  return make_call(std::move(id), "write_file", arguments);
}

// `complete` changes just the second task. Both tasks carry evidence whenever they are marked
// completed, in keeping with the requireCompletionEvidence flag sent along.
ToolCallCompleted task_ledger_call(std::string id, bool complete) {
  Json inspect{{"id", "inspect"},
               {"content", "Identify required scoreable artifact"},
               {"status", "completed"},
               {"evidence", "read diagnostic prompt"}};
  Json write{{"id", "write"},
             {"content", "Create primers.fasta scoreable artifact"},
             {"status", complete ? "completed" : "in_progress"}};
  if (complete) write["evidence"] = "wrote primers.fasta";
  Json arguments{{"tasks", Json::array({std::move(inspect), std::move(write)})}, {"requireCompletionEvidence", true}};
  return make_call(std::move(id), "task_ledger.update", arguments);
}

}  // namespace tbench_diagnostics

namespace matchers {

namespace {

// True when the previous tool has a result and the next has none. With results for spawn_agent and
// list_agents but not send_message, the message rule is the one that matches; the list rule is
// already done and the wait rule not yet due.
bool agent_step(const AgentInferenceRequest& request, std::string_view previous, std::string_view next) {
  return user_message_contains(request, kAgentControlMarker) && has_tool_result(request, previous) &&
         !has_tool_result(request, next);
}

}  // namespace

bool should_update_task_ledger(const AgentInferenceRequest& request) {
  return (user_message_contains(request, "FAKE_TASK_LEDGER_UPDATE") ||
          user_message_contains(request, "FAKE_TASK_LEDGER_COMPLETE")) &&
         !has_tool_result(request, "task_ledger.update");
}

// Has the same shape as the checkpoint ledger: the first task is completed in either case, and the
// second gains evidence together with its completed status.
Json task_ledger_arguments(bool complete) {
  Json inspect{{"id", "inspect"}, {"content", "Inspect task"}, {"status", "completed"}, {"evidence", "fake-provider"}};
  Json verify{{"id", "verify"}, {"content", "Verify task"}, {"status", complete ? "completed" : "in_progress"}};
  if (complete) verify["evidence"] = "fake-provider";
  return Json{{"tasks", Json::array({std::move(inspect), std::move(verify)})}, {"requireCompletionEvidence", true}};
}

bool should_grep(const AgentInferenceRequest& request) {
  return user_message_contains(request, "FAKE_GREP_INDEXED") && !has_tool_result(request, "grep");
}

// The promote marker alone starts nothing, since a discovery.search result must already be there.
bool should_discovery_read(const AgentInferenceRequest& request) {
  return user_message_contains(request, "FAKE_DISCOVERY_PROMOTE") && has_tool_result(request, "discovery.search") &&
         !has_tool_result(request, "discovery.read");
}

bool should_discovery_search(const AgentInferenceRequest& request) {
  return user_message_contains(request, "FAKE_DISCOVERY_SEARCH") && !has_tool_result(request, "discovery.search");
}

bool should_spawn_fake_agent(const AgentInferenceRequest& request) {
  return user_message_contains(request, kAgentControlMarker) && !has_tool_result(request, "spawn_agent");
}

bool should_list_fake_agents(const AgentInferenceRequest& request) {
  return agent_step(request, "spawn_agent", "list_agents");
}

bool should_message_fake_agent(const AgentInferenceRequest& request) {
  return agent_step(request, "list_agents", "send_message");
}

bool should_wait_fake_agent(const AgentInferenceRequest& request) {
  return agent_step(request, "send_message", "wait_agent");
}

bool should_close_fake_agent(const AgentInferenceRequest& request) {
  return agent_step(request, "wait_agent", "close_agent");
}

// Looks for a sentence in a user message where most rules look for a FAKE_ marker, and stops once
// the review has a result.
bool should_complete_verification(const AgentInferenceRequest& request) {
  return user_message_contains(request, "Verification gate blocked final completion") &&
         !has_tool_result(request, "verification_review");
}

// The lists and the status move together: a failed review reports no tests and one gap, a
// completed one reports the test command and no gaps. Lists with nothing in them are sent as empty
// arrays.
Json verification_arguments(bool failed) {
  Json tests_run = failed ? Json::array() : Json::array({kVerificationTestsCommand});
  Json open_gaps = failed ? Json::array({"tests not run"}) : Json::array();
  return Json{{"originalTask", "fake verification eval"},
              {"changedFiles", Json::array({"src/lib.rs"})},
              {"toolEvidence", Json::array({"write_file wrote src/lib.rs"})},
              {"testsRun", std::move(tests_run)},
              {"openGaps", std::move(open_gaps)},
              {"status", failed ? "failed" : "completed"}};
}

// The metadata flag is enough by itself, whatever the transcript holds; if it is absent or not
// true, the marker text decides.
bool should_summarize_compaction(const AgentInferenceRequest& request) {
  const Json* flag = request.metadata.find("kelvoCompactionSummary");
  if (flag != nullptr && *flag == Json(true)) return true;
  return user_message_contains(request, "KELVO_COMPACTION_STATE_SNAPSHOT");
}

// Goes by the wording of the result and not by its error flag.
bool verification_failed(const AgentInferenceRequest& request) {
  return any_tool_result(request, "verification_review", [](const tr::ToolResultRecord& result) {
    return result.result.find("Verification failed") != std::string::npos;
  });
}

// Needs both the error flag and the wording, so a question that was answered goes on to the
// ordinary greeting.
bool user_input_unavailable(const AgentInferenceRequest& request) {
  return any_tool_result(request, "request_user_input", [](const tr::ToolResultRecord& result) {
    return result.is_error && result.result.find("User input is unavailable") != std::string::npos;
  });
}

}  // namespace matchers

std::vector<InferenceEvent> scripted_events(const AgentInferenceRequest& request) {
  // An empty transcript skips straight to the fixed table, where only the
  // metadata flag can still choose something other than the greeting.
  if (!request.transcript.empty()) {
    if (std::optional<std::vector<InferenceEvent>> answer = leading_answer(request)) return std::move(*answer);
  }
  return fixed_answer(request);
}

// list_models asks the catalog for its models under this same name.
std::string FakeInferenceEngine::id() const { return "mock"; }

ie::InferenceCapabilities FakeInferenceEngine::capabilities() const {
  ie::InferenceCapabilities capabilities;
  capabilities.streaming = true;
  return capabilities;
}

ie::InferenceEngineMetadata FakeInferenceEngine::metadata() const {
  ie::InferenceEngineMetadata metadata;
  metadata.display_name = "mock";
  metadata.sort_order = 100;
  metadata.recommended = false;
  metadata.auth_type = kelvo_api::inference_request::ProviderAuthType::None;
  metadata.authenticated = true;
  return metadata;
}

kelvo_base::Task<std::vector<ie::ModelDescriptor>> FakeInferenceEngine::list_models(std::string) const {
  co_return kelvo_api::catalog::models_for_provider("mock", true);
}

bool FakeInferenceEngine::tool_result_image_input(std::string_view) const { return false; }

std::optional<std::chrono::seconds> FakeInferenceEngine::prompt_cache_lifetime(const AgentInferenceRequest&) const {
  return std::nullopt;
}

bool FakeInferenceEngine::requires_native_compaction() const { return false; }

kelvo_base::Task<std::optional<ie::InferenceEventStreamPtr>> FakeInferenceEngine::compact_turn(
    ie::InferenceTurnContext, AgentInferenceRequest) const {
  // Offers no compaction of its own, in line with requires_native_compaction. A summary is asked
  // for as an ordinary turn, which should_summarize_compaction recognizes.
  co_return std::nullopt;
}

kelvo_base::Task<ie::InferenceEventStreamPtr> FakeInferenceEngine::stream_turn(ie::InferenceTurnContext,
                                                                               AgentInferenceRequest request) const {
  // The whole script is chosen before the stream is handed out, and the stream owns its events, so
  // it does not refer back to the request. A scripted failure arrives as an event in the stream,
  // not as an exception.
  ie::InferenceEventStreamPtr stream = std::make_unique<ScriptedStream>(scripted_events(request));
  co_return stream;
}

}  // namespace kelvo_core::fake_provider
