/*
 * Checks how date and time props become choices, and how a pick becomes a value again.
 * Schedule::from reads the props; times lists the clock times allowed on a day, choose selects one
 * of them or refuses the day, and write turns day and time into JSON. Picker holds only what is
 * open and which month is shown, and its buttons return the next state. The label functions read
 * the same Schedule and props to produce the button texts.
 */
#include "kelvo_a2ui/inputs/date.hpp"

#include <gtest/gtest.h>

namespace kelvo_a2ui::inputs::date {
namespace {

using kelvo_base::parse_json;

Schedule schedule(const char* props) { return Schedule::from(parse_json(props)); }
// Turns times into text so that a failed comparison prints readable clocks.
std::vector<std::string> clocks(const std::vector<TimeOfDay>& times) {
  std::vector<std::string> out;
  for (const TimeOfDay& t : times) out.push_back(clock_text(t));
  return out;
}
constexpr Day may(int d) { return Day{2024, 5, d}; }

TEST(DateParse, DatesTimesAndOffsets) {
  Instant a = parse(Json("2024-05-31T09:30:00Z"));
  ASSERT_TRUE(a.date && a.time);
  EXPECT_EQ(*a.date, may(31));
  EXPECT_EQ(clock_text(*a.time), "09:30");
  // The offset is accepted but not applied: 09:30+02:00 stays 09:30 and is not shifted to 07:30.
  Instant b = parse(Json("09:30+02:00"));
  EXPECT_FALSE(b.date);
  ASSERT_TRUE(b.time);
  EXPECT_EQ(clock_text(*b.time), "09:30");
  EXPECT_TRUE(parse(Json("09:30:15.250-05:00")).time);
  EXPECT_FALSE(parse(Json("2024-13-01")).date);
  // Date and time are judged separately: hour 25 loses the time, while the date before it is kept.
  EXPECT_FALSE(parse(Json("2024-05-31T25:00")).time);
  EXPECT_TRUE(parse(Json("2024-05-31T25:00")).date);
  EXPECT_FALSE(parse(Json(20240531)).date);
}

TEST(DateSchedule, StepsAndFlags) {
  // 1440 minutes / 45 = 32 entries.
  EXPECT_EQ(schedule(R"({"enableTime":true,"timeStep":45})").times(may(1)).size(), 32u);
  std::vector<TimeOfDay> seven = schedule(R"({"enableTime":true,"timeStep":7})").times(may(1));
  // 1440 / 7 is 205.7, so there are 206 entries counting 00:00, and the last is 205 * 7 = 1435
  // minutes, or 23:55.
  EXPECT_EQ(seven.size(), 206u);
  EXPECT_EQ(clock_text(seven.back()), "23:55");
  // A step of 0 would never advance, so it becomes one minute.
  EXPECT_EQ(schedule(R"({"timeStep":0})").times(may(1)).size(), 1440u);
  // A step longer than the day leaves only its start.
  EXPECT_EQ(clocks(schedule(R"({"timeStep":2000})").times(may(1))), std::vector<std::string>{"00:00"});
  EXPECT_EQ(schedule(R"({"timeStep":15})").times(may(1)).size(), 96u);
  EXPECT_EQ(schedule(R"({"timeStep":2.5})").step, 1);

  Schedule none = schedule(R"({"enableDate":true})");
  EXPECT_TRUE(none.date_enabled);
  EXPECT_FALSE(none.time_enabled);
  // Asking for times alone turns the date off; it has to be enabled as well to get both.
  Schedule time_only = schedule(R"({"enableTime":true})");
  EXPECT_FALSE(time_only.date_enabled);
  Schedule both = schedule(R"({"enableTime":true,"enableDate":true})");
  EXPECT_TRUE(both.date_enabled && both.time_enabled);
}

TEST(DateSchedule, BoundsDaysAndPicks) {
  Schedule s = schedule(R"({"enableTime":true,"enableDate":true,"timeStep":60,
      "min":"2024-05-10T09:00","max":"2024-05-12T17:00"})");
  // Dated bounds trim only their own day: the 10th starts at 09:00, the 12th ends at 17:00, and
  // the 11th between them keeps its 24 hours.
  EXPECT_EQ(clocks(s.times(may(10))).front(), "09:00");
  EXPECT_EQ(s.times(may(11)).size(), 24u);
  EXPECT_EQ(clocks(s.times(may(12))).back(), "17:00");
  EXPECT_EQ(s.choose(may(9)), std::nullopt);
  EXPECT_EQ(s.choose(may(13)), std::nullopt);
  // With no current value, the day's first allowed time is chosen.
  EXPECT_EQ(clock_text(*s.choose(may(10))), "09:00");

  // A min without a date still limits the day asked for, whatever its date.
  Schedule t = schedule(R"({"enableTime":true,"min":"08:30"})");
  EXPECT_EQ(clocks(t.times(may(1))).front(), "08:30");
  // TimeOfDay starts with seconds since midnight, here 34200. The date is not enabled, so the time
  // is written alone.
  EXPECT_EQ(t.write(may(1), TimeOfDay{9 * 3600 + 30 * 60, 0}), Json("09:30"));

