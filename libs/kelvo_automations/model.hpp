// One due time of one automation and what the supervisor is to do with it.
#pragma once

#include <string>
#include <variant>

#include "kelvo_base/json_record.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_automations::model {

// Has no data, so any two compare equal. As the first alternative it is also what a
// default-constructed OccurrenceAction holds.
struct Run {
  friend bool operator==(const Run&, const Run&) = default;
};
// The reason ends up in the skip_reason column when the store records the occurrence.
struct Skip {
  std::string reason;
  friend bool operator==(const Skip&, const Skip&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Skip>) {
  return kelvo_base::record<Skip>("OccurrenceAction::Skip", kelvo_base::field("reason", &Skip::reason))
      .struct_variant();
}
// "run", or {"skip": {"reason": ...}}.
using OccurrenceAction = std::variant<Run, Skip>;
// The tags follow the order of the variant's alternatives, so reordering one means reordering the
// other.
constexpr auto json_variant(kelvo_base::JsonTag<OccurrenceAction>) {
  return kelvo_base::externally_tagged<OccurrenceAction>("OccurrenceAction", {"run", "skip"});
}

struct ScheduledOccurrence {
  std::string automation_id;
  std::string occurrence_key;  // "<automation id>:<unix seconds>"
  kelvo_base::DateTime scheduled_for;
  OccurrenceAction action;
  friend bool operator==(const ScheduledOccurrence&, const ScheduledOccurrence&) = default;
};
// The quoted names are the JSON keys; a member can be renamed freely, while a changed key no
// longer matches JSON already written.
constexpr auto json_record(kelvo_base::JsonTag<ScheduledOccurrence>) {
  using kelvo_base::field;
  using O = ScheduledOccurrence;
  return kelvo_base::record<O>("ScheduledOccurrence", field("automationId", &O::automation_id),
                               field("occurrenceKey", &O::occurrence_key), field("scheduledFor", &O::scheduled_for),
                               field("action", &O::action));
}

inline bool is_run(const OccurrenceAction& action) { return std::holds_alternative<Run>(action); }

}  // namespace kelvo_automations::model
