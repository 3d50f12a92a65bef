// Params and results of the scheduled-automation methods (the create params
// live with the other params). The definitions, schedules and run summaries
// are the automation store's own records, embedded whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/automations.hpp"
#include "kelvo_api/policy_mode.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_protocol/date_time_array.hpp"

namespace kelvo_protocol {

// Both filters are optional, so a request with neither is valid and differs from one that sets
// `include_disabled` to false. Like the other records here, this is a plain aggregate: callers can
// use designated initializers in declaration order, and reordering members changes what positional
// initializers mean.
struct AutomationsListParams {
  std::optional<std::string> project_cwd;  // only automations of the project at this folder
  std::optional<bool> include_disabled;
  // The defaulted comparison takes in a new member by itself; the field list in `json_record` does
  // not and must be extended by hand. An absent optional equals another absent one but not a
  // present false, so `{}` and `{.include_disabled = false}` are unequal.
  friend bool operator==(const AutomationsListParams&, const AutomationsListParams&) = default;
};
// The tag carries no data and only selects the overload. Because `AutomationsListParams` is its
// template argument, an unqualified call finds this function by argument-dependent lookup, so it
// has to stay in the struct's own namespace.
constexpr auto json_record(kelvo_base::JsonTag<AutomationsListParams>) {
  using kelvo_base::field;
  using P = AutomationsListParams;
  // The JSON keys are spelled out and not derived from the member names. Renaming a member leaves
  // the wire format alone, while editing a key string changes it for every peer.
  return kelvo_base::record<P>("AutomationsListParams", field("projectCwd", &P::project_cwd).skip_if_absent(),
                               field("includeDisabled", &P::include_disabled).skip_if_absent());
}

struct AutomationsListResult {
  // The field has no `skip_if_absent`, so an empty list is still sent under its key and a reader
  // can tell "no automations" from a missing answer.
  std::vector<kelvo_api::automations::AutomationDefinition> automations;
  friend bool operator==(const AutomationsListResult&, const AutomationsListResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<AutomationsListResult>) {
  return kelvo_base::record<AutomationsListResult>(
      "AutomationsListResult", kelvo_base::field("automations", &AutomationsListResult::automations));
}

// The answer of create and update: the stored definition.
struct AutomationsDefinitionResult {
  kelvo_api::automations::AutomationDefinition automation;
  friend bool operator==(const AutomationsDefinitionResult&, const AutomationsDefinitionResult&) = default;
};
// The create and update results are aliases of this one struct, so this overload serves both and
// both carry the record name "AutomationsDefinitionResult". Overloading a function on the two
// aliases would define the same signature twice; if the answers must differ, one of them needs its
// own struct.
constexpr auto json_record(kelvo_base::JsonTag<AutomationsDefinitionResult>) {
  return kelvo_base::record<AutomationsDefinitionResult>(
      "AutomationsDefinitionResult", kelvo_base::field("automation", &AutomationsDefinitionResult::automation));
}
using AutomationsCreateResult = AutomationsDefinitionResult;
using AutomationsUpdateResult = AutomationsDefinitionResult;

// A present setting replaces the stored one; an absent one stays. A false
// `enabled` is written: only a missing value is left out.
struct AutomationsUpdatePatch {
  // An optional has just two states, keep or replace, so the patch cannot ask for a setting to be
  // cleared. An empty string counts as present: `name` set to "" is sent as a new value, not as
  // "leave it".
  std::optional<std::string> name;
  std::optional<kelvo_api::automations::AutomationProject> project;
  std::optional<kelvo_api::automations::AutomationSchedule> schedule;
  std::optional<std::string> prompt;
  std::optional<bool> enabled;
  std::optional<std::string> model_provider;
  std::optional<std::string> model;
  std::optional<kelvo_api::policy_mode::PolicyMode> policy_mode;
  std::optional<kelvo_api::automations::CatchUpPolicy> catch_up;
  std::optional<kelvo_api::automations::AutomationConcurrencyPolicy> concurrency;
  friend bool operator==(const AutomationsUpdatePatch&, const AutomationsUpdatePatch&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<AutomationsUpdatePatch>) {
  using kelvo_base::field;
  using P = AutomationsUpdatePatch;
  // Every member of the patch needs `skip_if_absent` here, since a left-out key is what says "keep
  // the stored value". For example, a patch with only `enabled` set to false is written as
  // {"enabled": false}. A member added to the struct but not listed here compiles, yet its change
  // never reaches the JSON.
  return kelvo_base::record<P>(
      "AutomationsUpdatePatch", field("name", &P::name).skip_if_absent(),
      field("project", &P::project).skip_if_absent(), field("schedule", &P::schedule).skip_if_absent(),
      field("prompt", &P::prompt).skip_if_absent(), field("enabled", &P::enabled).skip_if_absent(),
      field("modelProvider", &P::model_provider).skip_if_absent(), field("model", &P::model).skip_if_absent(),
      field("policyMode", &P::policy_mode).skip_if_absent(), field("catchUp", &P::catch_up).skip_if_absent(),
      field("concurrency", &P::concurrency).skip_if_absent());
}

struct AutomationsUpdateParams {
  std::string automation_id;
  // The id sits beside the patch, not inside it, so it selects the automation and cannot be
  // changed by an update. The patch itself is not optional: one with nothing set is still sent, as
  // an empty object.
  AutomationsUpdatePatch patch;
  friend bool operator==(const AutomationsUpdateParams&, const AutomationsUpdateParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<AutomationsUpdateParams>) {
  using kelvo_base::field;
  using P = AutomationsUpdateParams;
  return kelvo_base::record<P>("AutomationsUpdateParams", field("automationId", &P::automation_id),
                               field("patch", &P::patch));
}

struct AutomationsDeleteParams {
  std::string automation_id;
  friend bool operator==(const AutomationsDeleteParams&, const AutomationsDeleteParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<AutomationsDeleteParams>) {
  return kelvo_base::record<AutomationsDeleteParams>(
      "AutomationsDeleteParams", kelvo_base::field("automationId", &AutomationsDeleteParams::automation_id));
}

struct AutomationsDeleteResult {
  std::string automation_id;
  // Starts false, so a result filled in only with the id reports no deletion.
  bool deleted = false;  // it existed and was deleted
  friend bool operator==(const AutomationsDeleteResult&, const AutomationsDeleteResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<AutomationsDeleteResult>) {
  using kelvo_base::field;
  using R = AutomationsDeleteResult;
  return kelvo_base::record<R>("AutomationsDeleteResult", field("automationId", &R::automation_id),
                               field("deleted", &R::deleted));
}

struct AutomationsRunNowParams {
  std::string automation_id;
  // Absent and empty differ: an empty string is still sent as an override.
  std::optional<std::string> prompt_override;  // this run only
  friend bool operator==(const AutomationsRunNowParams&, const AutomationsRunNowParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<AutomationsRunNowParams>) {
  using kelvo_base::field;
  using P = AutomationsRunNowParams;
  return kelvo_base::record<P>("AutomationsRunNowParams", field("automationId", &P::automation_id),
                               field("promptOverride", &P::prompt_override).skip_if_absent());
}

struct AutomationsRunNowResult {
  kelvo_api::automations::AutomationRunSummary run;
  friend bool operator==(const AutomationsRunNowResult&, const AutomationsRunNowResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<AutomationsRunNowResult>) {
  return kelvo_base::record<AutomationsRunNowResult>("AutomationsRunNowResult",
                                                     kelvo_base::field("run", &AutomationsRunNowResult::run));
}

struct AutomationsRunsParams {
  std::string automation_id;
  // Holds one state, not a set, so a single request cannot name two.
  std::optional<kelvo_api::automations::AutomationRunState> state;
  // Absent means the caller named no limit; a limit of 0 is a present value and is sent as such.
  std::optional<std::uint64_t> limit;
  friend bool operator==(const AutomationsRunsParams&, const AutomationsRunsParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<AutomationsRunsParams>) {
  using kelvo_base::field;
  using P = AutomationsRunsParams;
  return kelvo_base::record<P>("AutomationsRunsParams", field("automationId", &P::automation_id),
                               field("state", &P::state).skip_if_absent(), field("limit", &P::limit).skip_if_absent());
}

struct AutomationsRunsResult {
  std::vector<kelvo_api::automations::AutomationRunSummary> runs;
  std::optional<std::string> next_cursor;  // absent on the last page
  friend bool operator==(const AutomationsRunsResult&, const AutomationsRunsResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<AutomationsRunsResult>) {
  using kelvo_base::field;
  using R = AutomationsRunsResult;
  // `nextCursor` must be left out when there is none, because its absence is what marks the last
  // page; `runs` is written even when empty.
  return kelvo_base::record<R>("AutomationsRunsResult", field("runs", &R::runs),
                               field("nextCursor", &R::next_cursor).skip_if_absent());
}

struct AutomationsCancelRunParams {
  std::string run_id;
  std::optional<std::string> reason;
  friend bool operator==(const AutomationsCancelRunParams&, const AutomationsCancelRunParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<AutomationsCancelRunParams>) {
  using kelvo_base::field;
  using P = AutomationsCancelRunParams;
  return kelvo_base::record<P>("AutomationsCancelRunParams", field("runId", &P::run_id),
                               field("reason", &P::reason).skip_if_absent());
}

struct AutomationsCancelRunResult {
  std::string run_id;
  // Written in both cases, so a false answer is explicit in the JSON.
  bool cancelled = false;
  friend bool operator==(const AutomationsCancelRunResult&, const AutomationsCancelRunResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<AutomationsCancelRunResult>) {
  using kelvo_base::field;
  using R = AutomationsCancelRunResult;
  return kelvo_base::record<R>("AutomationsCancelRunResult", field("runId", &R::run_id),
                               field("cancelled", &R::cancelled));
}

// The scheduler's tick times are the nine-number array form.
struct AutomationsStatusResult {
  bool scheduler_enabled = false;
  bool read_api_enabled = false;
  std::string server_id;
  std::string server_role;
  std::string store_path;
  // Optional, so a missing tick is told apart from any real time, with no special date standing
  // for "none".
  std::optional<kelvo_base::DateTime> last_tick_at;
  std::optional<kelvo_base::DateTime> next_tick_at;
  std::uint64_t active_runs = 0;
  std::uint64_t due_count = 0;     // occurrences waiting to run
  std::uint64_t leased_count = 0;  // leases currently held
  friend bool operator==(const AutomationsStatusResult&, const AutomationsStatusResult&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<AutomationsStatusResult>) {
  using kelvo_base::field;
  using R = AutomationsStatusResult;
  // Both tick fields name the same pair of functions, one for writing and one for reading, which
  // handle the whole optional. Change the pair together and on both fields, or a time written here
  // will not read back. The flags, strings and counts are written even when false, empty or zero.
  return kelvo_base::record<R>(
      "AutomationsStatusResult", field("schedulerEnabled", &R::scheduler_enabled),
      field("readApiEnabled", &R::read_api_enabled), field("serverId", &R::server_id),
      field("serverRole", &R::server_role), field("storePath", &R::store_path),
      field("lastTickAt", &R::last_tick_at)
          .skip_if_absent()
          .with_codec(&optional_date_time_to_array, &optional_date_time_from_array),
      field("nextTickAt", &R::next_tick_at)
          .skip_if_absent()
          .with_codec(&optional_date_time_to_array, &optional_date_time_from_array),
      field("activeRuns", &R::active_runs), field("dueCount", &R::due_count),
      field("leasedCount", &R::leased_count));
}

}  // namespace kelvo_protocol
