/*
 * Converts between calendar dates, day numbers, clock texts and broken-down local time. Parsing is
 * built from small strict helpers that return nothing on bad input. A text with a UTC offset is
 * turned into seconds since 1970 and goes through localtime_r, as do millisecond timestamps. A
 * text without an offset is taken as local already and its fields are filled in directly. The date
 * arithmetic works on plain integers and does not depend on the time zone.
 */
#include "kelvo_a2ui/local_time.hpp"

#include <ctime>
#include <algorithm>
#include <limits>
#include <string>

namespace kelvo_a2ui::local_time {

namespace {

// Accepts plain ASCII digits without a sign. The length limit keeps the int from overflowing, as
// callers here pass at most 5; `out` is written on success alone.
bool digits(std::string_view t, std::size_t min, std::size_t max, int& out) {
  if (t.size() < min || t.size() > max) return false;
  int v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

Fields fields_of(const Day& d, int seconds) {
  // For 45296 seconds this gives 12, 34 and 56.
  return Fields{d.year, d.month, d.day, weekday(d), seconds / 3600, seconds / 60 % 60, seconds % 60};
}

std::optional<Fields> from_time_t(std::int64_t seconds) {
  // time_t may be narrower than 64 bits, so the range is tested before the cast.
  if (seconds < std::numeric_limits<std::time_t>::min() || seconds > std::numeric_limits<std::time_t>::max()) {
    return std::nullopt;
  }
  auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return std::nullopt;
  // The calendar range of the date formats: years -262143 to 262143.
  if (tm.tm_year + 1900LL < -262143 || tm.tm_year + 1900LL > 262143) return std::nullopt;
  // std::tm counts months from 0 and years from 1900, while Fields holds ordinary calendar
  // numbers.
  return Fields{static_cast<std::int64_t>(tm.tm_year) + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_wday,
                tm.tm_hour, tm.tm_min, tm.tm_sec};
}

// HH:MM[:SS[.fff]] exactly; nothing else may follow.
std::optional<TimeOfDay> clock(std::string_view t, bool seconds_required, bool seconds_allowed) {
  int h = 0, m = 0, s = 0;
  // The length is tested first, because the index and both substr calls rely on at least five
  // characters.
  if (t.size() < 5 || t[2] != ':' || !digits(t.substr(0, 2), 2, 2, h) || !digits(t.substr(3, 2), 2, 2, m)) {
    return std::nullopt;
  }
  t.remove_prefix(5);
  double fraction = 0;
  if (!t.empty()) {
    if (!seconds_allowed || t.size() < 3 || t[0] != ':' || !digits(t.substr(1, 2), 2, 2, s)) return std::nullopt;
    t.remove_prefix(3);
    if (!t.empty()) {
      if (t[0] != '.' || t.size() < 2) return std::nullopt;
      double scale = 0.1;
      for (char c : t.substr(1)) {
        if (c < '0' || c > '9') return std::nullopt;
        // Each digit weighs a tenth of the one before: ".25" adds 0.2 and 0.05.
        fraction += (c - '0') * scale;
        scale /= 10;
      }
    }
  } else if (seconds_required) {
    return std::nullopt;
  }
  if (h > 23 || m > 59 || s > 60) return std::nullopt;
  if (s == 60) s = 59;  // a leap second shows as the last second
  // A long run of nines can round up to 1, which would break the rule that the fraction stays
  // below 1.
  if (fraction >= 1) fraction = 0.999999999;
  return TimeOfDay{h * 3600 + m * 60 + s, fraction};
}

// "+HH:MM", "-HH:MM"; the offset in seconds.
std::optional<int> offset(std::string_view t) {
  int h = 0, m = 0;
  if (t.size() != 6 || (t[0] != '+' && t[0] != '-') || t[3] != ':' || !digits(t.substr(1, 2), 2, 2, h) ||
      !digits(t.substr(4, 2), 2, 2, m) || h > 23 || m > 59) {
    return std::nullopt;
  }
  // "-05:30" gives 19800 seconds, returned as -19800.
  int s = h * 3600 + m * 60;
  return t[0] == '-' ? -s : s;
}

}  // namespace

std::int64_t days_from_civil(const Day& d) {
  // Years are counted from March, so that a leap day is the last day of its year. January and
  // February belong to the year before.
  std::int64_t y = d.year - (d.month <= 2 ? 1 : 0);
  // Rounds down for negative years too: year -1 falls in era -1 as its year 399. An era is 400
  // years, after which the calendar repeats.
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  std::int64_t yoe = y - era * 400;
  std::int64_t mp = (d.month + 9) % 12;
  // The term (153 * mp + 2) / 5 is the number of days before month mp, with March as 0: 31 for
  // April, 61 for May.
  std::int64_t doy = (153 * mp + 2) / 5 + d.day - 1;
  std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years, and 719468 moves day 0 to 1970-01-01. That date has
  // era 4 and doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

Day civil_from_days(std::int64_t z) {
  z += 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. The last day of an era, 146096, becomes 145999
  // and so year 399 instead of 400.
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  auto day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // Months 10 and 11 counted from March are January and February, which the return line puts into
  // the next calendar year.
  auto month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return Day{yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

int weekday(const Day& d) {
  std::int64_t z = days_from_civil(d);
  // Day 0 was a Thursday, hence the 4. The second form keeps the remainder from going negative:
  // day -5 gives 6, a Saturday.
  return static_cast<int>(z >= -4 ? (z + 4) % 7 : (z + 5) % 7 + 6);
}

int days_in_month(std::int64_t year, int month) {
  static constexpr int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month must be 1..12, since it indexes the table; valid() tests it before calling here.
  return month == 2 && leap ? 29 : lengths[month - 1];
}

bool valid(const Day& d) { return d.month >= 1 && d.month <= 12 && d.day >= 1 && d.day <= days_in_month(d.year, d.month); }

std::optional<Day> add_months(const Day& d, int delta) {
  std::int64_t index = d.year * 12 + (d.month - 1) + delta;
  // Integer division rounds toward zero, so negative indexes are rounded down by hand: index -1
  // gives year -1 and month 12.
  std::int64_t year = index >= 0 ? index / 12 : -((-index + 11) / 12);
  int month = static_cast<int>(index - year * 12) + 1;
  if (year < -32767 || year > 32767) return std::nullopt;
  // 2024-01-31 plus one month becomes 2024-02-29.
  int day = std::min(d.day, days_in_month(year, month));
  return Day{year, month, day};
}

std::optional<Day> parse_day(std::string_view text) {
  // Starts at 1 so that a leading minus of the year is not taken for a separator.
  std::size_t first = text.find('-', 1);
  if (first == std::string_view::npos) return std::nullopt;
  std::size_t second = text.find('-', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::string_view y = text.substr(0, first);
  // True for either sign, so that it can be stripped; the minus takes effect where the Day is
  // built.
  bool negative = !y.empty() && (y[0] == '-' || y[0] == '+');
  if (negative) y.remove_prefix(1);
  int year = 0, month = 0, day = 0;
  if (!digits(y, 4, 5, year) || !digits(text.substr(first + 1, second - first - 1), 1, 2, month) ||
      !digits(text.substr(second + 1), 1, 2, day)) {
    return std::nullopt;
  }
  Day d{text[0] == '-' ? -year : year, month, day};
  if (!valid(d)) return std::nullopt;
  return d;
}

std::optional<TimeOfDay> parse_time(std::string_view text) {
  std::string_view plain = text;
  if (!plain.empty() && plain.back() == 'Z') plain.remove_suffix(1);
  if (auto t = clock(plain, false, true)) return t;
  // Handles "12:30+02:00", whose clock part is exactly five characters. "12:30:15+02:00" fails
  // here and is split at its last sign below.
  if (text.size() > 5) {
    if (auto t = clock(text.substr(0, 5), false, false); t && offset(text.substr(5))) return t;
  }
  if (text.size() > 6) {
    std::size_t sign = text.find_last_of("+-");
    if (sign != std::string_view::npos && sign > 0 && offset(text.substr(sign))) {
      if (auto t = clock(text.substr(0, sign), true, true)) return t;
    }
  }
  return std::nullopt;
}

std::optional<Fields> from_unix_millis(std::int64_t ms) {
  // Rounds down, so -1 ms belongs to second -1 and not to second 0.
  std::int64_t seconds = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
  return from_time_t(seconds);
}

std::optional<Fields> parse_date_text(std::string_view text) {
  std::size_t sep = text.find_first_of("Tt ");
  if (sep != std::string_view::npos) {
    std::optional<Day> day = parse_day(text.substr(0, sep));
    std::string_view rest = text.substr(sep + 1);
    if (!day) return std::nullopt;
    // RFC 3339: seconds and an offset (or Z) are required.
    std::optional<int> shift;
    std::string_view clock_text = rest;
    if (!rest.empty() && (rest.back() == 'Z' || rest.back() == 'z')) {
      shift = 0;
      clock_text = rest.substr(0, rest.size() - 1);
    } else if (rest.size() > 6) {
      // An offset is six characters long. In "12:30:15" the last six are ":30:15", so `shift`
      // stays empty and the text is read as local time.
      if ((shift = offset(rest.substr(rest.size() - 6)))) clock_text = rest.substr(0, rest.size() - 6);
    }
    if (shift) {
      std::optional<TimeOfDay> t = clock(clock_text, true, true);
      if (!t) return std::nullopt;
      // Subtracting the offset gives UTC: 1970-01-02T01:00:00+02:00 is 86400 + 3600 - 7200 =
      // 82800, or 23:00 UTC the day before.
      return from_time_t(days_from_civil(*day) * 86400 + t->seconds - *shift);
    }
    // A lower-case 't' or a space is accepted with an offset or Z, but not for a local date-time.
    if (text[sep] != 'T') return std::nullopt;
    if (std::optional<TimeOfDay> t = clock(rest, false, true)) return fields_of(*day, t->seconds);
    return std::nullopt;
  }
  if (std::optional<Day> day = parse_day(text)) return fields_of(*day, 0);
  return std::nullopt;
}

Day today() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return Day{static_cast<std::int64_t>(tm.tm_year) + 1900, tm.tm_mon + 1, tm.tm_mday};
}

}  // namespace kelvo_a2ui::local_time
