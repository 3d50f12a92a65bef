/*
 * Pins the JSON text of the automation requests and results. Valid text is read into a record and
 * written again, and must come back byte for byte, which fixes key order as well as which absent
 * keys stay absent. Faulty text must fail with an exact message. Both paths go through the helpers
 * of records_support.hpp, which the tests call with the record type as template argument.
 */
#include <gtest/gtest.h>

#include <string>

#include "kelvo_protocol/automations.hpp"
#include "records_support.hpp"

namespace kelvo_protocol {
namespace {

using namespace records_test;

// An absent optional key must stay absent, while an empty list or a false must be written. In a
// patch this matters most: {} names no field, but {"enabled":false} names one, and dropping the
// false would turn the second into the first.
TEST(AutomationRecords, RoundTripKeepsOrderAndOmissions) {
  // The function pointer hides the record type, so one table can hold rows for many records. Each
  // row names its own instance of round_trip.
  struct Case {
    const char* name;
    std::string text;
    std::string (*trip)(const std::string&);
  } cases[] = {
      {"list without filters", "{}", &round_trip<AutomationsListParams>},
      {"list with filters", R"({"projectCwd":"/repo","includeDisabled":false})", &round_trip<AutomationsListParams>},
      {"empty list", R"({"automations":[]})", &round_trip<AutomationsListResult>},
      {"empty patch", R"({"automationId":"a","patch":{}})", &round_trip<AutomationsUpdateParams>},
      {"patch keeps a false enabled", R"({"automationId":"a","patch":{"enabled":false}})",
       &round_trip<AutomationsUpdateParams>},
      {"full patch",
       R"({"automationId":"a","patch":{"name":"n","project":{"cwd":"/repo"},"schedule":{"interval":{"seconds":60}},)"
       R"("prompt":"p","enabled":true,"modelProvider":"openai","model":"m","policyMode":"plan",)"
       R"("catchUp":"runLatestOnly","concurrency":"allow"}})",
       &round_trip<AutomationsUpdateParams>},
      {"delete", R"({"automationId":"a"})", &round_trip<AutomationsDeleteParams>},
      {"deleted", R"({"automationId":"a","deleted":true})", &round_trip<AutomationsDeleteResult>},
      {"run now with override", R"({"automationId":"a","promptOverride":"again"})",
       &round_trip<AutomationsRunNowParams>},
      {"runs filtered", R"({"automationId":"a","state":"failed","limit":5})", &round_trip<AutomationsRunsParams>},
      {"last page of runs", R"({"runs":[]})", &round_trip<AutomationsRunsResult>},
      {"page of runs with cursor", R"({"runs":[],"nextCursor":"c"})", &round_trip<AutomationsRunsResult>},
      {"cancel run", R"({"runId":"r","reason":"stop"})", &round_trip<AutomationsCancelRunParams>},
      {"cancelled", R"({"runId":"r","cancelled":false})", &round_trip<AutomationsCancelRunResult>},
      {"status without ticks",
       R"({"schedulerEnabled":true,"readApiEnabled":true,"serverId":"s","serverRole":"primary","storePath":"/a",)"
       R"("activeRuns":1,"dueCount":2,"leasedCount":0})",
       &round_trip<AutomationsStatusResult>},
      {"status with ticks as arrays",
       R"({"schedulerEnabled":false,"readApiEnabled":true,"serverId":"s","serverRole":"r","storePath":"/a",)"
       R"("lastTickAt":[2026,2,3,4,5,0,0,0,0],"nextTickAt":[2026,2,3,5,5,0,1,0,0],"activeRuns":0,"dueCount":0,)"
       R"("leasedCount":0})",
       &round_trip<AutomationsStatusResult>},
  };
  // Compares text, not parsed JSON, so a change in the order of a record's keys fails here even
  // when the values are equal.
  for (const auto& c : cases) EXPECT_EQ(c.trip(c.text), c.text) << c.name;

  // Reading is looser than writing: a null lastTickAt counts as absent and is left out again, and
  // the unknown key extra is skipped without an error. This text therefore can't stand in the
  // table above, where input and output must be equal.
  EXPECT_EQ(round_trip<AutomationsStatusResult>(
                R"({"schedulerEnabled":true,"readApiEnabled":true,"serverId":"s","serverRole":"r","storePath":"/a",)"
                R"("lastTickAt":null,"activeRuns":0,"dueCount":0,"leasedCount":0,"extra":1})"),
            R"({"schedulerEnabled":true,"readApiEnabled":true,"serverId":"s","serverRole":"r","storePath":"/a",)"
            R"("activeRuns":0,"dueCount":0,"leasedCount":0})");
}

// Each message names the key or value at fault, and a changed wording fails the test. An empty
// patch object is accepted above, but a missing patch is refused.
TEST(AutomationRecords, RequiredKeysAndBadValuesAreRefused) {
  EXPECT_EQ(read_error<AutomationsUpdateParams>(R"({"automationId":"a"})"), "missing field `patch`");
  EXPECT_EQ(read_error<AutomationsRunsParams>(R"({"limit":1})"), "missing field `automationId`");
  EXPECT_EQ(read_error<AutomationsCancelRunParams>("{}"), "missing field `runId`");
  // The accepted states are listed in a fixed order, so a new state has to be added to this
  // message as well.
  EXPECT_EQ(read_error<AutomationsRunsParams>(R"({"automationId":"a","state":"done"})"),
            "unknown variant `done`, expected one of `scheduled`, `leased`, `queued`, `running`, `completed`, "
            "`failed`, `skipped`, `cancelled`");
  // Ticks are arrays of nine integers on the wire. An RFC 3339 string is refused even though it
  // names a valid time; the same instant would be [2026,2,3,4,5,0,0,0,0].
  EXPECT_EQ(read_error<AutomationsStatusResult>(
                R"({"schedulerEnabled":true,"readApiEnabled":true,"serverId":"s","serverRole":"r","storePath":"/a",)"
                R"("lastTickAt":"2026-01-02T03:04:05Z","activeRuns":0,"dueCount":0,"leasedCount":0})"),
            "invalid date-time array: expected an array of nine integers");
}

}  // namespace
}  // namespace kelvo_protocol
