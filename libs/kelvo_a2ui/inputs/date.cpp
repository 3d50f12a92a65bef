/*
 * Reads date-time properties into a Schedule, lists the times a day allows and formats what a pick
 * writes. Schedule::from parses the value and bounds once; choose then checks a day against the
 * bounds' dates and takes a time from times, and write turns the pair into text. Picker methods
 * return a new panel state instead of changing the current one, and calendar lays out the month
 * that state holds.
 */
#include "kelvo_a2ui/inputs/date.hpp"

#include <cstdio>

#include "kelvo_a2ui/inputs/input.hpp"

namespace kelvo_a2ui::inputs::date {

namespace {

const char* const MONTHS[] = {"January", "February", "March",     "April",   "May",      "June",
                              "July",    "August",   "September", "October", "November", "December"};

double at(const TimeOfDay& t) { return t.seconds + t.fraction; }

}  // namespace

// A "T" splits date from time, and each half is parsed on its own, so one can be present without
// the other. Without a "T", a colon decides: "09:30" is read as a time, "2024-05-31" as a date.
Instant parse(const Json& value) {
  const std::string* s = value.if_string();
  std::string_view text = s ? std::string_view(*s) : std::string_view();
  Instant out;
  if (std::size_t t = text.find('T'); t != std::string_view::npos) {
    out.date = local_time::parse_day(text.substr(0, t));
    out.time = local_time::parse_time(text.substr(t + 1));
  } else if (text.find(':') == std::string_view::npos) {
    out.date = local_time::parse_day(text);
  } else {
    out.time = local_time::parse_time(text);
  }
  return out;
}

Schedule Schedule::from(const Json& props) {
  static const Json null_value;
  auto member = [&](const char* key) -> const Json& {
    const Json* v = props.find(key);
    return v ? *v : null_value;
  };
  Schedule s;
  if (const Json& step = member("timeStep"); step.is_integer()) {
    // Clamped to 1..1440, so 0 becomes 1 and 5000 becomes 1440. The loop in times adds this step
    // and would not end with 0.
    if (std::optional<std::uint64_t> n = step.as_u64()) s.step = *n == 0 ? 1 : *n > 1440 ? 1440 : static_cast<int>(*n);
  }
  s.value = parse(member("value"));
  s.min = parse(member("min"));
  s.max = parse(member("max"));
  s.time_enabled = flag(props, "enableTime");
  // Dates are turned off only when time is enabled without "enableDate"; with neither flag set the
  // input picks dates.
  s.date_enabled = !s.time_enabled || flag(props, "enableDate");
  return s;
}

std::vector<TimeOfDay> Schedule::times(const Day& day) const {
  // With dates enabled, a dated bound limits the clock on its own day only: a minimum of
  // 2024-05-31T09:30 leaves June 1 unrestricted here. An undated bound applies to every day.
  auto applies = [&](const Instant& bound) {
    return bound.time && (!date_enabled || !bound.date || *bound.date == day);
  };
  bool lo = applies(min);
  bool hi = applies(max);
  // A maximum earlier than the minimum means a range over midnight when only times are picked:
  // 22:00 to 06:00 keeps times from 22:00 on or up to 06:00. Within a single dated day no time can
  // satisfy both, so the list is empty.
  bool across = lo && hi && at(*max.time) < at(*min.time);
  if (across && date_enabled) return {};
  std::vector<TimeOfDay> out;
  // Slots count from midnight, not from the minimum: with a step of 60 and a minimum of 09:30 the
  // first slot is 10:00.
  for (int minute = 0; minute < 1440; minute += step) {
    double t = minute * 60.0;
    bool after_min = !lo || t >= at(*min.time);
    bool before_max = !hi || t <= at(*max.time);
    if (across ? (after_min || before_max) : (after_min && before_max)) out.push_back(TimeOfDay{minute * 60, 0});
  }
  return out;
}

// Keeps the current time if the new day still offers it, otherwise takes the earliest slot. With
// time disabled the result is a default time, which write leaves out.
std::optional<TimeOfDay> Schedule::choose(const Day& day) const {
  if ((min.date && day < *min.date) || (max.date && day > *max.date)) return std::nullopt;
  if (!time_enabled) return TimeOfDay{};
  std::vector<TimeOfDay> list = times(day);
  if (value.time && value.time->fraction == 0 && value.time->seconds % 60 == 0) {
    for (const TimeOfDay& t : list) {
      if (t == *value.time) return t;
    }
  }
  if (list.empty()) return std::nullopt;
  return list.front();
}

Json Schedule::write(const Day& day, const TimeOfDay& time) const {
  if (!date_enabled) return Json(clock_text(time));
  if (time_enabled) return Json(day_text(day) + "T" + clock_text(time));
  return Json(day_text(day));
}

// The maximum is applied last, so it wins if the bounds contradict each other.
Day Schedule::anchor(const Day& today) const {
  Day d = value.date.value_or(today);
  if (min.date && d < *min.date) d = *min.date;
  if (max.date && d > *max.date) d = *max.date;
  return d;
}

std::string day_text(const Day& day) {
  char buf[48];
  // The width counts the minus sign, so year -44 needs five places to give "-0044".
  std::snprintf(buf, sizeof buf, day.year < 0 ? "%05lld-%02d-%02d" : "%04lld-%02d-%02d",
                static_cast<long long>(day.year), day.month, day.day);
  return buf;
}

std::string clock_text(const TimeOfDay& t) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d", t.seconds / 3600 % 100, t.seconds / 60 % 60);
  return buf;
}

