// InMemoryProcessRegistry: a process registry held in memory, for tests of
// process owners and of code that lists and stops processes. It applies the
// registry's rules (redacted commands, the state moves, bounded output,
// tails) and records every event it publishes instead of sending it.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvo_api/processes.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_api::processes {

// What the registry publishes, in one list.
using ProcessEvent = std::variant<ProcessStarted, ProcessOutput, ProcessExited, ProcessStopping, ProcessStopped,
                                  ProcessFailed>;

struct InMemoryProcessRegistryOptions {
  std::shared_ptr<const kelvo_base::Clock> clock;  // null: kelvo_base::default_clock()
  std::size_t max_chunks_per_process = 256;        // oldest chunks are dropped first
  std::size_t max_tail_bytes = 16 * 1024;          // per stream; cut at a character boundary
};

// Thread-safe; must outlive the operations started on it.
class InMemoryProcessRegistry final : public ProcessRegistrySink {
 public:
  explicit InMemoryProcessRegistry(InMemoryProcessRegistryOptions options = {});
  ~InMemoryProcessRegistry() override;

  kelvo_base::Task<ProcessDescriptor> register_process(ProcessDescriptor process,
                                                       std::shared_ptr<ProcessStopper> stopper) override;
  kelvo_base::Task<void> append_process_output(ProcessOutput output) override;
  kelvo_base::Task<void> mark_process_exited(std::string process_id, std::optional<std::int32_t> exit_code) override;
  kelvo_base::Task<void> mark_process_failed(std::string process_id, std::string error) override;
  kelvo_base::Task<void> mark_process_stopped(std::string process_id, std::optional<std::string> reason) override;

  // Asks the owner to stop a process. Only a live, stoppable process with a
  // stopper is asked: it becomes stopping, "process.stopping" is published,
  // then the stopper is called; the result then says stopped. An unknown
  // process gives stopped false without a record; any other process that
  // cannot be asked gives stopped false with its record. When the stopper
  // throws, a record still stopping returns to running and the error is
  // rethrown.
  kelvo_base::Task<ProcessStopResult> stop(std::string process_id, std::optional<std::string> reason);

  // In registration order.
  std::vector<ProcessDescriptor> list() const;
  std::optional<ProcessDescriptor> get(std::string_view process_id) const;
  // The retained chunks of a process, oldest first.
  std::vector<ProcessOutput> output(std::string_view process_id) const;
  // Every event published so far, in order.
  std::vector<ProcessEvent> events() const;

 private:
  struct Entry;
  Entry* find_locked(std::string_view process_id);
  const Entry* find_locked(std::string_view process_id) const;
  void publish_locked(ProcessEvent event);
  // Moves a live process into a terminal state; false when it already was.
  bool finish_locked(Entry& entry, ProcessState state);

  InMemoryProcessRegistryOptions options_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Entry>> entries_;
  std::vector<ProcessEvent> events_;
};

}  // namespace kelvo_api::processes
