/*
 * Checks how automation definitions, schedules, run records and event payloads are read from JSON
 * and written back. Accepted input goes through one helper that reads, writes and reads again, and
 * the tests compare the text it returns. Refused input sits in tables that pair a reader for some
 * type with a text and the exact error expected. A shared definition text serves as the base, and
 * several tests edit it by searching for fragments, so its wording and key order matter beyond the
 * test that compares it directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "kelvo_api/automations.hpp"
#include "kelvo_base/testing/json_testing.hpp"

namespace kelvo_api::automations {
namespace {

using kelvo_base::from_json_text;
using kelvo_base::to_json_string;

using kelvo_base::testing::read_error;

// Returns the written text so that the caller can judge its form, after checking that a second
// read gives an equal value. That check does not stop the test, and input that cannot be read
// throws out of the helper.
template <class T>
std::string round_trip(std::string_view text) {
  const T value = from_json_text<T>(text);
  const std::string written = to_json_string(value);
  EXPECT_EQ(from_json_text<T>(written), value) << written;
  return written;
}

// Already in the writer's key order with no optional keys, so it must come back unchanged. Keep
// the "catchUp" key and the complete "createdBy" member findable as they stand, because tests
// below insert before one and cut out the other.
constexpr std::string_view kDefinition =
    R"({"id":"a1","name":"Nightly","project":{"cwd":"/repo"},"schedule":{"cron":{"expression":"0 3 * * *",)"
    R"("timezone":"Europe/Berlin"}},"prompt":"check","enabled":true,"catchUp":"runLatestOnly",)"
    R"("concurrency":"replace_running","createdBy":{"id":"c","kind":"cli"},"createdAt":"2024-01-01T00:00:00Z",)"
    R"("updatedAt":"2024-01-01T00:00:00Z"})";

TEST(AutomationDefinition, OptionalKeysAreLeftOutAndNullReadsAsAbsent) {
  EXPECT_EQ(round_trip<AutomationDefinition>(kDefinition), kDefinition);
  std::string with_nulls(kDefinition);
  // Places three null optionals and an unknown key x just ahead of catchUp. All four must vanish
  // on writing, which brings back the original text.
  with_nulls.insert(with_nulls.find(R"("catchUp")"), R"("modelProvider":null,"model":null,"policyMode":null,"x":1,)");
  EXPECT_EQ(round_trip<AutomationDefinition>(with_nulls), kDefinition);

  AutomationDefinition d = from_json_text<AutomationDefinition>(kDefinition);
  d.model_provider = "openai";
  d.model = "gpt";
  d.policy_mode = policy_mode::PolicyMode::Plan;
  d.project.display_name = "Repo";
  const std::string written = round_trip<AutomationDefinition>(to_json_string(d));
  // The search text includes the neighbours enabled and catchUp, so it fixes the position and
  // order of the three optional keys and not merely their presence.
  EXPECT_NE(written.find(R"("enabled":true,"modelProvider":"openai","model":"gpt","policyMode":"plan","catchUp")"),
            std::string::npos);
  EXPECT_NE(written.find(R"({"cwd":"/repo","displayName":"Repo"})"), std::string::npos);
}

TEST(AutomationSchedule, Forms) {
  struct Case {
    const char* text;
    const char* written;  // empty: the same text
  };
  // An interval of 0 seconds reads without complaint, so the reader sets no lower limit. The cron
  // row gives its keys in reverse and gets them back with expression first.
  const Case cases[] = {
      {R"({"interval":{"seconds":0}})", ""},
      {R"({"oneShot":{"runAt":"2024-06-01T08:00:00.5+01:00"}})", ""},
      {R"({"cron":{"timezone":"UTC","expression":"* * * * *"}})", R"({"cron":{"expression":"* * * * *","timezone":"UTC"}})"},
  };
  for (const Case& c : cases) {
    // Tests the first character of the expected text: an empty string means the input itself is
    // expected.
    EXPECT_EQ(round_trip<AutomationSchedule>(c.text), *c.written ? c.written : c.text) << c.text;
  }
}

TEST(CatchUpPolicy, UnitVariantIsAStringOthersAreObjects) {
  EXPECT_EQ(round_trip<CatchUpPolicy>(R"("runLatestOnly")"), R"("runLatestOnly")");
  // The variant without data may also arrive as an object holding null, but it is written as a
  // plain string either way.
  EXPECT_EQ(round_trip<CatchUpPolicy>(R"({"runLatestOnly":null})"), R"("runLatestOnly")");
  EXPECT_EQ(round_trip<CatchUpPolicy>(R"({"skipExpired":{"graceSeconds":60}})"), R"({"skipExpired":{"graceSeconds":60}})");
  // 4294967295 is 2^32 - 1, the largest value the field takes; the next number up is in the table
  // of refusals.
  EXPECT_EQ(round_trip<CatchUpPolicy>(R"({"runAllMissed":{"maxPerTick":4294967295}})"),
            R"({"runAllMissed":{"maxPerTick":4294967295}})");
}

TEST(AutomationRecords, Refusals) {
  struct Case {
    const char* name;
    // A plain function pointer lets rows for different types share one table, as each reader takes
    // a text and gives back the error message.
    std::string (*read)(std::string_view);
    std::string text;
    const char* error;
  };
  std::string no_created_by(kDefinition);
  // The length comes from the literal, trailing comma included, so what remains is still valid
  // JSON. If the shared text changes, this literal must change with it, or the cut takes the wrong
  // characters.
  no_created_by.erase(no_created_by.find(R"("createdBy")"), std::string_view(R"("createdBy":{"id":"c","kind":"cli"},)").size());
  // Records may also be given as arrays of values in field order, hence the length rows. Too few
  // values name the record and its size, as with 1 of 2 for a client, while too many get a general
  // message.
  const Case cases[] = {
      {"schedule as string", &read_error<AutomationSchedule>, R"("interval")",
       "invalid type: unit variant, expected struct variant"},
      {"interval without seconds", &read_error<AutomationSchedule>, R"({"interval":{}})", "missing field `seconds`"},
      {"schedule with two keys", &read_error<AutomationSchedule>,
       R"({"interval":{"seconds":1},"cron":{"expression":"e","timezone":"z"}})",
       "invalid value: map, expected map with a single key"},
      {"unknown schedule", &read_error<AutomationSchedule>, R"({"daily":{}})",
       "unknown variant `daily`, expected one of `cron`, `interval`, `oneShot`"},
      {"schedule variant not an object", &read_error<AutomationSchedule>, R"({"interval":5})",
       "invalid type: integer `5`, expected struct variant AutomationSchedule::Interval"},
      {"catch-up variant not an object", &read_error<CatchUpPolicy>, R"({"skipExpired":"60"})",
       "invalid type: string \"60\", expected struct variant CatchUpPolicy::SkipExpired"},
      {"maxPerTick beyond u32", &read_error<CatchUpPolicy>, R"({"runAllMissed":{"maxPerTick":4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {"camelCase concurrency", &read_error<AutomationConcurrencyPolicy>, R"("replaceRunning")",
       "unknown variant `replaceRunning`, expected one of `forbid`, `allow`, `replace_running`"},
      {"canceled with one l", &read_error<AutomationRunState>, R"("canceled")",
       "unknown variant `canceled`, expected one of `scheduled`, `leased`, `queued`, `running`, `completed`, "
       "`failed`, `skipped`, `cancelled`"},
      {"missing createdBy", &read_error<AutomationDefinition>, no_created_by, "missing field `createdBy`"},
      {"project as string", &read_error<AutomationProject>, R"("/repo")",
       "invalid type: string \"/repo\", expected struct AutomationProject"},
      {"short array", &read_error<AutomationClient>, R"(["c"])",
       "invalid length 1, expected struct AutomationClient with 2 elements"},
      {"long array", &read_error<AutomationServerDescriptor>, R"(["s","r","x"])",
       "invalid length 3, expected fewer elements in array"},
      {"bad client kind", &read_error<AutomationClient>, R"({"id":"c","kind":"web"})",
       "unknown variant `web`, expected one of `app_server`, `desktop`, `cli`, `tui`, `system`"},
      {"duplicate key", &read_error<AutomationLeaseRecord>,
       R"({"runId":"r","runId":"r","automationId":"a","occurrenceKey":"a:1","serverId":"s","serverRole":"x","leasedAt":"2024-01-01T00:00:00Z","expiresAt":"2024-01-01T00:01:00Z"})",
       "duplicate field `runId`"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.read(c.text), c.error) << c.name;
}

TEST(AutomationRunSummary, OnlyRequiredKeysRoundTrip) {
  // Holds the five required keys and nothing else, so any optional written as null would break the
  // comparison.
  constexpr std::string_view minimal =
      R"({"runId":"r","automationId":"a1","occurrenceKey":"a1:100","state":"cancelled","scheduledFor":"1970-01-01T00:01:40Z"})";
  EXPECT_EQ(round_trip<AutomationRunSummary>(minimal), minimal);
  // The array form has 16 places, and a null stands in for an absent optional so that later values
  // keep their position: -9 is fourteenth and lands in exit_code. Written back, the record becomes
  // an object without those nulls.
  const AutomationRunSummary run = from_json_text<AutomationRunSummary>(
      R"(["r","a1","a1:100","failed","1970-01-01T00:01:40Z",null,null,null,"t","u","task",null,null,-9,"e",null])");
  EXPECT_EQ(run.exit_code, -9);
  EXPECT_EQ(to_json_string(run),
            R"({"runId":"r","automationId":"a1","occurrenceKey":"a1:100","state":"failed","scheduledFor":"1970-01-01T00:01:40Z",)"
            R"("threadId":"t","turnId":"u","taskId":"task","exitCode":-9,"error":"e"})");
}

TEST(AutomationOccurrence, KeyIsIdAndEpochSeconds) {
  // 1970-01-01 plus 100 seconds gives the suffix 100, the same pairing of key and 00:01:40 used in
  // the run summaries above.
  EXPECT_EQ(occurrence_key("a1", kelvo_base::DateTime::from_unix(100)), "a1:100");
  // The offset is applied first: 01:59:55 at +02:00 is 23:59:55 UTC on the day before, five
  // seconds ahead of the epoch. Times before 1970 therefore give a negative suffix.
  EXPECT_EQ(occurrence_key("a1", kelvo_base::parse_rfc3339("1970-01-01T01:59:55+02:00")), "a1:-5");
}

// ---------------------------------------------------------------------------
// Events

TEST(AutomationEvents, PayloadForms) {
  // These fragments are already in written form, so they can be spliced into both the input and
  // the expected output.
  const std::string server = R"({"serverId":"s1","serverRole":"primary"})";
  const std::string run = R"({"runId":"r","automationId":"a1","occurrenceKey":"a1:100","state":"failed",)"
                          R"("scheduledFor":"2024-01-01T00:00:00Z","error":"own"})";
  // The extra "at" key is skipped on reading and so is missing from the written event.
  EXPECT_EQ(round_trip<AutomationDeleted>(R"({"automationId":"a1","server":)" + server +
                                          R"(,"timestamp":"2024-01-01T00:00:00Z","at":"2024-01-02T00:00:00Z"})"),
            R"({"automationId":"a1","server":)" + server + R"(,"timestamp":"2024-01-01T00:00:00Z"})");
  // The run keeps its own error beside the payload's.
  EXPECT_EQ(round_trip<AutomationFailed>(R"({"run":)" + run + R"(,"error":"payload","timestamp":"2024-01-01T00:00:00Z"})"),
            R"({"run":)" + run + R"(,"error":"payload","timestamp":"2024-01-01T00:00:00Z"})");
  EXPECT_EQ(round_trip<AutomationCreated>(R"({"automation":)" + std::string(kDefinition) + R"(,"server":)" + server +
                                          R"(,"timestamp":"2024-01-01T00:00:00Z"})"),
            R"({"automation":)" + std::string(kDefinition) + R"(,"server":)" + server +
                R"(,"timestamp":"2024-01-01T00:00:00Z"})");
  // An event can arrive as an array too, with the server still given as an object inside it. It is
  // written with named keys.
  EXPECT_EQ(round_trip<AutomationDue>(R"(["a1","a1:100","2024-01-01T00:00:00Z",)" + server + R"(,"2024-01-01T00:00:01Z"])"),
            R"({"automationId":"a1","occurrenceKey":"a1:100","scheduledFor":"2024-01-01T00:00:00Z","server":)" + server +
                R"(,"timestamp":"2024-01-01T00:00:01Z"})");
}

TEST(AutomationEvents, Refusals) {
  struct Case {
    const char* name;
    std::string (*read)(std::string_view);
    const char* text;
    const char* error;
  };
  // A fault inside an embedded record surfaces with the inner message alone: the started event
  // whose run has just a runId reports automationId, with no mention of run.
  const Case cases[] = {
      {"leased without timestamp", &read_error<AutomationLeased>,
       R"({"lease":{"runId":"r","automationId":"a","occurrenceKey":"a:1","serverId":"s","serverRole":"x","leasedAt":"2024-01-01T00:00:00Z","expiresAt":"2024-01-01T00:01:00Z"}})",
       "missing field `timestamp`"},
      {"skipped without reason", &read_error<AutomationSkipped>,
       R"({"run":{"runId":"r","automationId":"a","occurrenceKey":"a:1","state":"skipped","scheduledFor":"2024-01-01T00:00:00Z"},"timestamp":"2024-01-01T00:00:00Z"})",
       "missing field `reason`"},
      {"embedded run fails", &read_error<AutomationStarted>,
       R"({"run":{"runId":"r"},"timestamp":"2024-01-01T00:00:00Z"})", "missing field `automationId`"},
      {"wrong type", &read_error<AutomationQueued>, R"("queued")",
       "invalid type: string \"queued\", expected struct AutomationQueued"},
      {"short array", &read_error<AutomationDue>, R"(["a1"])", "invalid length 1, expected struct AutomationDue with 5 elements"},
      {"short array (expired)", &read_error<AutomationLeaseExpired>, R"([])",
       "invalid length 0, expected struct AutomationLeaseExpired with 2 elements"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.read(c.text), c.error) << c.name;
}

}  // namespace
}  // namespace kelvo_api::automations
