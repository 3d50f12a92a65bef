// Date-times: an instant with nanosecond precision and a UTC offset in whole
// minutes, its RFC 3339 text form, and an injectable clock.
//
//   DateTime t = parse_rfc3339("2024-03-01T12:30:00.5+02:00");
//   format_rfc3339(t);  // "2024-03-01T12:30:00.5+02:00"
//
// The header stays free of <chrono>: the time_point conversions are
// templates that work with any std::chrono::time_point (or duration) the
// caller already has in hand.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelvo_base {

// Thrown for a date-time that cannot be read, written or represented.
class DateTimeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace detail {
// Nanoseconds in `count` ticks of num/den seconds, rounded toward negative
// infinity; throws DateTimeError when the result leaves the int64 seconds range.
void ticks_to_time(std::int64_t count, std::intmax_t num, std::intmax_t den,
                   std::int64_t& seconds, std::uint32_t& nanoseconds);
// The reverse, rounded toward negative infinity; throws DateTimeError when
// the tick count does not fit in an int64.
std::int64_t time_to_ticks(std::int64_t seconds, std::uint32_t nanoseconds,
                           std::intmax_t num, std::intmax_t den);
}  // namespace detail

class DateTime {
 public:
  static constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

  // The Unix epoch, 1970-01-01T00:00:00Z.
  constexpr DateTime() noexcept = default;

  // `seconds` since the Unix epoch (the instant, independent of the offset),
  // `nanoseconds` into that second (below 1e9, else DateTimeError).
  static DateTime from_unix(std::int64_t seconds, std::uint32_t nanoseconds = 0,
                            std::int16_t offset_minutes = 0);

  // The current time in UTC from the system clock. Never fails.
  static DateTime now_utc();

  // From any std::chrono::time_point whose epoch is the Unix epoch
  // (system_clock, or a utc/file clock converted first), e.g.
  // DateTime::from_time_point(std::chrono::system_clock::now()).
  template <typename TimePoint>
  static DateTime from_time_point(const TimePoint& time_point, std::int16_t offset_minutes = 0) {
    using Period = typename TimePoint::period;
    DateTime out;
    detail::ticks_to_time(static_cast<std::int64_t>(time_point.time_since_epoch().count()),
                          Period::num, Period::den, out.seconds_, out.nanoseconds_);
    out.offset_minutes_ = offset_minutes;
    return out;
  }

  // To a std::chrono::time_point, e.g.
  // t.to_time_point<std::chrono::system_clock::time_point>(). Rounds toward
  // the past when the time point is coarser than nanoseconds; throws
  // DateTimeError when the instant does not fit (system_clock's nanosecond
  // time points span the years 1677 to 2262 only).
  template <typename TimePoint>
  TimePoint to_time_point() const {
    using Period = typename TimePoint::period;
    const std::int64_t ticks = detail::time_to_ticks(seconds_, nanoseconds_, Period::num, Period::den);
    return TimePoint(typename TimePoint::duration(ticks));
  }

  std::int64_t unix_seconds() const noexcept { return seconds_; }
  std::uint32_t nanoseconds() const noexcept { return nanoseconds_; }
  // Minutes east of UTC.
  std::int16_t offset_minutes() const noexcept { return offset_minutes_; }

  // The same instant shown at another offset.
  DateTime with_offset(std::int16_t offset_minutes) const noexcept;
  DateTime to_utc() const noexcept { return with_offset(0); }

  // This instant moved by a number of nanoseconds, or by any
  // std::chrono::duration (t.plus(std::chrono::hours(1))). Throws
  // DateTimeError when the result leaves the int64 seconds range.
  DateTime plus_nanoseconds(std::int64_t nanoseconds) const;
  template <typename Duration>
  DateTime plus(const Duration& duration) const {
    using Period = typename Duration::period;
    std::int64_t seconds = 0;
    std::uint32_t nanos = 0;
    detail::ticks_to_time(static_cast<std::int64_t>(duration.count()), Period::num, Period::den,
                          seconds, nanos);
    return plus_seconds_and_nanos(seconds, nanos);
  }