std::string button_day_text(const Day& day) {
  // Every month name has at least three letters, so taking three is in range; `month` must be
  // 1..12. Dropping the last six characters, "-05-31", leaves the padded year at any length.
  return std::string(MONTHS[day.month - 1], 3) + " " + std::to_string(day.day) + ", " +
         day_text(day).substr(0, day_text(day).size() - 6);
}

std::string month_title(const Day& day) {
  return std::string(MONTHS[day.month - 1]) + " " + day_text(day).substr(0, day_text(day).size() - 6);
}

std::string day_button_label(const Schedule& schedule, const Json& props) {
  if (schedule.value.date) return button_day_text(*schedule.value.date);
  if (const std::string* p = text(props, "placeholder")) return *p;
  return "Choose date";
}

std::string time_button_label(const Schedule& schedule) {
  return schedule.value.time ? clock_text(*schedule.value.time) : "Choose time";
}

bool clear_shown(const Schedule& schedule, const Json& props) {
  return flag(props, "clearable") && (schedule.value.date || schedule.value.time);
}

// Pressing the button of the open panel closes it. Opening anchors the month afresh, so earlier
// paging is not kept.
Picker Picker::day_button(const Schedule& schedule, const Day& today) const {
  if (mode == Calendar) return closed();
  return Picker{Calendar, schedule.anchor(today)};
}

Picker Picker::time_button() const {
  if (mode == Times) return closed();
  return Picker{Times, month};
}

std::optional<Picker> Picker::shift_month(int delta) const {
  std::optional<Day> target = local_time::add_months(month, delta);
  if (!target) return std::nullopt;
  return Picker{Calendar, *target};
}

std::array<std::optional<Day>, 42> calendar(const Day& month) {
  Day first{month.year, month.month, 1};
  std::int64_t start = local_time::days_from_civil(first);
  // Shifts a Sunday-is-0 weekday so that Monday is 0. May 1, 2024 is a Wednesday: (3 + 6) % 7 = 2,
  // so cells 0 and 1 stay empty. At most 6 + 31 = 37 cells are needed, which fits in 42.
  int offset = (local_time::weekday(first) + 6) % 7;  // Monday first
  std::array<std::optional<Day>, 42> cells;
  for (int i = 0; i < 42; ++i) {
    Day d = local_time::civil_from_days(start - offset + i);
    if (d.month == month.month && d.year == month.year) cells[static_cast<std::size_t>(i)] = d;
  }
  return cells;
}

}  // namespace kelvo_a2ui::inputs::date
