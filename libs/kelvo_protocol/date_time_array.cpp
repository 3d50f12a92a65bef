/*
 * Converts a date-time to and from nine integers that give the clock reading at the value's own
 * offset. Writing adds the offset to the Unix seconds and splits the sum into a day and a time of
 * day. Reading checks the parts one by one, rebuilds the local seconds and takes the offset off
 * again. The optional forms wrap these two and use null for an absent value.
 */
#include "kelvo_protocol/date_time_array.hpp"

#include <chrono>
#include <cstdint>
#include <string>

namespace kelvo_protocol {
namespace {

using namespace std::chrono;

constexpr std::int64_t kSecondsPerDay = 86'400;

// Division in C++ rounds toward zero, so one is taken off when there is a remainder and the signs
// differ: -1 over 86400 gives 0 - 1 = -1, the day before the epoch.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

[[noreturn]] void fail(const std::string& detail) {
  throw kelvo_base::JsonError("invalid date-time array: " + detail);
}

// Both bounds are inclusive. The index is not checked here; date_time_from_array makes sure of
// nine parts first.
std::int64_t part(const kelvo_base::JsonArray& parts, std::size_t i, std::int64_t lo, std::int64_t hi,
                  const char* name) {
  const std::optional<std::int64_t> v = parts[i].as_i64();
  if (!v) fail(std::string(name) + " is not an integer");
  if (*v < lo || *v > hi) fail(std::string(name) + " " + std::to_string(*v) + " is out of range");
  return *v;
}

}  // namespace

kelvo_base::Json date_time_to_array(const kelvo_base::DateTime& value) {
  const std::int64_t offset_seconds = std::int64_t{value.offset_minutes()} * 60;
  const std::int64_t local = value.unix_seconds() + offset_seconds;
  const std::int64_t day_count = floor_div(local, kSecondsPerDay);
  // Because the day was rounded down, this lies in 0 to 86399 before the epoch too: local -1 is
  // day -1, second 86399.
  const std::int64_t in_day = local - day_count * kSecondsPerDay;
  const year_month_day date{sys_days{days{day_count}}};
  const sys_days jan1{date.year() / January / 1};
  // The day of the year starts at 1, so January 1 itself gives 0 + 1.
  const std::int64_t ordinal = day_count - jan1.time_since_epoch().count() + 1;
  const std::int64_t offset_minutes = value.offset_minutes();
  // Quotient and remainder both take the offset's sign: -330 minutes becomes -5 and -30, the form
  // that the reader accepts.
  return kelvo_base::Json::array({
      std::int64_t{static_cast<int>(date.year())},
      ordinal,
      in_day / 3600,
      in_day / 60 % 60,
      in_day % 60,
      std::int64_t{value.nanoseconds()},
      offset_minutes / 60,
      offset_minutes % 60,
      std::int64_t{0},
  });
}

kelvo_base::DateTime date_time_from_array(const kelvo_base::Json& value) {
  const kelvo_base::JsonArray* parts = value.if_array();
  if (parts == nullptr || parts->size() != 9) fail("expected an array of nine integers");
  const std::int64_t y = part(*parts, 0, -9999, 9999, "year");
  // February 29 is a valid date just in leap years, so the calendar answers the question. The year
  // must be read first, as it sets the upper bound of the next part.
  const bool leap = year_month_day{std::chrono::year{static_cast<int>(y)} / February / 29}.ok();
  const std::int64_t ordinal = part(*parts, 1, 1, leap ? 366 : 365, "day of the year");
  const std::int64_t hour = part(*parts, 2, 0, 23, "hour");
  const std::int64_t minute = part(*parts, 3, 0, 59, "minute");
  const std::int64_t second = part(*parts, 4, 0, 59, "second");
  const std::int64_t nanos = part(*parts, 5, 0, 999'999'999, "nanosecond");
  const std::int64_t off_h = part(*parts, 6, -23, 23, "offset hours");
  const std::int64_t off_m = part(*parts, 7, -59, 59, "offset minutes");
  // Called for its check alone; the value can be nothing but zero.
  part(*parts, 8, 0, 0, "offset seconds");
  // Zero goes with either sign, so 0 and -30 is a valid offset of minus half an hour.
  if ((off_h > 0 && off_m < 0) || (off_h < 0 && off_m > 0)) fail("offset parts have different signs");
  const std::int64_t offset_minutes = off_h * 60 + off_m;
  const sys_days jan1{std::chrono::year{static_cast<int>(y)} / January / 1};
  const std::int64_t day = jan1.time_since_epoch().count() + ordinal - 1;
  const std::int64_t local = day * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  // Local time minus offset is UTC: 00:00 at -330 minutes is 05:30 UTC. The offset is at most 23 *
  // 60 + 59 = 1439 minutes either way, which fits 16 bits.
  return kelvo_base::DateTime::from_unix(local - offset_minutes * 60, static_cast<std::uint32_t>(nanos),
                                         static_cast<std::int16_t>(offset_minutes));
}

kelvo_base::Json optional_date_time_to_array(const std::optional<kelvo_base::DateTime>& value) {
  return value ? date_time_to_array(*value) : kelvo_base::Json();
}

std::optional<kelvo_base::DateTime> optional_date_time_from_array(const kelvo_base::Json& value) {
  if (value.is_null()) return std::nullopt;
  return date_time_from_array(value);
}

}  // namespace kelvo_protocol