  // Two date-times order by their instants alone: 12:00+02:00 and 10:00Z
  // are equivalent under <=>. Equality is stricter and also needs the same
  // offset, because the two write different texts; use same_instant() to
  // compare instants only.
  friend std::weak_ordering operator<=>(const DateTime& a, const DateTime& b) noexcept {
    if (a.seconds_ != b.seconds_) {
      return a.seconds_ <=> b.seconds_;
    }
    return a.nanoseconds_ <=> b.nanoseconds_;
  }
  friend bool operator==(const DateTime& a, const DateTime& b) noexcept {
    return a.seconds_ == b.seconds_ && a.nanoseconds_ == b.nanoseconds_ &&
           a.offset_minutes_ == b.offset_minutes_;
  }
  friend bool same_instant(const DateTime& a, const DateTime& b) noexcept {
    return (a <=> b) == 0;
  }

 private:
  friend class ManualClock;
  DateTime plus_seconds_and_nanos(std::int64_t seconds, std::uint32_t nanos) const;

  std::int64_t seconds_ = 0;
  std::uint32_t nanoseconds_ = 0;
  std::int16_t offset_minutes_ = 0;
};

// The date-time text: "YYYY-MM-DDTHH:MM:SS", then "." and the nanoseconds as
// nine digits with trailing zeros removed (only when they are not zero), then
// "Z" for a zero offset, else "+HH:MM" or "-HH:MM". Date and clock are the
// local ones at the offset. Throws DateTimeError for a local year outside
// 0000 to 9999 or an offset of 24 hours or more.
std::string format_rfc3339(const DateTime& date_time);
// Appends the same text to `out`; on failure `out` is unchanged.
void append_rfc3339(std::string& out, const DateTime& date_time);

// Reads any RFC 3339 date-time and keeps its offset:
// - the date/time separator may be "T", "t" or a space, the UTC mark "Z" or "z";
// - fractional seconds may have any number of digits; digits past the ninth
//   are dropped (truncated toward the past);
// - a leap second ("23:59:60") reads as the second after ":59", that is the
//   first second of the next minute, as POSIX time counts it;
// - "-00:00" (offset unknown) reads as UTC.
// Throws DateTimeError naming the input and the fault.
DateTime parse_rfc3339(std::string_view text);
// The same, giving nothing for text that is not a valid date-time.
std::optional<DateTime> try_parse_rfc3339(std::string_view text);

// A source of the current time, so that code which stamps or schedules can be
// tested with a clock the test controls. Implementations are thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;
  // The current time, in UTC.
  virtual DateTime now() const = 0;
};

// The system's real-time clock.
class SystemClock final : public Clock {
 public:
  DateTime now() const override { return DateTime::now_utc(); }
};

// A clock that stands still until told to move. Thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(DateTime start = DateTime());
  ~ManualClock() override;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  DateTime now() const override;
  void set(DateTime now);
  void advance_nanoseconds(std::int64_t nanoseconds);
  template <typename Duration>
  void advance(const Duration& duration) {
    using Period = typename Duration::period;
    std::int64_t seconds = 0;
    std::uint32_t nanos = 0;
    detail::ticks_to_time(static_cast<std::int64_t>(duration.count()), Period::num, Period::den,
                          seconds, nanos);
    advance_by(seconds, nanos);
  }

 private:
  void advance_by(std::int64_t seconds, std::uint32_t nanos);

  struct State;
  std::unique_ptr<State> state_;
};

// The process-wide clock, a SystemClock unless replaced.
std::shared_ptr<const Clock> default_clock();
// Replaces the process-wide clock (nullptr restores the system clock) and
// returns the previous one. Meant for tests; thread-safe.
std::shared_ptr<const Clock> set_default_clock(std::shared_ptr<const Clock> clock);

}  // namespace kelvo_base
