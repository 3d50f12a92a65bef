/*
 * Pins the JSON form of event payloads by running tables of sample texts through the event
 * catalogue. A sample is wrapped under its variant name, read as a KelvoEvent and, if accepted,
 * written back from its payload. The case type says what must happen: the text returns unchanged,
 * returns in a normalised form, or is refused with an exact message. Comparison is by whole
 * string, so key order and the choice between null and a left-out key are part of the contract.
 * The last two tests leave the tables to cover lists of records and events built in C++.
 */
#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/events.hpp"
#include "kelvo_api/events/core_events.hpp"
#include "kelvo_api/events/payloads.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_api::events::core_events {
namespace {

using kelvo_base::from_json_text;
using kelvo_base::to_json_string;

// A macro and not a constant, because adjacent string literals are joined by the compiler and a
// named pointer could not be spliced in like that. It holds no comma, so the literals around it
// must supply one next to another key. The time is already in its written form, without a fraction
// and with `Z`, which lets the exact cases get it back unchanged.
#define STAMP R"("timestamp":"2025-01-02T03:04:05Z")"

// Every payload is read and written through the catalogue, as stored event
// logs and the wire do, so each case also checks which record a variant
// carries.
KelvoEvent read_event(std::string_view variant, std::string_view payload) {
  // The payload is pasted in as raw JSON, so `ThreadLoaded` and `{...}` become
  // `{"ThreadLoaded":{...}}`. Nothing is escaped or checked at this point; a slip in a table is
  // left to the reader to report.
  return from_json_text<KelvoEvent>("{\"" + std::string(variant) + "\":" + std::string(payload) + "}");
}

// A payload in its exact written form: it reads and writes back unchanged.
struct Exact {
  // Serves both as the JSON key and as the label of a failure.
  const char* variant;
  std::string payload;
};
// A payload that reads and is written in another form (defaults filled in,
// keys put in order, unknown keys dropped).
struct Rewrite {
  const char* name;
  const char* variant;
  std::string in;
  // The complete expected text with its defaults spelt out, compared as a string.
  std::string out;
};
// A payload that must not be read. The error is the full message and is compared for equality, so
// rewording it, or adding a name to an enumeration whose names it lists, means changing the cases
// too. It is a std::string because some messages are put together from a shared ending.
struct Refusal {
  const char* name;
  const char* variant;
  std::string payload;
  std::string error;
};

// The three overloads are told apart by the element type of the array passed in, since an array of
// one case type does not convert to a span of another. The payload is written without the variant
// key around it, which is why the result can be compared with the bare payload. Catching JsonError
// inside the loop reports the one case and lets the rest run.
void check(std::span<const Exact> cases) {
  for (const Exact& c : cases) {
    try {
      EXPECT_EQ(to_json_string(read_event(c.variant, c.payload).payload_json()), c.payload) << c.variant;
    } catch (const kelvo_base::JsonError& e) {
      ADD_FAILURE() << c.variant << " " << c.payload << ": " << e.what();
    }
  }
}

void check(std::span<const Rewrite> cases) {
  for (const Rewrite& c : cases) {
    try {
      EXPECT_EQ(to_json_string(read_event(c.variant, c.in).payload_json()), c.out) << c.name;
    } catch (const kelvo_base::JsonError& e) {
      ADD_FAILURE() << c.name << ": " << e.what();
    }
  }
}

// Here a normal return is the failure. ADD_FAILURE records it and the loop goes on, so one payload
// that is wrongly accepted does not hide the cases after it.
void check(std::span<const Refusal> cases) {
  for (const Refusal& c : cases) {
    try {
      read_event(c.variant, c.payload);
      ADD_FAILURE() << c.name << ": was read";
    } catch (const kelvo_base::JsonError& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.name;
    }
  }
}

TEST(CoreEventPayloads, RuntimeExtensionThreadAndTurnRecords) {
  // The keys are mostly snake_case, but the fork record inside `ThreadForked` and the whole of
  // `BackendModelUpdated` use camelCase, and the latter has no timestamp. Absent values differ by
  // field: `turnId` and a task's `evidence` are left out, while the fork's `metadata` is written
  // as null. An extension's payload may be any JSON value and keeps its key order, `z` before `a`.
  const Exact exact[] = {
      {"RuntimeStarted", "{" STAMP "}"},
      {"ExtensionRegistered", R"({"extension_id":"kelvo.git",)" STAMP "}"},
      {"ExtensionEventEmitted",
       R"({"extension_id":"ci","event_kind":"build.finished","schema_version":2,"payload":{"z":1,"a":[true,null]},)" STAMP
       "}"},
      {"ExtensionEventEmitted", R"({"extension_id":"ci","event_kind":"ping","schema_version":0,"payload":null,)" STAMP "}"},
      {"EventSinkFailed",
       R"({"sink_id":"audit","event_kind":"turn.started","message":"queue full (256); event dropped",)" STAMP "}"},
      {"ThreadCreated", R"({"thread_id":"t1",)" STAMP "}"},
      {"ThreadLoaded", R"({"thread_id":"t1",)" STAMP "}"},
      {"ThreadForkRequested", R"({"parent_thread_id":"t1","name":"try-b",)" STAMP "}"},
      {"ThreadForked",
       R"({"parent_thread_id":"t1","child_thread_id":"t2","fork":{"id":"f1","providerId":"git-worktree",)"
       R"("sourceWorkspace":"/repo","workspace":"/repo/.forks/f1","status":"active",)"
       R"("provenance":{"branch":"kelvo/f1","createdAt":"2025-01-02T03:04:05Z"},"cleanup":"explicit","metadata":null},)" STAMP
       "}"},
      {"ThreadForkFailed", R"({"parent_thread_id":"t1","name":"try-b","message":"worktree exists",)" STAMP "}"},
      {"ThreadForkRemoved", R"({"thread_id":"t2","fork_id":"f1","worktree_path":"/repo/.forks/f1",)" STAMP "}"},
      {"TurnStarted", R"({"thread_id":"t1","turn_id":"u1","runtime_profile":"non_interactive",)" STAMP "}"},
      // An offset other than UTC is kept as it was given.
      {"TurnStarted",
       R"({"thread_id":"t1","turn_id":"u1","runtime_profile":"eval","timestamp":"2025-01-02T05:04:05+02:00"})"},
      {"BackendModelUpdated", R"({"threadId":"t1","modelProvider":"anthropic","model":"claude-x","reasoning":"high"})"},
      {"BackendModelUpdated",
       R"({"threadId":"t1","turnId":"u1","modelProvider":"anthropic","model":"claude-x","reasoning":"high"})"},
      {"TaskLedgerUpdated",
       R"({"thread_id":"t1","turn_id":"u1","tasks":[{"id":"1","content":"write tests","status":"completed",)"
       R"("evidence":"ctest passed"},{"id":"2","content":"docs","status":"in_progress"}],"completed_count":1,)" STAMP "}"},
      {"TaskLedgerUpdated", R"({"thread_id":"t1","turn_id":"u1","tasks":[],"completed_count":0,)" STAMP "}"},
  };
  check(exact);

  // A fraction loses only its trailing zeros, so `.120Z` becomes `.12Z` for the same instant. A
  // null `turnId` and a missing one read alike, and the key is then left out on writing. The
  // missing profile, by contrast, is filled in and written as `interactive`.
  const Rewrite rewrites[] = {
      {"profile defaults to interactive", "TurnStarted", R"({"thread_id":"t1","turn_id":"u1",)" STAMP "}",
       R"({"thread_id":"t1","turn_id":"u1","runtime_profile":"interactive",)" STAMP "}"},
      {"unknown keys dropped, keys in order", "ExtensionRegistered",
       R"({"timestamp":"2025-01-02T03:04:05Z","source":"x","extension_id":"e"})", R"({"extension_id":"e",)" STAMP "}"},
      {"fraction without trailing zeros", "ThreadCreated",
       R"({"thread_id":"t1","timestamp":"2025-01-02T03:04:05.120Z"})",
       R"({"thread_id":"t1","timestamp":"2025-01-02T03:04:05.12Z"})"},
      {"turn id null is absent", "BackendModelUpdated",
       R"({"threadId":"t1","turnId":null,"modelProvider":"p","model":"m","reasoning":"r"})",
       R"({"threadId":"t1","modelProvider":"p","model":"m","reasoning":"r"})"},
  };
  check(rewrites);

  // Unknown keys are ignored, so wrongly spelt ones surface as a missing field: `thread_id` is
  // passed over and `threadId` is what the message names. A default covers a missing key only,
  // hence the refusal of a null profile. An extension's payload may be null, but its key must be
  // there. The schema version stops at 4294967295, one below the refused number. An array is
  // refused here, although the code index records do read from one.
  const Refusal refusals[] = {
      {"snake_case keys of a camelCase record", "BackendModelUpdated",
       R"({"thread_id":"t1","model_provider":"p","model":"m","reasoning":"r"})", "missing field `threadId`"},
      {"payload is required even when null", "ExtensionEventEmitted",
       R"({"extension_id":"e","event_kind":"k","schema_version":1,)" STAMP "}", "missing field `payload`"},
      {"schema version beyond 32 bits", "ExtensionEventEmitted",
       R"({"extension_id":"e","event_kind":"k","schema_version":4294967296,"payload":null,)" STAMP "}",
       "invalid value: integer `4294967296`, expected u32"},
      {"completed count is required", "TaskLedgerUpdated", R"({"thread_id":"t1","turn_id":"u1","tasks":[],)" STAMP "}",
       "missing field `completed_count`"},
      {"timestamp is required", "RuntimeStarted", "{}", "missing field `timestamp`"},
      {"timestamp as a number", "RuntimeStarted", R"({"timestamp":1735787045})",
       "invalid type: integer `1735787045`, expected an RFC 3339 date-time"},
      {"profile null", "TurnStarted", R"({"thread_id":"t1","turn_id":"u1","runtime_profile":null,)" STAMP "}",
       "invalid type: null, expected string or map"},
      {"profile spelt otherwise", "TurnStarted",
       R"({"thread_id":"t1","turn_id":"u1","runtime_profile":"Interactive",)" STAMP "}",
       "unknown variant `Interactive`, expected one of `interactive`, `non_interactive`, `eval`"},
      {"fork without its record", "ThreadForked", R"({"parent_thread_id":"t1","child_thread_id":"t2",)" STAMP "}",
       "missing field `fork`"},
      {"an array is no payload", "ThreadCreated", R"(["t1","2025-01-02T03:04:05Z"])",
       "invalid type: sequence, expected struct ThreadCreated"},
      {"key given twice", "ThreadCreated", R"({"thread_id":"a","thread_id":"b",)" STAMP "}",
       "duplicate field `thread_id`"},
  };
  check(refusals);
}

TEST(CoreEventPayloads, ContextAssemblyAndCompactionRecords) {
  // Optional numbers are left out when absent, never written as null, but a zero that was given
  // stays: the first skipped compaction keeps `pruned_tool_count` 0 and the second has neither
  // that key nor a threshold. The priority is signed, as -5 shows. The two
  // `ContextCompactionRecorded` cases take the record with its three optional values and without
  // them.
  const Exact exact[] = {
      {"ContextAssemblyStarted", R"({"thread_id":"t1","turn_id":"u1",)" STAMP "}"},
      {"ContextBlockAdded",
       R"({"thread_id":"t1","turn_id":"u1","block_type":"workspace_instructions","byte_count":2048,)"
       R"("estimated_tokens":512,"priority":-5,)" STAMP "}"},
      {"ContextAssemblyCompleted",
       R"({"thread_id":"t1","turn_id":"u1","block_count":4,"total_byte_count":8192,"estimated_tokens":2048,)"
       R"("prompt_estimated_tokens":9000,"token_budget":128000,)" STAMP "}"},
      {"ContextEntrypointCandidatesInjected",
       R"({"thread_id":"t1","turn_id":"u1","candidate_count":12,"block_byte_count":900,"estimated_tokens":230,)" STAMP
       "}"},
      {"ContextCompactionStarted",
       R"({"thread_id":"t1","turn_id":"u1","original_item_count":120,"original_estimated_tokens":180000,)" STAMP "}"},
      {"ContextCompactionRecorded",
       R"({"thread_id":"t1","turn_id":"u1","original_item_count":120,"original_estimated_tokens":180000,)"
       R"("compacted_item_count":8,"compacted_estimated_tokens":12000,"file_backed":true,"strategy":"summary",)"
       R"("pruned_tool_count":31,"duration_ms":5400,)" STAMP "}"},
      // No optional values: the seven required values, then the timestamp.
      {"ContextCompactionRecorded",
       R"({"thread_id":"t1","turn_id":"u1","original_item_count":1,"original_estimated_tokens":2,)"
       R"("compacted_item_count":1,"compacted_estimated_tokens":2,"file_backed":false,)" STAMP "}"},
      {"ContextCompactionSkipped",
       R"({"thread_id":"t1","turn_id":"u1","reason":"below_threshold","estimated_tokens":4000,"threshold":100000,)"
       R"("pruned_tool_count":0,)" STAMP "}"},
      {"ContextCompactionSkipped",
       R"({"thread_id":"t1","turn_id":"u1","reason":"disabled","estimated_tokens":4000,)" STAMP "}"},
  };
  check(exact);

  // Shared by two cases below, because a missing budget and a null one must give the same text. It
  // has no `token_budget` key, which sets an optional value apart from a total that defaults to 0.
  const std::string zero_totals =
      R"({"thread_id":"t1","turn_id":"u1","block_count":0,"total_byte_count":0,"estimated_tokens":0,)"
      R"("prompt_estimated_tokens":0,)" STAMP "}";
  const Rewrite rewrites[] = {
      {"block counts default to 0", "ContextBlockAdded",
       R"({"thread_id":"t1","turn_id":"u1","block_type":"x",)" STAMP "}",
       R"({"thread_id":"t1","turn_id":"u1","block_type":"x","byte_count":0,"estimated_tokens":0,"priority":0,)" STAMP
       "}"},
      {"assembly totals default to 0", "ContextAssemblyCompleted", R"({"thread_id":"t1","turn_id":"u1",)" STAMP "}",
       zero_totals},
      {"budget null is absent", "ContextAssemblyCompleted",
       R"({"thread_id":"t1","turn_id":"u1","token_budget":null,)" STAMP "}", zero_totals},
  };
  check(rewrites);

  // A count with a default may be missing but not null, unlike the optional budget above. Numbers
  // are neither wrapped nor rounded to make them fit: 4294967296 is one past the 32-bit limit, -1
  // is refused for an unsigned count, and 1.5 is not cut down to 1. The later cases cover fields
  // without a default, where leaving out the key is already an error.
  const Refusal refusals[] = {
      {"defaulted count null", "ContextBlockAdded",
       R"({"thread_id":"t1","turn_id":"u1","block_type":"x","priority":null,)" STAMP "}",
       "invalid type: null, expected i32"},
      {"token estimate beyond 32 bits", "ContextBlockAdded",
       R"({"thread_id":"t1","turn_id":"u1","block_type":"x","estimated_tokens":4294967296,)" STAMP "}",
       "invalid value: integer `4294967296`, expected u32"},
      {"negative byte count", "ContextBlockAdded",
       R"({"thread_id":"t1","turn_id":"u1","block_type":"x","byte_count":-1,)" STAMP "}",
       "invalid value: integer `-1`, expected u64"},
      {"fractional byte count", "ContextBlockAdded",
       R"({"thread_id":"t1","turn_id":"u1","block_type":"x","byte_count":1.5,)" STAMP "}",
       "invalid type: floating point `1.5`, expected u64"},
      {"block type is required", "ContextBlockAdded", R"({"thread_id":"t1","turn_id":"u1",)" STAMP "}",
       "missing field `block_type`"},
      {"injected counts are required", "ContextEntrypointCandidatesInjected",
       R"({"thread_id":"t1","turn_id":"u1","block_byte_count":1,"estimated_tokens":1,)" STAMP "}",
       "missing field `candidate_count`"},
      {"compaction counts are required", "ContextCompactionStarted",
       R"({"thread_id":"t1","turn_id":"u1","original_item_count":1,)" STAMP "}",
       "missing field `original_estimated_tokens`"},
      {"file_backed is required", "ContextCompactionRecorded",
       R"({"thread_id":"t1","turn_id":"u1","original_item_count":1,"original_estimated_tokens":2,)"
       R"("compacted_item_count":1,"compacted_estimated_tokens":2,)" STAMP "}",
       "missing field `file_backed`"},
  };
  check(refusals);
}

// Already in written form, with its keys in order and the empty signal list and null metadata
// spelt out, so that it can stand as an exact case. The decision repeats the selected model inside
// `selected`, a key that is left out when the router names none.
constexpr const char* kRoutingDecision =
    R"({"thread_id":"t1","turn_id":"u1","round_index":2,)"
    R"("default_selection":{"backend":"kelvo","provider":"openai","model":"gpt-5.5"},)"
    R"("selected_selection":{"backend":"kelvo","provider":"anthropic","model":"claude"},)"
    R"("decision":{"routerId":"local","outcome":"selected",)"
    R"("selected":{"backend":"kelvo","provider":"anthropic","model":"claude"},"reason":"code task",)"
    R"("matchedSignals":[],"metadata":null},)" STAMP "}";

TEST(CoreEventPayloads, InferenceRecords) {
  // In the speed policy an unset `appliedReasoning` is written as null. The streamed event is
  // itself a map with its variant name as the one key, so a text delta sits two levels down, under
  // `event` and then `MessageDelta`.
  const Exact exact[] = {
      {"InferenceRoutingDecision", kRoutingDecision},
      {"InferenceStarted",
       R"({"thread_id":"t1","turn_id":"u1","engine_id":"openai-responses",)"
       R"("model":{"backend":"kelvo","provider":"openai","model":"gpt-5.5"},"reasoning":{"enabled":true,"level":"high"},)"
       R"("speed_policy":{"phase":"execution","desiredReasoning":"low","appliedReasoning":null,"supported":true},)"
       R"("deadline_remaining_seconds":540,)" STAMP "}"},
      {"InferenceEventReceived",
       R"({"thread_id":"t1","turn_id":"u1","event":{"MessageDelta":{"text":"Hel"}},)" STAMP "}"},
      {"InferenceEventReceived",
       R"({"thread_id":"t1","turn_id":"u1","event":{"Usage":{"prompt_tokens":10,"completion_tokens":5,)"
       R"("total_tokens":15,"cached_prompt_tokens":0,"cache_creation_prompt_tokens":0,"reasoning_tokens":0}},)" STAMP
       "}"},
  };
  check(exact);

  // Defaults reach into nested records: the decision gains an empty signal list and null metadata,
  // and a missing model becomes the backend `kelvo` with empty provider and model names. Speed
  // policy and deadline have no default value, so their keys stay out of the written text.
  const Rewrite rewrites[] = {
      {"round defaults to 0", "InferenceRoutingDecision",
       R"({"thread_id":"t1","turn_id":"u1","default_selection":{"backend":"kelvo","provider":"a","model":"b"},)"
       R"("selected_selection":{"backend":"kelvo","provider":"a","model":"b"},)"
       R"("decision":{"routerId":"r","outcome":"selected","reason":"x"},)" STAMP "}",
       R"({"thread_id":"t1","turn_id":"u1","round_index":0,)"
       R"("default_selection":{"backend":"kelvo","provider":"a","model":"b"},)"
       R"("selected_selection":{"backend":"kelvo","provider":"a","model":"b"},)"
       R"("decision":{"routerId":"r","outcome":"selected","reason":"x","matchedSignals":[],"metadata":null},)" STAMP
       "}"},
      {"model and reasoning default, no speed policy or deadline", "InferenceStarted",
       R"({"thread_id":"t1","turn_id":"u1","engine_id":"e",)" STAMP "}",
       R"({"thread_id":"t1","turn_id":"u1","engine_id":"e","model":{"backend":"kelvo","provider":"","model":""},)"
       R"("reasoning":{"enabled":false,"level":null},)" STAMP "}"},
  };
  check(rewrites);

  // As with the counts, null does not stand in for a missing model: leaving out the key gives the
  // default selection, while an explicit null is a type error.
  const Refusal refusals[] = {
      {"default selection is required", "InferenceRoutingDecision",
       R"({"thread_id":"t1","turn_id":"u1","selected_selection":{"backend":"kelvo","provider":"a","model":"b"},)"
       R"("decision":{"routerId":"r","outcome":"selected","reason":"x"},)" STAMP "}",
       "missing field `default_selection`"},
      {"defaulted model null", "InferenceStarted",
       R"({"thread_id":"t1","turn_id":"u1","engine_id":"e","model":null,)" STAMP "}",
       "invalid type: null, expected struct ModelSelection"},
      {"engine is required", "InferenceStarted", R"({"thread_id":"t1","turn_id":"u1",)" STAMP "}",
       "missing field `engine_id`"},
      {"the streamed event is required", "InferenceEventReceived", R"({"thread_id":"t1","turn_id":"u1",)" STAMP "}",
       "missing field `event`"},
  };
  check(refusals);

  // A record created in C++ must start with the same model that the reader fills in for a missing
  // key. If the two drifted apart, an event would change its meaning between being built and being
  // read from a short payload.
  EXPECT_EQ(default_model_selection(), (model_ref::ModelSelection{"kelvo", "", ""}));
  EXPECT_EQ(InferenceStarted{}.model, default_model_selection());
}

TEST(CoreEventPayloads, ToolCallRecords) {
  // `effect` comes after the timestamp, so STAMP stands in the middle of those payloads with a
  // comma on either side. The display payload may be any JSON value, for instance an array, and is
  // left out when absent. An empty `detail` is still written, whereas a hook's absent `output` is
  // left out; a completed call writes its absent output as null.
  const Exact exact[] = {
      {"ToolCallRequested",
       R"({"thread_id":"t1","turn_id":"u1","tool_id":"call_1","tool_name":"shell",)"
       R"("display_payload":{"kind":"command","command":"ls"},)" STAMP "}"},
      {"ToolCallRequested", R"({"thread_id":"t1","turn_id":"u1","tool_id":"call_1","tool_name":"shell",)" STAMP "}"},
      // The tool's declared effect, for clients; absent when not known.
      {"ToolCallRequested",
       R"({"thread_id":"t1","turn_id":"u1","tool_id":"call_1","tool_name":"run_tests",)" STAMP
       R"(,"effect":"runs_commands"})"},
      {"HookRunRecorded",
       R"({"thread_id":"t1","turn_id":"u1","tool_id":"call_1","tool_name":"shell","hook_event_name":"PreToolUse",)"
       R"("handler_type":"command","status":"completed","detail":"exit 0","output":"ok\n",)" STAMP "}"},
      {"HookRunRecorded",
       R"({"thread_id":"t1","turn_id":"u1","tool_id":"call_1","tool_name":"shell","hook_event_name":"PostToolUse",)"
       R"("handler_type":"command","status":"blocked","detail":"",)" STAMP "}"},
      {"ToolCallValidationRecorded",
       R"({"thread_id":"t1","turn_id":"u1","tool_id":"call_1","tool_name":"edit","failure_class":"schema_repair_applied",)"
       R"("repair_status":"applied","message":"repaired stringified JSON object tool arguments",)" STAMP "}"},
      {"ToolCallValidationRecorded",
       R"({"thread_id":"t1","turn_id":"u1","tool_id":"call_1","tool_name":"nope","failure_class":"unknown_tool",)"
       R"("repair_status":"not_needed","message":"tool is not registered",)" STAMP "}"},
      {"ToolCallStarted", R"({"thread_id":"t1","turn_id":"u1","tool_id":"call_1",)" STAMP "}"},
      {"ToolCallStarted",
       R"({"thread_id":"t1","turn_id":"u1","tool_id":"call_1","tool_name":"shell","display_payload":[1,"x"],)" STAMP
       "}"},
      // The output is written as null, the absent name and display left out.
      {"ToolCallCompleted",
       R"({"thread_id":"t1","turn_id":"u1","tool_id":"call_1","is_error":false,"output":null,)" STAMP "}"},
      {"ToolCallCompleted",
       R"({"thread_id":"t1","turn_id":"u1","tool_id":"call_1","tool_name":"shell","display_payload":{"k":"v"},)"
       R"("is_error":true,"output":"exit 1",)" STAMP "}"},
      {"ToolCallCompleted",
       R"({"thread_id":"t1","turn_id":"u1","tool_id":"call_1","tool_name":"apply_patch","is_error":false,)"
       R"("output":"ok",)" STAMP R"(,"effect":"changes_files"})"},
  };
  check(exact);

  // Two kinds of enumeration behave differently. An effect that is unknown, or is not even text,
  // is dropped and the event survives; a failure class or repair status must be a known name. The
  // latter two may also come as a map from the name to null, `{"rejected":null}`, and are written
  // back as the plain name.
  const Rewrite rewrites[] = {
      {"is_error defaults to false, output to null", "ToolCallCompleted",
       R"({"thread_id":"t1","turn_id":"u1","tool_id":"c",)" STAMP "}",
       R"({"thread_id":"t1","turn_id":"u1","tool_id":"c","is_error":false,"output":null,)" STAMP "}"},
      // A newer peer's effect reads as not known rather than failing the event.
      {"an unknown effect is dropped", "ToolCallRequested",
       R"({"thread_id":"t1","turn_id":"u1","tool_id":"c","tool_name":"x",)" STAMP R"(,"effect":"teleports"})",
       R"({"thread_id":"t1","turn_id":"u1","tool_id":"c","tool_name":"x",)" STAMP "}"},
      {"an effect that is no text is dropped", "ToolCallCompleted",
       R"({"thread_id":"t1","turn_id":"u1","tool_id":"c","output":null,)" STAMP R"(,"effect":3})",
       R"({"thread_id":"t1","turn_id":"u1","tool_id":"c","is_error":false,"output":null,)" STAMP "}"},
      {"display payload null is absent", "ToolCallStarted",
       R"({"thread_id":"t1","turn_id":"u1","tool_id":"c","display_payload":null,)" STAMP "}",
       R"({"thread_id":"t1","turn_id":"u1","tool_id":"c",)" STAMP "}"},
      {"enumerations also read as a map to null", "ToolCallValidationRecorded",
       R"({"thread_id":"t","turn_id":"u","tool_id":"c","tool_name":"n","failure_class":{"invalid_json":null},)"
       R"("repair_status":{"rejected":null},"message":"m",)" STAMP "}",
       R"({"thread_id":"t","turn_id":"u","tool_id":"c","tool_name":"n","failure_class":"invalid_json",)"
       R"("repair_status":"rejected","message":"m",)" STAMP "}"},
  };
  check(rewrites);

  // The name is optional once a call has started or completed, but a request cannot do without it.
  // Enumeration names must match in case and spelling, so `INVALID_JSON` and `notNeeded` are both
  // refused. The output takes text or null and no structured value.
  const Refusal refusals[] = {
      {"a request names its tool", "ToolCallRequested",
       R"({"thread_id":"t1","turn_id":"u1","tool_id":"c",)" STAMP "}", "missing field `tool_name`"},
      {"failure class in capitals", "ToolCallValidationRecorded",
       R"({"thread_id":"t","turn_id":"u","tool_id":"c","tool_name":"n","failure_class":"INVALID_JSON",)"
       R"("repair_status":"not_needed","message":"m",)" STAMP "}",
       "unknown variant `INVALID_JSON`, expected one of `invalid_json`, `unknown_tool`, `missing_required`, "
       "`unexpected_property`, `wrong_type`, `empty_required_string`, `schema_repair_applied`, "
       "`schema_repair_rejected`"},
      {"repair status is required", "ToolCallValidationRecorded",
       R"({"thread_id":"t","turn_id":"u","tool_id":"c","tool_name":"n","failure_class":"wrong_type","message":"m",)"
       STAMP "}",
       "missing field `repair_status`"},
      {"repair status spelt otherwise", "ToolCallValidationRecorded",
       R"({"thread_id":"t","turn_id":"u","tool_id":"c","tool_name":"n","failure_class":"wrong_type",)"
       R"("repair_status":"notNeeded","message":"m",)" STAMP "}",
       "unknown variant `notNeeded`, expected one of `not_needed`, `applied`, `rejected`"},
      {"defaulted is_error null", "ToolCallCompleted",
       R"({"thread_id":"t1","turn_id":"u1","tool_id":"c","is_error":null,)" STAMP "}",
       "invalid type: null, expected a boolean"},
      {"output of another type", "ToolCallCompleted",
       R"({"thread_id":"t1","turn_id":"u1","tool_id":"c","output":{"text":"x"},)" STAMP "}",
       "invalid type: map, expected a string"},
  };
  check(refusals);
}

TEST(CoreEventPayloads, ApprovalExternalToolUserInputAndVerificationRecords) {
  // Questions, answers and arguments are free JSON, so an array, a map or null passes through
  // unchanged with its key order. The outcome values are camelCase, as in `timedOut`, although the
  // keys around them are snake_case. An absent approval reason is written as null, and empty
  // verification lists are written as `[]` instead of being left out.
  const Exact exact[] = {
      {"ApprovalRequested",
       R"({"thread_id":"t1","turn_id":"u1","approval_id":"a1","tool_id":"call_1","tool_name":"shell",)"
       R"("reason":"writes outside the workspace",)" STAMP "}"},
      {"ApprovalRequested",
       R"({"thread_id":"t1","turn_id":"u1","approval_id":"a1","tool_id":"call_1","tool_name":"shell","reason":null,)"
       STAMP "}"},
      {"ApprovalResolved",
       R"({"thread_id":"t1","turn_id":"u1","approval_id":"a1","tool_id":"call_1","tool_name":"shell","approved":true,)"
       STAMP "}"},
      {"ExternalToolCallRequested",
       R"({"thread_id":"t1","turn_id":"u1","request_id":"r1","tool_id":"call_2","tool_name":"open_file",)"
       R"("arguments":{"z":1,"a":[null,{"k":"v"}]},)" STAMP "}"},
      {"ExternalToolCallRequested",
       R"({"thread_id":"t1","turn_id":"u1","request_id":"r1","tool_id":"call_2","tool_name":"ping","arguments":null,)"
       STAMP "}"},
      {"ExternalToolCallResolved",
       R"({"thread_id":"t1","turn_id":"u1","request_id":"r1","tool_id":"call_2","tool_name":"open_file",)"
       R"("outcome":"timedOut","is_error":true,)" STAMP "}"},
      {"UserInputRequested",
       R"({"thread_id":"t1","turn_id":"u1","request_id":"q1","questions":[{"id":"db","question":"Which?",)"
       R"("options":["sqlite","postgres"]}],)" STAMP "}"},
      {"UserInputRequested", R"({"thread_id":"t1","turn_id":"u1","request_id":"q1","questions":null,)" STAMP "}"},
      {"UserInputResolved",
       R"({"thread_id":"t1","turn_id":"u1","request_id":"q1","answers":{"db":"sqlite","b":2},)" STAMP "}"},
      {"VerificationRequired",
       R"({"thread_id":"t1","turn_id":"u1","reason":"files changed","changed_files":["src/a.cpp","src/b.cpp"],)"
       R"("tool_evidence":["call_3"],"tests_run":[],"open_gaps":["no test for b"],)" STAMP "}"},
      {"VerificationRequired",
       R"({"thread_id":"t1","turn_id":"u1","reason":"r","changed_files":[],"tool_evidence":[],"tests_run":[],)"
       R"("open_gaps":[],)" STAMP "}"},
      {"VerificationCompleted",
       R"({"thread_id":"t1","turn_id":"u1","passed":true,"changed_files":["src/a.cpp"],"tool_evidence":[],)"
       R"("tests_run":["ctest"],"open_gaps":[],)" STAMP "}"},
      {"VerificationSkipped", R"({"thread_id":"t1","turn_id":"u1","reason":"no changes",)" STAMP "}"},
  };
  check(exact);

  // A missing reason and a null one end in the same text, since the key is always written. The
  // outcome accepts the map form like the other enumerations.
  const Rewrite rewrites[] = {
      {"missing reason is written as null", "ApprovalRequested",
       R"({"thread_id":"t1","turn_id":"u1","approval_id":"a1","tool_id":"c","tool_name":"n",)" STAMP "}",
       R"({"thread_id":"t1","turn_id":"u1","approval_id":"a1","tool_id":"c","tool_name":"n","reason":null,)" STAMP
       "}"},
      {"outcome as a map to null", "ExternalToolCallResolved",
       R"({"thread_id":"t1","turn_id":"u1","request_id":"r","tool_id":"c","tool_name":"n",)"
       R"("outcome":{"cancelled":null},"is_error":false,)" STAMP "}",
       R"({"thread_id":"t1","turn_id":"u1","request_id":"r","tool_id":"c","tool_name":"n",)"
       R"("outcome":"cancelled","is_error":false,)" STAMP "}"},
  };
  check(rewrites);

  // The ending shared by the two outcome messages; it lists the accepted names in the order the
  // reader reports them.
  const std::string outcomes = "expected one of `resolved`, `timedOut`, `cancelled`";
  // These records have few defaults, so a missing flag is an error and is not taken as false:
  // `is_error`, `approved` and `passed` must be stated. The same `is_error` does default to false
  // on a completed tool call. A list must be present and be a list; no changes means `[]`, and
  // neither null nor a missing key will do.
  const Refusal refusals[] = {
      {"outcome in snake_case", "ExternalToolCallResolved",
       R"({"thread_id":"t1","turn_id":"u1","request_id":"r","tool_id":"c","tool_name":"n","outcome":"timed_out",)"
       R"("is_error":false,)" STAMP "}",
       "unknown variant `timed_out`, " + outcomes},
      {"outcome capitalised", "ExternalToolCallResolved",
       R"({"thread_id":"t1","turn_id":"u1","request_id":"r","tool_id":"c","tool_name":"n","outcome":"Resolved",)"
       R"("is_error":false,)" STAMP "}",
       "unknown variant `Resolved`, " + outcomes},
      {"is_error is required", "ExternalToolCallResolved",
       R"({"thread_id":"t1","turn_id":"u1","request_id":"r","tool_id":"c","tool_name":"n","outcome":"resolved",)"
       STAMP "}",
       "missing field `is_error`"},
      {"approved is required", "ApprovalResolved",
       R"({"thread_id":"t1","turn_id":"u1","approval_id":"a1","tool_id":"c","tool_name":"n",)" STAMP "}",
       "missing field `approved`"},
      {"passed is required", "VerificationCompleted",
       R"({"thread_id":"t1","turn_id":"u1","changed_files":[],"tool_evidence":[],"tests_run":[],"open_gaps":[],)"
       STAMP "}",
       "missing field `passed`"},
      {"a list given as null", "VerificationRequired",
       R"({"thread_id":"t1","turn_id":"u1","reason":"r","changed_files":null,"tool_evidence":[],"tests_run":[],)"
       R"("open_gaps":[],)" STAMP "}",
       "invalid type: null, expected a sequence"},
      {"lists are required", "VerificationRequired",
       R"({"thread_id":"t1","turn_id":"u1","reason":"r","changed_files":[],"tool_evidence":[],"tests_run":[],)"
       STAMP "}",
       "missing field `open_gaps`"},
      {"questions are required even when null", "UserInputRequested",
       R"({"thread_id":"t1","turn_id":"u1","request_id":"q1",)" STAMP "}", "missing field `questions`"},
  };
  check(refusals);
}

TEST(CoreEventPayloads, PendingRequestListsArePlainArrays) {
  // The elements are bare records without a variant name around them, unlike the events in the
  // tables. One has a null reason and the other a text, so both forms are seen side by side in one
  // list.
  const std::string text =
      R"([{"thread_id":"t1","turn_id":"u1","approval_id":"a1","tool_id":"c1","tool_name":"shell","reason":null,)"
      R"("timestamp":"2025-01-02T03:04:05Z"},{"thread_id":"t1","turn_id":"u1","approval_id":"a2","tool_id":"c2",)"
      R"("tool_name":"edit","reason":"outside","timestamp":"2025-01-02T03:04:06Z"}])";
  const auto pending = from_json_text<std::vector<ApprovalRequested>>(text);
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].reason, std::nullopt);
  EXPECT_EQ(pending[1].reason, "outside");
  // The list is written back in the same order and with the null reason kept.
  EXPECT_EQ(to_json_string(pending), text);
}

