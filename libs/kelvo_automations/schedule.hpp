// When an automation is due: the next time of a cron, interval or one-shot
// schedule, and the times that fell due between two instants, expanded into
// occurrences under the automation's catch-up policy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/automations.hpp"
#include "kelvo_automations/model.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_automations::schedule {

inline constexpr std::int64_t kMinUnixSeconds = -31'619'087'596'800;
inline constexpr std::int64_t kMaxUnixSeconds = 31'494'784'780'799;
// The most due times one expansion collects before the policy applies.
inline constexpr std::size_t kMaxExpandedTimes = 10'000;

// "<automation id>:<unix seconds>".
std::string occurrence_key(std::string_view automation_id, const kelvo_base::DateTime& due);

// The UTC date-time of whole unix seconds; "invalid unix timestamp" outside
// the range above.
kelvo_base::DateTime offset_from_unix(std::int64_t seconds);

// The next due time after `instant` (or at it, when `inclusive`); none when
// a one-shot time has passed. Throws kelvo_base::Error with the schedule's
// message ("invalid cron timezone `Mars/Base`", "invalid cron expression
// `* *`", "interval schedule seconds must be greater than zero", ...).
std::optional<kelvo_base::DateTime> next_after(const kelvo_api::automations::AutomationSchedule& schedule,
                                               const kelvo_base::DateTime& instant, bool inclusive);

// The occurrences due after `from` and no later than `now`, ascending, under
// the catch-up policy; empty for a disabled automation.
std::vector<model::ScheduledOccurrence> expand_missed_occurrences(
    const kelvo_api::automations::AutomationDefinition& definition, const kelvo_base::DateTime& from,
    const kelvo_base::DateTime& now);

}  // namespace kelvo_automations::schedule
