/*
 * Pins down the schedule rules by example: which instant is due next, which schedules are refused
 * and with what message, and what a window of missed time expands to. The first two tests call
 * next_after, one over a table of instants and the other through a helper that turns the thrown
 * error into text. The third feeds whole definitions to expand_missed_occurrences and checks the
 * chosen actions, the limits of the window and the JSON form of the result.
 */
#include "kelvo_automations/schedule.hpp"

#include <gtest/gtest.h>

#include "kelvo_automations/cron.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_automations::schedule {
namespace {

namespace api = kelvo_api::automations;
using kelvo_base::DateTime;

DateTime at(std::string_view rfc3339) { return kelvo_base::parse_rfc3339(rfc3339); }
// A schedule with nothing left to come gives no value; "none" lets the table expect that like any
// other result.
std::string text(const std::optional<DateTime>& t) { return t ? kelvo_base::format_rfc3339(*t) : "none"; }

// Searches strictly after the instant and drops the result, since only the message matters here. A
// schedule accepted by mistake shows up as "no error" in the failed comparison.
std::string error_of(const api::AutomationSchedule& schedule, const DateTime& instant) {
  try {
    next_after(schedule, instant, false);
  } catch (const kelvo_base::Error& e) {
    return e.what();
  }
  return "no error";
}

// The id becomes the front of each occurrence key, and enabled must be true because a disabled
// automation expands to nothing.
api::AutomationDefinition definition(api::AutomationSchedule schedule, api::CatchUpPolicy policy) {
  api::AutomationDefinition d;
  d.id = "nightly";
  d.enabled = true;
  d.schedule = std::move(schedule);
  d.catch_up = std::move(policy);
  return d;
}

// Two rows worth tracing: Interval 7 from ten seconds before the epoch must round down to -14 and
// step to -7, which is 23:59:53; a division that rounds towards zero would miss it. In the Berlin
// row, 09:00Z on a Friday is already 10:00 local, so the next match is Monday at nine, 08:00Z.
TEST(AutomationSchedule, NextDueTimes) {
  struct Case {
    api::AutomationSchedule schedule;
    std::string_view instant;
    // Whether an instant that is itself a due time counts: for the hourly schedule 11:00 gives
    // 11:00 when true and 12:00 when false.
    bool inclusive;
    std::string_view expected;
  } cases[] = {
      {api::Interval{3600}, "2026-03-01T10:30:00Z", false, "2026-03-01T11:00:00Z"},
      {api::Interval{3600}, "2026-03-01T11:00:00Z", false, "2026-03-01T12:00:00Z"},
      {api::Interval{3600}, "2026-03-01T11:00:00Z", true, "2026-03-01T11:00:00Z"},
      {api::Interval{7}, "1969-12-31T23:59:50Z", false, "1969-12-31T23:59:53Z"},  // aligned to the epoch
      {api::OneShot{at("2026-03-01T11:00:00Z")}, "2026-03-01T11:00:00Z", false, "none"},
      {api::OneShot{at("2026-03-01T11:00:00Z")}, "2026-03-01T11:00:00Z", true, "2026-03-01T11:00:00Z"},
      // Seconds first: at second 30 of every 15th minute.
      {api::Cron{"30 */15 * * * *", "UTC"}, "2026-03-01T10:31:00Z", false, "2026-03-01T10:45:30Z"},
      {api::Cron{"0 0 9 * * MON-FRI", "Europe/Berlin"}, "2026-03-06T09:00:00Z", false, "2026-03-09T08:00:00Z"},
      {api::Cron{"@daily", "UTC"}, "2026-03-01T00:00:00Z", true, "2026-03-01T00:00:00Z"},
      {api::Cron{"0 0 0 29 FEB ? ", "UTC"}, "2026-03-01T00:00:00Z", false, "2028-02-29T00:00:00Z"},
      // Unix cron: both day fields restricted, either matches (the 13th, or a Friday).
      {api::Cron{"0 0 12 13 * 6", "UTC"}, "2026-03-01T00:00:00Z", false, "2026-03-06T12:00:00Z"},
      // 02:30 does not exist on 2026-03-08 in New York; the next day's does.
      {api::Cron{"0 30 2 * * *", "America/New_York"}, "2026-03-08T05:00:00Z", false, "2026-03-09T06:30:00Z"},
      // 01:30 happens twice on 2026-11-01; from between the two, the second one.
      {api::Cron{"0 30 1 * * *", "America/New_York"}, "2026-11-01T05:45:00Z", false, "2026-11-01T06:30:00Z"},
      {api::Cron{"0 0 0 1 1 * 2030", "UTC"}, "2026-03-01T00:00:00Z", false, "2030-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text(next_after(c.schedule, at(c.instant), c.inclusive)), c.expected)
        << kelvo_base::to_json_string(c.schedule) << " at " << c.instant;
  }
}

TEST(AutomationSchedule, BadSchedulesSayWhatIsWrong) {
  const DateTime t = at("2026-03-01T00:00:00Z");
  EXPECT_EQ(error_of(api::Interval{0}, t), "interval schedule seconds must be greater than zero");
  // The zone is looked at first.
  EXPECT_EQ(error_of(api::Cron{"nonsense", "Mars/Base"}, t), "invalid cron timezone `Mars/Base`");
  // In order: five fields only, second 60, day 0, month 13, weekday 8, step 0, a reversed range, a
  // letter, a year out of range, an empty list item and an unknown @ name.
  const char* bad[] = {"* * * * *", "60 * * * * *", "* * * 0 * *", "* * * * 13 *", "* * * * * 8", "*/0 * * * * *",
                       "5-1 * * * * *", "a * * * * *", "* * * * * * 2100", "1,,2 * * * * *", "@often"};
  for (const char* expression : bad) {
    EXPECT_EQ(error_of(api::Cron{expression, "UTC"}, t), "invalid cron expression `" + std::string(expression) + "`")
        << expression;
  }
  // Both expressions are well formed but have no match ahead: 1999 is past and February has no
  // 31st. The search has to give up with an error of its own instead of running on.
  EXPECT_EQ(error_of(api::Cron{"0 0 0 1 1 * 1999", "UTC"}, t), "cron search limit exceeded for `0 0 0 1 1 * 1999`");
  EXPECT_EQ(error_of(api::Cron{"0 0 0 31 2 ?", "UTC"}, t), "cron search limit exceeded for `0 0 0 31 2 ?`");
  EXPECT_THROW(offset_from_unix(kMaxUnixSeconds + 1), kelvo_base::Error);
  EXPECT_EQ(offset_from_unix(kMinUnixSeconds).unix_seconds(), kMinUnixSeconds);
  // The next hour boundary lies past kMaxUnixSeconds, so the step forward must fail instead of
  // returning an instant out of range.
  EXPECT_EQ(error_of(api::Interval{3600}, DateTime::from_unix(kMaxUnixSeconds - 10)), "invalid unix timestamp");
}

TEST(AutomationSchedule, ExpansionAppliesTheCatchUpPolicy) {
  const DateTime from = at("2026-03-01T00:00:00Z");
  const DateTime now = at("2026-03-01T03:00:00Z");
  // Writes each occurrence as its action and its distance from `from` in hours: "run@2 " is a Run
  // at 02:00, and a skip shows its reason in place of "run".
  auto actions = [&](api::CatchUpPolicy policy, api::AutomationSchedule schedule = api::Interval{3600}) {
    std::string out;
    for (const auto& o : expand_missed_occurrences(definition(std::move(schedule), std::move(policy)), from, now)) {
      out += (model::is_run(o.action) ? "run@" : std::get<model::Skip>(o.action).reason + "@") +
             std::to_string((o.scheduled_for.unix_seconds() - from.unix_seconds()) / 3600) + " ";
    }
    return out;
  };
  // The window leaves out `from` and includes `now`, hence hours 1, 2 and 3. A limit of 2 keeps
  // the earliest two and leaves no skip entry for the third.
  EXPECT_EQ(actions(api::RunAllMissed{10}), "run@1 run@2 run@3 ");
  EXPECT_EQ(actions(api::RunAllMissed{2}), "run@1 run@2 ");
  EXPECT_EQ(actions(api::RunAllMissed{0}), "");
  EXPECT_EQ(actions(api::RunLatestOnly{}),
            "coalesced_by_run_latest_only@1 coalesced_by_run_latest_only@2 run@3 ");
  EXPECT_EQ(actions(api::SkipExpired{3600}), "expired_by_catch_up_grace@1 run@2 run@3 ");  // age == grace runs
  EXPECT_EQ(actions(api::RunAllMissed{10}, api::OneShot{from}), "");                        // at `from`: not due
  EXPECT_EQ(actions(api::RunAllMissed{10}, api::OneShot{now.plus(std::chrono::seconds(1))}), "");

  // Five hours of seconds offer 18000 due times and the policy's limit is far higher, so the size
  // seen here is the expansion's own ceiling.
  api::AutomationDefinition every_second = definition(api::Interval{1}, api::RunAllMissed{UINT32_MAX});
  EXPECT_EQ(expand_missed_occurrences(every_second, from, from.plus(std::chrono::hours(5))).size(), kMaxExpandedTimes);
  every_second.enabled = false;
  EXPECT_TRUE(expand_missed_occurrences(every_second, from, now).empty());
  every_second.enabled = true;
  EXPECT_TRUE(expand_missed_occurrences(every_second, now, now).empty());

  const auto one = expand_missed_occurrences(definition(api::Interval{3600}, api::RunLatestOnly{}), from, now);
  EXPECT_EQ(one.back().occurrence_key, "nightly:" + std::to_string(now.unix_seconds()));
  EXPECT_EQ(kelvo_base::to_json_string(one.front()),
            R"({"automationId":"nightly","occurrenceKey":"nightly:1772326800","scheduledFor":"2026-03-01T01:00:00Z",)"
            R"("action":{"skip":{"reason":"coalesced_by_run_latest_only"}}})");
  EXPECT_EQ(kelvo_base::to_json_string(one.back().action), R"("run")");
}

}  // namespace
}  // namespace kelvo_automations::schedule
