/*
 * Checks the JSON form of notification records. The first test reads each text and expects it back
 * unchanged, which fixes key order and which unset keys are left out. The second covers input that
 * is refused, along with one missing value that is accepted and filled in. Together they show that
 * an omitted key, a null and an empty list are distinct in the written text.
 */
#include <gtest/gtest.h>

#include <string>

#include "kelvo_protocol/notification_records.hpp"
#include "records_support.hpp"

namespace kelvo_protocol {
namespace {

using namespace records_test;

// An unset `planSummary`, `nextSteps` or `executor` leaves no key, so the bare plan exit has only
// four. Null `arguments` of a tool call and empty verification lists are still written. The times
// in the goal and run cases are text, not number arrays.
TEST(NotificationRecords, OmittedKeysAndOrder) {
  struct Case {
    const char* name;
    std::string text;
    std::string (*trip)(const std::string&);
  } cases[] = {
      {"plan exit, bare", R"({"threadId":"th","turnId":"tu","requestId":"rq","targetMode":"accept_all"})",
       &round_trip<PlanExitRequestedNotification>},
      {"plan exit, steps only",
       R"({"threadId":"th","turnId":"tu","requestId":"rq","targetMode":"default","nextSteps":["a","b"]})",
       &round_trip<PlanExitRequestedNotification>},
      {"plan exit, summary",
       R"({"threadId":"th","turnId":"tu","requestId":"rq","targetMode":"plan","planSummary":"s","nextSteps":["a"]})",
       &round_trip<PlanExitRequestedNotification>},
      {"plan exit resolved",
       R"({"threadId":"th","turnId":"tu","requestId":"rq","approved":true,"targetMode":"bypass","resolvedMode":"default"})",
       &round_trip<PlanExitResolvedNotification>},
      {"tool request without executor, null arguments",
       R"({"threadId":"th","turnId":"tu","requestId":"rq","call":{"id":"c","name":"lookup","arguments":null}})",
       &round_trip<ToolExecutionRequestedNotification>},
      {"tool request with executor",
       R"({"threadId":"th","turnId":"tu","requestId":"rq","call":{"id":"c","name":"n","arguments":{"q":1}},)"
       R"("executor":{"threadId":"th","leaseId":"l","generation":2,"contractVersion":1}})",
       &round_trip<ToolExecutionRequestedNotification>},
      {"tool resolved, timed out",
       R"({"threadId":"th","turnId":"tu","requestId":"rq","toolId":"c","toolName":"n","outcome":"timedOut","isError":true})",
       &round_trip<ToolExecutionResolvedNotification>},
      {"user input requested", R"({"threadId":"th","turnId":"tu","requestId":"rq","questions":[{"q":"?"}]})",
       &round_trip<UserInputRequestedNotification>},
      {"user input resolved", R"({"threadId":"th","turnId":"tu","requestId":"rq","answers":{"a":"yes"}})",
       &round_trip<UserInputResolvedNotification>},
      {"verification required, no evidence",
       R"({"threadId":"th","turnId":"tu","reason":"edits","changedFiles":[],"toolEvidence":[],"testsRun":[],"openGaps":[]})",
       &round_trip<VerificationRequiredNotification>},
      {"verification completed",
       R"({"threadId":"th","turnId":"tu","passed":true,"changedFiles":["a.cpp"],"toolEvidence":[],"testsRun":["t"],"openGaps":[]})",
       &round_trip<VerificationCompletedNotification>},
      {"verification skipped", R"({"threadId":"th","turnId":"tu","reason":"no edits"})",
       &round_trip<VerificationSkippedNotification>},
      {"goal cleared", R"({"threadId":"th"})", &round_trip<ThreadGoalClearedNotification>},
      {"goal updated",
       R"({"threadId":"th","goal":{"threadId":"th","objective":"o","status":"active","tokensUsed":0,)"
       R"("timeUsedSeconds":0,"createdAt":"2026-01-02T03:04:05Z","updatedAt":"2026-01-02T03:04:05Z"}})",
       &round_trip<ThreadGoalUpdatedNotification>},
      {"run skipped",
       R"({"run":{"runId":"r","automationId":"a","occurrenceKey":"k","state":"skipped",)"
       R"("scheduledFor":"2026-01-02T03:04:05Z"},"reason":"overlap"})",
       &round_trip<AutomationRunSkippedNotification>},
  };
  // A default written for an omitted key would fail here, since the expected text is the input
  // itself. The name identifies the row, as the loop gives each failure the same source line.
  for (const auto& c : cases) EXPECT_EQ(c.trip(c.text), c.text) << c.name;
}

TEST(NotificationRecords, ReadingRefusals) {
  // Outcome names are camelCase like the keys, so the snake_case spelling of an otherwise valid
  // outcome is refused.
  EXPECT_EQ(read_error<ToolExecutionResolvedNotification>(
                R"({"threadId":"t","turnId":"u","requestId":"r","toolId":"c","toolName":"n","outcome":"timed_out","isError":false})"),
            "unknown variant `timed_out`, expected one of `resolved`, `timedOut`, `cancelled`");
  // The second `id` is an error even though its value is a valid string. Neither the first nor the
  // last value wins.
  EXPECT_EQ(read_error<ExternalToolCall>(R"({"id":"c","id":"d","name":"n"})"), "duplicate field `id`");
  // `id` is required, in contrast to `arguments`, whose absence is accepted below.
  EXPECT_EQ(read_error<ExternalToolCall>(R"({"name":"n"})"), "missing field `id`");
  // An array is read as the positional form of the record, so an empty one fails on its length and
  // not on its type. The six elements are the four required keys plus `planSummary` and
  // `nextSteps`; optional fields count towards the length, so adding a field changes this message.
  EXPECT_EQ(read_error<PlanExitRequestedNotification>("[]"),
            "invalid length 0, expected struct PlanExitRequestedNotification with 6 elements");
  // A missing `arguments` is the same as null.
  EXPECT_EQ(round_trip<ExternalToolCall>(R"({"id":"c","name":"n"})"), R"({"id":"c","name":"n","arguments":null})");
}

}  // namespace
}  // namespace kelvo_protocol
