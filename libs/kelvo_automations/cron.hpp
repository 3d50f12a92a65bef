// Our cron dialect, seconds first:
//
//   SEC MIN HOUR DAY-OF-MONTH MONTH DAY-OF-WEEK [YEAR]
//
//   field         values
//   SEC, MIN      0-59
//   HOUR          0-23
//   DAY-OF-MONTH  1-31          (also "?")
//   MONTH         1-12 or JAN-DEC
//   DAY-OF-WEEK   1-7 or SUN-SAT, 1 = Sunday (also "?")
//   YEAR          1970-2099     (optional; every year when left out)
//
// A field is a comma-separated list of items; an item is "*", a value, a
// range "A-B" (A <= B), and any of these may take a step "/N" ("*/15",
// "10-50/20", "5/10" = 5 to the field's end by 10). Names are
// case-insensitive. When both day fields are restricted a day matches
// either one, as in Unix cron. Shortcuts: @yearly (@annually), @monthly,
// @weekly (Sunday), @daily (@midnight), @hourly.
//
// Times are local wall-clock times of the schedule's zone: a time that a
// daylight-saving change skips does not occur; one that it repeats occurs
// at its first instant, or at the second when the search starts between
// the two.
#pragma once

#include <bitset>
#include <cstdint>
#include <optional>
#include <string_view>

#include <date/date.h>

namespace kelvo_automations::cron {

struct CronSchedule {
  std::bitset<60> seconds;
  std::bitset<60> minutes;
  std::bitset<24> hours;
  std::bitset<32> days_of_month;  // 1-31
  std::bitset<13> months;         // 1-12
  std::bitset<8> days_of_week;    // 1-7, 1 = Sunday
  std::bitset<130> years;         // 1970-2099
  bool any_day_of_month = true;
  bool any_day_of_week = true;
  bool any_year = true;
};

inline constexpr int kFirstYear = 1970;
inline constexpr int kLastYear = 2099;

// Throws kelvo_base::Error naming the field at fault.
CronSchedule parse(std::string_view expression);

// The first matching local time at or after `from`; none when nothing
// matches within 400 years (or before the year field's end).
std::optional<date::local_seconds> next_local(const CronSchedule& schedule, date::local_seconds from);

}  // namespace kelvo_automations::cron
