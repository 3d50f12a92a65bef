// Automations: saved prompts that the system runs by itself in a project
// folder on a schedule (a cron expression in a time zone, an interval, or
// once). The records describe a definition with its schedule and policies,
// the lease one app server holds on one occurrence, the summary of a run and
// a scheduling server; the events at the end report their lifecycle.
//
// camelCase keys; absent optionals are left out, never written as null. The
// automation store keeps definitions and run summaries as this compact JSON
// text. How occurrences are computed, leased and run belongs to the
// automation subsystem.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kelvo_api/policy_mode.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_api::automations {

struct AutomationProject {
  std::string cwd;  // the project folder, the working folder of each run
  std::optional<std::string> display_name;
  friend bool operator==(const AutomationProject&, const AutomationProject&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<AutomationProject>) {
  using kelvo_base::field;
  return kelvo_base::record<AutomationProject>("AutomationProject", field("cwd", &AutomationProject::cwd),
                                               field("displayName", &AutomationProject::display_name).skip_if_absent());
}

// ---------------------------------------------------------------------------
// AutomationSchedule: {"cron": {...}}, {"interval": {...}} or {"oneShot":
// {...}}. The record takes any text and any number; the scheduler refuses
// what it cannot use (a zero interval, an unknown zone, a bad expression).

// On the cron expression, evaluated in the IANA time zone ("UTC",
// "Europe/Berlin").
struct Cron {
  std::string expression;
  std::string timezone;
  friend bool operator==(const Cron&, const Cron&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Cron>) {
  using kelvo_base::field;
  return kelvo_base::record<Cron>("AutomationSchedule::Cron", field("expression", &Cron::expression),
                                  field("timezone", &Cron::timezone))
      .struct_variant();
}

// Every `seconds` seconds.
struct Interval {
  std::uint64_t seconds = 0;
  friend bool operator==(const Interval&, const Interval&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Interval>) {
  return kelvo_base::record<Interval>("AutomationSchedule::Interval", kelvo_base::field("seconds", &Interval::seconds))
      .struct_variant();
}

// Once, at the given instant.
struct OneShot {
  kelvo_base::DateTime run_at;
  friend bool operator==(const OneShot&, const OneShot&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<OneShot>) {
  return kelvo_base::record<OneShot>("AutomationSchedule::OneShot", kelvo_base::field("runAt", &OneShot::run_at))
      .struct_variant();
}

using AutomationSchedule = std::variant<Cron, Interval, OneShot>;
constexpr auto json_variant(kelvo_base::JsonTag<AutomationSchedule>) {
  return kelvo_base::externally_tagged<AutomationSchedule>("AutomationSchedule", {"cron", "interval", "oneShot"});
}

// ---------------------------------------------------------------------------
// CatchUpPolicy: what the scheduler does with occurrences that fell due while
// no scheduler ran them. {"runAllMissed": {"maxPerTick": n}},
// "runLatestOnly", {"skipExpired": {"graceSeconds": n}}.

// Skip reasons the scheduler records for occurrences it does not run.
inline constexpr std::string_view kSkipCoalescedByRunLatestOnly = "coalesced_by_run_latest_only";
inline constexpr std::string_view kSkipExpiredByCatchUpGrace = "expired_by_catch_up_grace";

// Missed occurrences run, earliest first, at most max_per_tick per tick.
struct RunAllMissed {
  std::uint32_t max_per_tick = 0;
  friend bool operator==(const RunAllMissed&, const RunAllMissed&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<RunAllMissed>) {
  return kelvo_base::record<RunAllMissed>("CatchUpPolicy::RunAllMissed",
                                          kelvo_base::field("maxPerTick", &RunAllMissed::max_per_tick))
      .struct_variant();
}

// Only the latest missed occurrence runs; the others are skipped.
struct RunLatestOnly {
  friend bool operator==(const RunLatestOnly&, const RunLatestOnly&) = default;
};

// A missed occurrence more than grace_seconds old is skipped; the rest run.
struct SkipExpired {
  std::uint64_t grace_seconds = 0;
  friend bool operator==(const SkipExpired&, const SkipExpired&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<SkipExpired>) {
  return kelvo_base::record<SkipExpired>("CatchUpPolicy::SkipExpired",
                                         kelvo_base::field("graceSeconds", &SkipExpired::grace_seconds))
      .struct_variant();
}

using CatchUpPolicy = std::variant<RunAllMissed, RunLatestOnly, SkipExpired>;
constexpr auto json_variant(kelvo_base::JsonTag<CatchUpPolicy>) {
  return kelvo_base::externally_tagged<CatchUpPolicy>("CatchUpPolicy",
                                                      {"runAllMissed", "runLatestOnly", "skipExpired"});
}

// ---------------------------------------------------------------------------

// Whether a new run may start while an earlier run of the same automation is
// active. Written in snake_case, unlike the keys.
enum class AutomationConcurrencyPolicy : std::uint8_t { Forbid, Allow, ReplaceRunning };
constexpr auto json_enum(kelvo_base::JsonTag<AutomationConcurrencyPolicy>) {
  using P = AutomationConcurrencyPolicy;
  return kelvo_base::enum_names<P>("AutomationConcurrencyPolicy",
                                   {{P::Forbid, "forbid"},
                                    {P::Allow, "allow"},
                                    {P::ReplaceRunning, "replace_running"}});
}

enum class AutomationClientKind : std::uint8_t { AppServer, Desktop, Cli, Tui, System };
constexpr auto json_enum(kelvo_base::JsonTag<AutomationClientKind>) {
  using K = AutomationClientKind;
  return kelvo_base::enum_names<K>(
      "AutomationClientKind",
      {{K::AppServer, "app_server"}, {K::Desktop, "desktop"}, {K::Cli, "cli"}, {K::Tui, "tui"}, {K::System, "system"}});
}

// The client that created an automation.
struct AutomationClient {
  std::string id;
  AutomationClientKind kind = AutomationClientKind::System;
  friend bool operator==(const AutomationClient&, const AutomationClient&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<AutomationClient>) {
  using kelvo_base::field;
  return kelvo_base::record<AutomationClient>("AutomationClient", field("id", &AutomationClient::id),
                                              field("kind", &AutomationClient::kind));
}

// One automation.
struct AutomationDefinition {
  std::string id;
  std::string name;
  AutomationProject project;
  AutomationSchedule schedule;
  std::string prompt;  // what each run submits
  bool enabled = false;  // whether the scheduler considers it at all
  std::optional<std::string> model_provider;
  std::optional<std::string> model;
  std::optional<policy_mode::PolicyMode> policy_mode;  // of its runs
  CatchUpPolicy catch_up;
  AutomationConcurrencyPolicy concurrency = AutomationConcurrencyPolicy::Forbid;
  AutomationClient created_by;
  kelvo_base::DateTime created_at;
  kelvo_base::DateTime updated_at;
  friend bool operator==(const AutomationDefinition&, const AutomationDefinition&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<AutomationDefinition>) {
  using kelvo_base::field;
  using D = AutomationDefinition;
  return kelvo_base::record<D>(
      "AutomationDefinition", field("id", &D::id), field("name", &D::name), field("project", &D::project),
      field("schedule", &D::schedule), field("prompt", &D::prompt), field("enabled", &D::enabled),
      field("modelProvider", &D::model_provider).skip_if_absent(), field("model", &D::model).skip_if_absent(),
      field("policyMode", &D::policy_mode).skip_if_absent(), field("catchUp", &D::catch_up),
      field("concurrency", &D::concurrency), field("createdBy", &D::created_by),
      field("createdAt", &D::created_at), field("updatedAt", &D::updated_at));
}

// The state of one run, in the order the states are declared.
enum class AutomationRunState : std::uint8_t {
  Scheduled,  // recorded, not yet taken
  Leased,     // an app server holds the lease
  Queued,     // its task is queued
  Running,
  Completed,
  Failed,
  Skipped,  // not run; the summary's skip_reason says why
  Cancelled,
};
constexpr auto json_enum(kelvo_base::JsonTag<AutomationRunState>) {
  using S = AutomationRunState;
  return kelvo_base::enum_names<S>("AutomationRunState", {{S::Scheduled, "scheduled"},
                                                          {S::Leased, "leased"},
                                                          {S::Queued, "queued"},
                                                          {S::Running, "running"},
                                                          {S::Completed, "completed"},
                                                          {S::Failed, "failed"},
                                                          {S::Skipped, "skipped"},
                                                          {S::Cancelled, "cancelled"}});
}

// The lease one app server holds on one occurrence, so that only it runs it.
struct AutomationLeaseRecord {
  std::string run_id;
  std::string automation_id;
  std::string occurrence_key;
  std::string server_id;
  std::string server_role;
  kelvo_base::DateTime leased_at;
  kelvo_base::DateTime expires_at;  // unless released first
  friend bool operator==(const AutomationLeaseRecord&, const AutomationLeaseRecord&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<AutomationLeaseRecord>) {
  using kelvo_base::field;
  using L = AutomationLeaseRecord;
  return kelvo_base::record<L>("AutomationLeaseRecord", field("runId", &L::run_id),
                               field("automationId", &L::automation_id), field("occurrenceKey", &L::occurrence_key),
                               field("serverId", &L::server_id), field("serverRole", &L::server_role),
                               field("leasedAt", &L::leased_at), field("expiresAt", &L::expires_at));
}

// What is known about one run.
struct AutomationRunSummary {
  std::string run_id;
  std::string automation_id;
  std::string occurrence_key;
  AutomationRunState state = AutomationRunState::Scheduled;
  kelvo_base::DateTime scheduled_for;
  std::optional<kelvo_base::DateTime> queued_at;
  std::optional<kelvo_base::DateTime> started_at;
  std::optional<kelvo_base::DateTime> finished_at;
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  std::optional<std::string> task_id;  // the background task that carried it
  std::optional<std::string> server_id;
  std::optional<std::string> server_role;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> error;
  std::optional<std::string> skip_reason;
  friend bool operator==(const AutomationRunSummary&, const AutomationRunSummary&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<AutomationRunSummary>) {
  using kelvo_base::field;
  using S = AutomationRunSummary;
  return kelvo_base::record<S>(
      "AutomationRunSummary", field("runId", &S::run_id), field("automationId", &S::automation_id),
      field("occurrenceKey", &S::occurrence_key), field("state", &S::state), field("scheduledFor", &S::scheduled_for),
      field("queuedAt", &S::queued_at).skip_if_absent(), field("startedAt", &S::started_at).skip_if_absent(),
      field("finishedAt", &S::finished_at).skip_if_absent(), field("threadId", &S::thread_id).skip_if_absent(),
      field("turnId", &S::turn_id).skip_if_absent(), field("taskId", &S::task_id).skip_if_absent(),
      field("serverId", &S::server_id).skip_if_absent(), field("serverRole", &S::server_role).skip_if_absent(),
      field("exitCode", &S::exit_code).skip_if_absent(), field("error", &S::error).skip_if_absent(),
      field("skipReason", &S::skip_reason).skip_if_absent());
}

// An app server taking part in scheduling: its configured automation server
// id and role.
struct AutomationServerDescriptor {
  std::string server_id;
  std::string server_role;
  friend bool operator==(const AutomationServerDescriptor&, const AutomationServerDescriptor&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<AutomationServerDescriptor>) {
  using kelvo_base::field;
  return kelvo_base::record<AutomationServerDescriptor>("AutomationServerDescriptor",
                                                        field("serverId", &AutomationServerDescriptor::server_id),
                                                        field("serverRole", &AutomationServerDescriptor::server_role));
}

// The key of one occurrence: the automation id, ":" and the scheduled
// instant in whole seconds since the Unix epoch ("a1:100", "a1:-5").
std::string occurrence_key(std::string_view automation_id, const kelvo_base::DateTime& scheduled_for);

// ---------------------------------------------------------------------------
// Event payloads: every field required and always written.

// "automations/created"
struct AutomationCreated {
  AutomationDefinition automation;
  AutomationServerDescriptor server;  // the server that made the change
  kelvo_base::DateTime timestamp;
  friend bool operator==(const AutomationCreated&, const AutomationCreated&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<AutomationCreated>) {
  using kelvo_base::field;
  using E = AutomationCreated;
  return kelvo_base::record<E>("AutomationCreated", field("automation", &E::automation), field("server", &E::server),
                               field("timestamp", &E::timestamp));
}

// "automations/updated"
struct AutomationUpdated {
  AutomationDefinition automation;  // after the change
  AutomationServerDescriptor server;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const AutomationUpdated&, const AutomationUpdated&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<AutomationUpdated>) {
  using kelvo_base::field;
  using E = AutomationUpdated;
  return kelvo_base::record<E>("AutomationUpdated", field("automation", &E::automation), field("server", &E::server),
                               field("timestamp", &E::timestamp));
}

// "automations/deleted": only the id of the automation that is gone.
struct AutomationDeleted {
  std::string automation_id;
  AutomationServerDescriptor server;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const AutomationDeleted&, const AutomationDeleted&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<AutomationDeleted>) {
  using kelvo_base::field;
  using E = AutomationDeleted;
  return kelvo_base::record<E>("AutomationDeleted", field("automationId", &E::automation_id),
                               field("server", &E::server), field("timestamp", &E::timestamp));
}

// "automations/due": an occurrence fell due.
struct AutomationDue {
  std::string automation_id;
  std::string occurrence_key;
  kelvo_base::DateTime scheduled_for;
  AutomationServerDescriptor server;  // the server that found it due
  kelvo_base::DateTime timestamp;
  friend bool operator==(const AutomationDue&, const AutomationDue&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<AutomationDue>) {
  using kelvo_base::field;
  using E = AutomationDue;
  return kelvo_base::record<E>("AutomationDue", field("automationId", &E::automation_id),
                               field("occurrenceKey", &E::occurrence_key), field("scheduledFor", &E::scheduled_for),
                               field("server", &E::server), field("timestamp", &E::timestamp));
}

// "automations/leased"
struct AutomationLeased {
  AutomationLeaseRecord lease;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const AutomationLeased&, const AutomationLeased&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<AutomationLeased>) {
  using kelvo_base::field;
  return kelvo_base::record<AutomationLeased>("AutomationLeased", field("lease", &AutomationLeased::lease),
                                              field("timestamp", &AutomationLeased::timestamp));
}

// "automations/queued"
struct AutomationQueued {
  AutomationRunSummary run;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const AutomationQueued&, const AutomationQueued&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<AutomationQueued>) {
  using kelvo_base::field;
  return kelvo_base::record<AutomationQueued>("AutomationQueued", field("run", &AutomationQueued::run),
                                              field("timestamp", &AutomationQueued::timestamp));
}

// "automations/started"
struct AutomationStarted {
  AutomationRunSummary run;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const AutomationStarted&, const AutomationStarted&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<AutomationStarted>) {
  using kelvo_base::field;
  return kelvo_base::record<AutomationStarted>("AutomationStarted", field("run", &AutomationStarted::run),
                                               field("timestamp", &AutomationStarted::timestamp));
}

// "automations/completed"
struct AutomationCompleted {
  AutomationRunSummary run;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const AutomationCompleted&, const AutomationCompleted&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<AutomationCompleted>) {
  using kelvo_base::field;
  return kelvo_base::record<AutomationCompleted>("AutomationCompleted", field("run", &AutomationCompleted::run),
                                                 field("timestamp", &AutomationCompleted::timestamp));
}

// "automations/failed": the payload's error stands beside the run's own
// optional one; the two are independent.
struct AutomationFailed {
  AutomationRunSummary run;
  std::string error;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const AutomationFailed&, const AutomationFailed&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<AutomationFailed>) {
  using kelvo_base::field;
  using E = AutomationFailed;
  return kelvo_base::record<E>("AutomationFailed", field("run", &E::run), field("error", &E::error),
                               field("timestamp", &E::timestamp));
}

// "automations/skipped"
struct AutomationSkipped {
  AutomationRunSummary run;
  std::string reason;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const AutomationSkipped&, const AutomationSkipped&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<AutomationSkipped>) {
  using kelvo_base::field;
  using E = AutomationSkipped;
  return kelvo_base::record<E>("AutomationSkipped", field("run", &E::run), field("reason", &E::reason),
                               field("timestamp", &E::timestamp));
}

// "automations/leaseExpired"
struct AutomationLeaseExpired {
  AutomationLeaseRecord lease;
  kelvo_base::DateTime timestamp;
  friend bool operator==(const AutomationLeaseExpired&, const AutomationLeaseExpired&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<AutomationLeaseExpired>) {
  using kelvo_base::field;
  return kelvo_base::record<AutomationLeaseExpired>("AutomationLeaseExpired",
                                                    field("lease", &AutomationLeaseExpired::lease),
                                                    field("timestamp", &AutomationLeaseExpired::timestamp));
}

}  // namespace kelvo_api::automations
