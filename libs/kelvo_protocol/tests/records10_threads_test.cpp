#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "kelvo_protocol/runtime_drain_status.hpp"
#include "kelvo_protocol/thread_backend_records.hpp"
#include "kelvo_protocol/threads_records.hpp"
#include "kelvo_protocol/turns_records.hpp"
#include "records_support.hpp"

namespace kelvo_protocol {
namespace {

using namespace records_test;

struct TripCase {
  const char* name;
  std::string text;
  std::string (*trip)(const std::string&);
};

TEST(ThreadMethodRecords, RoundTripKeepsOrderAndOmissions) {
  const TripCase cases[] = {
      {"compact without hint", R"({"threadId":"t","turnId":"u"})", &round_trip<ThreadCompactParams>},
      {"compact with hint", R"({"threadId":"t","turnId":"u","preserveHint":"the plan"})",
       &round_trip<ThreadCompactParams>},
      {"export", R"({"threadId":"t"})", &round_trip<ThreadExportParams>},
      {"follow-up queued", R"({"turnId":"u","disposition":"queued"})", &round_trip<TurnFollowUpResult>},
      {"follow-up handled", R"({"turnId":"u","disposition":"handled"})", &round_trip<TurnFollowUpResult>},
      {"clear queue", R"({"threadId":"t","expectedTurnId":"u"})", &round_trip<TurnClearQueueParams>},
      {"set one queue mode", R"({"threadId":"t","modes":{"followUpMode":"one-at-a-time"}})",
       &round_trip<ThreadSetQueueModesParams>},
      {"empty queue update", R"({"threadId":"t","modes":{}})", &round_trip<ThreadSetQueueModesParams>},
      {"terminal key", R"({"threadId":"t","input":{"kind":"key","key":"C-c"}})",
       &round_trip<ThreadTerminalInputParams>},
      {"terminal command", R"({"threadId":"t","input":{"kind":"command","command":"tasks","arguments":"x"}})",
       &round_trip<ThreadTerminalInputParams>},
      {"automation update", R"({"threadId":"t","settings":{"autoRetryEnabled":false}})",
       &round_trip<ThreadSetAutomationSettingsParams>},
      {"automation settings",
       R"({"threadId":"t","settings":{"autoCompactionEnabled":true,"autoRetryEnabled":false}})",
       &round_trip<ThreadAutomationSettingsResult>},
      {"abort retry", R"({"turnId":"u"})", &round_trip<TurnAbortRetryResult>},
  };
  for (const auto& c : cases) EXPECT_EQ(c.trip(c.text), c.text) << c.name;
}

TEST(ThreadMethodRecords, RequiredKeysAndBadValuesAreRefused) {
  EXPECT_EQ(read_error<ThreadCompactParams>(R"({"threadId":"t"})"), "missing field `turnId`");
  EXPECT_EQ(read_error<TurnClearQueueParams>(R"({"threadId":"t"})"), "missing field `expectedTurnId`");
  EXPECT_EQ(read_error<ThreadSetQueueModesParams>(R"({"threadId":"t"})"), "missing field `modes`");
  EXPECT_EQ(read_error<TurnFollowUpResult>(R"({"turnId":"u","disposition":"Queued"})"),
            "unknown variant `Queued`, expected `queued` or `handled`");
  EXPECT_EQ(read_error<ThreadTerminalInputParams>(R"({"threadId":"t","input":{"kind":"mouse"}})"),
            "unknown variant `mouse`, expected one of `text`, `paste`, `key`, `command`");
  // Unknown keys are skipped.
  EXPECT_EQ(round_trip<ThreadCompactParams>(R"({"threadId":"t","extra":1,"turnId":"u"})"),
            R"({"threadId":"t","turnId":"u"})");
}

}  // namespace
}  // namespace kelvo_protocol

namespace kelvo_protocol {
namespace {

TEST(RuntimeDrainStatusNames, DiagnosticNameDiffersFromWireName) {
  struct Case {
    RuntimeDrainStatus status;
    const char* wire;
    const char* diagnostic;
  } cases[] = {
      {RuntimeDrainStatus::Clean, R"("clean")", "Clean"},
      {RuntimeDrainStatus::DeadlineExceeded, R"("deadline_exceeded")", "DeadlineExceeded"},
      {RuntimeDrainStatus::PersistenceFailed, R"("persistence_failed")", "PersistenceFailed"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    out << c.status;
    EXPECT_EQ(out.str(), c.diagnostic);
    EXPECT_EQ(kelvo_base::to_json_string(c.status), c.wire);
  }
}

}  // namespace
}  // namespace kelvo_protocol