  Schedule night = schedule(R"({"enableTime":true,"min":"22:00","max":"06:00","timeStep":60})");
  // Bare times with min after max describe a range across midnight. The list stays in clock order,
  // so the early hours come before 22:00.
  EXPECT_EQ(clocks(night.times(may(1))),
            (std::vector<std::string>{"00:00", "01:00", "02:00", "03:00", "04:00", "05:00", "06:00", "22:00", "23:00"}));
  Schedule night_dates =
      schedule(R"({"enableTime":true,"enableDate":true,"min":"2024-05-01T22:00","max":"2024-05-01T06:00"})");
  // With dates, the same clock times are two fixed moments, max before min, so nothing is allowed
  // and choose has nothing to return.
  EXPECT_TRUE(night_dates.times(may(1)).empty());
  EXPECT_EQ(night_dates.choose(may(1)), std::nullopt);

  // Another day keeps an allowed current time, else takes the first.
  Schedule keep = schedule(R"({"enableTime":true,"enableDate":true,"value":"2025-03-05T14:00","min":"2025-03-08T15:00"})");
  EXPECT_EQ(keep.choose(Day{2025, 3, 7}), std::nullopt);
  // On the 8th the current 14:00 lies before the 15:00 min and is replaced; on the 9th that min no
  // longer matters and 14:00 is kept.
  EXPECT_EQ(clock_text(*keep.choose(Day{2025, 3, 8})), "15:00");
  EXPECT_EQ(clock_text(*keep.choose(Day{2025, 3, 9})), "14:00");
  EXPECT_EQ(keep.write(Day{2025, 3, 9}, *keep.choose(Day{2025, 3, 9})), Json("2025-03-09T14:00"));
  Schedule seconds = schedule(R"({"enableTime":true,"enableDate":true,"value":"2025-03-05T09:30:15"})");
  // A current time with seconds is not kept here, so the pick falls back to the day's first time.
  EXPECT_EQ(clock_text(*seconds.choose(Day{2025, 3, 6})), "00:00");
  // Without times a pick is midnight and writes the date alone.
  Schedule dates = schedule(R"({"value":"2025-03-05"})");
  EXPECT_EQ(dates.write(Day{2025, 3, 6}, *dates.choose(Day{2025, 3, 6})), Json("2025-03-06"));
}

TEST(DatePicker, PanelsAnchorAndCalendar) {
  // today is passed in, which keeps these results independent of the real clock.
  Day today{2024, 5, 20};
  Schedule empty = schedule("{}");
  Picker open = Picker::closed().day_button(empty, today);
  EXPECT_EQ(open.mode, Picker::Calendar);
  EXPECT_EQ(open.month, today);
  // The same button closes the calendar it opened.
  EXPECT_EQ(open.day_button(empty, today).mode, Picker::Closed);
  Schedule later = schedule(R"({"min":"2024-07-04"})");
  // A min after today moves the opening month to the first one with days to pick.
  EXPECT_EQ(Picker::closed().day_button(later, today).month, (Day{2024, 7, 4}));
  EXPECT_EQ(Picker::closed().time_button().mode, Picker::Times);
  EXPECT_EQ(Picker::closed().time_button().time_button().mode, Picker::Closed);

  Picker jan31{Picker::Calendar, Day{2024, 1, 31}};
  // The day is clamped to the target month: 31 January becomes 29 February in the leap year 2024.
  EXPECT_EQ(jan31.shift_month(1)->month, (Day{2024, 2, 29}));
  EXPECT_EQ(jan31.shift_month(-1)->month, (Day{2023, 12, 31}));
  // Year 32767 is the last one reachable, so there is no month to return.
  EXPECT_FALSE((Picker{Picker::Calendar, Day{32767, 12, 1}}.shift_month(1)));

  // February 2021 starts on a Monday and fills exactly four rows.
  auto feb = calendar(Day{2021, 2, 14});
  // Cells run from Monday in rows of seven, 42 in total, and those outside the month are empty.
  EXPECT_EQ(feb[0], (Day{2021, 2, 1}));
  EXPECT_EQ(feb[27], (Day{2021, 2, 28}));
  for (std::size_t i = 28; i < 42; ++i) EXPECT_FALSE(feb[i]);
  auto may24 = calendar(may(1));  // Wednesday
  EXPECT_FALSE(may24[1]);
  // Wednesday is index 2, so the two cells before 1 May are blank.
  EXPECT_EQ(may24[2], may(1));

  EXPECT_EQ(button_day_text(Day{2025, 3, 5}), "Mar 5, 2025");
  Json both = parse_json(R"({"enableTime":true,"enableDate":true,"value":"2025-03-05T14:00","clearable":true})");
  Schedule shown = Schedule::from(both);
  EXPECT_EQ(day_button_label(shown, both), "Mar 5, 2025");
  EXPECT_EQ(time_button_label(shown), "14:00");
  EXPECT_TRUE(clear_shown(shown, both));
  Json cleared = parse_json(R"({"enableTime":true,"value":"","clearable":true,"placeholder":"When?"})");
  Schedule none = Schedule::from(cleared);
  EXPECT_EQ(day_button_label(none, cleared), "When?");
  // The props' placeholder wins; this built-in text appears when they have none.
  EXPECT_EQ(day_button_label(none, Json::object()), "Choose date");
  EXPECT_EQ(time_button_label(none), "Choose time");
  EXPECT_FALSE(clear_shown(none, cleared));
  EXPECT_EQ(month_title(Day{2025, 3, 5}), "March 2025");
}

}  // namespace
}  // namespace kelvo_a2ui::inputs::date
