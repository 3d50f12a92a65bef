/*
 * Checks date-time values, their RFC 3339 text and the replaceable clocks. A value is made of
 * whole seconds since the epoch, nanoseconds counted forward from that second, and an offset in
 * minutes that shifts the written local time but not the instant. Formatting and parsing are first
 * tested apart against fixed tables, then against each other in round trips. The last test swaps
 * the default clock, which is shared state, and puts the system clock back before it ends.
 */
#include "kelvo_base/time.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace kelvo_base {

// Failure messages show the value, not its bytes.
void PrintTo(const DateTime& t, std::ostream* out) {
  *out << t.unix_seconds() << "s+" << t.nanoseconds() << "ns@" << t.offset_minutes() << "min";
}

namespace {

// 2024-02-29T12:34:56Z, a leap day.
constexpr std::int64_t kLeapDayNoon = 1'709'210'096;

TEST(DateTimeFormatTest, WritesTheCanonicalText) {
  struct Case {
    const char* name;
    DateTime value;
    const char* text;
  };
  // Fractions drop their trailing zeros, so 120'000 ns is written .00012. An offset changes the
  // printed fields alone: 12:34:56 less 13:30 is 23:04:56 on the day before. The instant before
  // the epoch is second -1 plus 999'999'999 ns, because nanoseconds are never negative.
  const Case cases[] = {
      {"epoch", DateTime(), "1970-01-01T00:00:00Z"},
      {"leap day", DateTime::from_unix(kLeapDayNoon), "2024-02-29T12:34:56Z"},
      {"half second", DateTime::from_unix(kLeapDayNoon, 500'000'000), "2024-02-29T12:34:56.5Z"},
      {"one nanosecond", DateTime::from_unix(0, 1), "1970-01-01T00:00:00.000000001Z"},
      {"all nine digits", DateTime::from_unix(0, 123'456'789), "1970-01-01T00:00:00.123456789Z"},
      {"micros", DateTime::from_unix(0, 120'000), "1970-01-01T00:00:00.00012Z"},
      {"positive offset shows local time", DateTime::from_unix(kLeapDayNoon, 0, 120),
       "2024-02-29T14:34:56+02:00"},
      {"negative offset crosses midnight back", DateTime::from_unix(kLeapDayNoon, 0, -(13 * 60 + 30)),
       "2024-02-28T23:04:56-13:30"},
      {"offset crosses the year", DateTime::from_unix(1'704'067'199, 0, 60),  // 2023-12-31T23:59:59Z
       "2024-01-01T00:59:59+01:00"},
      {"before the epoch", DateTime::from_unix(-1, 999'999'999), "1969-12-31T23:59:59.999999999Z"},
      {"largest offset", DateTime::from_unix(0, 0, 23 * 60 + 59), "1970-01-01T23:59:00+23:59"},
      {"first writable instant", DateTime::from_unix(-62'167'219'200), "0000-01-01T00:00:00Z"},
      {"last writable instant", DateTime::from_unix(253'402'300'799, 999'999'999),
       "9999-12-31T23:59:59.999999999Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_rfc3339(c.value), c.text) << c.name;
  }
}

TEST(DateTimeFormatTest, RefusesWhatTheTextCannotCarry) {
  struct Case {
    const char* name;
    DateTime value;
  };
  // The first two instants lie one second outside the last and first writable ones in the table
  // above. The third is writable in UTC, but one minute of offset carries its local time into year
  // 10000. The last would overflow 64 bits if its offset were simply added.
  const Case cases[] = {
      {"year 10000", DateTime::from_unix(253'402'300'800)},
      {"year -1", DateTime::from_unix(-62'167'219'201)},
      {"year 10000 only in local time", DateTime::from_unix(253'402'300'799, 0, 1)},
      {"offset of 24 hours", DateTime::from_unix(0, 0, 24 * 60)},
      {"offset of -24 hours", DateTime::from_unix(0, 0, -24 * 60)},
      {"huge instant", DateTime::from_unix(INT64_MAX, 0, 60)},
  };
  for (const Case& c : cases) {
    // The values were already built with the table, so holding them is allowed and the refusal
    // comes from the formatter.
    EXPECT_THROW(format_rfc3339(c.value), DateTimeError) << c.name;
  }
}

TEST(DateTimeParseTest, ReadsRfc3339AndKeepsTheOffset) {
  struct Case {
    const char* text;
    std::int64_t seconds;
    std::uint32_t nanos;
    int offset;
  };
  // Offsets are in minutes, so -13:30 is -(13 * 60 + 30) = -810. The instant is the written time
  // minus the offset: year 0 starts at -62'167'219'200, and writing it at +01:00 moves it 3'600
  // seconds earlier. "-00:00" reads as a plain zero offset.
  const Case cases[] = {
      {"2024-02-29T12:34:56Z", kLeapDayNoon, 0, 0},
      {"2024-02-29t12:34:56z", kLeapDayNoon, 0, 0},
      {"2024-02-29 12:34:56Z", kLeapDayNoon, 0, 0},
      {"2024-02-29T14:34:56+02:00", kLeapDayNoon, 0, 120},
      {"2024-02-28T23:04:56-13:30", kLeapDayNoon, 0, -810},
      {"2024-02-29T12:34:56-00:00", kLeapDayNoon, 0, 0},
      {"2024-02-29T12:34:56.5Z", kLeapDayNoon, 500'000'000, 0},
      {"2024-02-29T12:34:56.000000001Z", kLeapDayNoon, 1, 0},
      // Digits past nanoseconds are dropped, not rounded.
      {"2024-02-29T12:34:56.1234567899999Z", kLeapDayNoon, 123'456'789, 0},
      // A leap second counts as the first second of the next minute.
      {"2016-12-31T23:59:60Z", 1'483'228'800, 0, 0},
      {"0000-01-01T00:00:00Z", -62'167'219'200, 0, 0},
      // Written at +01:00 the instant falls in year -1 UTC, which is fine to hold.
      {"0000-01-01T00:00:00+01:00", -62'167'222'800, 0, 60},
      {"9999-12-31T23:59:59.999999999Z", 253'402'300'799, 999'999'999, 0},
  };
  for (const Case& c : cases) {
    const DateTime t = parse_rfc3339(c.text);
    EXPECT_EQ(t.unix_seconds(), c.seconds) << c.text;
    EXPECT_EQ(t.nanoseconds(), c.nanos) << c.text;
    EXPECT_EQ(t.offset_minutes(), c.offset) << c.text;
  }
}

TEST(DateTimeParseTest, RefusesBadInputWithAClearMessage) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The input is quoted in the message with control characters escaped, which is why the last row
  // expects a backslash and an n where the text has a line feed. Second 61 is refused while 60 is
  // accepted as a leap second, and the limit for the day depends on both month and year.
  const Case cases[] = {
      {"", "invalid date-time \"\": expected a four-digit year"},
      {"24-02-29T12:34:56Z", "invalid date-time \"24-02-29T12:34:56Z\": expected a four-digit year"},
      {"2024-13-01T00:00:00Z", "invalid date-time \"2024-13-01T00:00:00Z\": month 13 is out of range"},
      {"2023-02-29T00:00:00Z",
       "invalid date-time \"2023-02-29T00:00:00Z\": day 29 is out of range for the month"},
      {"2024-02-29", "invalid date-time \"2024-02-29\": expected \"T\" between the date and the time"},
      {"2024-02-29T24:00:00Z", "invalid date-time \"2024-02-29T24:00:00Z\": hour 24 is out of range"},
      {"2024-02-29T12:60:00Z", "invalid date-time \"2024-02-29T12:60:00Z\": minute 60 is out of range"},
      {"2024-02-29T12:00:61Z", "invalid date-time \"2024-02-29T12:00:61Z\": second 61 is out of range"},
      {"2024-02-29T12:00:00.Z", "invalid date-time \"2024-02-29T12:00:00.Z\": expected digits after \".\""},
      {"2024-02-29T12:00:00",
       "invalid date-time \"2024-02-29T12:00:00\": expected \"Z\" or an offset such as \"+02:00\""},
      {"2024-02-29T12:00:00+0200",
       "invalid date-time \"2024-02-29T12:00:00+0200\": expected \":\" in the offset"},
      {"2024-02-29T12:00:00+24:00",
       "invalid date-time \"2024-02-29T12:00:00+24:00\": offset hour 24 is out of range"},
      {"2024-02-29T12:00:00Z ", "invalid date-time \"2024-02-29T12:00:00Z \": unexpected text after the offset"},
      {"2024-02-29T12:00:00+02:00:30",
       "invalid date-time \"2024-02-29T12:00:00+02:00:30\": unexpected text after the offset"},
      {"+12024-02-29T12:00:00Z", "invalid date-time \"+12024-02-29T12:00:00Z\": expected a four-digit year"},
      {"2024-02-29T12:00:00\nZ",
       "invalid date-time \"2024-02-29T12:00:00\\nZ\": expected \"Z\" or an offset such as \"+02:00\""},
  };
  for (const Case& c : cases) {
    try {
      parse_rfc3339(c.text);
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const DateTimeError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    // The optional form has to refuse the same texts.
    EXPECT_FALSE(try_parse_rfc3339(c.text).has_value()) << c.text;
  }
}

TEST(DateTimeParseTest, LongInputIsCutInTheMessage) {
  // The text is 220 characters long, so a message quoting it whole could not stay below the limit
  // of 150.
  const std::string text = "2024-02-29T12:00:00Z" + std::string(200, 'x');
  try {
    parse_rfc3339(text);
    FAIL() << "expected a throw";
  } catch (const DateTimeError& e) {
    EXPECT_LT(std::string(e.what()).size(), 150u);
  }
}

TEST(DateTimeParseTest, WrittenTextReadsBackToTheSameValue) {
  // The offsets include the most negative one, -23:59, and 345 minutes, which is +05:45.
  const DateTime values[] = {
      DateTime(),
      DateTime::from_unix(kLeapDayNoon, 500'000'000, 120),
      DateTime::from_unix(-1, 1, -(23 * 60 + 59)),
      DateTime::from_unix(253'402'300'799, 999'999'999),
      DateTime::from_unix(951'782'400, 10, 345),  // 2000-02-29, an unusual offset
  };
  for (const DateTime& value : values) {
    const std::string text = format_rfc3339(value);
    // Equality covers the offset too, so a parser that converted to UTC would fail here.
    EXPECT_EQ(parse_rfc3339(text), value) << text;
    EXPECT_EQ(format_rfc3339(parse_rfc3339(text)), text);
  }
  // Every day boundary over four centuries exercises the calendar arithmetic
  // both ways, including the skipped leap days of 2100, 2200 and 2300.
  for (std::int64_t day = 0; day < 146'097; ++day) {
    // Adding 43'200 seconds puts each value at noon.
    const DateTime value = DateTime::from_unix(day * 86'400 + 43'200);
    ASSERT_EQ(parse_rfc3339(format_rfc3339(value)), value) << format_rfc3339(value);
  }
  // 2100 is not a leap year, so the day before this one is February 28, and the 29th has to be
  // refused.
  EXPECT_EQ(format_rfc3339(DateTime::from_unix(4'107'542'400)), "2100-03-01T00:00:00Z");
  EXPECT_THROW(parse_rfc3339("2100-02-29T00:00:00Z"), DateTimeError);
}

TEST(DateTimeTest, OrdersByInstantButEqualityNeedsTheSameOffset) {
  const DateTime utc = parse_rfc3339("2024-02-29T12:00:00Z");
  const DateTime paris = parse_rfc3339("2024-02-29T13:00:00+01:00");
  const DateTime later = parse_rfc3339("2024-02-29T12:00:00.000000001Z");
  EXPECT_TRUE(same_instant(utc, paris));
  // Neither value is less than the other and yet they are unequal. Code that sorts by < therefore
  // treats them as equivalent, while == tells them apart.
  EXPECT_FALSE(utc == paris);
  EXPECT_FALSE(utc < paris);
  EXPECT_FALSE(paris < utc);
  EXPECT_TRUE(utc < later);
  // The local time of paris reads 13:00, later than 12:00, so comparing written fields would give
  // the wrong order.
  EXPECT_TRUE(paris < later);
  EXPECT_EQ(paris.to_utc(), utc);
  EXPECT_EQ(format_rfc3339(utc.with_offset(-300)), "2024-02-29T07:00:00-05:00");
}

TEST(DateTimeTest, ConvertsToAndFromChrono) {
  using std::chrono::system_clock;
  const DateTime t = DateTime::from_unix(-1, 250'000'000);  // before the epoch: floors correctly
  // Second -1 plus 250 ms is 750 ms before the epoch.
  const auto tp = t.to_time_point<system_clock::time_point>();
  EXPECT_EQ(tp.time_since_epoch(), std::chrono::milliseconds(-750));
  EXPECT_EQ(DateTime::from_time_point(tp), t);
  EXPECT_EQ(DateTime::from_time_point(tp, 60).offset_minutes(), 60);

  using Seconds = std::chrono::time_point<system_clock, std::chrono::seconds>;
  // Converting to whole seconds rounds toward the past: -0.75 becomes -1, where truncation would
  // give 0.
  EXPECT_EQ(t.to_time_point<Seconds>().time_since_epoch().count(), -1);
  EXPECT_EQ(DateTime::from_time_point(Seconds(std::chrono::seconds(90))), DateTime::from_unix(90));

  // Nanosecond time points end in 2262; later instants do not fit.
  EXPECT_THROW(parse_rfc3339("2300-01-01T00:00:00Z").to_time_point<system_clock::time_point>(),
               DateTimeError);
  EXPECT_EQ(t.plus(std::chrono::hours(-1)).unix_seconds(), -3601);
  // -0.75 s less 0.250000001 s is -1.000000001 s, held as second -2 plus 999'999'999 ns.
  EXPECT_EQ(t.plus_nanoseconds(-250'000'001), DateTime::from_unix(-2, 999'999'999));
  EXPECT_THROW(DateTime::from_unix(INT64_MAX).plus(std::chrono::seconds(1)), DateTimeError);
  // Nanoseconds have to stay below one full second; the excess is refused and not carried over.
  EXPECT_THROW(DateTime::from_unix(0, 1'000'000'000), DateTimeError);
}

TEST(DateTimeTest, NowIsCloseToTheSystemClock) {
  const auto before = std::chrono::system_clock::now();
  const DateTime now = DateTime::now_utc();
  const auto after = std::chrono::system_clock::now();
  EXPECT_EQ(now.offset_minutes(), 0);
  // Holds as long as the system clock is not set back between the two readings.
  EXPECT_LE(DateTime::from_time_point(before), now);
  EXPECT_LE(now, DateTime::from_time_point(after));
  EXPECT_NO_THROW(format_rfc3339(now));
}

TEST(ClockTest, ManualClockMovesOnlyWhenTold) {
  ManualClock clock(parse_rfc3339("2024-02-29T14:00:00+02:00"));
  // 14:00 at +02:00 is 12:00 UTC, and equality also demands that the clock reports offset 0.
  EXPECT_EQ(clock.now(), parse_rfc3339("2024-02-29T12:00:00Z"));  // reported in UTC
  clock.advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(format_rfc3339(clock.now()), "2024-02-29T12:00:01.5Z");
  // One nanosecond back from 1.5 s borrows from the fraction, and it shows that the clock may be
  // moved backwards.
  clock.advance_nanoseconds(-1);
  EXPECT_EQ(format_rfc3339(clock.now()), "2024-02-29T12:00:01.499999999Z");
  clock.set(DateTime());
  EXPECT_EQ(clock.now(), DateTime());
}

TEST(ClockTest, DefaultClockCanBeReplacedAndRestored) {
  auto manual = std::make_shared<ManualClock>(DateTime::from_unix(42));
  // The call returns the clock it replaces, which the test needs in order to put it back.
  const auto previous = set_default_clock(manual);
  EXPECT_EQ(default_clock()->now(), DateTime::from_unix(42));
  set_default_clock(previous);
  EXPECT_NE(default_clock()->now(), DateTime::from_unix(42));
  set_default_clock(nullptr);  // back to the system clock
  // 1'700'000'000 falls in November 2023, so the machine's clock has to be set later than that.
  EXPECT_GT(default_clock()->now(), DateTime::from_unix(1'700'000'000));
}

}  // namespace
}  // namespace kelvo_base
