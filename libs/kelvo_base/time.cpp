/*
 * Converts between instants and RFC 3339 text, moves instants with overflow checks, and supplies
 * the clocks that hand them out. An instant is held as UTC seconds rounded down plus nanoseconds
 * below 1e9, so a moment before 1970 has negative seconds but still a non-negative fraction.
 * Parsing turns local date fields into a day count, then seconds, and subtracts the offset last;
 * writing adds the offset first and walks the same path back. The process-wide clock and each
 * ManualClock are guarded by their own mutex.
 */
#include "kelvo_base/time.hpp"

#include <time.h>

#include <mutex>

#include "kelvo_base/text.hpp"

namespace kelvo_base {
namespace {

using Int128 = __int128;

constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::int64_t kNanos = DateTime::kNanosPerSecond;
// The largest offset the text form can carry: "+23:59".
constexpr int kMaxWritableOffsetMinutes = 24 * 60 - 1;

// C++ division rounds toward zero, which would put the second before the epoch on day 0. Rounding
// down gives floor_div(-1, 86400) = -1, leaving second 86399 of the day before.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

Int128 floor_div128(Int128 a, Int128 b) {
  const Int128 q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (the "days from civil"
// arithmetic over 400-year eras, so no table and no time zone data is needed).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // January and February count as months 10 and 11 of the previous year, so a leap day is the last
  // day of its year and shifts no month after it.
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = floor_div(year, 400);
  const std::int64_t year_of_era = year - era * 400;                     // [0, 399]
  const unsigned shifted_month = month > 2 ? month - 3 : month + 9;      // March = 0
  // The fraction gives the days before each month counted from March: 0, 31 for April, 61 for May.
  // For 1970-01-01 it gives 306, so day_of_era is 135080 in era 4 and the result is 0.
  const std::int64_t day_of_year = (153 * shifted_month + 2) / 5 + day - 1;  // [0, 365]
  const std::int64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;  // [0, 146096]
  return era * 146'097 + day_of_era - 719'468;
}

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse of days_from_civil, using the same years that start in March. Day 0 becomes day
// 135080 of era 4, year_of_era 369 and day_of_year 306, which is 1970-01-01 again.
CivilDate civil_from_days(std::int64_t days) {
  days += 719'468;
  const std::int64_t era = floor_div(days, 146'097);
  const std::int64_t day_of_era = days - era * 146'097;
  // Leap days are taken out before dividing by 365. The last term matters only on the final day of
  // an era: 146096 gives 145999 / 365 = 399, where without it the result would be 400.
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
  const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;
  const auto day = static_cast<unsigned>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  return {year_of_era + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

bool is_leap_year(std::int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// `month` must be 1 to 12, since it indexes the table; read() checks the month before it calls
// this for the day.
unsigned days_in_month(std::int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// Fills the buffer from the right, so short values get leading zeros: 7 at width 2 is "07". Digits
// beyond `width` are dropped, so callers pass values that fit, and `width` may not exceed the
// buffer's 20.
void append_digits(std::string& out, std::uint64_t value, int width) {
  char buffer[20];
  for (int i = width - 1; i >= 0; --i) {
    buffer[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(buffer, static_cast<std::size_t>(width));
}

// Reads the date-time text left to right; every fault names the input.
class Rfc3339Reader {
 public:
  explicit Rfc3339Reader(std::string_view text) : text_(text) {}

  DateTime read() {
    const auto year = static_cast<std::int64_t>(digits(4, "a four-digit year"));
    expect('-', "\"-\" after the year");
    const unsigned month = digits(2, "a two-digit month");
    if (month < 1 || month > 12) {
      fail("month " + std::to_string(month) + " is out of range");
    }
    expect('-', "\"-\" after the month");
    const unsigned day = digits(2, "a two-digit day");
    if (day < 1 || day > days_in_month(year, month)) {
      fail("day " + std::to_string(day) + " is out of range for the month");
    }
    if (at_end() || (peek() != 'T' && peek() != 't' && peek() != ' ')) {
      fail("expected \"T\" between the date and the time");
    }
    ++pos_;
    const unsigned hour = digits(2, "a two-digit hour");
    if (hour > 23) {
      fail("hour " + std::to_string(hour) + " is out of range");
    }
    expect(':', "\":\" after the hour");
    const unsigned minute = digits(2, "two-digit minutes");
    if (minute > 59) {
      fail("minute " + std::to_string(minute) + " is out of range");
    }
    expect(':', "\":\" after the minutes");
    const unsigned second = digits(2, "two-digit seconds");
    if (second > 60) {  // 60 is a leap second
      fail("second " + std::to_string(second) + " is out of range");
    }
    std::uint32_t nanos = 0;
    if (!at_end() && peek() == '.') {
      ++pos_;
      nanos = fraction();
    }
    const int offset = offset_minutes();
    if (!at_end()) {
      fail("unexpected text after the offset");
    }
    // Second 60 needs no special case, because the sum carries it into the next minute or day. The
    // offset is then removed to reach UTC: 12:30 at +02:00 is 45000 - 7200 = 37800 seconds into
    // the day, or 10:30Z.
    const std::int64_t local = days_from_civil(year, month, day) * kSecondsPerDay +
                               hour * 3600 + minute * 60 + second;
    return DateTime::from_unix(local - offset * 60, nanos, static_cast<std::int16_t>(offset));
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  // Does no bounds check, so at_end() has to be tested first.
  char peek() const { return text_[pos_]; }
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  [[noreturn]] void fail(const std::string& reason) const {
    // Long or binary input is shown cut and escaped, so the message stays one
    // readable line.
    constexpr std::size_t kShown = 64;
    std::string shown = debug_quote(truncate_bytes(text_, kShown));
    if (text_.size() > kShown) {
      shown += "...";
    }
    throw DateTimeError("invalid date-time " + shown + ": " + reason);
  }

  // Takes exactly `count` digits and leaves pos_ after them. A longer run is caught by whatever
  // the caller expects next.
  unsigned digits(int count, const char* what) {
    unsigned value = 0;
    for (int i = 0; i < count; ++i) {
      if (at_end() || !is_digit(peek())) {
        fail(std::string("expected ") + what);
      }
      value = value * 10 + static_cast<unsigned>(peek() - '0');
      ++pos_;
    }
    return value;
  }

  void expect(char c, const char* what) {
    if (at_end() || peek() != c) {
      fail(std::string("expected ") + what);
    }
    ++pos_;
  }

  std::uint32_t fraction() {
    std::uint32_t nanos = 0;
    int count = 0;
    while (!at_end() && is_digit(peek())) {
      // Digits past the ninth are still consumed but not added, which keeps the value below 1e9
      // and within 32 bits.
      if (count < 9) {
        nanos = nanos * 10 + static_cast<std::uint32_t>(peek() - '0');
      }
      ++count;
      ++pos_;
    }
    if (count == 0) {
      fail("expected digits after \".\"");
    }
    // Scales a short fraction up to nanoseconds: ".5" is read as 5 with count 1, then multiplied
    // by ten eight times to give 500000000.
    for (; count < 9; ++count) {
      nanos *= 10;
    }
    return nanos;
  }

  int offset_minutes() {
    if (at_end()) {
      fail("expected \"Z\" or an offset such as \"+02:00\"");
    }
    const char sign = peek();
    if (sign == 'Z' || sign == 'z') {
      ++pos_;
      return 0;
    }
    if (sign != '+' && sign != '-') {
      fail("expected \"Z\" or an offset such as \"+02:00\"");
    }
    ++pos_;
    const unsigned hours = digits(2, "a two-digit offset hour");
    if (hours > 23) {
      fail("offset hour " + std::to_string(hours) + " is out of range");
    }
    expect(':', "\":\" in the offset");
    const unsigned minutes = digits(2, "two-digit offset minutes");
    if (minutes > 59) {
      fail("offset minute " + std::to_string(minutes) + " is out of range");
    }
    // The sign covers hours and minutes together, so "-05:30" is -330. With the checks above the
    // total stays within 1439 either way, which fits the int16 that read() casts it to.
    const int total = static_cast<int>(hours * 60 + minutes);
    return sign == '-' ? -total : total;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

namespace detail {

// Multiplies before dividing, in 128 bits, so no fraction is lost early. One tick of -1/1000
// second is -1000000 ns, which splits into second -1 and 999000000 ns. The outputs are written
// only after the range checks, so a throw leaves them untouched.
void ticks_to_time(std::int64_t count, std::intmax_t num, std::intmax_t den, std::int64_t& seconds,
                   std::uint32_t& nanoseconds) {
  Int128 scaled = 0;
  if (__builtin_mul_overflow(static_cast<Int128>(count), static_cast<Int128>(num), &scaled) ||
      __builtin_mul_overflow(scaled, static_cast<Int128>(kNanos), &scaled)) {
    throw DateTimeError("time value is out of range");
  }
  const Int128 total_nanos = floor_div128(scaled, den);
  const Int128 whole_seconds = floor_div128(total_nanos, kNanos);
  if (whole_seconds < INT64_MIN || whole_seconds > INT64_MAX) {
    throw DateTimeError("time value is out of range");
  }
  seconds = static_cast<std::int64_t>(whole_seconds);
  nanoseconds = static_cast<std::uint32_t>(total_nanos - whole_seconds * kNanos);
}

std::int64_t time_to_ticks(std::int64_t seconds, std::uint32_t nanoseconds, std::intmax_t num,
                           std::intmax_t den) {
  // Cannot overflow: an int64 times 1e9 needs fewer than 94 bits. Only the products with the
  // caller's ratio below need checking.
  const Int128 total_nanos = static_cast<Int128>(seconds) * kNanos + nanoseconds;
  Int128 scaled = 0;
  Int128 divisor = 0;
  if (__builtin_mul_overflow(total_nanos, static_cast<Int128>(den), &scaled) ||
      __builtin_mul_overflow(static_cast<Int128>(num), static_cast<Int128>(kNanos), &divisor)) {
    throw DateTimeError("time value is out of range");
  }
  // For milliseconds, 1.5 s is 1500000000 * 1000 / 1000000000 = 1500 ticks.
  const Int128 ticks = floor_div128(scaled, divisor);
  if (ticks < INT64_MIN || ticks > INT64_MAX) {
    throw DateTimeError("date-time does not fit in the time point");
  }
  return static_cast<std::int64_t>(ticks);
}

}  // namespace detail

DateTime DateTime::from_unix(std::int64_t seconds, std::uint32_t nanoseconds,
                             std::int16_t offset_minutes) {
  // Comparison and addition rely on the fraction staying below one second. The offset is not
  // checked here; append_rfc3339 refuses one it cannot write.
  if (nanoseconds >= kNanosPerSecond) {
    throw DateTimeError("nanoseconds " + std::to_string(nanoseconds) + " are out of range");
  }
  DateTime out;
  out.seconds_ = seconds;
  out.nanoseconds_ = nanoseconds;
  out.offset_minutes_ = offset_minutes;
  return out;
}

DateTime DateTime::now_utc() {
  timespec now{};
  // CLOCK_REALTIME cannot fail with a valid clock id and pointer.
  clock_gettime(CLOCK_REALTIME, &now);
  return from_unix(now.tv_sec, static_cast<std::uint32_t>(now.tv_nsec));
}

DateTime DateTime::with_offset(std::int16_t offset_minutes) const noexcept {
  DateTime out = *this;
  out.offset_minutes_ = offset_minutes;
  return out;
}

// Splits with rounding down so the fraction is never negative: -1 becomes -1 second plus 999999999
// ns.
DateTime DateTime::plus_nanoseconds(std::int64_t nanoseconds) const {
  return plus_seconds_and_nanos(floor_div(nanoseconds, kNanos),
                                static_cast<std::uint32_t>(nanoseconds - floor_div(nanoseconds, kNanos) * kNanos));
}

DateTime DateTime::plus_seconds_and_nanos(std::int64_t seconds, std::uint32_t nanos) const {
  std::uint32_t sum_nanos = nanoseconds_ + nanos;  // both below 1e9: no wrap
  std::int64_t carry = 0;
  // One carry is enough, as two fractions sum to less than 2e9: 0.7 s plus 0.6 s leaves 0.3 s and
  // carries 1.
  if (sum_nanos >= kNanosPerSecond) {
    sum_nanos -= kNanosPerSecond;
    carry = 1;
  }
  std::int64_t sum_seconds = 0;
  if (__builtin_add_overflow(seconds_, seconds, &sum_seconds) ||
      __builtin_add_overflow(sum_seconds, carry, &sum_seconds)) {
    throw DateTimeError("date-time arithmetic is out of range");
  }
  return from_unix(sum_seconds, sum_nanos, offset_minutes_);
}

std::string format_rfc3339(const DateTime& date_time) {
  std::string out;
  // The longest text is 19 characters of date and time, 10 of fraction and 6 of offset.
  out.reserve(35);
  append_rfc3339(out, date_time);
  return out;
}

void append_rfc3339(std::string& out, const DateTime& date_time) {
  const int offset = date_time.offset_minutes();
  // Every check that can throw DateTimeError comes before the first append, so a refused value
  // adds no partial text to `out`.
  if (offset > kMaxWritableOffsetMinutes || offset < -kMaxWritableOffsetMinutes) {
    throw DateTimeError("cannot write a date-time with an offset of " + std::to_string(offset) +
                        " minutes: offsets must be under 24 hours");
  }
  std::int64_t local = 0;
  if (__builtin_add_overflow(date_time.unix_seconds(), static_cast<std::int64_t>(offset) * 60, &local)) {
    throw DateTimeError("cannot write a date-time whose year is outside 0000 to 9999");
  }
  // Rounding down keeps second_of_day in 0 to 86399 before 1970 too: local -1 is day -1, second
  // 86399, written as 1969-12-31T23:59:59.
  const std::int64_t days = floor_div(local, kSecondsPerDay);
  const std::int64_t second_of_day = local - days * kSecondsPerDay;
  const CivilDate date = civil_from_days(days);
  if (date.year < 0 || date.year > 9999) {
    throw DateTimeError("cannot write a date-time whose year " + std::to_string(date.year) +
                        " is outside 0000 to 9999");
  }

  append_digits(out, static_cast<std::uint64_t>(date.year), 4);
  out += '-';
  append_digits(out, date.month, 2);
  out += '-';
  append_digits(out, date.day, 2);
  out += 'T';
  append_digits(out, static_cast<std::uint64_t>(second_of_day / 3600), 2);
  out += ':';
  append_digits(out, static_cast<std::uint64_t>(second_of_day / 60 % 60), 2);
  out += ':';
  append_digits(out, static_cast<std::uint64_t>(second_of_day % 60), 2);
  // The zero test also lets the loop end, since 0 % 10 is always 0. The width shrinks with each
  // zero removed, so 50000000 becomes 5 at width 2 and is written ".05".
  if (std::uint32_t nanos = date_time.nanoseconds(); nanos != 0) {
    int width = 9;
    while (nanos % 10 == 0) {
      nanos /= 10;
      --width;
    }
    out += '.';
    append_digits(out, nanos, width);
  }
  if (offset == 0) {
    out += 'Z';
  } else {
    // The sign is written separately because / and % on a negative offset would give negative
    // parts: -330 becomes "-", 5 and 30.
    const int magnitude = offset < 0 ? -offset : offset;
    out += offset < 0 ? '-' : '+';
    append_digits(out, static_cast<std::uint64_t>(magnitude / 60), 2);
    out += ':';
    append_digits(out, static_cast<std::uint64_t>(magnitude % 60), 2);
  }
}

DateTime parse_rfc3339(std::string_view text) { return Rfc3339Reader(text).read(); }

std::optional<DateTime> try_parse_rfc3339(std::string_view text) {
  try {
    return parse_rfc3339(text);
  } catch (const DateTimeError&) {
    return std::nullopt;
  }
}

struct ManualClock::State {
  mutable std::mutex mutex;
  DateTime now;
};

// Stored in UTC because Clock::now() promises it. No lock is taken, as no other thread can hold
// this object yet.
ManualClock::ManualClock(DateTime start) : state_(std::make_unique<State>()) {
  state_->now = start.to_utc();
}

// Defined after State because unique_ptr needs the complete type to delete it, and the header only
// declares it.
ManualClock::~ManualClock() = default;

DateTime ManualClock::now() const {
  std::lock_guard lock(state_->mutex);
  return state_->now;
}

void ManualClock::set(DateTime now) {
  std::lock_guard lock(state_->mutex);
  state_->now = now.to_utc();
}

void ManualClock::advance_nanoseconds(std::int64_t nanoseconds) {
  std::lock_guard lock(state_->mutex);
  // If the sum is out of range the exception comes before the assignment, so the clock keeps its
  // old time and the lock is released.
  state_->now = state_->now.plus_nanoseconds(nanoseconds);
}

void ManualClock::advance_by(std::int64_t seconds, std::uint32_t nanos) {
  std::lock_guard lock(state_->mutex);
  state_->now = state_->now.plus_seconds_and_nanos(seconds, nanos);
}

namespace {

std::mutex& default_clock_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Created on first use, so it works even during another object's static initialisation. The
// reference may only be used while default_clock_mutex() is held.
std::shared_ptr<const Clock>& default_clock_slot() {
  static std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace

// Returns a shared owner, so a caller's clock stays alive after another thread replaces the
// default.
std::shared_ptr<const Clock> default_clock() {
  std::lock_guard lock(default_clock_mutex());
  return default_clock_slot();
}

std::shared_ptr<const Clock> set_default_clock(std::shared_ptr<const Clock> clock) {
  if (!clock) {
    clock = std::make_shared<SystemClock>();
  }
  std::lock_guard lock(default_clock_mutex());
  // After the swap `clock` holds the previous default, which the caller can pass back in to
  // restore it.
  std::swap(default_clock_slot(), clock);
  return clock;
}

}  // namespace kelvo_base
