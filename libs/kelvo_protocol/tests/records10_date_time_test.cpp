/*
 * Converts date-times to and from an array of nine integers: year, day of the year, hour, minute,
 * second, nanosecond, then the offset's hours, minutes and seconds. Valid times are checked in
 * both directions, and bad arrays by their error text.
 */
#include <gtest/gtest.h>

#include "kelvo_base/json.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_protocol/date_time_array.hpp"

namespace kelvo_protocol {
namespace {

// Days count from 1 through the year, so 1 March 2026 is 31 + 28 + 1 = 60. The clock fields stay
// in local time, and a negative offset has the sign on each non-zero part: -05:30 gives -5,-30.
TEST(DateTimeArray, WritesOrdinalDayAndSignedOffsetAndReadsBack) {
  struct Case {
    const char* rfc3339;
    const char* array;
  } cases[] = {
      {"2026-01-02T03:04:05Z", "[2026,2,3,4,5,0,0,0,0]"},
      {"2024-12-31T23:59:59.5Z", "[2024,366,23,59,59,500000000,0,0,0]"},
      {"2026-03-01T10:00:00-05:30", "[2026,60,10,0,0,0,-5,-30,0]"},
      {"1969-12-31T23:00:00+01:00", "[1969,365,23,0,0,0,1,0,0]"},
  };
  for (const auto& c : cases) {
    const kelvo_base::DateTime t = kelvo_base::parse_rfc3339(c.rfc3339);
    EXPECT_EQ(kelvo_base::to_json_string(date_time_to_array(t)), c.array) << c.rfc3339;
    EXPECT_EQ(date_time_from_array(kelvo_base::parse_json(c.array)), t) << c.rfc3339;
  }
}

// Day 366 is refused for 2025 but accepted for the leap year 2024 above.
TEST(DateTimeArray, RefusesWhatIsNotADateTime) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"("2026-01-02T03:04:05Z")", "invalid date-time array: expected an array of nine integers"},
      {"[2026,2,3,4,5,0,0,0]", "invalid date-time array: expected an array of nine integers"},
      {"[2025,366,0,0,0,0,0,0,0]", "invalid date-time array: day of the year 366 is out of range"},
      {"[2026,1,24,0,0,0,0,0,0]", "invalid date-time array: hour 24 is out of range"},
      {"[2026,1,0,0,0,0.5,0,0,0]", "invalid date-time array: nanosecond is not an integer"},
      {"[2026,1,0,0,0,0,1,-30,0]", "invalid date-time array: offset parts have different signs"},
  };
  for (const auto& c : cases) {
    try {
      (void)date_time_from_array(kelvo_base::parse_json(c.text));
      // Reached only if nothing was thrown; without it, input wrongly accepted would pass
      // unnoticed.
      ADD_FAILURE() << c.text << " was read";
    } catch (const kelvo_base::JsonError& e) {
      EXPECT_STREQ(e.what(), c.message) << c.text;
    }
  }
}

}  // namespace
}  // namespace kelvo_protocol
