/*
 * Checks the JSON form of thread and turn records, and the two names of the drain status. The
 * first table expects texts back unchanged; the second also allows a separate output, for input
 * that is reordered or completed on the way through. Refusals are compared by full message. Some
 * records leave unset keys out and others write null, so a change to one field's handling shows up
 * as a text difference here.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "kelvo_protocol/runtime_drain_status.hpp"
#include "kelvo_protocol/thread_backend_records.hpp"
#include "kelvo_protocol/thread_params.hpp"
#include "kelvo_protocol/thread_state.hpp"
#include "kelvo_protocol/threads_records.hpp"
#include "kelvo_protocol/turns_records.hpp"
#include "records_support.hpp"

namespace kelvo_protocol {
namespace {

using namespace records_test;

// `trip` has the same signature for each record type, which lets a single array mix them. The
// caller picks the type by naming the `round_trip` instance in the row.
struct TripCase {
  const char* name;
  std::string text;
  std::string (*trip)(const std::string&);
};

// The update records carry only what changes. An empty `modes` object stays empty, and an
// automation update with only `autoRetryEnabled` does not gain the other setting. Writing defaults
// for the missing keys would make an untouched setting look like a requested change.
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
  // Input and expected output are one string, so these rows only fit texts already in written
  // order with no key that writing would add.
  for (const auto& c : cases) EXPECT_EQ(c.trip(c.text), c.text) << c.name;
}

TEST(ThreadMethodRecords, RequiredKeysAndBadValuesAreRefused) {
  // The cases in this group leave out a key that has no default. An omitted `preserveHint` is
  // accepted, but an omitted `turnId` is not.
  EXPECT_EQ(read_error<ThreadCompactParams>(R"({"threadId":"t"})"), "missing field `turnId`");
  EXPECT_EQ(read_error<TurnClearQueueParams>(R"({"threadId":"t"})"), "missing field `expectedTurnId`");
  EXPECT_EQ(read_error<ThreadSetQueueModesParams>(R"({"threadId":"t"})"), "missing field `modes`");
  // Variant names are matched by exact case, so `Queued` is not taken for `queued`.
  EXPECT_EQ(read_error<TurnFollowUpResult>(R"({"turnId":"u","disposition":"Queued"})"),
            "unknown variant `Queued`, expected `queued` or `handled`");
  // `kind` selects the input variant. An unknown kind is reported by itself, with the four
  // accepted kinds, although the input has no other content either.
  EXPECT_EQ(read_error<ThreadTerminalInputParams>(R"({"threadId":"t","input":{"kind":"mouse"}})"),
            "unknown variant `mouse`, expected one of `text`, `paste`, `key`, `command`");
  // Unknown keys are skipped.
  EXPECT_EQ(round_trip<ThreadCompactParams>(R"({"threadId":"t","extra":1,"turnId":"u"})"),
            R"({"threadId":"t","turnId":"u"})");
}

// Records that two descriptions gave different forms: these are the forms
// clients read (key order, which keys are null and which are left out).
TEST(ThreadMethodRecords, SharedRecordsKeepTheirSpecifiedForms) {
  // Several rows show input that changes on the way through. Empty `nextSteps` leaves no key,
  // while a missing `planSummary` or `expiresAt` becomes null. A null `clearedQueue` is dropped.
  // In the turn start row `serviceTier` comes second in the input but first in the output, and
  // `prompt` and `taskLedgerRequired` are added as null and false.
  struct Case {
    const char* name;
    std::string text;
    std::string (*trip)(const std::string&);
    std::string out;  // empty: the text comes back unchanged
  } cases[] = {
      {"plan exit without steps or expiry",
       R"({"threadId":"t","turnId":"u","requestId":"r","targetMode":"default","planSummary":null,)"
       R"("requestedAt":[2026,2,3,4,5,0,0,0,0],"expiresAt":null})",
       &round_trip<PendingPlanExitDescriptor>, ""},
      {"plan exit with steps and expiry",
       R"({"threadId":"t","turnId":"u","requestId":"r","targetMode":"accept_all","planSummary":"p",)"
       R"("nextSteps":["a","b"],"requestedAt":[2026,2,3,4,5,0,1,0,0],"expiresAt":[2026,2,3,14,5,0,1,0,0]})",
       &round_trip<PendingPlanExitDescriptor>, ""},
      {"plan exit, empty steps and missing expiry",
       R"({"threadId":"t","turnId":"u","requestId":"r","targetMode":"plan","nextSteps":[],)"
       R"("requestedAt":[2026,2,3,4,5,0,0,0,0]})",
       &round_trip<PendingPlanExitDescriptor>,
       R"({"threadId":"t","turnId":"u","requestId":"r","targetMode":"plan","planSummary":null,)"
       R"("requestedAt":[2026,2,3,4,5,0,0,0,0],"expiresAt":null})"},
      {"list without limit", "{}", &round_trip<ThreadListParams>, R"({"limit":null})"},
      {"list with cursor", R"({"limit":5,"cursor":"c"})", &round_trip<ThreadListParams>, ""},
      {"set mode without thread or reason", R"({"mode":"plan"})", &round_trip<ThreadSetModeParams>,
       R"({"mode":"plan","reason":null})"},
      {"interrupt, nothing queued", R"({"turnId":null})", &round_trip<TurnInterruptResult>, ""},
      {"interrupt with cleared queue", R"({"turnId":"u","clearedQueue":{"steering":["s"],"followUp":[]}})",
       &round_trip<TurnInterruptResult>, ""},
      {"interrupt, null queue reads as none", R"({"turnId":"u","clearedQueue":null})",
       &round_trip<TurnInterruptResult>, R"({"turnId":"u"})"},
      {"turn start, service tier first",
       R"({"threadId":"t","serviceTier":"flex","input":[],"policyMode":"plan"})", &round_trip<TurnStartParams>,
       R"({"serviceTier":"flex","threadId":"t","input":[],"prompt":null,"policyMode":"plan",)"
       R"("taskLedgerRequired":false})"},
  };
  // Falls back to the input when `out` is empty. That marker cannot clash with a real expectation,
  // since written JSON is at least one character long.
  for (const auto& c : cases) EXPECT_EQ(c.trip(c.text), c.out.empty() ? c.text : c.out) << c.name;

  // The timestamp must be an array here. In the rows above, 2026,2,3,4,5 stands for 03:04:05 on
  // the second day of 2026, and the expiry with hour and minute 3,14 is ten minutes after the
  // request at 3,4.
  EXPECT_EQ(read_error<PendingPlanExitDescriptor>(
                R"({"threadId":"t","turnId":"u","requestId":"r","targetMode":"plan","requestedAt":"2026-01-02T03:04:05Z"})"),
            "invalid date-time array: expected an array of nine integers");
  // `requestedAt` is required, unlike `expiresAt`, which may be missing. The positional input
  // further down has eleven elements: service tier, thread id, input and prompt, then six nulls
  // that leave no keys in the output, and last the ledger flag. A field added in the middle would
  // shift the values after it.
  EXPECT_EQ(read_error<PendingPlanExitDescriptor>(R"({"threadId":"t","turnId":"u","requestId":"r","targetMode":"plan"})"),
            "missing field `requestedAt`");
  // The positional form follows the same order.
  EXPECT_EQ(round_trip<TurnStartParams>(R"(["flex","t",[],"p",null,null,null,null,null,null,true])"),
            R"({"serviceTier":"flex","threadId":"t","input":[],"prompt":"p","taskLedgerRequired":true})");
}

}  // namespace
}  // namespace kelvo_protocol

namespace kelvo_protocol {
namespace {

// The stream operator and the JSON writer give different names for the same value, so text from
// one cannot stand in for the other. `DeadlineExceeded` in a stream is `deadline_exceeded` in
// JSON.
TEST(RuntimeDrainStatusNames, DiagnosticNameDiffersFromWireName) {
  struct Case {
    RuntimeDrainStatus status;
    // Holds the quotes as well, because a status written as JSON is a quoted string.
    const char* wire;
    const char* diagnostic;
  } cases[] = {
      {RuntimeDrainStatus::Clean, R"("clean")", "Clean"},
      {RuntimeDrainStatus::DeadlineExceeded, R"("deadline_exceeded")", "DeadlineExceeded"},
      {RuntimeDrainStatus::PersistenceFailed, R"("persistence_failed")", "PersistenceFailed"},
  };
  for (const auto& c : cases) {
    // Created anew for each status, so that the names do not run together in `out.str()`.
    std::ostringstream out;
    out << c.status;
    EXPECT_EQ(out.str(), c.diagnostic);
    EXPECT_EQ(kelvo_base::to_json_string(c.status), c.wire);
  }
}

}  // namespace
}  // namespace kelvo_protocol
