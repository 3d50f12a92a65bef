/*
 * Checks the JSON text of the domain event payloads in both directions. Four of the tests are
 * pairs of tables handed to shared checkers: one of texts that read, with the form written back,
 * and one of texts that are refused, with the message. Another test starts from C++ values built
 * in code and compares the text they write. The last wraps payloads in the outer event and asks
 * which thread and turn that event belongs to. The tests share no mutable state, so their order
 * does not matter; the constant member text serves two of them.
 */
#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kelvo_api/events.hpp"
#include "kelvo_api/events/domain_events.hpp"
#include "kelvo_api/events/payloads.hpp"
#include "kelvo_base/time.hpp"
#include "event_payload_cases.hpp"

namespace kelvo_api::events::domain_events {
namespace {

using kelvo_base::from_json_text;
using kelvo_base::to_json_string;

using event_cases::check_forms;
using event_cases::check_refusals;
using event_cases::FormCase;
using event_cases::RefusalCase;

TEST(DomainEventForms, ToolOutputRoadmapsRunnersAndRemoteAccess) {
  // Absent values follow two rules, set key by key. A tool_name that is null on input is left out
  // of the written text, while a missing task_id, thread_id or remote_addr is written as null. The
  // row with a tool name gives its keys backwards, timestamp aside, and expects them in the order
  // thread_id, turn_id, tool_id, tool_name and so on, so the written order comes from the record
  // and not from the input. Counts of 0 and a false flag are values and are still written.
  const FormCase cases[] = {
      {"ToolOutputDelta", "a piece of output",
       R"({"thread_id":"t","turn_id":"u","tool_id":"c1","delta":"line 1\n","timestamp":"2025-03-04T05:06:07Z"})", ""},
      {"ToolOutputTruncated", "no tool name: the key is left out",
       R"({"thread_id":"t","turn_id":"u","tool_id":"c1","tool_name":null,"original_line_count":900,)"
       R"("original_char_count":40000,"inline_char_count":8000,"artifact_backed":true,"timestamp":"2025-03-04T05:06:07Z"})",
       R"({"thread_id":"t","turn_id":"u","tool_id":"c1","original_line_count":900,"original_char_count":40000,)"
       R"("inline_char_count":8000,"artifact_backed":true,"timestamp":"2025-03-04T05:06:07Z"})"},
      {"ToolOutputTruncated", "a tool name comes fourth",
       R"({"artifact_backed":false,"inline_char_count":0,"original_char_count":0,"original_line_count":0,)"
       R"("tool_name":"shell","tool_id":"c1","turn_id":"u","thread_id":"t","timestamp":"2025-03-04T05:06:07Z"})",
       R"({"thread_id":"t","turn_id":"u","tool_id":"c1","tool_name":"shell","original_line_count":0,)"
       R"("original_char_count":0,"inline_char_count":0,"artifact_backed":false,"timestamp":"2025-03-04T05:06:07Z"})"},
      {"RoadmapChanged", "no task or thread: both written null",
       R"({"event_kind":"task_added","path":"ROADMAP.md","timestamp":"2025-03-04T05:06:07Z"})",
       R"({"event_kind":"task_added","path":"ROADMAP.md","task_id":null,"thread_id":null,)"
       R"("timestamp":"2025-03-04T05:06:07Z"})"},
      {"RoadmapChanged", "task and thread",
       R"({"event_kind":"task_done","path":"ROADMAP.md","task_id":"r-3","thread_id":"t","timestamp":"2025-03-04T05:06:07Z"})",
       ""},
      {"RunnerLifecycle", "no session: four keys",
       R"({"destination_id":"local","provider_id":"local","state":"local_fallback","timestamp":"2025-03-04T05:06:07Z"})",
       ""},
      {"RunnerLifecycle", "with a session",
       R"({"destination_id":"d1","provider_id":"ssh","state":"connected","session_id":"s1","timestamp":"2025-03-04T05:06:07Z"})",
       ""},
      {"RemoteServerStarted", "addresses and token preview",
       R"({"listen_addr":"127.0.0.1:4500","connect_urls":["ws://127.0.0.1:4500"],"token_preview":"ab...yz",)"
       R"("timestamp":"2025-03-04T05:06:07Z"})",
       ""},
      {"RemoteServerStarted", "no connect URLs: []",
       R"({"listen_addr":"[::1]:4500","connect_urls":[],"token_preview":"","timestamp":"2025-03-04T05:06:07Z"})", ""},
      {"RemoteServerStopped", "address", R"({"listen_addr":"127.0.0.1:4500","timestamp":"2025-03-04T05:06:07Z"})", ""},
      {"RemoteAuthFailed", "unknown peer: null", R"({"timestamp":"2025-03-04T05:06:07Z"})",
       R"({"remote_addr":null,"timestamp":"2025-03-04T05:06:07Z"})"},
      {"RemoteClientConnected", "peer", R"({"remote_addr":"10.0.0.2:5123","timestamp":"2025-03-04T05:06:07Z"})", ""},
      {"RemoteClientDisconnected", "unknown peer",
       R"({"remote_addr":null,"timestamp":"2025-03-04T05:06:07Z"})", ""},
  };
  check_forms(cases);

  // Zero, false and empty text are accepted above, but leaving out their keys is not:
  // artifact_backed, inline_char_count and token_preview have no defaults. Counts are unsigned, so
  // -1 is refused with the expected integer type in the message. A repeated key is an error rather
  // than the last one winning. The array row holds its five values in field order and is still
  // refused by type, so this payload has no positional form.
  const RefusalCase refusals[] = {
      {"ToolOutputTruncated", "no artifact_backed",
       R"({"thread_id":"t","turn_id":"u","tool_id":"c","original_line_count":1,"original_char_count":1,)"
       R"("inline_char_count":1,"timestamp":"2025-03-04T05:06:07Z"})",
       "missing field `artifact_backed`"},
      {"ToolOutputTruncated", "no inline_char_count",
       R"({"thread_id":"t","turn_id":"u","tool_id":"c","original_line_count":1,"original_char_count":1,)"
       R"("artifact_backed":false,"timestamp":"2025-03-04T05:06:07Z"})",
       "missing field `inline_char_count`"},
      {"ToolOutputTruncated", "negative count",
       R"({"thread_id":"t","turn_id":"u","tool_id":"c","original_line_count":-1,"original_char_count":1,)"
       R"("inline_char_count":1,"artifact_backed":false,"timestamp":"2025-03-04T05:06:07Z"})",
       "invalid value: integer `-1`, expected u64"},
      {"ToolOutputDelta", "delta twice",
       R"({"thread_id":"t","turn_id":"u","tool_id":"c","delta":"a","delta":"b","timestamp":"2025-03-04T05:06:07Z"})",
       "duplicate field `delta`"},
      {"ToolOutputDelta", "an array in place of the object", R"(["t","u","c","a","2025-03-04T05:06:07Z"])",
       "invalid type: sequence, expected struct ToolOutputDelta"},
      {"RemoteServerStarted", "no token preview",
       R"({"listen_addr":"a","connect_urls":[],"timestamp":"2025-03-04T05:06:07Z"})", "missing field `token_preview`"},
      {"RunnerLifecycle", "no state",
       R"({"destination_id":"d","provider_id":"p","timestamp":"2025-03-04T05:06:07Z"})", "missing field `state`"},
  };
  check_refusals(refusals);
}

TEST(DomainEventForms, MemoriesAndKnowledge) {
  // MemoryQueried shows a key that appears from nothing: the input has no scope, and the written
  // text starts with "scope":null, ahead of query. Readers of the output can therefore rely on the
  // key being there even when no scope was given.
  const FormCase cases[] = {
      {"MemoryDeleted", "id", R"({"memory_id":"m1","timestamp":"2025-03-04T05:06:07Z"})", ""},
      {"MemoryQueried", "all scopes: scope written null",
       R"({"query":"build","result_count":2,"timestamp":"2025-03-04T05:06:07Z"})",
       R"({"scope":null,"query":"build","result_count":2,"timestamp":"2025-03-04T05:06:07Z"})"},
      {"KnowledgeArchived", "id", R"({"doc_id":"k1","timestamp":"2025-03-04T05:06:07Z"})", ""},
      {"KnowledgeLinked", "a removed link",
       R"({"from":"k1","to":"k2","link_type":"supersedes","removed":true,"timestamp":"2025-03-04T05:06:07Z"})", ""},
  };
  check_forms(cases);

  // The refusal lists the accepted link types in a fixed order, so adding, renaming or reordering
  // one changes this expected text. A missing removed flag is refused rather than read as false,
  // which keeps a removed link from passing for a new one when the key is forgotten.
  const RefusalCase refusals[] = {
      {"KnowledgeLinked", "unknown link type",
       R"({"from":"k1","to":"k2","link_type":"cites","removed":false,"timestamp":"2025-03-04T05:06:07Z"})",
       "unknown variant `cites`, expected one of `relates_to`, `supersedes`, `derived_from`, `contradicts`, "
       "`duplicates`"},
      {"KnowledgeLinked", "no removed", R"({"from":"k1","to":"k2","link_type":"duplicates","timestamp":"2025-03-04T05:06:07Z"})",
       "missing field `removed`"},
  };
  check_refusals(refusals);
}

// One team member in full, with fifteen keys, eight of them null. Its keys are camelCase although
// the events that carry it use snake_case, because the member brings its own form along. The two
// thread ids differ on purpose of the checks below: the scoping test expects "mt" from threadId,
// and would see "lead" if parentThreadId were taken instead.
constexpr const char* kMember =
    R"({"id":"m1","role":"teammate","name":"Ann","taskName":null,"agentPath":null,"threadId":"mt",)"
    R"("parentThreadId":"lead","currentTurnId":null,"modelProvider":null,"model":null,"policyMode":"default",)"
    R"("status":"running","finalMessage":null,"terminalError":null,"paneId":null})";

TEST(DomainEventForms, Teams) {
  // The rows join this text to literals with +, which needs a std::string on one side, since two
  // character pointers cannot be added. Neighbouring literals are merged before any + is applied,
  // so the two raw literals after the member in the second row count as a single operand.
  const std::string member = kMember;
  // TeamMemberCompleted applies both absence rules within one record: a missing turn_id is written
  // as null between member_thread_id and status, while a missing final_message or error leaves no
  // key at all. Changing either to match the other alters the wire form. Nested members and tasks
  // keep their camelCase keys, such as assigneeMemberId, inside the snake_case event.
  const FormCase cases[] = {
      {"TeamStarted", "no members or tasks: both written []",
       R"({"team_id":"tm","lead_thread_id":"lead","display_mode":"auto","members":[],"tasks":[],)"
       R"("timestamp":"2025-03-04T05:06:07Z"})",
       ""},
      {"TeamStarted", "a member and a task",
       R"({"team_id":"tm","lead_thread_id":"lead","display_mode":"in_process","members":[)" + member +
           R"(],"tasks":[{"id":"k1","title":"Fix","status":"in_progress","assigneeMemberId":"m1"}],)"
           R"("timestamp":"2025-03-04T05:06:07Z"})",
       ""},
      {"TeamMemberStarted", "the member whole",
       R"({"team_id":"tm","member":)" + member + R"(,"timestamp":"2025-03-04T05:06:07Z"})", ""},
      {"TeamMemberStatusChanged", "status",
       R"({"team_id":"tm","member_id":"m1","member_thread_id":"mt","status":"blocked","timestamp":"2025-03-04T05:06:07Z"})",
       ""},
      {"TeamMemberMessageDelta", "a piece of a message",
       R"({"team_id":"tm","member_id":"m1","member_thread_id":"mt","turn_id":"mu","delta":"He",)"
       R"("timestamp":"2025-03-04T05:06:07Z"})",
       ""},
      {"TeamMemberCompleted", "no turn, message or error: turn null, the others left out",
       R"({"team_id":"tm","member_id":"m1","member_thread_id":"mt","status":"interrupted","timestamp":"2025-03-04T05:06:07Z"})",
       R"({"team_id":"tm","member_id":"m1","member_thread_id":"mt","turn_id":null,"status":"interrupted",)"
       R"("timestamp":"2025-03-04T05:06:07Z"})"},
      {"TeamMemberCompleted", "everything",
       R"({"team_id":"tm","member_id":"m1","member_thread_id":"mt","turn_id":"mu","status":"failed",)"
       R"("final_message":"gave up","error":"no access","timestamp":"2025-03-04T05:06:07Z"})",
       ""},
      {"TeamDisplayModeChanged", "mode", R"({"team_id":"tm","display_mode":"tmux","timestamp":"2025-03-04T05:06:07Z"})",
       ""},
      {"TeamTaskChanged", "the task whole",
       R"({"team_id":"tm","task":{"id":"k1","title":"Fix","status":"completed","assigneeMemberId":null},)"
       R"("timestamp":"2025-03-04T05:06:07Z"})",
       ""},
      {"TeamCleanupCompleted", "forced", R"({"team_id":"tm","forced":true,"timestamp":"2025-03-04T05:06:07Z"})", ""},
  };
  check_forms(cases);

  // An error inside a nested member comes out as the bare inner message, with no mention of the
  // member key. That member also lacks taskName, agentPath, policyMode and status, yet the message
  // names threadId. The tasks list must be present even when it is empty, and null does not stand
  // for false in forced.
  const RefusalCase refusals[] = {
      {"TeamStarted", "no tasks",
       R"({"team_id":"tm","lead_thread_id":"lead","display_mode":"auto","members":[],"timestamp":"2025-03-04T05:06:07Z"})",
       "missing field `tasks`"},
      {"TeamMemberStatusChanged", "unknown status",
       R"({"team_id":"tm","member_id":"m1","member_thread_id":"mt","status":"asleep","timestamp":"2025-03-04T05:06:07Z"})",
       "unknown variant `asleep`, expected one of `idle`, `running`, `blocked`, `completed`, `failed`, "
       "`interrupted`, `closed`"},
      {"TeamMemberStarted", "a member without its thread",
       R"({"team_id":"tm","member":{"id":"m1","role":"lead","name":"A"},"timestamp":"2025-03-04T05:06:07Z"})",
       "missing field `threadId`"},
      {"TeamCleanupCompleted", "forced null", R"({"team_id":"tm","forced":null,"timestamp":"2025-03-04T05:06:07Z"})",
       "invalid type: null, expected a boolean"},
  };
  check_refusals(refusals);
}

TEST(DomainEventForms, Reviews) {
  // These events use camelCase keys, unlike the team events. ReviewFailed is given "turnId":null
  // and drops the key, where TeamMemberCompleted would write the null, so the rule has to be
  // looked up per event. ReviewPublished leaves out an absent threadId and url but turns an absent
  // skipped list into [], placed between publishedFindings and dryRun.
  const FormCase cases[] = {
      {"ReviewStarted", "camelCase keys and the target's own form",
       R"({"threadId":"t","turnId":"u","reviewId":"rv1","reviewThreadId":"rt","target":{"kind":"baseBranch","branch":"main"},)"
       R"("label":"Review against main","timestamp":"2025-03-04T05:06:07Z"})",
       ""},
      {"ReviewCompleted", "the output's own form",
       R"({"threadId":"t","turnId":"u","reviewId":"rv1","reviewThreadId":"rt","output":{"findings":[],)"
       R"("overallCorrectness":"patch is correct"},"timestamp":"2025-03-04T05:06:07Z"})",
       ""},
      {"ReviewFailed", "neither turn nor review thread",
       R"({"threadId":"t","turnId":null,"reviewId":"rv1","error":"no diff","timestamp":"2025-03-04T05:06:07Z"})",
       R"({"threadId":"t","reviewId":"rv1","error":"no diff","timestamp":"2025-03-04T05:06:07Z"})"},
      {"ReviewFailed", "both",
       R"({"threadId":"t","turnId":"u","reviewId":"rv1","reviewThreadId":"rt","error":"model failed",)"
       R"("timestamp":"2025-03-04T05:06:07Z"})",
       ""},
      {"ReviewPublished", "no thread, URL or skipped list: skipped written []",
       R"({"reviewId":"rv1","publisherId":"github","publishedFindings":0,"dryRun":true,"timestamp":"2025-03-04T05:06:07Z"})",
       R"({"reviewId":"rv1","publisherId":"github","publishedFindings":0,"skipped":[],"dryRun":true,)"
       R"("timestamp":"2025-03-04T05:06:07Z"})"},
      {"ReviewPublished", "everything",
       R"({"threadId":"t","reviewId":"rv1","publisherId":"github","url":"https://example.com/pr/1#review",)"
       R"("publishedFindings":2,"skipped":[{"findingIndex":2,"reason":"outside the diff"}],"dryRun":false,)"
       R"("timestamp":"2025-03-04T05:06:07Z"})",
       ""},
  };
  check_forms(cases);

  // With snake_case keys the complaint is about the missing threadId, not about the unfamiliar
  // thread_id, so a misspelt required key shows up as a missing one. The skipped list may be
  // absent, as the table above shows, but an explicit null is refused: the default covers a
  // missing key and not a null value. The error for a bad target kind again comes from the nested
  // record unchanged.
  const RefusalCase refusals[] = {
      {"ReviewStarted", "snake_case keys",
       R"({"thread_id":"t","turn_id":"u","review_id":"rv1","review_thread_id":"rt","target":{"kind":"uncommittedChanges"},)"
       R"("label":"l","timestamp":"2025-03-04T05:06:07Z"})",
       "missing field `threadId`"},
      {"ReviewStarted", "unknown target kind",
       R"({"threadId":"t","turnId":"u","reviewId":"rv1","reviewThreadId":"rt","target":{"kind":"everything"},)"
       R"("label":"l","timestamp":"2025-03-04T05:06:07Z"})",
       "unknown variant `everything`, expected one of `uncommittedChanges`, `baseBranch`, `commit`, `custom`"},
      {"ReviewPublished", "no dryRun",
       R"({"reviewId":"rv1","publisherId":"p","publishedFindings":0,"timestamp":"2025-03-04T05:06:07Z"})",
       "missing field `dryRun`"},
      {"ReviewPublished", "skipped null",
       R"({"reviewId":"rv1","publisherId":"p","publishedFindings":0,"skipped":null,"dryRun":false,)"
       R"("timestamp":"2025-03-04T05:06:07Z"})",
       "invalid type: null, expected a sequence"},
      {"ReviewCompleted", "no output",
       R"({"threadId":"t","turnId":"u","reviewId":"rv1","reviewThreadId":"rt","timestamp":"2025-03-04T05:06:07Z"})",
       "missing field `output`"},
  };
  check_refusals(refusals);
}

TEST(DomainEventRecords, BuiltInCodeWriteTheirExactForms) {
  // This is the instant used in the texts throughout: 1741064767 is 20151 days of 86400 seconds
  // plus 18367 seconds, which gives 2025-03-04 and 05:06:07 UTC.
  const kelvo_base::DateTime at = kelvo_base::DateTime::from_unix(1741064767);
  // The values are given by position, so this also depends on the declared order of the members:
  // destination, provider, state, session, time. The empty session must vanish from the text
  // below, leaving four keys.
  const RunnerLifecycle fallback{std::string(kLocalRunnerId), std::string(kLocalRunnerId),
                                 std::string(kRunnerStateLocalFallback), std::nullopt, at};
  EXPECT_EQ(to_json_string(fallback),
            R"({"destination_id":"local","provider_id":"local","state":"local_fallback","timestamp":"2025-03-04T05:06:07Z"})");

  // Both lists start empty and one member is added afterwards. It is default-built with just its
  // id and thread set, so the round trip also covers a member whose other values are at their
  // defaults.
  TeamStarted started{"tm", "lead", teams::AgentTeamDisplayMode::ITerm2, {}, {}, at};
  started.members.push_back(teams::TeamMemberDescriptor{});
  started.members.back().id = "m1";
  started.members.back().thread_id = "mt";
  const std::string text = to_json_string(started);
  // There are two ways to the text, directly from the record and through a JSON value made by
  // to_json. They must agree to the byte, key order included.
  EXPECT_EQ(to_json_string(kelvo_base::to_json(started)), text);
  EXPECT_EQ(from_json_text<TeamStarted>(text), started);
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // "starts with this prefix" and anything else gives npos. The rest of the member is left to the
  // round trip above.
  EXPECT_EQ(text.rfind(R"({"team_id":"tm","lead_thread_id":"lead","display_mode":"iterm2","members":[{"id":"m1",)", 0),
            0u);

  // The two empty optionals are the thread and the URL, and neither key appears in the text. A
  // finding index of 0 is a real index and is written, not treated as absent.
  const ReviewPublished published{std::nullopt, "rv1", "github", std::nullopt, 1, {{0, "duplicate"}}, false, at};
  EXPECT_EQ(to_json_string(published),
            R"({"reviewId":"rv1","publisherId":"github","publishedFindings":1,"skipped":[{"findingIndex":0,)"
            R"("reason":"duplicate"}],"dryRun":false,"timestamp":"2025-03-04T05:06:07Z"})");
}

TEST(DomainEventRecords, Scoping) {
  struct Case {
    const char* variant;
    // Owned text rather than a pointer, because one row is assembled at run time around the
    // member.
    std::string payload;
    // An empty optional means the event belongs to no thread, which is different from a thread
    // whose id is empty text. The turn below follows the same rule.
    std::optional<std::string_view> thread;
    std::optional<std::string_view> turn;
  };
  const std::string member = kMember;
  // The thread comes from a different place depending on the event: lead_thread_id for
  // TeamStarted, member_thread_id for the other member events, and the threadId inside the nested
  // member for TeamMemberStarted. A thread can be known without a turn, as when
  // TeamMemberCompleted has no turn_id. TeamMemberCompleted and ReviewPublished appear twice, with
  // and without their optional id, to show that the answer follows the payload and not just the
  // kind of event.
  const Case cases[] = {
      {"ToolOutputDelta", R"({"thread_id":"t","turn_id":"u","tool_id":"c","delta":"","timestamp":"2025-03-04T05:06:07Z"})",
       "t", "u"},
      // The roadmap's thread does not scope the event.
      {"RoadmapChanged", R"({"event_kind":"k","path":"p","thread_id":"t","timestamp":"2025-03-04T05:06:07Z"})",
       std::nullopt, std::nullopt},
      {"TeamStarted",
       R"({"team_id":"tm","lead_thread_id":"lead","display_mode":"auto","members":[],"tasks":[],"timestamp":"2025-03-04T05:06:07Z"})",
       "lead", std::nullopt},
      {"TeamMemberStarted", R"({"team_id":"tm","member":)" + member + R"(,"timestamp":"2025-03-04T05:06:07Z"})", "mt",
       std::nullopt},
      {"TeamMemberStatusChanged",
       R"({"team_id":"tm","member_id":"m","member_thread_id":"mt","status":"idle","timestamp":"2025-03-04T05:06:07Z"})",
       "mt", std::nullopt},
      {"TeamMemberMessageDelta",
       R"({"team_id":"tm","member_id":"m","member_thread_id":"mt","turn_id":"mu","delta":"","timestamp":"2025-03-04T05:06:07Z"})",
       "mt", "mu"},
      {"TeamMemberCompleted",
       R"({"team_id":"tm","member_id":"m","member_thread_id":"mt","status":"closed","timestamp":"2025-03-04T05:06:07Z"})",
       "mt", std::nullopt},
      {"TeamMemberCompleted",
       R"({"team_id":"tm","member_id":"m","member_thread_id":"mt","turn_id":"mu","status":"closed","timestamp":"2025-03-04T05:06:07Z"})",
       "mt", "mu"},
      {"ReviewFailed", R"({"threadId":"t","reviewId":"r","error":"e","timestamp":"2025-03-04T05:06:07Z"})", "t",
       std::nullopt},
      {"ReviewPublished",
       R"({"threadId":"t","reviewId":"r","publisherId":"p","publishedFindings":0,"dryRun":true,"timestamp":"2025-03-04T05:06:07Z"})",
       "t", std::nullopt},
      {"ReviewPublished",
       R"({"reviewId":"r","publisherId":"p","publishedFindings":0,"dryRun":true,"timestamp":"2025-03-04T05:06:07Z"})",
       std::nullopt, std::nullopt},
      {"RunnerLifecycle", R"({"destination_id":"d","provider_id":"p","state":"s","timestamp":"2025-03-04T05:06:07Z"})",
       std::nullopt, std::nullopt},
      {"MemoryObservationRecorded",
       R"({"thread_id":"t","turn_id":"u","memory_id":"m","timestamp":"2025-03-04T05:06:07Z"})", "t", "u"},
  };
  for (const Case& c : cases) {
    // The outer event is an object with one key, the variant name, holding the payload, for
    // example {"ReviewFailed":{...}}. The result is kept in a named variable so that anything the
    // getters return that refers into it is still valid during the comparisons.
    const KelvoEvent read = from_json_text<KelvoEvent>("{\"" + std::string(c.variant) + "\":" + c.payload + "}");
    EXPECT_EQ(read.thread_id(), c.thread) << c.variant;
    EXPECT_EQ(read.turn_id(), c.turn) << c.variant;
  }
}

}  // namespace
}  // namespace kelvo_api::events::domain_events
