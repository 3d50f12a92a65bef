/*
 * Computes due times and turns the ones missed between two instants into run or skip occurrences.
 * expand_missed_occurrences steps through the schedule with next_after, feeding each due time back
 * in as the next starting point, then lets the catch-up policy decide what happens to the
 * collected times. next_after dispatches on the schedule kind: a one-shot is compared directly, an
 * interval is computed arithmetically, and a cron schedule is searched in local time and converted
 * back to UTC. No state is kept between calls.
 */
#include "kelvo_automations/schedule.hpp"

#include <limits>
#include <variant>

#include "kelvo_automations/cron.hpp"
#include "kelvo_automations/zone.hpp"
#include "kelvo_base/error.hpp"

namespace kelvo_automations::schedule {

namespace {

namespace api = kelvo_api::automations;
using kelvo_base::DateTime;

[[noreturn]] void invalid_timestamp() { throw kelvo_base::Error("invalid unix timestamp"); }

// Merges several lambdas into one visitor for std::visit; a variant alternative that no lambda
// accepts fails to compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// Due times are multiples of the step counted from the unix epoch, not from when the automation
// was created. With a step of 300 and t = 1000 the quotient is 3 and the next time is 1200.
std::optional<DateTime> next_interval(std::uint64_t seconds, std::int64_t t, bool inclusive) {
  if (seconds == 0) throw kelvo_base::Error("interval schedule seconds must be greater than zero");
  if (seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) invalid_timestamp();
  const auto step = static_cast<std::int64_t>(seconds);
  std::int64_t quotient = t / step;
  // Division truncates toward zero. For t = -7 and a step of 5 it gives -1, corrected to -2, so
  // the next time is -5; without this it would be 0.
  if (t % step != 0 && t < 0) --quotient;  // floor
  if (inclusive && t % step == 0) return offset_from_unix(t);
  // The product can exceed int64 for a very large step, so it is formed in 128 bits and checked
  // before it is narrowed.
  const __int128 next = (static_cast<__int128>(quotient) + 1) * step;
  if (next > kMaxUnixSeconds) invalid_timestamp();
  return offset_from_unix(static_cast<std::int64_t>(next));
}

// Finds the first UTC instant whose wall-clock time in the schedule's zone matches the expression.
// A bad zone is reported before a bad expression.
DateTime next_cron(const api::Cron& schedule, const DateTime& instant, bool inclusive) {
  const zone::TimeZone* tz = nullptr;
  try {
    tz = &zone::locate(schedule.timezone);
  } catch (const std::exception& e) {
    throw std::move(kelvo_base::Error(e.what()).context("invalid cron timezone `" + schedule.timezone + "`"));
  }
  cron::CronSchedule parsed;
  try {
    parsed = cron::parse(schedule.expression);
  } catch (kelvo_base::Error& e) {
    throw std::move(e.context("invalid cron expression `" + schedule.expression + "`"));
  }
  const std::int64_t t = offset_from_unix(instant.unix_seconds()).unix_seconds();
  // The calendar the search uses ends well inside the unix range.
  constexpr std::int64_t kCalendarLimit = 253'402'300'799;  // 9999-12-31T23:59:59Z
  if (t < -kCalendarLimit || t > kCalendarLimit) invalid_timestamp();
  const date::sys_seconds start{std::chrono::seconds(t)};
  // Cron times are whole seconds, so "after start" is the same as "at or after start + 1".
  const date::sys_seconds target = inclusive ? start : start + std::chrono::seconds(1);
  // A local time that a daylight-saving change skips is passed over; for a
  // repeated one the first instant not before the target is taken.
  auto first_from = [&](date::local_seconds cursor) -> date::sys_seconds {
    for (int attempt = 0; attempt < 100'000; ++attempt) {
      std::optional<date::local_seconds> match = cron::next_local(parsed, cursor);
      // Running out of matches is an error, not an empty result: a schedule whose year field has
      // ended throws here.
      if (!match) throw kelvo_base::Error("cron search limit exceeded for `" + schedule.expression + "`");
      const zone::LocalInfo info = tz->get_info(*match);
      std::optional<date::sys_seconds> found;
      if (info.result == zone::LocalInfo::unique) {
        // UTC is local time minus the offset. For a skipped local time found stays empty, and the
        // loop moves on from the next second.
        found = date::sys_seconds{match->time_since_epoch() - info.first.offset};
      } else if (info.result == zone::LocalInfo::ambiguous) {
        const date::sys_seconds first{match->time_since_epoch() - info.first.offset};
        const date::sys_seconds second{match->time_since_epoch() - info.second.offset};
        // Say clocks go back from 03:00 at +2 to 02:00 at +1. Local 02:30 is then both 00:30 and
        // 01:30 UTC; with a target of 01:00 UTC the first has passed and the second is taken.
        found = first >= target ? first : second;
      }
      // The second search below starts from an earlier wall clock and may meet times already past;
      // these are rejected here.
      if (found && *found >= target) return *found;
      cursor = *match + std::chrono::seconds(1);
    }
    throw kelvo_base::Error("cron search limit exceeded for `" + schedule.expression + "`");
  };
  date::sys_seconds best = first_from(tz->to_local(target));
  // Before clocks go back, the wall-clock times about to repeat lie behind
  // the local cursor; search from the later offset's wall clock too.
  const zone::SysInfo now_info = tz->get_info(target);
  if (now_info.end - target < std::chrono::hours(48)) {
    const zone::SysInfo next_info = tz->get_info(now_info.end);
    if (next_info.offset < now_info.offset) {
      // Same change, target 00:45 UTC (local 02:45), cron daily at 02:10. The first search finds
      // only tomorrow's 02:10. This one starts at local 01:45, meets today's 02:10 and resolves it
      // to its repeat at 01:10 UTC, which is earlier and wins.
      best = std::min(best, first_from(date::local_seconds{target.time_since_epoch() + next_info.offset}));
    }
  }
  return offset_from_unix(best.time_since_epoch().count());
}

}  // namespace

// The same automation and due second give the same key, so expanding a period twice leads to the
// same stored rows.
std::string occurrence_key(std::string_view automation_id, const DateTime& due) {
  return api::occurrence_key(automation_id, due);
}

DateTime offset_from_unix(std::int64_t seconds) {
  if (seconds < kMinUnixSeconds || seconds > kMaxUnixSeconds) invalid_timestamp();
  return DateTime::from_unix(seconds);
}

// The result is in UTC. Intervals and cron work on whole seconds, while a one-shot compares the
// full date-times.
std::optional<DateTime> next_after(const api::AutomationSchedule& schedule, const DateTime& instant, bool inclusive) {
  return std::visit(
      Overload{
          [&](const api::OneShot& one) -> std::optional<DateTime> {
            const bool due = inclusive ? one.run_at >= instant : one.run_at > instant;
            if (!due) return std::nullopt;
            return one.run_at.to_utc();
          },
          [&](const api::Interval& every) { return next_interval(every.seconds, instant.unix_seconds(), inclusive); },
          [&](const api::Cron& cron) -> std::optional<DateTime> { return next_cron(cron, instant, inclusive); },
      },
      schedule);
}

std::vector<model::ScheduledOccurrence> expand_missed_occurrences(const api::AutomationDefinition& definition,
                                                                  const DateTime& from, const DateTime& now) {
  std::vector<model::ScheduledOccurrence> out;
  if (!definition.enabled || !(now > from)) return out;
  std::vector<DateTime> times;
  if (std::holds_alternative<api::OneShot>(definition.schedule)) {
    if (auto due = next_after(definition.schedule, from, false); due && *due <= now) times.push_back(*due);
  } else {
    DateTime cursor = from;
    // Collects the oldest times first. A one-second interval over a gap of 18,000 seconds stops at
    // the 10,000th time, and the policies below see nothing later.
    for (std::size_t i = 0; i < kMaxExpandedTimes; ++i) {
      std::optional<DateTime> due = next_after(definition.schedule, cursor, false);
      if (!due || *due > now) break;
      times.push_back(*due);
      // The lookup is exclusive, so restarting from the time just found always moves forward.
      cursor = *due;
    }
  }
  auto occurrence = [&](const DateTime& due, model::OccurrenceAction action) {
    out.push_back({definition.id, occurrence_key(definition.id, due), due, std::move(action)});
  };
  std::visit(Overload{
                 [&](const api::RunAllMissed& policy) {
                   // Times beyond max_per_tick get no occurrence at all, not even a skip: with
                   // five due and a limit of two, only the two oldest are returned.
                   for (std::size_t i = 0; i < times.size() && i < policy.max_per_tick; ++i) {
                     occurrence(times[i], model::Run{});
                   }
                 },
                 [&](const api::RunLatestOnly&) {
                   for (std::size_t i = 0; i < times.size(); ++i) {
                     if (i + 1 == times.size()) {
                       occurrence(times[i], model::Run{});
                     } else {
                       occurrence(times[i], model::Skip{std::string(api::kSkipCoalescedByRunLatestOnly)});
                     }
                   }
                 },
                 [&](const api::SkipExpired& policy) {
                   for (const DateTime& due : times) {
                     const std::int64_t age = now.unix_seconds() - due.unix_seconds();
                     // The grace is inclusive: with 60 seconds, an age of 60 still runs and 61 is
                     // skipped. Testing the sign first keeps a negative age from becoming huge in
                     // the unsigned cast.
                     if (age > 0 && static_cast<std::uint64_t>(age) > policy.grace_seconds) {
                       occurrence(due, model::Skip{std::string(api::kSkipExpiredByCatchUpGrace)});
                     } else {
                       occurrence(due, model::Run{});
                     }
                   }
                 },
             },
             definition.catch_up);
  return out;
}

}  // namespace kelvo_automations::schedule
