// The automation store: automations, their due occurrences, their runs and
// the leases that let several servers share one SQLite file without running
// an occurrence twice. Each user opens its own store (its own connection)
// and keeps it on one thread at a time. Every failure is a kelvo_base::Error
// wrapping the SQLite or JSON error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_api/automations.hpp"
#include "kelvo_automations/model.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_automations::store {

namespace detail {
struct StoreImpl;
}

struct StoredAutomation {
  kelvo_api::automations::AutomationDefinition definition;
  std::optional<kelvo_base::DateTime> last_checked_at;
};

// "scheduled", "leased", ...: the state names of the state columns.
std::string_view state_name(kelvo_api::automations::AutomationRunState state) noexcept;

class AutomationStore {
 public:
  // Opens (creating) the file read-write, waits up to 5 s on a lock held by
  // another connection, turns on foreign keys and runs the schema.
  static AutomationStore open(const std::filesystem::path& path);

  AutomationStore(AutomationStore&&) noexcept;
  AutomationStore& operator=(AutomationStore&&) noexcept;
  ~AutomationStore();

  void upsert_automation(const kelvo_api::automations::AutomationDefinition& definition,
                         std::optional<kelvo_base::DateTime> last_checked_at);
  std::optional<StoredAutomation> get_automation(std::string_view id);
  std::vector<StoredAutomation> list_automations();  // by id
  void update_last_checked(std::string_view id, const kelvo_base::DateTime& at);
  // Deleting removes the automation's occurrences, runs, leases and logs too.
  bool delete_automation(std::string_view id);

  // A run action is stored "scheduled", a skip "skipped" with its reason; an
  // existing key keeps its row and changes only state and reason.
  void record_occurrence(const model::ScheduledOccurrence& occurrence, const kelvo_base::DateTime& now);
  bool set_occurrence_state(std::string_view occurrence_key, std::string_view state,
                            std::optional<std::string> skip_reason);
  std::uint64_t count_occurrences_by_state(std::string_view state);
  // Scheduled occurrences with their automations, earliest first, ties by key.
  std::vector<std::pair<kelvo_api::automations::AutomationDefinition, model::ScheduledOccurrence>>
  list_scheduled_occurrences(std::optional<std::uint64_t> limit);

  void upsert_run(const kelvo_api::automations::AutomationRunSummary& summary, const kelvo_base::DateTime& now);
  std::optional<kelvo_api::automations::AutomationRunSummary> get_run(std::string_view run_id);
  std::vector<kelvo_api::automations::AutomationRunSummary> list_runs(std::string_view automation_id,
                                                                       std::optional<std::uint64_t> limit);
  std::uint64_t count_runs_by_states(const std::vector<kelvo_api::automations::AutomationRunState>& states);

  // Leases (lease.cpp). None when a live lease holds the occurrence (or the
  // run id is taken): the UNIQUE occurrence key decides a race.
  std::optional<kelvo_api::automations::AutomationLeaseRecord> acquire_lease(
      std::string_view run_id, std::string_view automation_id, std::string_view occurrence_key,
      std::string_view server_id, std::string_view server_role, const kelvo_base::DateTime& now,
      std::uint64_t lease_seconds);
  bool release_lease(std::string_view run_id);
  std::uint64_t count_leases();
  // Occurrences whose lease lapsed go back to "scheduled"; returns how many.
  std::uint64_t recover_expired_leases(const kelvo_base::DateTime& now);

  // Runs `body` in one write transaction (taken at once, so two writers
  // never deadlock on an upgrade); a failure rolls everything back.
  void in_transaction(const std::function<void()>& body);

 private:
  explicit AutomationStore(std::unique_ptr<detail::StoreImpl> impl);
  std::unique_ptr<detail::StoreImpl> impl_;
};

}  // namespace kelvo_automations::store
