#include "kelvo_automations/cron.hpp"

#include <array>
#include <string>
#include <vector>

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_automations::cron {

namespace {

struct FieldSpec {
  std::string_view name;
  int min;
  int max;
  const std::array<std::string_view, 12>* names;  // value min + i for names[i]
  bool allows_question;
};

constexpr std::array<std::string_view, 12> kMonthNames = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                          "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr std::array<std::string_view, 12> kDayNames = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

const FieldSpec kFields[] = {
    {"seconds", 0, 59, nullptr, false},     {"minutes", 0, 59, nullptr, false},
    {"hours", 0, 23, nullptr, false},       {"day of month", 1, 31, nullptr, true},
    {"month", 1, 12, &kMonthNames, false},  {"day of week", 1, 7, &kDayNames, true},
    {"year", kFirstYear, kLastYear, nullptr, false},
};

[[noreturn]] void bad(const FieldSpec& field, std::string_view text, std::string_view why) {
  throw kelvo_base::Error(std::string(why) + " in the " + std::string(field.name) + " field: \"" + std::string(text) +
                          "\"");
}

int parse_value(const FieldSpec& field, std::string_view text) {
  if (text.empty()) bad(field, text, "missing value");
  if (field.names != nullptr) {
    const std::string upper = kelvo_base::to_ascii_upper(text);
    for (std::size_t i = 0; i < field.names->size(); ++i) {
      if (!(*field.names)[i].empty() && upper == (*field.names)[i]) return field.min + static_cast<int>(i);
    }
  }
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') bad(field, text, "not a number");
    value = value * 10 + (c - '0');
    if (value > 100000) bad(field, text, "value out of range");
  }
  if (value < field.min || value > field.max) bad(field, text, "value out of range");
  return value;
}

// Sets the field's bits; returns whether the field was "*" or "?" alone.
template <std::size_t N>
bool parse_field(const FieldSpec& field, std::string_view text, std::bitset<N>& bits, int offset) {
  if (text == "*" || (field.allows_question && text == "?")) {
    for (int v = field.min; v <= field.max; ++v) bits.set(static_cast<std::size_t>(v - offset));
    return true;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    const std::string_view item = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    if (item.empty()) bad(field, text, "empty list item");
    std::string_view range = item;
    int step = 1;
    if (const std::size_t slash = item.find('/'); slash != std::string_view::npos) {
      range = item.substr(0, slash);
      const std::string_view step_text = item.substr(slash + 1);
      if (step_text.empty() || step_text.find_first_not_of("0123456789") != std::string_view::npos ||
          step_text.size() > 5) {
        bad(field, item, "bad step");
      }
      step = std::stoi(std::string(step_text));
      if (step == 0) bad(field, item, "step must be greater than zero");
    }
    int low = field.min;
    int high = field.max;
    if (range == "*") {
      // the whole field
    } else if (const std::size_t dash = range.find('-'); dash != std::string_view::npos) {
      low = parse_value(field, range.substr(0, dash));
      high = parse_value(field, range.substr(dash + 1));
      if (low > high) bad(field, item, "range runs backwards");
    } else {
      low = parse_value(field, range);
      high = range.size() == item.size() ? low : field.max;  // "A/N" runs to the field's end
    }
    for (int v = low; v <= high; v += step) bits.set(static_cast<std::size_t>(v - offset));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

std::string_view shortcut(std::string_view text) {
  if (text == "@yearly" || text == "@annually") return "0 0 0 1 1 *";
  if (text == "@monthly") return "0 0 0 1 * *";
  if (text == "@weekly") return "0 0 0 * * 1";
  if (text == "@daily" || text == "@midnight") return "0 0 0 * * *";
  if (text == "@hourly") return "0 0 * * * *";
  return {};
}

bool day_matches(const CronSchedule& s, date::year_month_day ymd) {
  const bool dom = s.days_of_month.test(static_cast<unsigned>(ymd.day()));
  const unsigned weekday = date::weekday(date::sys_days(ymd)).c_encoding() + 1;  // 1 = Sunday
  const bool dow = s.days_of_week.test(weekday);
  if (s.any_day_of_month && s.any_day_of_week) return true;
  if (s.any_day_of_month) return dow;
  if (s.any_day_of_week) return dom;
  return dom || dow;
}

}  // namespace

CronSchedule parse(std::string_view expression) {
  std::string_view text = kelvo_base::trim(expression);
  if (!text.empty() && text.front() == '@') {
    const std::string_view expanded = shortcut(text);
    if (expanded.empty()) throw kelvo_base::Error("unknown shortcut \"" + std::string(text) + "\"");
    text = expanded;
  }
  std::vector<std::string_view> fields;
  for (std::size_t pos = 0; pos < text.size();) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    if (pos >= text.size()) break;
    std::size_t end = pos;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t') ++end;
    fields.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  if (fields.size() != 6 && fields.size() != 7) {
    throw kelvo_base::Error("expected 6 or 7 fields (seconds first), found " + std::to_string(fields.size()));
  }
  CronSchedule s;
  parse_field(kFields[0], fields[0], s.seconds, 0);
  parse_field(kFields[1], fields[1], s.minutes, 0);
  parse_field(kFields[2], fields[2], s.hours, 0);
  s.any_day_of_month = parse_field(kFields[3], fields[3], s.days_of_month, 0);
  parse_field(kFields[4], fields[4], s.months, 0);
  s.any_day_of_week = parse_field(kFields[5], fields[5], s.days_of_week, 0);
  if (fields.size() == 7) {
    s.any_year = parse_field(kFields[6], fields[6], s.years, kFirstYear);
  } else {
    s.years.set();
  }
  return s;
}

std::optional<date::local_seconds> next_local(const CronSchedule& s, date::local_seconds from) {
  using namespace std::chrono;
  const date::local_days day0 = date::floor<date::days>(from);
  const date::year_month_day start(day0);
  const date::hh_mm_ss<seconds> time(from - day0);
  const int y0 = static_cast<int>(start.year());
  const int last = s.any_year ? y0 + 400 : kLastYear;
  bool fresh = false;
  for (int y = y0; y <= last; ++y, fresh = true) {
    if (!s.any_year && (y < kFirstYear || !s.years.test(static_cast<std::size_t>(y - kFirstYear)))) continue;
    for (unsigned mo = fresh ? 1 : static_cast<unsigned>(start.month()); mo <= 12; ++mo, fresh = true) {
      if (!s.months.test(mo)) continue;
      const unsigned dim = static_cast<unsigned>(
          date::year_month_day_last(date::year(y), date::month_day_last(date::month(mo))).day());
      for (unsigned d = fresh ? 1 : static_cast<unsigned>(start.day()); d <= dim; ++d, fresh = true) {
        const date::year_month_day ymd{date::year(y), date::month(mo), date::day(d)};
        if (!day_matches(s, ymd)) continue;
        for (int h = fresh ? 0 : static_cast<int>(time.hours().count()); h < 24; ++h, fresh = true) {
          if (!s.hours.test(static_cast<std::size_t>(h))) continue;
          for (int mi = fresh ? 0 : static_cast<int>(time.minutes().count()); mi < 60; ++mi, fresh = true) {
            if (!s.minutes.test(static_cast<std::size_t>(mi))) continue;
            for (int sec = fresh ? 0 : static_cast<int>(time.seconds().count()); sec < 60; ++sec) {
              if (!s.seconds.test(static_cast<std::size_t>(sec))) continue;
              return date::local_days(ymd) + hours(h) + minutes(mi) + seconds(sec);
            }
          }
        }
      }
    }
  }
  return std::nullopt;
}

}  // namespace kelvo_automations::cron
