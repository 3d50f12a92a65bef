// Calendar dates, times of day and local time for the date formats and the
// date input. Local time comes from the C library (localtime_r), which
// honours TZ, so that a test or a user can pin the zone.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kelvo_a2ui::local_time {

// A proleptic Gregorian date.
struct Day {
  std::int64_t year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  friend auto operator<=>(const Day&, const Day&) = default;
};

// Seconds from midnight and a fraction of a second.
struct TimeOfDay {
  int seconds = 0;      // 0..86399
  double fraction = 0;  // 0 <= fraction < 1
  friend bool operator==(const TimeOfDay&, const TimeOfDay&) = default;
};

struct Fields {
  std::int64_t year = 1970;
  int month = 1;
  int day = 1;
  int weekday = 4;  // 0 = Sunday
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// Days since 1970-01-01 and back; weekday 0 = Sunday.
std::int64_t days_from_civil(const Day& d);
Day civil_from_days(std::int64_t days);
int weekday(const Day& d);
int days_in_month(std::int64_t year, int month);
bool valid(const Day& d);
// The same day of the month `delta` months away, kept at the last day of a
// shorter month; nothing outside years -32767..32767.
std::optional<Day> add_months(const Day& d, int delta);

// "YYYY-MM-DD" (month and day one or two digits).
std::optional<Day> parse_day(std::string_view text);
// "HH:MM" with optional ":SS" and fraction, a trailing "Z" allowed; then
// "HH:MM" with a UTC offset; then with seconds, fraction and offset. The
// offset is ignored.
std::optional<TimeOfDay> parse_time(std::string_view text);

std::optional<Fields> from_unix_millis(std::int64_t ms);
// RFC 3339 with an offset (converted to local time), a plain date (local
// midnight), a local date-time with seconds (and fraction) or without.
std::optional<Fields> parse_date_text(std::string_view text);
// Today's date in local time.
Day today();

}  // namespace kelvo_a2ui::local_time