TEST(CoreEventPayloads, RecordsBuildEventsOfTheirVariant) {
  InferenceStarted started;
  started.thread_id = "t1";
  started.turn_id = "u1";
  started.engine_id = "e";
  // The second argument counts nanoseconds: 120,000,000 of them are 0.12 seconds, which is the
  // `.12Z` in the text below.
  started.timestamp = kelvo_base::DateTime::from_unix(1735787045, 120'000'000);
  // The event kind is a template argument, so the record type that goes with it is settled at
  // compile time.
  const KelvoEvent event = make_event<EventKind::InferenceStarted>(started);
  // The dotted kind is a separate name from the variant `InferenceStarted`, which is the key in
  // JSON.
  EXPECT_EQ(event.kind(), "inference.started");
  EXPECT_EQ(event.source(), EventSource::Provider);
  // The event takes its thread and turn from the record it carries; nothing else here supplies
  // them.
  EXPECT_EQ(event.thread_id(), "t1");
  EXPECT_EQ(event.turn_id(), "u1");
  EXPECT_EQ(get<EventKind::InferenceStarted>(event), started);
  // Written as a whole event, the record sits under its variant key. The model and reasoning were
  // never set above, so this also shows the C++ defaults in the same form that the reader
  // produces.
  EXPECT_EQ(to_json_string(event),
            R"({"InferenceStarted":{"thread_id":"t1","turn_id":"u1","engine_id":"e",)"
            R"("model":{"backend":"kelvo","provider":"","model":""},"reasoning":{"enabled":false,"level":null},)"
            R"("timestamp":"2025-01-02T03:04:05.12Z"}})");

  // A fork event is scoped to the child's thread and to no turn.
  ThreadForked forked;
  // Two different ids are needed to tell which one the event reports. The other fields keep their
  // initial values, as this event is never written.
  forked.parent_thread_id = "parent";
  forked.child_thread_id = "child";
  const KelvoEvent fork_event = make_event<EventKind::ThreadForked>(forked);
  EXPECT_EQ(fork_event.thread_id(), "child");
  EXPECT_EQ(fork_event.turn_id(), std::nullopt);

  // The turn is optional in this record, and the event passes that on: none while it is unset,
  // `u2` once it is set.
  BackendModelUpdated model{"t1", std::nullopt, "anthropic", "claude-x", "high"};
  EXPECT_EQ(make_event<EventKind::BackendModelUpdated>(model).turn_id(), std::nullopt);
  model.turn_id = "u2";
  EXPECT_EQ(make_event<EventKind::BackendModelUpdated>(model).turn_id(), "u2");

  // A time past the year 9999 has no text: the event cannot be written.
  const VerificationSkipped skipped{"t1", "u1", "no changes",
                                    kelvo_base::parse_rfc3339("9999-12-31T23:59:59Z").plus_nanoseconds(1'000'000'000)};
  // One second, or 1,000,000,000 nanoseconds, after the end of 9999 is the start of the year
  // 10000, and RFC 3339 has room for four digits only. The time value itself can hold that moment;
  // the limit shows when it has to become text, as the same JsonError type that other failed
  // writes raise.
  EXPECT_THROW(to_json_string(make_event<EventKind::VerificationSkipped>(skipped)), kelvo_base::JsonError);
}

}  // namespace
}  // namespace kelvo_api::events::core_events
