/*
 * Pins the JSON form of the trace records by comparing written text as a whole, so key order and
 * left-out optional keys count as much as the values. Accepted input goes through round_trip,
 * which reads, writes and reads again, while refused input goes through read_error and is matched
 * against the full message. The summary text is shared: one test reads it alone, another nests it
 * inside event payloads.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "kelvo_api/trace.hpp"
#include "kelvo_base/testing/json_testing.hpp"

namespace kelvo_api::trace {
namespace {

using kelvo_base::from_json_text;
using kelvo_base::to_json_string;

using kelvo_base::testing::read_error;

// Reads the text, writes the value, then reads that writing again to see that nothing was lost.
// The writing is returned rather than compared with the input here, because callers may pass keys
// in another order or leave some out. T needs operator== for the inner check.
template <class T>
std::string round_trip(std::string_view text) {
  const T value = from_json_text<T>(text);
  const std::string written = to_json_string(value);
  EXPECT_EQ(from_json_text<T>(written), value) << written;
  return written;
}

// Keys stand in the order the writer gives them, since the text is compared whole. The elapsedMs
// value is 2^64 - 1, the largest unsigned 64-bit number, so a trip through a double or a signed
// 64-bit integer would change it.
constexpr std::string_view kMinimalSummary =
    R"({"traceId":"tr1","parent":{"threadId":"t","turnId":"u"},"childThreadId":"ct","childTurnId":"cu",)"
    R"("title":"scan","role":"explore","status":"waiting_for_approval","elapsedMs":18446744073709551615})";

TEST(SubagentTraceSummary, EightKeysWhenNothingOptionalIsSet) {
  EXPECT_EQ(round_trip<SubagentTraceSummary>(kMinimalSummary), kMinimalSummary);
  SubagentTraceSummary s = from_json_text<SubagentTraceSummary>(kMinimalSummary);
  s.model = "m";
  s.lane = subagents::dispatcher::SubagentLane::Reviewer;
  s.destination = SubagentDestination::in_process();
  s.latest_activity = "reading";
  s.error_summary = "oops";
  s.exit_reason = subagents::dispatcher::SubagentExitReason::Failed;
  const std::string full = round_trip<SubagentTraceSummary>(to_json_string(s));
  // The searched part starts at role, so it shows model and lane landing between role and status,
  // and the other four after elapsedMs. Its closing brace pins exitReason as the last key.
  EXPECT_NE(full.find(R"("role":"explore","model":"m","lane":"reviewer","status":"waiting_for_approval",)"
                      R"("elapsedMs":18446744073709551615,"destination":{"kind":"in_process","label":"in-process"},)"
                      R"("latestActivity":"reading","errorSummary":"oops","exitReason":"failed"})"),
            std::string::npos)
      << full;
}

TEST(TraceItems, TaggedByType) {
  struct Case {
    const char* text;
    const char* written;  // empty: the same text
  };
  // The rows with a second text show what reading normalizes: a tag given last is written first, a
  // missing input becomes null, a missing truncated becomes false, and the unknown key x is
  // dropped.
  const Case cases[] = {
      {R"({"type":"status","status":"running"})", ""},
      {R"({"detail":"approved","status":"running","type":"status"})", R"({"type":"status","status":"running","detail":"approved"})"},
      {R"({"type":"toolCall","tool_id":"c1","tool_name":"read"})", R"({"type":"toolCall","tool_id":"c1","tool_name":"read","input":null})"},
      {R"({"type":"toolResult","tool_id":"c1","is_error":true,"output":{"text":"no","nextOffset":2},"x":1})",
       R"({"type":"toolResult","tool_id":"c1","is_error":true,"output":{"text":"no","truncated":false,"nextOffset":2}})"},
      {R"({"type":"message","role":"assistant","content":{"text":"hi","truncated":true}})", ""},
      {R"({"type":"reasoning","content":{"text":"hm","truncated":false}})", ""},
  };
  for (const Case& c : cases) {
    // Tests the first character, not the pointer, so every row must point at a string, even an
    // empty one.
    EXPECT_EQ(round_trip<SubagentTraceItem>(c.text), *c.written ? c.written : c.text) << c.text;
  }
}

TEST(TraceRecords, Refusals) {
  struct Case {
    const char* name;
    // The read_error instantiations share this signature, which lets one table aim its rows at
    // different record types.
    std::string (*read)(std::string_view);
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"snake tag", &read_error<SubagentTraceItem>, R"({"type":"tool_call","tool_id":"c","tool_name":"n"})",
       "unknown variant `tool_call`, expected one of `message`, `reasoning`, `toolCall`, `toolResult`, `status`"},
      {"member-name tag", &read_error<SubagentTraceItem>, R"({"type":"ToolCall","tool_id":"c","tool_name":"n"})",
       "unknown variant `ToolCall`, expected one of `message`, `reasoning`, `toolCall`, `toolResult`, `status`"},
      {"no tag", &read_error<SubagentTraceItem>, R"({"tool_id":"c","tool_name":"n"})", "missing field `type`"},
      {"no tool_name", &read_error<SubagentTraceItem>, R"({"type":"toolCall","tool_id":"c"})",
       "missing field `tool_name`"},
      {"paged text without text", &read_error<PagedTraceText>, R"({"truncated":true})", "missing field `text`"},
      {"summary without elapsedMs", &read_error<SubagentTraceSummary>,
       R"({"traceId":"tr","parent":{"threadId":"t","turnId":"u"},"childThreadId":"c","childTurnId":"c","title":"x","role":"r","status":"queued"})",
       "missing field `elapsedMs`"},
      {"summary without role", &read_error<SubagentTraceSummary>,
       R"({"traceId":"tr","parent":{"threadId":"t","turnId":"u"},"childThreadId":"c","childTurnId":"c","title":"x","status":"queued","elapsedMs":1})",
       "missing field `role`"},
      {"bad status", &read_error<SubagentTraceStatus>, R"("waiting")",
       "unknown variant `waiting`, expected one of `queued`, `running`, `waiting_for_approval`, `completed`, "
       "`failed`, `cancelled`"},
      {"bad destination kind", &read_error<SubagentDestination>, R"({"kind":"remote","label":"r"})",
       "unknown variant `remote`, expected one of `in_process`, `local_worktree`, `remote_runner`"},
      {"parent missing turn", &read_error<SubagentTraceDelta>,
       R"({"traceId":"tr","parent":{"threadId":"t"},"item":{"type":"status","status":"queued"}})",
       "missing field `turnId`"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.read(c.text), c.error) << c.name;
}

TEST(TraceEvents, PayloadForms) {
  const std::string parent = R"({"threadId":"t","turnId":"u"})";
  // This event spells its own key trace_id, while the delta below uses traceId; the nested parent
  // keeps threadId and turnId in both.
  EXPECT_EQ(round_trip<SubagentTraceStatusChanged>(R"({"trace_id":"tr","parent":)" + parent +
                                                   R"(,"status":"cancelled","timestamp":"2024-01-01T00:00:00Z"})"),
            R"({"trace_id":"tr","parent":)" + parent + R"(,"status":"cancelled","timestamp":"2024-01-01T00:00:00Z"})");
  const std::string delta = R"({"traceId":"tr","parent":)" + parent + R"(,"item":{"type":"status","status":"queued"}})";
  EXPECT_EQ(round_trip<SubagentTraceDeltaEvent>(R"({"delta":)" + delta + R"(,"timestamp":"2024-01-01T00:00:00Z"})"),
            R"({"delta":)" + delta + R"(,"timestamp":"2024-01-01T00:00:00Z"})");
  // The nested summary still says waiting_for_approval, so reading a failed event does not tie the
  // summary's status to the event's kind.
  EXPECT_EQ(round_trip<SubagentTraceFailed>(R"({"summary":)" + std::string(kMinimalSummary) +
                                            R"(,"error":"boom","timestamp":"2024-01-01T00:00:00Z"})"),
            R"({"summary":)" + std::string(kMinimalSummary) + R"(,"error":"boom","timestamp":"2024-01-01T00:00:00Z"})");
  EXPECT_EQ(read_error<SubagentTraceCompleted>(R"({"summary":)" + std::string(kMinimalSummary) + "}"),
            "missing field `timestamp`");
  EXPECT_EQ(read_error<SubagentTraceFailed>(R"({"summary":)" + std::string(kMinimalSummary) +
                                            R"(,"timestamp":"2024-01-01T00:00:00Z"})"),
            "missing field `error`");
}

}  // namespace
}  // namespace kelvo_api::trace
