#include "kelvo_automations/supervisor.hpp"

#include <algorithm>

#include "kelvo_automations/schedule.hpp"

namespace kelvo_automations::supervisor {

using kelvo_base::DateTime;

TickReport run_due_tick(store::AutomationStore& store, const AutomationSupervisorConfig& config,
                        const clock::Clock& clock) {
  const DateTime now = DateTime::from_unix(clock.now().unix_seconds());
  TickReport report;
  // One transaction: a thousand automations cost one commit, not a thousand.
  store.in_transaction([&] {
    store.recover_expired_leases(now);
    for (const store::StoredAutomation& stored : store.list_automations()) {
      const auto& definition = stored.definition;
      ++report.automations_checked;
      const DateTime from = stored.last_checked_at.value_or(std::min(definition.created_at.to_utc(), now));
      std::vector<model::ScheduledOccurrence> due;
      try {
        due = schedule::expand_missed_occurrences(definition, from, now);
      } catch (const std::exception& e) {
        report.failed.push_back({definition.id, e.what()});
        continue;
      }
      std::optional<DateTime> last_recorded;
      bool cut = false;
      std::uint64_t runs = 0;
      for (const model::ScheduledOccurrence& occurrence : due) {
        const bool run = model::is_run(occurrence.action);
        // Skips never take a Run's place under the cap.
        if (run && runs == config.max_due_per_tick && config.max_due_per_tick > 0) {
          cut = true;
          break;
        }
        if (run && config.max_due_per_tick == 0) continue;
        store.record_occurrence(occurrence, now);
        last_recorded = occurrence.scheduled_for;
        ++report.occurrences_recorded;
        if (run) {
          ++runs;
          ++report.occurrences_scheduled;
        } else {
          ++report.occurrences_skipped;
        }
      }
      // Runs cut by the cap wait for the next tick, which starts after the
      // last recorded due time.
      const DateTime checked = cut ? last_recorded.value_or(from) : now;
      store.update_last_checked(definition.id, checked);
    }
  });
  return report;
}

void AutomationSupervisorHandle::stop() noexcept {
  if (stop_) {
    try {
      stop_->send(true);
    } catch (...) {
      // no supervisor listens any more: nothing is left to stop
    }
    stop_.reset();
  }
  if (task_) {
    task_->abort();
    task_.reset();
  }
}

}  // namespace kelvo_automations::supervisor
