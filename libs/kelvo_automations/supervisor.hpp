// The automation scheduler's settings, the handle that stops a running
// scheduler, and the tick it repeats: lapsed leases are recovered and every
// automation's due times since the last tick are recorded as occurrences.
// A tick starts nothing; leasing and running occurrences is the app
// server's work.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/channel/oneshot.hpp"
#include "kelvo_automations/clock.hpp"
#include "kelvo_automations/store.hpp"

namespace kelvo_automations::supervisor {

struct AutomationSupervisorConfig {
  bool enabled = false;
  std::string server_id = "desktop-main";
  std::string server_role = "desktop";
  std::filesystem::path store_path = "~/.kelvo/automations.sqlite3";
  std::uint64_t tick_seconds = 30;  // the loop waits at least 1 s
  std::uint64_t lease_seconds = 900;
  std::uint32_t max_due_per_tick = 10;
  bool run_missed_on_startup = true;
  bool read_api_when_disabled = true;
  std::vector<std::filesystem::path> allowed_project_roots;
};

// An automation the tick could not expand; it keeps its last_checked_at and
// is tried again next tick, while the others go on.
struct SkippedAutomation {
  std::string automation_id;
  std::string error;
};

struct TickReport {
  std::uint64_t automations_checked = 0;
  std::uint64_t occurrences_recorded = 0;
  std::uint64_t occurrences_scheduled = 0;
  std::uint64_t occurrences_skipped = 0;
  std::vector<SkippedAutomation> failed;  // for the caller to log
};

// One tick at the clock's now (read once). Per automation at most
// `max_due_per_tick` Run occurrences are recorded; Skips do not count
// against the cap. When Runs are cut, last_checked_at moves only to the last
// recorded due time, so the next tick records the rest; otherwise it moves
// to now. A store failure ends the tick (and undoes it) with that error.
TickReport run_due_tick(store::AutomationStore& store, const AutomationSupervisorConfig& config,
                        const clock::Clock& clock);

// Stops the scheduler loop when dropped: sends the stop signal (ignored when
// the loop has ended) and aborts the loop's task without waiting for it.
class AutomationSupervisorHandle {
 public:
  AutomationSupervisorHandle() = default;
  AutomationSupervisorHandle(std::optional<kelvo_base::OneshotSender<bool>> stop,
                             std::optional<kelvo_base::JoinHandle<void>> task)
      : stop_(std::move(stop)), task_(std::move(task)) {}
  // A moved std::optional stays engaged: the source is emptied by hand, or
  // its destructor would stop the supervisor through moved-from members.
  AutomationSupervisorHandle(AutomationSupervisorHandle&& other) noexcept
      : stop_(std::exchange(other.stop_, std::nullopt)), task_(std::exchange(other.task_, std::nullopt)) {}
  AutomationSupervisorHandle& operator=(AutomationSupervisorHandle&& other) noexcept {
    if (this != &other) {
      stop();
      stop_ = std::exchange(other.stop_, std::nullopt);
      task_ = std::exchange(other.task_, std::nullopt);
    }
    return *this;
  }
  AutomationSupervisorHandle(const AutomationSupervisorHandle&) = delete;
  AutomationSupervisorHandle& operator=(const AutomationSupervisorHandle&) = delete;
  ~AutomationSupervisorHandle() { stop(); }

  void stop() noexcept;

 private:
  std::optional<kelvo_base::OneshotSender<bool>> stop_;
  std::optional<kelvo_base::JoinHandle<void>> task_;
};

}  // namespace kelvo_automations::supervisor
