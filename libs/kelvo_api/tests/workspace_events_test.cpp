/*
 * Holds the payloads of workspace events to their JSON forms and checks which thread and turn an
 * event belongs to. The form tests are tables of variant name, label, JSON text and expected text
 * or error, run through check_forms and check_refusals. The record tests build payloads in code,
 * write them, and pass them through KelvoEvent, whose JSON is an object with the variant name as
 * its one key. Spelling differs by family: turn, transcript, file and sub-agent lifecycle payloads
 * have snake_case keys, while hunk, artifact, plan review and media payloads have camelCase keys.
 */
#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "kelvo_api/events.hpp"
#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/events/workspace_events.hpp"
#include "kelvo_base/time.hpp"
#include "event_payload_cases.hpp"

namespace kelvo_api::events::workspace_events {
namespace {

using kelvo_base::from_json_text;
using kelvo_base::to_json_string;

using event_cases::check_forms;
using event_cases::check_refusals;
using event_cases::FormCase;
using event_cases::RefusalCase;

// Stands in expected output as well as input, so the six keys have to keep the writer's order.
// Counts of zero are written too, and the total of 15 is the 10 prompt and 5 completion tokens.
constexpr const char* kUsage =
    R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"cached_prompt_tokens":0,)"
    R"("cache_creation_prompt_tokens":0,"reasoning_tokens":0})";

// Joins the usage object into a payload at run time, since adjacent literals can be merged by the
// compiler but a named constant cannot. The first part has to end with the usage key and its
// colon, the second has to start with a comma or a closing brace.
std::string with_usage(std::string_view before, std::string_view after) {
  return std::string(before) + kUsage + std::string(after);
}

// Optional values leave no key when unset, with one exception in this table: the before text of a
// file preview. Input may have its keys in any order, but output follows the field order.
TEST(WorkspaceEventForms, TurnsTranscriptsAndFiles) {
  // The second case shows the whole rule: finish_reason, timestamp, extra, usage, turn_id,
  // thread_id go in, and thread_id, turn_id, usage, finish_reason, timestamp come out, with extra
  // dropped. A null usage or finish_reason reads the same as a missing one. For a preview of a new
  // file, before may be missing from the input but is written as null between change_type and
  // after, so a consumer finds the key in either case.
  const FormCase cases[] = {
      {"TurnCompleted", "no usage or finish reason: three keys",
       R"({"thread_id":"t","turn_id":"u","timestamp":"2025-03-04T05:06:07Z"})", ""},
      {"TurnCompleted", "keys in any order, unknown key dropped",
       with_usage(R"({"finish_reason":"stop","timestamp":"2025-03-04T05:06:07Z","extra":1,"usage":)",
                  R"(,"turn_id":"u","thread_id":"t"})"),
       with_usage(R"({"thread_id":"t","turn_id":"u","usage":)",
                  R"(,"finish_reason":"stop","timestamp":"2025-03-04T05:06:07Z"})")},
      {"TurnCompleted", "null usage is absent",
       R"({"thread_id":"t","turn_id":"u","usage":null,"finish_reason":null,"timestamp":"2025-03-04T05:06:07Z"})",
       R"({"thread_id":"t","turn_id":"u","timestamp":"2025-03-04T05:06:07Z"})"},
      {"TurnFailed", "error kind without usage",
       R"({"thread_id":"t","turn_id":"u","error":"boom","error_kind":"deadline_timeout","timestamp":"2025-03-04T05:06:07Z"})",
       ""},
      {"TurnFailed", "usage without error kind comes right after the error",
       with_usage(R"({"usage":)", R"(,"thread_id":"t","turn_id":"u","error":"boom","timestamp":"2025-03-04T05:06:07Z"})"),
       with_usage(R"({"thread_id":"t","turn_id":"u","error":"boom","usage":)",
                  R"(,"timestamp":"2025-03-04T05:06:07Z"})")},
      {"TurnPartialResult", "summary",
       R"({"thread_id":"t","turn_id":"u","summary":"half done","timestamp":"2025-03-04T05:06:07Z"})", ""},
      {"TurnDeadlineExceeded", "deadline in the timestamp form",
       R"({"thread_id":"t","turn_id":"u","deadline":"2025-03-04T05:00:00.5Z","partial_result":"so far",)"
       R"("timestamp":"2025-03-04T05:06:07.000123Z"})",
       ""},
      {"TurnInterrupted", "with usage",
       with_usage(R"({"thread_id":"t","turn_id":"u","usage":)", R"(,"timestamp":"2025-03-04T05:06:07Z"})"), ""},
      {"TurnInterrupted", "without usage", R"({"thread_id":"t","turn_id":"u","timestamp":"2025-03-04T05:06:07Z"})",
       ""},
      {"TurnSteered", "unknown key ignored",
       R"({"thread_id":"t","turn_id":"u","message":"also test","mood":"calm","timestamp":"2025-03-04T05:06:07Z"})",
       R"({"thread_id":"t","turn_id":"u","message":"also test","timestamp":"2025-03-04T05:06:07Z"})"},
      {"TranscriptItemAppended", "neither index nor item: four keys",
       R"({"thread_id":"t","turn_id":"u","item_type":"assistant_message","timestamp":"2025-03-04T05:06:07Z"})", ""},
      {"TranscriptItemAppended", "with index and item",
       R"({"thread_id":"t","turn_id":"u","item_type":"user_message","item_index":3,)"
       R"("item":{"UserMessage":{"text":"hi"}},"timestamp":"2025-03-04T05:06:07Z"})",
       ""},
      {"FileChanged", "free change type",
       R"({"thread_id":"t","turn_id":"u","path":"src/a.rs","change_type":"renamed","timestamp":"2025-03-04T05:06:07Z"})",
       ""},
      {"FileChangePreviewReady", "a new file: before read as absent, written null between change type and after",
       R"({"thread_id":"t","turn_id":"u","tool_id":"c1","tool_name":"write","path":"n.txt","change_type":"create",)"
       R"("after":"new","supports_partial":false,"timestamp":"2025-03-04T05:06:07Z"})",
       R"({"thread_id":"t","turn_id":"u","tool_id":"c1","tool_name":"write","path":"n.txt","change_type":"create",)"
       R"("before":null,"after":"new","supports_partial":false,"timestamp":"2025-03-04T05:06:07Z"})"},
      {"FileChangePreviewReady", "a modified file",
       R"({"thread_id":"t","turn_id":"u","tool_id":"c1","tool_name":"edit","path":"a.txt","change_type":"modify",)"
       R"("before":"old","after":"new","supports_partial":true,"timestamp":"2025-03-04T05:06:07Z"})",
       ""},
  };
  check_forms(cases);
}

// These cases separate a missing key, a repeated key, a value of the wrong type and a value out of
// range, each of which has its own wording.
TEST(WorkspaceEventForms, TurnAndFileRefusals) {
  // An index of -1 is an integer outside the range, so it is an invalid value, while 1.5 is not an
  // integer and is an invalid type. A null error is refused because TurnFailed requires the
  // string, whereas a null usage would count as absent. An array cannot replace the object here,
  // although workflow import items accept that form. The short timestamp gets past the space
  // between date and time and fails where the seconds should follow the minutes.
  const RefusalCase cases[] = {
      {"FileChangePreviewReady", "no supports_partial",
       R"({"thread_id":"t","turn_id":"u","tool_id":"c","tool_name":"w","path":"p","change_type":"create",)"
       R"("before":null,"after":"x","timestamp":"2025-03-04T05:06:07Z"})",
       "missing field `supports_partial`"},
      {"TurnSteered", "turn id twice",
       R"({"thread_id":"t","turn_id":"u","turn_id":"v","message":"m","timestamp":"2025-03-04T05:06:07Z"})",
       "duplicate field `turn_id`"},
      {"TurnDeadlineExceeded", "deadline a number",
       R"({"thread_id":"t","turn_id":"u","deadline":5,"partial_result":"p","timestamp":"2025-03-04T05:06:07Z"})",
       "invalid type: integer `5`, expected an RFC 3339 date-time"},
      {"TurnCompleted", "no timestamp", R"({"thread_id":"t","turn_id":"u"})", "missing field `timestamp`"},
      {"TurnCompleted", "usage not an object",
       R"({"thread_id":"t","turn_id":"u","usage":"lots","timestamp":"2025-03-04T05:06:07Z"})",
       "invalid type: string \"lots\", expected struct TokenUsage"},
      {"TurnFailed", "no error", R"({"thread_id":"t","turn_id":"u","timestamp":"2025-03-04T05:06:07Z"})",
       "missing field `error`"},
      {"TurnFailed", "error null", R"({"thread_id":"t","turn_id":"u","error":null,"timestamp":"2025-03-04T05:06:07Z"})",
       "invalid type: null, expected a string"},
      {"TranscriptItemAppended", "negative index",
       R"({"thread_id":"t","turn_id":"u","item_type":"x","item_index":-1,"timestamp":"2025-03-04T05:06:07Z"})",
       "invalid value: integer `-1`, expected u64"},
      {"TranscriptItemAppended", "fractional index",
       R"({"thread_id":"t","turn_id":"u","item_type":"x","item_index":1.5,"timestamp":"2025-03-04T05:06:07Z"})",
       "invalid type: floating point `1.5`, expected u64"},
      {"TurnPartialResult", "an array in place of the object",
       R"(["t","u","s","2025-03-04T05:06:07Z"])", "invalid type: sequence, expected struct TurnPartialResult"},
      {"FileChanged", "timestamp not RFC 3339",
       R"({"thread_id":"t","turn_id":"u","path":"p","change_type":"c","timestamp":"2025-03-04 05:06"})",
       "invalid date-time \"2025-03-04 05:06\": expected \":\" after the minutes"},
  };
  check_refusals(cases);
}

// Most of these payloads wrap a whole record, which keeps its own createdAt apart from the event's
// timestamp: 05:06:00 for the record and 05:06:07 for the event.
TEST(WorkspaceEventForms, HunksChangesAndArtifacts) {
  // A null rollback error is dropped on writing, so a successful HunkRollbackCompleted has no
  // error key. ContextArtifactDeleted has no turn field, so a turnId in the input is skipped like
  // an unknown key and does not come back. 18446744073709551615 is 2^64 - 1, the largest value an
  // unsigned 64-bit appendedBytes can hold.
  const FormCase cases[] = {
      {"HunkRecorded", "the hunk whole",
       R"({"hunk":{"id":"h1","threadId":"t","turnId":"u","path":"a.rs","oldStart":1,"oldLines":1,"newStart":1,)"
       R"("newLines":2,"diff":[],"toolCallId":"c1","toolName":"edit","rollback":"available",)"
       R"("createdAt":"2025-03-04T05:06:00Z"},"timestamp":"2025-03-04T05:06:07Z"})",
       ""},
      {"WorkspaceChangeObserved", "the observation whole",
       R"({"change":{"id":"o1","threadId":"t","turnId":"u","toolCallId":"c1","toolName":"shell",)"
       R"("source":"versionControlReconciled","confidence":"observedAfterTool","files":[],)"
       R"("createdAt":"2025-03-04T05:06:00Z"},"timestamp":"2025-03-04T05:06:07Z"})",
       ""},
      {"HunkRollbackRequested", "camelCase keys",
       R"({"threadId":"t","turnId":"u","hunkId":"h1","timestamp":"2025-03-04T05:06:07Z"})", ""},
      {"HunkRollbackCompleted", "a successful rollback has no error key",
       R"({"threadId":"t","turnId":"u","hunkId":"h1","error":null,"timestamp":"2025-03-04T05:06:07Z"})",
       R"({"threadId":"t","turnId":"u","hunkId":"h1","timestamp":"2025-03-04T05:06:07Z"})"},
      {"HunkRollbackCompleted", "a failed rollback",
       R"({"threadId":"t","turnId":"u","hunkId":"h1","error":"conflict","timestamp":"2025-03-04T05:06:07Z"})", ""},
      {"ContextArtifactCreated", "the artifact whole",
       R"({"threadId":"t","turnId":"u","artifact":{"id":"a1","kind":"command_stdout","threadId":"t","turnId":"u",)"
       R"("byteCount":2048,"lineCount":40,"storePath":"/s/a1","createdAt":"2025-03-04T05:06:00Z","kelvoOwned":true},)"
       R"("timestamp":"2025-03-04T05:06:07Z"})",
       ""},
      {"ContextArtifactAppended", "counts after the append",
       R"({"threadId":"t","turnId":"u","artifactId":"a1","appendedBytes":18446744073709551615,"byteCount":2048,)"
       R"("lineCount":40,"timestamp":"2025-03-04T05:06:07Z"})",
       ""},
      {"ContextArtifactCapped", "inline and original sizes",
       R"({"threadId":"t","turnId":"u","artifactId":"a1","inlineByteCount":100,"originalByteCount":5000,)"
       R"("timestamp":"2025-03-04T05:06:07Z"})",
       ""},
      {"ContextArtifactDeleted", "no turn id; one given is skipped",
       R"({"threadId":"t","turnId":"u","artifactId":"a1","timestamp":"2025-03-04T05:06:07Z"})",
       R"({"threadId":"t","artifactId":"a1","timestamp":"2025-03-04T05:06:07Z"})"},
      {"ContextArtifactRetentionExpired", "three keys",
       R"({"threadId":"t","artifactId":"a1","timestamp":"2025-03-04T05:06:07Z"})", ""},
  };
  check_forms(cases);

  // The column in the range error depends on the exact text: 25 characters for the opening brace,
  // variant name and colon around the payload, 64 up to the number and its 20 digits make 109.
  // Changing a key or value ahead of the number, or the variant name, moves it. The snake_case
  // case reports a missing threadId because the misspelt keys are skipped as unknown. An error
  // inside a nested observation comes out as it is, without naming the outer change key.
  const RefusalCase refusals[] = {
      {"ContextArtifactAppended", "no lineCount",
       R"({"threadId":"t","turnId":"u","artifactId":"a","appendedBytes":1,"byteCount":1,"timestamp":"2025-03-04T05:06:07Z"})",
       "missing field `lineCount`"},
      {"ContextArtifactCapped", "count beyond 64 bits",
       R"({"threadId":"t","turnId":"u","artifactId":"a","inlineByteCount":18446744073709551616,"originalByteCount":1,)"
       R"("timestamp":"2025-03-04T05:06:07Z"})",
       // Integers beyond 64 bits are refused by the parser rather than read as doubles.
       "number out of range at line 1 column 109"},
      {"HunkRollbackRequested", "snake_case keys",
       R"({"thread_id":"t","turn_id":"u","hunk_id":"h","timestamp":"2025-03-04T05:06:07Z"})",
       "missing field `threadId`"},
      {"HunkRecorded", "no hunk", R"({"timestamp":"2025-03-04T05:06:07Z"})", "missing field `hunk`"},
      {"WorkspaceChangeObserved", "a refused observation",
       R"({"change":{"id":"o","threadId":"t","turnId":"u","toolCallId":"c","toolName":"s","source":"watch",)"
       R"("confidence":"observedAfterTool","files":[],"createdAt":"2025-03-04T05:06:00Z"},"timestamp":"2025-03-04T05:06:07Z"})",
       "unknown variant `watch`, expected `versionControlReconciled`"},
  };
  check_refusals(refusals);
}

// Two groups with different layouts: lifecycle events carry the sub-agent's own ids and its
// parent's ids side by side in snake_case, while trace events nest the parent as an object with
// camelCase keys.
TEST(WorkspaceEventForms, SubagentsAndTraces) {
  // Shared by the created, completed and failed trace events. It is complete and in written order,
  // so it can be placed unchanged under the summary key. Being a plain pointer, it needs a
  // std::string on the left of the first plus.
  const char* summary =
      R"({"traceId":"tr1","parent":{"threadId":"pt","turnId":"pu"},"childThreadId":"ct","childTurnId":"cu",)"
      R"("title":"look around","role":"scout","status":"running","elapsedMs":1200})";
  // Unset values are treated in two ways here. A missing model is written as null just before the
  // timestamp, while a null detail on a status change disappears from the output.
  // SubagentTraceStatusChanged also mixes spellings: trace_id is snake_case at the top and
  // threadId is camelCase inside parent.
  const FormCase cases[] = {
      {"SubagentStarted", "no model: null just before the timestamp",
       R"({"thread_id":"ct","turn_id":"cu","parent_thread_id":"pt","parent_turn_id":"pu","agent_type":"scout",)"
       R"("description":"find the bug","timestamp":"2025-03-04T05:06:07Z"})",
       R"({"thread_id":"ct","turn_id":"cu","parent_thread_id":"pt","parent_turn_id":"pu","agent_type":"scout",)"
       R"("description":"find the bug","model":null,"timestamp":"2025-03-04T05:06:07Z"})"},
      {"SubagentStarted", "with a model",
       R"({"thread_id":"ct","turn_id":"cu","parent_thread_id":"pt","parent_turn_id":"pu","agent_type":"scout",)"
       R"("description":"find the bug","model":"small","timestamp":"2025-03-04T05:06:07Z"})",
       ""},
      {"SubagentMessage", "text",
       R"({"thread_id":"ct","turn_id":"cu","parent_thread_id":"pt","parent_turn_id":"pu","agent_type":"scout",)"
       R"("text":"found it","timestamp":"2025-03-04T05:06:07Z"})",
       ""},
      {"SubagentToolCall", "tool id and name",
       R"({"thread_id":"ct","turn_id":"cu","parent_thread_id":"pt","parent_turn_id":"pu","agent_type":"scout",)"
       R"("tool_id":"c9","tool_name":"grep","timestamp":"2025-03-04T05:06:07Z"})",
       ""},
      {"SubagentCompleted", "exit reason",
       R"({"thread_id":"ct","turn_id":"cu","parent_thread_id":"pt","parent_turn_id":"pu","agent_type":"scout",)"
       R"("exit_reason":"max_turns","timestamp":"2025-03-04T05:06:07Z"})",
       ""},
      {"SubagentFailed", "error",
       R"({"thread_id":"ct","turn_id":"cu","parent_thread_id":"pt","parent_turn_id":"pu","agent_type":"scout",)"
       R"("error":"crashed","timestamp":"2025-03-04T05:06:07Z"})",
       ""},
      {"SubagentTraceCreated", "summary", std::string(R"({"summary":)") + summary +
                                              R"(,"timestamp":"2025-03-04T05:06:07Z"})",
       ""},
      {"SubagentTraceDelta", "delta",
       R"({"delta":{"traceId":"tr1","parent":{"threadId":"pt","turnId":"pu"},)"
       R"("item":{"type":"status","status":"waiting_for_approval"}},"timestamp":"2025-03-04T05:06:07Z"})",
       ""},
      {"SubagentTraceStatusChanged", "without detail",
       R"({"trace_id":"tr1","parent":{"threadId":"pt","turnId":"pu"},"status":"cancelled","detail":null,)"
       R"("timestamp":"2025-03-04T05:06:07Z"})",
       R"({"trace_id":"tr1","parent":{"threadId":"pt","turnId":"pu"},"status":"cancelled",)"
       R"("timestamp":"2025-03-04T05:06:07Z"})"},
      {"SubagentTraceCompleted", "summary", std::string(R"({"summary":)") + summary +
                                                R"(,"timestamp":"2025-03-04T05:06:07Z"})",
       ""},
      {"SubagentTraceFailed", "summary and error", std::string(R"({"summary":)") + summary +
                                                       R"(,"error":"lost","timestamp":"2025-03-04T05:06:07Z"})",
       ""},
  };
  check_forms(cases);

  // The parent object keeps its camelCase keys even below a snake_case payload, so thread_id
  // inside it is skipped and threadId is reported missing. Exit reasons and trace statuses are
  // closed lists: cancelled and failed are in both, but timeout is an exit reason alone and queued
  // a status alone.
  const RefusalCase refusals[] = {
      {"SubagentStarted", "no description",
       R"({"thread_id":"ct","turn_id":"cu","parent_thread_id":"pt","parent_turn_id":"pu","agent_type":"scout",)"
       R"("timestamp":"2025-03-04T05:06:07Z"})",
       "missing field `description`"},
      {"SubagentCompleted", "unknown exit reason",
       R"({"thread_id":"ct","turn_id":"cu","parent_thread_id":"pt","parent_turn_id":"pu","agent_type":"scout",)"
       R"("exit_reason":"bored","timestamp":"2025-03-04T05:06:07Z"})",
       "unknown variant `bored`, expected one of `completed`, `max_turns`, `timeout`, `cancelled`, `failed`"},
      {"SubagentTraceStatusChanged", "snake_case parent",
       R"({"trace_id":"tr1","parent":{"thread_id":"pt","turn_id":"pu"},"status":"running",)"
       R"("timestamp":"2025-03-04T05:06:07Z"})",
       "missing field `threadId`"},
      {"SubagentTraceStatusChanged", "unknown status",
       R"({"trace_id":"tr1","parent":{"threadId":"pt","turnId":"pu"},"status":"paused","timestamp":"2025-03-04T05:06:07Z"})",
       "unknown variant `paused`, expected one of `queued`, `running`, `waiting_for_approval`, `completed`, `failed`, "
       "`cancelled`"},
  };
  check_refusals(refusals);
}

// Plan review payloads are camelCase throughout, including the status values, so a status copied
// from the trace events' snake_case style would not read.
TEST(WorkspaceEventForms, PlanReviews) {
  // A comment or rewrite carries its own reviewId in addition to the event's, and both are
  // written. The detail of a status change and the reason of a rejection are optional, and the
  // cases cover both with and without them. The review's three lists are given as empty arrays.
  const FormCase cases[] = {
      {"PlanReviewCreated", "the review whole",
       R"({"review":{"id":"r1","threadId":"t","turnId":"u","status":"awaitingReview","title":"Plan","markdown":"1. a",)"
       R"("steps":[],"comments":[],"rewrites":[],"createdAt":"2025-03-04T05:06:00Z","updatedAt":"2025-03-04T05:06:00Z"},)"
       R"("timestamp":"2025-03-04T05:06:07Z"})",
       ""},
      {"PlanReviewStatusChanged", "with detail",
       R"({"threadId":"t","turnId":"u","reviewId":"r1","status":"executing","detail":"go","timestamp":"2025-03-04T05:06:07Z"})",
       ""},
      {"PlanReviewStatusChanged", "without detail",
       R"({"threadId":"t","turnId":"u","reviewId":"r1","status":"approved","timestamp":"2025-03-04T05:06:07Z"})", ""},
      {"PlanReviewCommentAdded", "the comment whole",
       R"({"threadId":"t","turnId":"u","reviewId":"r1","comment":{"id":"c1","reviewId":"r1","anchor":"wholePlan",)"
       R"("body":"why?","createdAt":"2025-03-04T05:06:00Z"},"timestamp":"2025-03-04T05:06:07Z"})",
       ""},
      {"PlanReviewRewritten", "the rewrite whole",
       R"({"threadId":"t","turnId":"u","reviewId":"r1","rewrite":{"id":"w1","reviewId":"r1",)"
       R"("replacementMarkdown":"1. b","createdAt":"2025-03-04T05:06:00Z"},"timestamp":"2025-03-04T05:06:07Z"})",
       ""},
      {"PlanReviewApproved", "four keys",
       R"({"threadId":"t","turnId":"u","reviewId":"r1","timestamp":"2025-03-04T05:06:07Z"})", ""},
      {"PlanReviewRejected", "without reason",
       R"({"threadId":"t","turnId":"u","reviewId":"r1","timestamp":"2025-03-04T05:06:07Z"})", ""},
      {"PlanReviewRejected", "with reason",
       R"({"threadId":"t","turnId":"u","reviewId":"r1","reason":"too risky","timestamp":"2025-03-04T05:06:07Z"})", ""},
  };
  check_forms(cases);

  // awaiting_review is refused although awaitingReview is a valid status: variants are matched by
  // exact text, with no conversion between spellings. In the first case the other keys are right,
  // which shows that a single misspelt key is enough to fail the payload.
  const RefusalCase refusals[] = {
      {"PlanReviewRejected", "snake_case thread id",
       R"({"thread_id":"t","turnId":"u","reviewId":"r1","timestamp":"2025-03-04T05:06:07Z"})",
       "missing field `threadId`"},
      {"PlanReviewStatusChanged", "unknown status",
       R"({"threadId":"t","turnId":"u","reviewId":"r1","status":"awaiting_review","timestamp":"2025-03-04T05:06:07Z"})",
       "unknown variant `awaiting_review`, expected one of `drafted`, `awaitingReview`, `rewritten`, `approved`, "
       "`executing`, `completed`, `rejected`"},
      {"PlanReviewCommentAdded", "no comment",
       R"({"threadId":"t","turnId":"u","reviewId":"r1","timestamp":"2025-03-04T05:06:07Z"})",
       "missing field `comment`"},
  };
  check_refusals(refusals);
}

// The payloads differ in what they say about ownership: creation, update and preview events name a
// thread and a turn, but a media deletion and the workflow import events do not.
TEST(WorkspaceEventForms, MediaAndWorkflowImports) {
  // Holds the written form of an item, with both flags and the null preview spelled out. Text
  // without them would read just as well but would not match the output, where they are added.
  const char* item =
      R"({"id":"workflow-0123456789abcdef","title":"Guide","summary":"s","source":{"sourceType":"guidance",)"
      R"("path":"AGENTS.md","hash":"ab","detectedAt":"2025-03-04T05:00:00Z"},"state":"detected","risk":"passive",)"
      R"("commandCapable":false,"approvalRequired":false,"preview":null})";
  // MediaArtifactDeleted keeps the artifact id and timestamp, so thread and turn ids in its input
  // are lost on writing. For detected imports an empty items list is still written, while errors
  // get a key when there is at least one. WorkflowImportFailed puts a null itemId before the error
  // when none was given.
  const FormCase cases[] = {
      {"MediaArtifactCreated", "the artifact whole",
       R"({"threadId":"t","turnId":"u","artifact":{"id":"m1","kind":"image","mimeType":"image/png","byteSize":10,)"
       R"("provider":"p","promptHash":"h","storePath":"/m/m1.png","createdAt":"2025-03-04T05:06:00Z","kelvoOwned":true},)"
       R"("timestamp":"2025-03-04T05:06:07Z"})",
       ""},
      {"MediaArtifactUpdated", "the artifact whole",
       R"({"threadId":"t","turnId":"u","artifact":{"id":"m1","kind":"audio","mimeType":"audio/wav","byteSize":10,)"
       R"("provider":"p","promptHash":"h","storePath":"/m/m1.wav","createdAt":"2025-03-04T05:06:00Z","kelvoOwned":false},)"
       R"("timestamp":"2025-03-04T05:06:07Z"})",
       ""},
      {"MediaArtifactDeleted", "thread and turn ids are skipped",
       R"({"threadId":"t","turnId":"u","artifactId":"m1","timestamp":"2025-03-04T05:06:07Z"})",
       R"({"artifactId":"m1","timestamp":"2025-03-04T05:06:07Z"})"},
      {"MediaPreviewReady", "the preview whole",
       R"({"threadId":"t","turnId":"u","preview":{"artifactId":"m1","strategy":"thumbnail","fallbackLabel":"image"},)"
       R"("timestamp":"2025-03-04T05:06:07Z"})",
       ""},
      {"WorkflowImportsDetected", "no items or errors: items still written",
       R"({"workspace":"/w","items":[],"timestamp":"2025-03-04T05:06:07Z"})", ""},
      {"WorkflowImportsDetected", "errors written when there are some",
       std::string(R"({"workspace":"/w","items":[)") + item +
           R"(],"errors":[{"path":"x.toml","message":"bad"}],"timestamp":"2025-03-04T05:06:07Z"})",
       ""},
      {"WorkflowImportPreviewed", "the item", std::string(R"({"item":)") + item + R"(,"timestamp":"2025-03-04T05:06:07Z"})",
       ""},
      {"WorkflowImportFailed", "no item id: null before the error",
       R"({"error":{"path":"x.toml","message":"bad"},"timestamp":"2025-03-04T05:06:07Z"})",
       R"({"itemId":null,"error":{"path":"x.toml","message":"bad"},"timestamp":"2025-03-04T05:06:07Z"})"},
  };
  check_forms(cases);

  // items has to be present even when nothing was found. errors may be left out, but null is not a
  // way to leave it out: the field is a list with an empty default, not an optional value, so null
  // is a type error.
  const RefusalCase refusals[] = {
      {"WorkflowImportsDetected", "no items", R"({"workspace":"/w","timestamp":"2025-03-04T05:06:07Z"})",
       "missing field `items`"},
      {"WorkflowImportsDetected", "null errors", R"({"workspace":"/w","items":[],"errors":null,"timestamp":"2025-03-04T05:06:07Z"})",
       "invalid type: null, expected a sequence"},
      {"MediaPreviewReady", "no turn id",
       R"({"threadId":"t","preview":{"artifactId":"m1","strategy":"thumbnail","fallbackLabel":"image"},)"
       R"("timestamp":"2025-03-04T05:06:07Z"})",
       "missing field `turnId`"},
  };
  check_refusals(refusals);
}

// Starts from C++ values instead of JSON, so the writer is tested without the reader having
// prepared the record.
TEST(WorkspaceEventRecords, BuiltInCodeWriteTheirExactForms) {
  // 1741064767 seconds after the Unix epoch is 2025-03-04T05:06:07Z, the time used in the tables
  // above. The argument sets the nanoseconds within that second, which is the part the next checks
  // vary.
  const auto at = [](std::uint32_t nanos) { return kelvo_base::DateTime::from_unix(1741064767, nanos); };
  // With zero nanoseconds the text has no fraction at all, and the two unset optionals leave no
  // keys.
  EXPECT_EQ(to_json_string(TurnCompleted{"t", "u", std::nullopt, std::nullopt, at(0)}),
            R"({"thread_id":"t","turn_id":"u","timestamp":"2025-03-04T05:06:07Z"})");
  // 500,000,000 nanoseconds is half a second and is written as .5, with the trailing zeros
  // removed.
  EXPECT_EQ(to_json_string(TurnSteered{"t", "u", "m", at(500'000'000)}),
            R"({"thread_id":"t","turn_id":"u","message":"m","timestamp":"2025-03-04T05:06:07.5Z"})");
  // 123,000 nanoseconds is 123 microseconds. The leading zeros have to stay, giving .000123,
  // because without them the value would be a different fraction.
  EXPECT_EQ(to_json_string(TurnSteered{"t", "u", "m", at(123'000)}),
            R"({"thread_id":"t","turn_id":"u","message":"m","timestamp":"2025-03-04T05:06:07.000123Z"})");
  // Uses the shared constant for the error kind, so a change to its text shows up here as a change
  // to the JSON. The unset usage after it leaves no key.
  EXPECT_EQ(to_json_string(TurnFailed{"t", "u", "deadline passed", std::string(kDeadlineTimeoutErrorKind),
                                      std::nullopt, at(0)}),
            R"({"thread_id":"t","turn_id":"u","error":"deadline passed","error_kind":"deadline_timeout",)"
            R"("timestamp":"2025-03-04T05:06:07Z"})");

  // The value writer and the text writer agree, and the record comes back.
  const FileChangePreviewReady preview{"t", "u", "c", "write", "n.txt", std::string(kChangeTypeCreate), std::nullopt,
                                       "body", true, at(0)};
  // Going through a JSON value has to keep the field order, since sorting the keys would change
  // the text. The before text is unset in this record, so both routes also have to write it as
  // null in the same place.
  EXPECT_EQ(to_json_string(kelvo_base::to_json(preview)), to_json_string(preview));
  // The null has to read back as an unset value and not as an empty string, or the records would
  // differ.
  EXPECT_EQ(from_json_text<FileChangePreviewReady>(to_json_string(preview)), preview);

  // A year the date-time text cannot hold fails the write.
  const TurnSteered far{"t", "u", "m", kelvo_base::DateTime::from_unix(253402300800)};
  // 253402300800 is the first second of the year 10000, one past 9999-12-31T23:59:59Z, and RFC
  // 3339 has four digits for the year. The value itself can be built, as the line above does
  // outside the check; the error comes when it is written.
  EXPECT_THROW(to_json_string(far), std::exception);
}

TEST(WorkspaceEventRecords, TypedAccessAndScoping) {
  // Checked at compile time: the event kind alone selects the payload type, which make_event and
  // get below rely on. Linking the kind to another type stops the build.
  static_assert(std::is_same_v<EventPayload<EventKind::SubagentTraceDelta>, trace::SubagentTraceDeltaEvent>);

  trace::SubagentTraceDeltaEvent delta;
  delta.delta.trace_id = "tr1";
  delta.delta.parent = {"parent-thread", "parent-turn"};
  // The kind is a template argument, so the payload type is settled by the compiler and not looked
  // up at run time.
  const KelvoEvent event = make_event<EventKind::SubagentTraceDelta>(delta);
  EXPECT_EQ(event.variant_name(), "SubagentTraceDelta");
  // An event has two names. variant_name is the key used in its JSON, and kind is a
  // slash-separated name that does not appear in the start of the text checked below.
  EXPECT_EQ(event.kind(), "turn/subagentTraceDelta");
  // A prefix check: it fixes the wrapper key, the nested delta and the trace id as its first
  // field, but leaves open how the item that was never set here is written.
  EXPECT_EQ(to_json_string(event).rfind(R"({"SubagentTraceDelta":{"delta":{"traceId":"tr1")", 0), 0u);
  // The typed getter has to return a payload equal to the one passed in, with the nested parent
  // ids intact.
  EXPECT_EQ(get<EventKind::SubagentTraceDelta>(event), delta);

  struct Case {
    const char* variant;
    std::string payload;
    // An empty optional means that the event reports no such id. The views point at string
    // literals, which live as long as the program, so they stay valid through the loop.
    std::optional<std::string_view> thread;
    std::optional<std::string_view> turn;
  };
  // Payloads hold different ids where several could be picked: ct and cu for the child, pt and pu
  // for the parent, rt and ru inside a review. A plan review event takes its scope from the nested
  // review, as it has no ids of its own. ContextArtifactDeleted reports no turn even though its
  // JSON has one, because the payload does not keep it, and MediaArtifactDeleted loses both ids in
  // the same way.
  const Case cases[] = {
      // A sub-agent's lifecycle is scoped to its own thread and turn, its
      // traces to the parent turn.
      {"SubagentMessage",
       R"({"thread_id":"ct","turn_id":"cu","parent_thread_id":"pt","parent_turn_id":"pu","agent_type":"a","text":"x",)"
       R"("timestamp":"2025-03-04T05:06:07Z"})",
       "ct", "cu"},
      {"SubagentTraceCreated",
       R"({"summary":{"traceId":"tr","parent":{"threadId":"pt","turnId":"pu"},"childThreadId":"ct","childTurnId":"cu",)"
       R"("title":"t","role":"r","status":"queued","elapsedMs":0},"timestamp":"2025-03-04T05:06:07Z"})",
       "pt", "pu"},
      {"SubagentTraceStatusChanged",
       R"({"trace_id":"tr","parent":{"threadId":"pt","turnId":"pu"},"status":"running","timestamp":"2025-03-04T05:06:07Z"})",
       "pt", "pu"},
      {"PlanReviewCreated",
       R"({"review":{"id":"r","threadId":"rt","turnId":"ru","status":"drafted","title":"","markdown":"",)"
       R"("createdAt":"2025-03-04T05:06:00Z","updatedAt":"2025-03-04T05:06:00Z"},"timestamp":"2025-03-04T05:06:07Z"})",
       "rt", "ru"},
      {"ContextArtifactDeleted", R"({"threadId":"t","turnId":"u","artifactId":"a","timestamp":"2025-03-04T05:06:07Z"})",
       "t", std::nullopt},
      {"ContextArtifactRetentionExpired", R"({"threadId":"t","artifactId":"a","timestamp":"2025-03-04T05:06:07Z"})", "t",
       std::nullopt},
      {"MediaArtifactDeleted", R"({"threadId":"t","turnId":"u","artifactId":"m","timestamp":"2025-03-04T05:06:07Z"})",
       std::nullopt, std::nullopt},
      {"WorkflowImportFailed", R"({"itemId":"i","error":{"path":"p","message":"m"},"timestamp":"2025-03-04T05:06:07Z"})",
       std::nullopt, std::nullopt},
      {"TurnSteered", R"({"thread_id":"t","turn_id":"u","message":"m","timestamp":"2025-03-04T05:06:07Z"})", "t", "u"},
  };
  for (const Case& c : cases) {
    // Wraps the payload under its variant name, so {"TurnSteered":{...}} is what gets read. This
    // takes the path where the type is chosen from text at run time, in contrast to make_event
    // above.
    const KelvoEvent read = from_json_text<KelvoEvent>("{\"" + std::string(c.variant) + "\":" + c.payload + "}");
    // Optionals are compared directly, so an id that should be absent but is reported fails just
    // as a wrong id does.
    EXPECT_EQ(read.thread_id(), c.thread) << c.variant;
    EXPECT_EQ(read.turn_id(), c.turn) << c.variant;
  }
}

}  // namespace
}  // namespace kelvo_api::events::workspace_events
