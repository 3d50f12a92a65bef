// The "DateTimeInput" model: which days and times a user may pick, what a
// pick writes, the panel state kept between frames and the calendar grid.
// The schedule is rebuilt from the component's properties on every render.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_a2ui/local_time.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_a2ui::inputs::date {

using kelvo_base::Json;
using local_time::Day;
using local_time::TimeOfDay;

// The parsed form of a date-time text; unusable parts are absent.
struct Instant {
  std::optional<Day> date;
  std::optional<TimeOfDay> time;
};
Instant parse(const Json& value);

class Schedule {
 public:
  int step = 1;  // minutes, 1..1440
  Instant value, min, max;
  bool date_enabled = true;
  bool time_enabled = false;

  static Schedule from(const Json& props);
  // Selectable times of `day`, in increasing order.
  std::vector<TimeOfDay> times(const Day& day) const;
  // The time a pick of `day` uses; nothing when the day cannot be picked.
  std::optional<TimeOfDay> choose(const Day& day) const;
  // The JSON string a pick writes: "09:30", "2024-05-31T09:30" or
  // "2024-05-31".
  Json write(const Day& day, const TimeOfDay& time) const;
  // The value's date or `today`, moved into the bounds' dates.
  Day anchor(const Day& today) const;
};

std::string day_text(const Day& day);       // 2024-05-31
std::string clock_text(const TimeOfDay& t);  // 09:30
std::string button_day_text(const Day& day);  // May 31, 2024
std::string month_title(const Day& day);      // May 2024

// The date button's text: the value's date as "May 31, 2024", else the
// "placeholder", else "Choose date".
std::string day_button_label(const Schedule& schedule, const Json& props);
// The time button's text: the value's time as "09:30", else "Choose time".
std::string time_button_label(const Schedule& schedule);
// "Clear" shows when "clearable" is set and the value has a date or a time.
bool clear_shown(const Schedule& schedule, const Json& props);

// Keyed element state of one input: which panel is open and the day whose
// month the calendar shows.
struct Picker {
  enum Mode : std::uint32_t { Closed = 0, Calendar = 1, Times = 2 };
  Mode mode = Closed;
  Day month;

  Picker day_button(const Schedule& schedule, const Day& today) const;
  Picker time_button() const;
  // The calendar a month back or forward; nothing when that month cannot be
  // shown (the button is disabled).
  std::optional<Picker> shift_month(int delta) const;
  static Picker closed() { return Picker{}; }
};

// Six weeks from the Monday on or before the first of `month`'s month; days
// of other months are empty.
std::array<std::optional<Day>, 42> calendar(const Day& month);

}  // namespace kelvo_a2ui::inputs::date
